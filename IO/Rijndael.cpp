/*
 * Wraps nettle's AES so a key and a direction are fixed once by init, after which only block
 * transforms in that direction run. The key-length code picks one of the three nettle contexts in
 * a shared union, and every later call dispatches on the same code. Until init succeeds, every
 * transform returns -5.
 */
#include "IO/Rijndael.h"

#include <cstring>

// A zeroed context and the Invalid state make transforms fail with -5 until init is called.
Rijndael::Rijndael() : m_state(Invalid), m_mode(ECB), m_direction(Encrypt), m_rounds(0), m_keyLength(Key32Bytes) {
    std::memset(m_initVector, 0, sizeof m_initVector);
    std::memset(&m_ctx, 0, sizeof m_ctx);
}

int Rijndael::init(int mode, int direction, const unsigned char* key, int keyLength,
                   const unsigned char* initVector) {
    // Set first so that every early error return leaves the object unusable.
    m_state = Invalid;
    if (mode < 0 || mode > CFB1) return -1;
    if (direction < 0 || direction > Decrypt) return -2;
    if (keyLength < Key16Bytes || keyLength > Key32Bytes) return -3;
    if (!key) return -4;
    m_mode = mode;
    m_direction = direction;
    m_keyLength = keyLength;
    if (initVector) std::memcpy(m_initVector, initVector, sizeof m_initVector);
    else std::memset(m_initVector, 0, sizeof m_initVector);
    // nettle's decrypt keys are those of the equivalent inverse cipher.
    switch (keyLength) {
        case Key16Bytes:
            // AES round counts: 10, 12 and 14 for 16-, 24- and 32-byte keys.
            m_rounds = 10;
            if (direction == Encrypt) aes128_set_encrypt_key(&m_ctx.k128, key);
            else aes128_set_decrypt_key(&m_ctx.k128, key);
            break;
        case Key24Bytes:
            m_rounds = 12;
            if (direction == Encrypt) aes192_set_encrypt_key(&m_ctx.k192, key);
            else aes192_set_decrypt_key(&m_ctx.k192, key);
            break;
        default:
            m_rounds = 14;
            if (direction == Encrypt) aes256_set_encrypt_key(&m_ctx.k256, key);
            else aes256_set_decrypt_key(&m_ctx.k256, key);
            break;
    }
    m_state = Valid;
    return 0;
}

int Rijndael::encryptBlocks(const unsigned char* in, unsigned char* out, size_t length) const {
    if (m_state != Valid) return -5;
    if (m_direction != Encrypt) return -6;
    // Trailing bytes of a partial block are dropped: 40 bytes transform 32 and leave the last 8 in
    // out untouched, and under 16 bytes nothing is written but 0 is returned.
    length -= length % kBlockBytes;
    if (length == 0) return 0;
    switch (m_keyLength) {
        case Key16Bytes: aes128_encrypt(&m_ctx.k128, length, out, in); break;
        case Key24Bytes: aes192_encrypt(&m_ctx.k192, length, out, in); break;
        default: aes256_encrypt(&m_ctx.k256, length, out, in); break;
    }
    return 0;
}

int Rijndael::decryptBlocks(const unsigned char* in, unsigned char* out, size_t length) const {
    if (m_state != Valid) return -5;
    if (m_direction != Decrypt) return -6;
    // Same rounding as in encryption, so a short tail is neither deciphered nor reported.
    length -= length % kBlockBytes;
    if (length == 0) return 0;
    switch (m_keyLength) {
        case Key16Bytes: aes128_decrypt(&m_ctx.k128, length, out, in); break;
        case Key24Bytes: aes192_decrypt(&m_ctx.k192, length, out, in); break;
        default: aes256_decrypt(&m_ctx.k256, length, out, in); break;
    }
    return 0;
}

int Rijndael::encrypt(const unsigned char* in, unsigned char* out) const {
    return encryptBlocks(in, out, kBlockBytes);
}

int Rijndael::decrypt(const unsigned char* in, unsigned char* out) const {
    return decryptBlocks(in, out, kBlockBytes);
}
