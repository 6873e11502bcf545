/*
 * Holds an encryptor (the base) and a decryptor (m_decrypt) built from the same padded key. Whole
 * blocks are ciphered and the tail is XORed with a 16-byte mask.
 */
#include "IO/MyRijndael.h"

#include <cstring>

MyRijndael::MyRijndael(const ZTString& keyText, int keyLength) : m_keyLength(keyLength), m_hasKey(true) {
    std::memset(m_key, '0', sizeof m_key);
    int n = keyText.length() < 32 ? keyText.length() : 32;
    if (n > 0) std::memcpy(m_key, keyText.c_str(), static_cast<size_t>(n));
    // If either key setup fails, m_hasKey stays false, and encode and decode then return without
    // changing the buffer.
    if (init(ECB, Encrypt, m_key, keyLength) != 0 || m_decrypt.init(ECB, Decrypt, m_key, keyLength) != 0) {
        m_hasKey = false;
    }
    std::memset(m_z, 0, sizeof m_z);
    if (m_hasKey) encrypt(m_z, m_z);
}

MyRijndael::MyRijndael() : m_keyLength(Rijndael::Key32Bytes), m_hasKey(false) {
    std::memset(m_key, '0', sizeof m_key);
    std::memset(m_z, 0, sizeof m_z);
}

void MyRijndael::encode(unsigned char* buffer, int offset, int length) const {
    if (!m_hasKey || !buffer || offset < 0 || length <= 0) return;
    unsigned char* p = buffer + offset;
    size_t full = static_cast<size_t>(length) - static_cast<size_t>(length) % kBlockBytes;
    encryptBlocks(p, p, full);
    // For a length of 20, full is 16, so bytes 16..19 are XORed with bytes 0..3 of the freshly
    // enciphered block.
    const unsigned char* r = full ? p + full - kBlockBytes : m_z;
    for (size_t i = full; i < static_cast<size_t>(length); ++i) p[i] ^= r[i - full];
}

void MyRijndael::decode(unsigned char* buffer, int offset, int length) const {
    if (!m_hasKey || !buffer || offset < 0 || length <= 0) return;
    unsigned char* p = buffer + offset;
    size_t full = static_cast<size_t>(length) - static_cast<size_t>(length) % kBlockBytes;
    size_t tail = static_cast<size_t>(length) - full;
    // The tail is keyed by the last cipher block as it was before deciphering.
    unsigned char r[16];
    // Copied first because decryptBlocks overwrites that block in place, and the tail needs the
    // enciphered form.
    std::memcpy(r, full ? p + full - kBlockBytes : m_z, sizeof r);
    m_decrypt.decryptBlocks(p, p, full);
    for (size_t i = 0; i < tail; ++i) p[full + i] ^= r[i];
}
