#pragma once
// The AES block cipher (Rijndael with a 128-bit block) for 16-, 24- and 32-byte
// keys. Only keying and the single-block transforms are offered; the block
// function itself is nettle's standard AES.
#include <nettle/aes.h>

#include <cstdint>

class Rijndael {
public:
    enum Mode { ECB = 0, CBC = 1, CFB1 = 2 };
    enum Direction { Encrypt = 0, Decrypt = 1 };
    enum KeyLength { Key16Bytes = 0, Key24Bytes = 1, Key32Bytes = 2 };
    enum State { Valid = 0, Invalid = 1 };

    static constexpr int kBlockBytes = 16;

    Rijndael();

    // Keys the object. Returns 0, or: -1 mode above 2, -2 direction above 1,
    // -3 key length not 0/1/2, -4 no key. On any error the object is invalid.
    int init(int mode, int direction, const unsigned char* key, int keyLength,
             const unsigned char* initVector = nullptr);

    // One 16-byte block; in and out may be the same block. Returns 0, or -5 when
    // the object is not keyed, -6 when it is keyed for the other direction (then
    // out is left untouched).
    int encrypt(const unsigned char* in, unsigned char* out) const;
    int decrypt(const unsigned char* in, unsigned char* out) const;

    // Whole blocks at once (ECB), length a multiple of 16; same return codes.
    int encryptBlocks(const unsigned char* in, unsigned char* out, size_t length) const;
    int decryptBlocks(const unsigned char* in, unsigned char* out, size_t length) const;

    int state() const { return m_state; }
    int mode() const { return m_mode; }
    int direction() const { return m_direction; }
    unsigned rounds() const { return m_rounds; }

private:
    int m_state;
    int m_mode;
    int m_direction;
    unsigned char m_initVector[16];
    unsigned m_rounds;
    int m_keyLength;
    union {
        struct aes128_ctx k128;
        struct aes192_ctx k192;
        struct aes256_ctx k256;
    } m_ctx;
};
