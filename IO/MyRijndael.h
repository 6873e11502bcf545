#pragma once
// The text-keyed cipher of the system's files and links: AES on whole 16-byte
// blocks (each block by itself), and a final partial block XORed with the last
// cipher block (or with the enciphered all-zero block when the range is
// shorter than one block). The length of the range never changes.
//
// The key text: its first 32 characters, padded with '0' characters to 32.
// The key schedules are made once, at construction; an object is then only
// read by encode/decode and may be shared between threads.
#include <cstddef>

#include "IO/Rijndael.h"
#include "Util/ZTString.h"

class MyRijndael : public Rijndael {
public:
    // keyLength: Rijndael::KeyLength (every user passes Key32Bytes).
    MyRijndael(const ZTString& keyText, int keyLength = Rijndael::Key32Bytes);
    // No key: encode/decode leave buffers unchanged.
    MyRijndael();

    // Enciphers / deciphers in place the length bytes starting offset bytes into buffer.
    void encode(unsigned char* buffer, int offset, int length) const;
    void encode(char* buffer, int offset, int length) const {
        encode(reinterpret_cast<unsigned char*>(buffer), offset, length);
    }
    void decode(unsigned char* buffer, int offset, int length) const;
    void decode(char* buffer, int offset, int length) const {
        decode(reinterpret_cast<unsigned char*>(buffer), offset, length);
    }

    int keyLength() const { return m_keyLength; }
    bool hasKey() const { return m_hasKey; }

private:
    int m_keyLength;
    unsigned char m_key[32];
    bool m_hasKey;
    Rijndael m_decrypt;     // the same key, keyed for the inverse cipher
    unsigned char m_z[16];  // the enciphered all-zero block
};
