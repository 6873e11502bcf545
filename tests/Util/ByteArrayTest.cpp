/*
 * Checks ByteArray's construction, deep copies, resizing and copying in, and equality. It also
 * covers little-endian integer reads, integer writes within a range, string reads that stop at a
 * zero, the index carried by range errors, and the hex dump that printf writes. bytes builds an
 * array from int values, and indexError turns a thrown StringIndexOutOfBoundsException into its
 * message text.
 */
#include "Util/ByteArray.h"

#include <gtest/gtest.h>

#include <string>

#include "Util/CException.h"
#include "Util/ZTString.h"

namespace {

// Each value is narrowed to one byte, so bytes({0x80}) holds 0x80.
ByteArray bytes(std::initializer_list<int> values) {
    ByteArray a(static_cast<int>(values.size()));
    int i = 0;
    for (int v : values) a.setByte(static_cast<unsigned char>(v), i++);
    return a;
}

// The index carried by the message of a StringIndexOutOfBoundsException.
template <typename F>
std::string indexError(F f) {
    try {
        f();
    } catch (StringIndexOutOfBoundsException& e) {
        return e.getMessage().str();
    }
    // This is returned when f throws nothing, so a missing exception fails the comparison.
    return "no exception";
}

}  // namespace

TEST(ByteArray, ConstructionAndDeepCopies) {
    ByteArray empty;
    EXPECT_EQ(empty.getLength(), 0);
    // An empty array has no storage, so getArray gives nullptr.
    EXPECT_EQ(empty.getArray(0), nullptr);
    EXPECT_EQ(ByteArray("").getLength(), 0);
    EXPECT_EQ(ByteArray(static_cast<const char*>(nullptr)).getLength(), 0);
    EXPECT_EQ(ByteArray(0).getLength(), 0);
    // A negative size gives an empty array too.
    EXPECT_EQ(ByteArray(-3).getLength(), 0);

    ByteArray zeros(4);
    ASSERT_EQ(zeros.getLength(), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(zeros.getByte(i), 0);

    ByteArray text("AB\xff");  // no terminator is kept
    ASSERT_EQ(text.getLength(), 3);
    EXPECT_EQ(text.getByte(2), 0xFF);  // getByte is unsigned...
    EXPECT_EQ(text[2], static_cast<char>(-1));  // ...operator[] signed

    ByteArray copy(text);
    copy.setByte('x', 0);
    EXPECT_EQ(text.getByte(0), 'A');
    ByteArray assigned;
    assigned = text;
    assigned.setByte('y', 1);
    EXPECT_EQ(text.getByte(1), 'B');
    assigned = assigned;  // self-assignment keeps the content
    EXPECT_EQ(assigned.getLength(), 3);
    EXPECT_EQ(assigned.getByte(1), 'y');
    assigned = empty;
    EXPECT_EQ(assigned.getLength(), 0);
}

TEST(ByteArray, SetLengthSetArraySetBytes) {
    ByteArray a("hello");
    a.setLength(2);  // content discarded, not kept
    ASSERT_EQ(a.getLength(), 2);
    // The two remaining bytes are zero.
    EXPECT_EQ(a.getByte(0), 0);
    a.setLength(0);
    EXPECT_EQ(a.getLength(), 0);
    EXPECT_EQ(a.getArray(0), nullptr);

    ByteArray src("abcdef");
    ByteArray b(4);
    // The arguments are the source, source offset 2, destination offset 1 and count 3, so "cde"
    // lands in bytes 1 to 3 and byte 0 stays zero.
    b.setBytes(src.getArray(0), 2, 1, 3);  // "cde" at 1..3
    EXPECT_TRUE(b.equals(bytes({0, 'c', 'd', 'e'})));
    b.setBytes(src.getArray(0), 0, 0, 0);  // nothing
    EXPECT_EQ(b.getByte(0), 0);

    ByteArray c;
    // setArray copies, so writing to c leaves src as it was.
    c.setArray(&src);
    EXPECT_TRUE(c.equals(src));
    c.setByte('Z', 0);
    EXPECT_EQ(src.getByte(0), 'a');
    // Setting an array from itself keeps its six bytes.
    c.setArray(&c);
    EXPECT_EQ(c.getLength(), 6);
    c.setArray(nullptr);
    EXPECT_EQ(c.getLength(), 0);
    // setByte returns the index it wrote to.
    EXPECT_EQ(b.setByte(7, 3), 3);
}

TEST(ByteArray, Equals) {
    EXPECT_TRUE(ByteArray().equals(ByteArray()));
    // An array with no storage equals one made with size 0.
    EXPECT_TRUE(ByteArray().equals(ByteArray(0)));
    EXPECT_FALSE(ByteArray(1).equals(ByteArray(2)));
    EXPECT_FALSE(ByteArray("ab").equals(ByteArray("ac")));
    ByteArray ab("ab");
    EXPECT_TRUE(ab.equals(&ab));
    EXPECT_FALSE(ab.equals(static_cast<ByteArray*>(nullptr)));
}

TEST(ByteArray, GetIntegerIsLittleEndianUnsigned) {
    struct Case {
        std::initializer_list<int> data;
        int from, to;
        unsigned expected;
    };
    // from is inclusive and to exclusive, and the byte at from is the lowest: 1..3 reads 0x56,
    // then 0x34, giving 0x3456.
    const Case cases[] = {
        {{0x78, 0x56, 0x34, 0x12}, 0, 4, 0x12345678u},
        {{0x78, 0x56, 0x34, 0x12}, 1, 3, 0x3456u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, 0xFFFFFFFFu},
        {{0x80}, 0, 1, 0x80u},  // a byte is never sign-extended
        // A fifth byte adds onto the lowest again (shift modulo 32).
        {{0x01, 0x00, 0x00, 0x00, 0x02}, 0, 5, 0x03u},
    };
    for (const Case& c : cases) {
        ByteArray a = bytes(c.data);
        EXPECT_EQ(static_cast<unsigned>(a.getInteger(c.from, c.to)), c.expected) << c.from << ".." << c.to;
    }
    // With no range the whole array is read, 0x34 as the low byte and 0x12 as the high byte.
    EXPECT_EQ(static_cast<unsigned>(bytes({0x34, 0x12}).getInteger()), 0x1234u);
}

TEST(ByteArray, RangeErrorsCarryTheIndex) {
    ByteArray a = bytes({1, 2, 3, 4});
    const std::string prefix = "String index out of range: ";
    // An empty range, a read of an empty array and a range past the end each throw with the
    // offending index.
    EXPECT_EQ(indexError([&] { a.getInteger(2, 2); }), prefix + "2");
    EXPECT_EQ(indexError([&] { ByteArray().getInteger(); }), prefix + "0");
    EXPECT_EQ(indexError([&] { a.getInteger(0, 5); }), prefix + "5");  // never reads past the end
    EXPECT_EQ(indexError([&] { a.getString(-1, 2); }), prefix + "-1");
    EXPECT_EQ(indexError([&] { a.getString(0, 5); }), prefix + "5");
    // Here the reported index is 1 - 3 = -2.
    EXPECT_EQ(indexError([&] { a.getString(3, 1); }), prefix + "-2");
}

TEST(ByteArray, GetStringStopsAtTheFirstZero) {
    ByteArray a = bytes({0x41, 0x42, 0x00, 0x43, 0x44});
    // Reading stops at the zero byte at index 2, so only "AB" comes back.
    EXPECT_EQ(a.getString(0, 5).str(), "AB");
    EXPECT_EQ(a.getString().str(), "AB");
    EXPECT_EQ(a.getString(3, 5).str(), "CD");
    // A range that starts on the zero byte gives an empty text.
    EXPECT_EQ(a.getString(2, 5).str(), "");
    ZTString none = a.getString(1, 1);
    EXPECT_EQ(none.length(), 0);
    EXPECT_NE(none.c_str(), nullptr);  // an empty text, not a null one
    EXPECT_EQ(ByteArray().getString().length(), 0);
}

TEST(ByteArray, SetIntegerWritesFromTheHigherIndexDown) {
    ByteArray a(4);
    // The arguments are the value, the higher index and the lower one. The lowest byte, 0x44, goes
    // to index 3, so the bytes read in big-endian order.
    a.setInteger(0x11223344, 3, 0);
    EXPECT_TRUE(a.equals(bytes({0x11, 0x22, 0x33, 0x44})));
    ByteArray b(4);
    // 0x0102 over indexes 1 and 2 puts 0x01 at 1 and 0x02 at 2, leaving indexes 0 and 3 zero.
    b.setInteger(0x0102, 1, 2);
    EXPECT_TRUE(b.equals(bytes({0, 0x01, 0x02, 0})));
}

TEST(ByteArray, PrintfDumpsHexGroups) {
    struct Case {
        ByteArray data;
        const char* expected;
    };
    // The output is a newline, the bytes as uppercase 0xHH joined by spaces, and a closing
    // newline; an empty array prints one newline.
    const Case cases[] = {
        {bytes({0x0A, 0xFF}), "\n0x0A 0xFF\n"},
        {bytes({0x00}), "\n0x00\n"},
        {ByteArray("%s%n"), "\n0x25 0x73 0x25 0x6E\n"},  // bytes are never a format
        {ByteArray(), "\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        c.data.printf();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}
