/*
 * Prints numbers with snprintf and reads them with one signed parser shared by parseInt and
 * parseLong. The parser checks every character with digit() and tests for overflow before each
 * multiply and subtract, so an out-of-range value raises NumberFormatException instead of
 * wrapping. parsePrintableHex screens the text first, because hexdecimal, which radix 16 uses,
 * also takes raw bytes 0x00 to 0x0F as digits. An empty text passes that screen and is refused by
 * the parser's length check.
 */
#include "Util/Integer.h"

#include <cstdio>
#include <limits>

#include "Util/ByteArray.h"
#include "Util/CException.h"

ZTString Integer::toString(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", v);
    return ZTString(buf);
}

ZTString Integer::toHexString(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
    return ZTString(buf);
}

int Integer::decimal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return -1;
}

int Integer::printableHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int Integer::hexdecimal(char c) {
    const int d = printableHexDigit(c);
    if (d >= 0) return d;
    // Raw nibble values count as digits too; some device fields carry them.
    if (c >= 0 && c <= 0x0F) return c;
    return -1;
}

int Integer::parsePrintableHex(const ZTString& text) {
    // A '-' fails this screen too, so printable hex is never negative.
    for (int i = 0; i < text.length(); ++i) {
        if (printableHexDigit(static_cast<char>(text.charAt(i))) < 0)
            throw NumberFormatException(__FILE__, __LINE__, "For input string");
    }
    return parseInt(text, 16);
}

int Integer::digit(char c, int radix) {
    if (radix == 10) return decimal(c);
    if (radix == 16) return hexdecimal(c);
    return -1;
}

namespace {

// The reading of parseInt and parseLong, for the range of T.
template <typename T>
T parseSigned(const ZTString& text, int radix) {
    if (text.c_str() == nullptr) throw NumberFormatException(__FILE__, __LINE__, "null");
    if (radix < 2)
        throw NumberFormatException(__FILE__, __LINE__, "radix less than Character.MIN_RADIX");
    if (radix > 32) throw NumberFormatException(__FILE__, __LINE__, "s");

    const int len = text.length();
    if (len == 0) throw NumberFormatException(__FILE__, __LINE__, "For input string");

    // Accumulate negatively so that the lowest value can be read.
    T result = 0;
    bool negative = false;
    int i = 0;
    // The value is built as a negative number and is always kept at or above limit: -max for a
    // positive text and min for a negative one.
    T limit = -std::numeric_limits<T>::max();
    const char* s = text.c_str();
    if (s[0] == '-') {
        negative = true;
        limit = std::numeric_limits<T>::min();
        i++;
    }
    // Division truncates toward zero. For int and radix 10, multmin is -214748364, the last value
    // that can still be multiplied without passing limit.
    const T multmin = limit / radix;
    for (; i < len; i++) {
        const int d = Integer::digit(s[i], radix);
        if (d < 0) throw NumberFormatException(__FILE__, __LINE__, "For input string");
        if (result < multmin) throw NumberFormatException(__FILE__, __LINE__, "For input string");
        result *= radix;
        // For "2147483648", result is -2147483640 here while limit + 8 is -2147483639, so the text
        // is refused. For "-2147483648", limit + 8 is -2147483640, so 8 is subtracted and the
        // result is INT_MIN.
        if (result < limit + d) throw NumberFormatException(__FILE__, __LINE__, "For input string");
        result -= d;
    }
    if (negative) {
        // A lone "-" has no digits.
        if (len == 1) throw NumberFormatException(__FILE__, __LINE__, "For input string");
        return result;
    }
    // This negation cannot overflow, because a positive result never went below -max.
    return -result;
}

}  // namespace

int Integer::parseInt(const ZTString& text) { return parseInt(text, 10); }

int Integer::parseInt(const ZTString& text, int radix) { return parseSigned<int>(text, radix); }

int64_t Integer::parseLong(const ZTString& text) { return parseSigned<int64_t>(text, 10); }

ByteArray* Integer::toByteArray(int /*v*/) { return new ByteArray(); }
