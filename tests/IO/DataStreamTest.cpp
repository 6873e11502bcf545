/*
 * Checks the byte-array streams: DataInputStream splitting lines, reading little-endian integers,
 * zero-terminated texts and raw bytes, and DataOutputStream writing into a fixed-size array. Each
 * test wraps a ByteArray built by bytesOf in a stream that moves a position through it. allLines
 * drives readLine until isAvailable reports the end, so results and errors compare as one list of
 * strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IO/DataInputStream.h"
#include "IO/DataOutputStream.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"

namespace {

// Copies every byte of the string, zero bytes included, into an array of the same length; setBytes
// is skipped for an empty string, so a zero-length array comes back as constructed.
ByteArray bytesOf(const std::string& s) {
    ByteArray a(static_cast<int>(s.size()));
    if (!s.empty()) a.setBytes(s.data(), 0, 0, static_cast<int>(s.size()));
    return a;
}

std::string str(const ZTString& t) { return t.str(); }

// Reads lines until the data is used up; "!<index>" marks an exception.
std::vector<std::string> allLines(const std::string& data) {
    ByteArray a = bytesOf(data);
    DataInputStream in(&a);
    std::vector<std::string> out;
    try {
        while (in.isAvailable()) out.push_back(str(in.readLine()));
    } catch (ArrayListException& e) {
        // The exception ends the loop, so anything after the failing line is never read; "ab\r"
        // yields only the error at index 3, one past its last byte.
        out.push_back("!" + str(e.getMessage()));
    }
    return out;
}

TEST(DataInputStream, ReadLineCases) {
    struct Case {
        std::string data;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ab\r\ncd\n", {"ab", "cd"}},
        {"ab", {""}},                                        // no line end: consumed, empty
        {"ab\ncd", {"ab", ""}},
        {"ab\r", {"!no data available index=3"}},             // data ending in CR
        {"a\rb\n", {"a\rb"}},                                 // a lone CR stays in the line
        {"a\r\r\n", {"a\r\r"}},
        {std::string("a\0b\n", 4), {"a"}},                    // cut at a zero byte
        {"\n\r\n", {"", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(allLines(c.data), c.lines) << c.data;
}

TEST(DataInputStream, NumbersAndTexts) {
    struct IntCase {
        std::string bytes;
        int32_t value;
    };
    // The first byte is the lowest: 80 00 00 00 gives 128, not a negative number, and FF FF FF FF
    // gives -1 through the sign bit of the top byte.
    for (const IntCase& c : {IntCase{std::string("\x80\0\0\0", 4), 128}, IntCase{"\xFF\xFF\xFF\xFF", -1},
                             IntCase{"\x04\x03\x02\x01", 0x01020304}}) {
        ByteArray a = bytesOf(c.bytes);
        DataInputStream in(&a);
        EXPECT_EQ(in.readInt(), c.value);
        // Exactly four bytes are consumed, so a four-byte array is used up.
        EXPECT_FALSE(in.isAvailable());
    }
    ByteArray l = bytesOf("\x01\x02\x03\x04\x05\x06\x07\x80");
    DataInputStream inl(&l);
    // The top byte 0x80 makes the long negative; the cast to unsigned lets the expected value be
    // written as plain hex.
    EXPECT_EQ(static_cast<uint64_t>(inl.readLong()), 0x8007060504030201ULL);

    ByteArray s = bytesOf(std::string("A\0BC", 4));
    DataInputStream ins(&s);
    // Three bytes "A", zero, "B" are consumed but the text stops at the zero; the position still
    // moves by all three, leaving only "C", so one more byte is available and two are not.
    EXPECT_EQ(str(ins.readString(3)), "A");
    EXPECT_TRUE(ins.isAvailable(1));
    EXPECT_FALSE(ins.isAvailable(2));
    EXPECT_EQ(ins.getPosition(), 3);
}

TEST(DataInputStream, ShortReadRaisesAtTheMissingByteAndKeepsWhatWasCopied) {
    ByteArray a = bytesOf("xyz");
    DataInputStream in(&a);
    // Skipping "x" leaves two bytes: readBytes copies "y" and "z" into buf, then fails at index 3,
    // and the copied bytes stay.
    in.incCount(1);
    char buf[4] = {0, 0, 0, 0};
    try {
        in.readBytes(buf, 4);
        FAIL();
    } catch (ArrayListException& e) {
        EXPECT_EQ(str(e.getMessage()), "no data available index=3");
        EXPECT_EQ(str(e.getFile()), "../IO/DataInputStream");
        EXPECT_EQ(e.getLine(), 47);
    }
    EXPECT_EQ(std::string(buf, 2), "yz");
    EXPECT_FALSE(in.isAvailable());
    // setArray puts the position back to 0 even with the same array.
    in.setArray(&a);
    EXPECT_EQ(in.getPosition(), 0);
    EXPECT_THROW(DataInputStream().readInt(), ArrayListException);  // no array at all
}

TEST(DataOutputStream, WritesLittleEndianAndNeverPastTheEnd) {
    ByteArray a(12);
    // Positions traced: 4 after the int, 5 after "Z", 7 after "ab" (written with no terminator),
    // 11 after XYZW.
    DataOutputStream out(&a);
    out.writeInt(0x01020304);
    out.writeByte('Z');
    out.writeString(ZTString("ab"));
    ByteArray extra = bytesOf("XYZW");
    out.writeByteArray(&extra);  // only 1 byte fits... of 4
    EXPECT_EQ(out.getPosition(), 11);
    // Only the byte that fits is written; the position stops at the array's length of 12, and
    // later writes are dropped without an error.
    out.writeInt(-1);  // 1 byte of room
    EXPECT_EQ(out.getPosition(), 12);
    out.writeByte('!');  // no room: dropped
    EXPECT_EQ(out.getPosition(), 12);
    EXPECT_EQ(std::string(a.getArray(0), 12), std::string("\x04\x03\x02\x01ZabXYZW\xFF", 12));
}

}  // namespace
