/*
 * Checks the number and text helpers: Integer parsing in radix 10 and 16 with strict sign, range
 * and character rules, and a 64-bit reader. It also covers nibble-aware and printable-only hex
 * digit readers, decimal and hex printing, and a bit test. The Boolean parser and Byte's BCD and
 * hex formatting are covered too. Most checks are tables, where the outcome helper turns a success
 * or a NumberFormatException into one comparable string.
 */
#include "Util/Integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Util/Boolean.h"
#include "Util/Byte.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "support/EveryByte.h"

namespace {

// "ok <value>" of a reading, or the message of its NumberFormatException.
template <typename Read>
std::string outcome(Read read) {
    // A NumberFormatException becomes its message, so one expected-string column covers both
    // success and refusal. Any other exception type propagates and fails the test.
    try {
        return "ok " + std::to_string(read());
    } catch (NumberFormatException& e) {
        return e.getMessage().str();
    }
}

std::string parse(const ZTString& text, int radix) {
    return outcome([&] { return Integer::parseInt(text, radix); });
}

std::string parseLong(const ZTString& text) {
    return outcome([&] { return Integer::parseLong(text); });
}

}  // namespace

TEST(Integer, ParseIntAcceptsAndRefuses) {
    struct Case {
        const char* text;
        int radix;
        const char* expected;
    };
    // The int limits are tried exactly at and one past each end. Only a leading '-' is taken as a
    // sign, and '+' or spaces are refused. Radixes 2, 8 and 32 give the generic message, while
    // radixes below 2 give the MIN_RADIX message. For example, "-1A" in radix 16 is -(1*16+10) =
    // -26, and "80000000" is 2147483648, one past INT_MAX.
    const Case cases[] = {
        {"0", 10, "ok 0"},
        {"007", 10, "ok 7"},
        {"-0", 10, "ok 0"},
        {"2147483647", 10, "ok 2147483647"},
        {"-2147483648", 10, "ok -2147483648"},
        {"2147483648", 10, "For input string"},
        {"-2147483649", 10, "For input string"},
        {"99999999999", 10, "For input string"},  // overflow before the multiplication
        {"-", 10, "For input string"},
        {"12a", 10, "For input string"},
        {" 12", 10, "For input string"},
        {"12 ", 10, "For input string"},
        {"+5", 10, "For input string"},
        {"--5", 10, "For input string"},
        {"", 10, "For input string"},
        {"ff", 10, "For input string"},
        {"ff", 16, "ok 255"},
        {"FF", 16, "ok 255"},
        {"-1A", 16, "ok -26"},
        {"7fffffff", 16, "ok 2147483647"},
        {"-80000000", 16, "ok -2147483648"},
        {"80000000", 16, "For input string"},
        {"fg", 16, "For input string"},
        {"7", 8, "For input string"},  // only radix 10 and 16 have digits
        {"1", 2, "For input string"},
        {"1", 32, "For input string"},
        {"1", 33, "s"},
        {"1", 1, "radix less than Character.MIN_RADIX"},
        {"1", 0, "radix less than Character.MIN_RADIX"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(ZTString(c.text), c.radix), c.expected) << c.text << " / " << c.radix;

    // A null ZTString fails with the message "null", even for radix 99.
    EXPECT_EQ(parse(ZTString(), 10), "null");
    EXPECT_EQ(parse(ZTString(), 99), "null");  // null is tested before the radix
    EXPECT_EQ(Integer::parseInt(ZTString("-42")), -42);

    // Raw nibble values count as hex digits.
    ZTString raw("AA");
    // The letters are replaced by the raw values 15 and 1. Radix 16 reads them as 15*16+1 = 241,
    // and radix 10 refuses them.
    raw.setCharAt(0, 0x0F);
    raw.setCharAt(1, 0x01);
    EXPECT_EQ(parse(raw, 16), "ok 241");
    EXPECT_EQ(parse(raw, 10), "For input string");
}

// parseLong reads by the same rule over the 64-bit range (event ids).
TEST(Integer, ParseLongAcceptsAndRefuses) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // "2147483648" is past the int range but fits in 64 bits. An exponent form such as "1e3" is
    // refused.
    const Case cases[] = {
        {"0", "ok 0"},
        {"-1", "ok -1"},
        {"2147483648", "ok 2147483648"},
        {"1099511627776", "ok 1099511627776"},
        {"9223372036854775807", "ok 9223372036854775807"},
        {"-9223372036854775808", "ok -9223372036854775808"},
        {"9223372036854775808", "For input string"},
        {"-9223372036854775809", "For input string"},
        {"99999999999999999999", "For input string"},
        {"1e3", "For input string"},
        {"12 ", "For input string"},
        {"+5", "For input string"},
        {"-", "For input string"},
        {"", "For input string"},
        {"ff", "For input string"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseLong(ZTString(c.text)), c.expected) << c.text;
    EXPECT_EQ(parseLong(ZTString()), "null");
}

TEST(Integer, ParseIntErrorCarriesThePlaceOfTheThrow) {
    try {
        Integer::parseInt(ZTString("x"));
        FAIL() << "no exception";
    } catch (NumberFormatException& e) {
        // The exception records the source file and a positive line where it was thrown.
        EXPECT_NE(e.getFile().str().find("Integer"), std::string::npos);
        EXPECT_GT(e.getLine(), 0);
    }
}

// Raw nibbles stay digits of hexdecimal (device fields carry them); the
// readers of printable hex take exactly the 22 hex characters.
TEST(Integer, PrintableHexReadersTakeOnlyHexCharacters) {
    // '\0' is nibble 0 for hexdecimal, but the printable reader rejects it.
    EXPECT_EQ(Integer::hexdecimal('\0'), 0);
    EXPECT_EQ(Integer::printableHexDigit('\0'), -1);
    // Runs for each byte the helper passes, together with its printable-hex flag. Raw bytes
    // 0x00–0x0F read as their own value only through hexdecimal.
    orva::test::forEveryTextByte([](char c, bool printable) {
        const int b = static_cast<unsigned char>(c);
        EXPECT_EQ(Integer::printableHexDigit(c) >= 0, printable);
        EXPECT_EQ(Integer::hexdecimal(c) >= 0, printable || b <= 0x0F);
        if (b <= 0x0F) {
            EXPECT_EQ(Integer::hexdecimal(c), b);
        }
        if (printable) {
            EXPECT_EQ(Integer::printableHexDigit(c), Integer::hexdecimal(c));
        }
        // "1" followed by the byte is parsed: for 'a' the result is 16+10 = 26, and a
        // non-printable byte makes it throw.
        const ZTString pair(std::string(1, '1') + c);
        bool read = true;
        try {
            EXPECT_EQ(Integer::parsePrintableHex(pair), 16 + Integer::printableHexDigit(c));
        } catch (NumberFormatException&) {
            read = false;
        }
        EXPECT_EQ(read, printable);
    });
    EXPECT_EQ(Integer::parsePrintableHex("7fffffff"), INT_MAX);
    // Refused inputs: empty text, any sign, a leading space, a value past INT_MAX, and a non-hex
    // character.
    for (const char* refused : {"", "-1", "+1", " 1", "80000000", "1g"})
        EXPECT_THROW(Integer::parsePrintableHex(refused), NumberFormatException) << refused;
}

TEST(Integer, DigitsAndPrinting) {
    EXPECT_EQ(Integer::digit('9', 10), 9);
    EXPECT_EQ(Integer::digit('a', 10), -1);
    EXPECT_EQ(Integer::digit('a', 16), 10);
    EXPECT_EQ(Integer::digit('F', 16), 15);
    // Radix 8 has no digits, so even '5' reads as -1.
    EXPECT_EQ(Integer::digit('5', 8), -1);
    EXPECT_EQ(Integer::hexdecimal('g'), -1);
    EXPECT_EQ(Integer::decimal('/'), -1);

    struct Case {
        int v;
        const char* dec;
        const char* hex;
    };
    // Hex output is lowercase two's complement without leading zeros: -1 prints as ffffffff and
    // INT_MIN as 80000000.
    const Case cases[] = {
        {0, "0", "0"},
        {255, "255", "ff"},
        {-1, "-1", "ffffffff"},
        {INT_MIN, "-2147483648", "80000000"},
        {0x1A2B, "6699", "1a2b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Integer::toString(c.v).str(), c.dec);
        EXPECT_EQ(Integer::toHexString(c.v).str(), c.hex);
    }

    // The cases fit a test that every bit of the mask is set. 0x16 & 0x06 is 0x06, 0x16 & 0x09 is
    // 0, and a zero mask passes.
    EXPECT_TRUE(Integer(0x16).isBite(0x06));
    EXPECT_FALSE(Integer(0x16).isBite(0x09));
    EXPECT_TRUE(Integer(0).isBite(0));

    // The array is allocated for the caller, who deletes it. Here it comes back empty.
    ByteArray* a = Integer::toByteArray(1234);
    EXPECT_EQ(a->getLength(), 0);
    delete a;
}

TEST(Boolean, ParseAndPrint) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Only the exact word "true" is accepted, in any letter case, with no trimming and no extra
    // characters.
    const Case cases[] = {{"true", true},  {"True", true},   {"TRUE", true}, {"tRuE", true},
                          {"false", false}, {"1", false},    {"yes", false}, {"", false},
                          {" true", false}, {"truex", false}};
    for (const Case& c : cases) EXPECT_EQ(Boolean::parseBoolean(ZTString(c.text)), c.expected) << c.text;
    EXPECT_FALSE(Boolean::parseBoolean(ZTString()));

    ZTString mixed("True");
    Boolean::parseBoolean(mixed);
    // The comparison does not change the argument it reads.
    EXPECT_EQ(mixed.str(), "True");  // the caller's text is not upper-cased

    EXPECT_EQ(Boolean::toString(true).str(), "true");
    EXPECT_EQ(Boolean::toString(false).str(), "false");
}

TEST(Byte, BcdAndHex) {
    struct Bcd {
        int v;
        int expected;
    };
    // BCD puts the tens digit in the high nibble and the units in the low one: 59 becomes 0x59.
    const Bcd bcd[] = {{0, 0x00}, {7, 0x07}, {10, 0x10}, {59, 0x59}, {99, 0x99}};
    for (const Bcd& c : bcd) EXPECT_EQ(Byte::BCD(static_cast<char>(c.v)), c.expected) << c.v;

    // Two uppercase hex digits and a terminator are written into the 3-character buffer, so 0x0F
    // keeps its leading zero as "0F".
    char out[3] = {'x', 'x', 'x'};
    Byte::toString(out, 0xA5);
    EXPECT_STREQ(out, "A5");
    Byte::toString(out, 0x0F);
    EXPECT_STREQ(out, "0F");

    const char data[] = {'A', 'T', 0x01, static_cast<char>(0xFE), 0x3C};
    struct Hex {
        int raw, count;
        const char* expected;
    };
    // The first raw bytes are copied as characters, and the rest up to count are written as two
    // hex digits each. For example, {2,5} gives "AT" followed by 01 FE 3C, a length of 2 + 2*3 =
    // 8.
    const Hex hex[] = {
        {2, 5, "AT01FE3C"},
        {0, 3, "415401"},
        {5, 5, "AT\x01\xfe<"},
        {0, 0, ""},
    };
    for (const Hex& c : hex) {
        ZTString s = Byte::toHexString(data, c.raw, c.count);
        EXPECT_EQ(s.str(), c.expected) << c.raw << "/" << c.count;
        EXPECT_EQ(s.length(), c.raw + 2 * (c.count - c.raw));
    }
}
