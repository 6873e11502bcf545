#pragma once
// Hex digits and packed BCD bytes (the receiver cards' clock).
#include "Util/ZTString.h"

class Byte {
public:
    virtual ~Byte() = default;
    // Packed BCD of 0..99: tens in the high nibble, units in the low one.
    static unsigned char BCD(char v);
    // Writes the two upper-case hex digits of b and a terminator (3 bytes).
    static void toString(char* out, unsigned char b);
    // The first `raw` bytes as they are, each later byte (up to `count`) as
    // two upper-case hex digits.
    static ZTString toHexString(const char* bytes, int raw, int count);
};
