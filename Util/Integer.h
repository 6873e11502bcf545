#pragma once
// Number parsing and printing. Every read of a numeric database cell or
// protocol field goes through parseInt, which accepts exactly: an optional
// leading '-' and the digits of the radix (10 or 16), nothing else, and
// raises NumberFormatException with a fixed message otherwise.
#include <cstdint>

#include "Util/ZTString.h"

class ByteArray;

class Integer {
public:
    Integer() = default;
    explicit Integer(int v) : value(v) {}
    virtual ~Integer() = default;

    // True when every bit of mask is set in the value.
    bool isBite(int mask) const { return (value & mask) == mask; }
    int intValue() const { return value; }

    static ZTString toString(int v);
    // Lower-case hex without leading zeros; a negative value gives the eight
    // digits of its 32-bit pattern.
    static ZTString toHexString(int v);

    static int parseInt(const ZTString& text, int radix);
    static int parseInt(const ZTString& text);
    // The same rule over the 64-bit range (event ids): decimal digits with an
    // optional leading '-', NumberFormatException for anything else or for a
    // value past int64_t.
    static int64_t parseLong(const ZTString& text);

    // The value of one digit, or -1. Radix 16 also takes the raw byte values
    // 0x00 to 0x0F as digits; a radix other than 10 and 16 has no digits.
    static int decimal(char c);
    static int hexdecimal(char c);
    static int digit(char c, int radix);

    // The readers of texts that are always printable hex (SMS PDUs, QELM
    // reports, the workstation's hex texts): there only '0'-'9', 'a'-'f'
    // and 'A'-'F' are digits, never a raw nibble or a sign. A digit's value
    // or -1; a text's value, or NumberFormatException for an empty text,
    // any other character or a value past int.
    static int printableHexDigit(char c);
    static int parsePrintableHex(const ZTString& text);

    // A new empty array owned by the caller; v is not used.
    static ByteArray* toByteArray(int v);

private:
    int value = 0;
};
