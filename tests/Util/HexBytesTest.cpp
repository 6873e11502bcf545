#include <gtest/gtest.h>

#include <string>

#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "Util/HexBytes.h"
#include "Util/ZTString.h"

namespace {

std::string hex(const ByteArray& a) {
    std::string s;
    char buf[4];
    for (int i = 0; i < a.getLength(); i++) {
        std::snprintf(buf, sizeof buf, "%02X", a.getByte(i));
        s += buf;
    }
    return s;
}

}  // namespace

TEST(HexBytes, HexTextToBytes) {
    struct Case {
        const char* text;
        int size, step, pos;
        const char* bytes;   // the array afterwards, as hex
        const char* error;   // "" when it succeeds, else the exception's class
    };
    const Case cases[] = {
        {"0A1bff", 3, 2, 0, "0A1BFF", ""},
        {"", 2, 2, 0, "0000", ""},
        {"7f", 3, 2, 1, "007F00", ""},
        {"123", 2, 1, 0, "0102", "StringIndexOutOfBounds"},  // third digit has no room
        {"0A1", 2, 2, 0, "0A00", "StringIndexOutOfBounds"},  // odd length: the last group is cut
        {"0Ag1", 2, 2, 0, "0A00", "NumberFormat"},            // bytes before the bad group stay
        {"-1", 1, 2, 0, "FF", ""},                              // a signed group keeps its low byte
        {"0A0B0C", 2, 2, 0, "0A0B", "StringIndexOutOfBounds"}, // never past the array's end
    };
    for (const Case& c : cases) {
        ByteArray out(c.size);
        std::string error;
        try {
            EXPECT_TRUE(ZTString(c.text).getBytes(&out, c.step, c.pos));
        } catch (StringIndexOutOfBoundsException&) {
            error = "StringIndexOutOfBounds";
        } catch (NumberFormatException&) {
            error = "NumberFormat";
        }
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(hex(out), c.bytes) << c.text;
    }
    ByteArray out(2);
    EXPECT_FALSE(ZTString("0A").getBytes(&out, 0, 0));
    EXPECT_FALSE(ZTString("0A").getBytes(nullptr, 2, 0));
}

TEST(HexBytes, LogsItsLengthAndTime) {
    ByteArray out(2);
    testing::internal::CaptureStdout();
    ZTString("abcd").getBytes(&out, 2, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rfind("ZTString::getBytes() len= 4 time= ", 0), 0u) << log;
    EXPECT_NE(log.find(" ms \n"), std::string::npos) << log;
}
