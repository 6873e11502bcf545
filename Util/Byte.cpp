/*
 * Formats bytes as upper-case hex from one digit table, high nibble first, and packs 0..99 into
 * BCD.
 */
#include "Util/Byte.h"

#include <string>

namespace {
const char kHex[] = "0123456789ABCDEF";
}

unsigned char Byte::BCD(char v) {
    // For example, 42 gives 4*16+2 = 0x42.
    return static_cast<unsigned char>((v / 10) * 16 + v % 10);
}

void Byte::toString(char* out, unsigned char b) {
    out[0] = kHex[b >> 4];
    out[1] = kHex[b & 0x0F];
    out[2] = '\0';
}

ZTString Byte::toHexString(const char* bytes, int raw, int count) {
    std::string s;
    // raw is capped at count; a negative raw prints every byte as hex.
    if (raw > count) raw = count;
    if (raw > 0) s.append(bytes, static_cast<size_t>(raw));
    for (int i = raw < 0 ? 0 : raw; i < count; i++) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    }
    return ZTString(s.c_str());
}
