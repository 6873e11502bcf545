/*
 * Checks the file streams. FileInputStream loads a whole file into a ByteArray one byte longer
 * than the file, the extra byte repeating the last one, or a zero byte for an empty file, and can
 * decipher that array in place with MyRijndael. FileOutputStream fills a buffer of the size it was
 * given and writes it to disk once, on close or else in its destructor, with owner-only
 * permissions. A missing input file raises FileNotFoundException with its path; an unwritable
 * output path is not reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "IO/FileInputStream.h"
#include "IO/FileOutputStream.h"
#include "IO/MyRijndael.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "support/TestEnv.h"

namespace {

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

// Returns the whole loaded array, the extra last byte included, as a string.
std::string arrayOf(FileInputStream& in) {
    ByteArray* a = in.getArray();
    return std::string(a->getArray(0), static_cast<size_t>(a->getLength()));
}

TEST(FileInputStream, HoldsTheFileAndACopyOfItsLastByte) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string array;
    };
    // "hello" loads as "helloo", the empty file as a single zero byte, and "\n" as two line feeds.
    for (const Case& c : {Case{"hello", "helloo"}, Case{"", std::string("\0", 1)}, Case{"\n", "\n\n"}}) {
        writeFile(dir.file("f.bin"), c.content);
        FileInputStream in(ZTString(dir.file("f.bin")), 0);
        EXPECT_EQ(arrayOf(in), c.array);
        EXPECT_EQ(in.getPosition(), 0);
    }
}

TEST(FileInputStream, MissingFileRaisesWithItsPath) {
    TempDir dir;
    try {
        FileInputStream in(ZTString(dir.file("a/b.dat")), 1);
        FAIL();
    } catch (FileNotFoundException& e) {
        EXPECT_EQ(e.getMessage().str(), "File not found: \n" + dir.file("a/b.dat"));
    }
}

TEST(FileInputStream, DecodeUndoesTheCipherOverTheWholeArray) {
    TempDir dir;
    const ZTString key("file-key");
    std::string plain = "backup payload of 27 bytes!";
    // A stored array: the file's bytes with the extra last byte, enciphered.
    std::string stored = plain + plain.back();
    MyRijndael(key, Rijndael::Key32Bytes).encode(stored.data(), 0, static_cast<int>(stored.size()));
    writeFile(dir.file("y.bak"), stored);
    FileInputStream in(ZTString(dir.file("y.bak")), 0);
    // The file holds 28 bytes, so 29 are loaded and all 29 are deciphered as one range; the first
    // 27 still come back as the plain text.
    in.decode(key);  // the loaded array is one byte longer again: all of it is deciphered
    std::string expected = stored + stored.back();
    MyRijndael(key, Rijndael::Key32Bytes).decode(expected.data(), 0, static_cast<int>(expected.size()));
    EXPECT_EQ(arrayOf(in), expected);
    EXPECT_EQ(arrayOf(in).substr(0, plain.size()), plain);
}

TEST(FileOutputStream, WritesItsFullSizeOnceOwnerOnly) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    {
        FileOutputStream out(ZTString(path), 0, 10);
        // 0x64636261 is written lowest byte first as "abcd"; the other six bytes of the 10-byte
        // buffer stay zero and are written too.
        out.writeInt(0x64636261);
    }  // never closed: the destructor writes
    EXPECT_EQ(readFile(path), std::string("abcd\0\0\0\0\0\0", 10));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        FileOutputStream out(ZTString(path), 0, 3);
        out.writeString(ZTString("xyz"));
        out.close();
        writeFile(path, "changed");  // someone else writes after the close
    }
    // After close the destructor writes nothing, so the later change survives.
    EXPECT_EQ(readFile(path), "changed");  // the destructor did not write again

    // The directory does not exist; neither constructing nor closing throws.
    FileOutputStream unwritable(ZTString(dir.file("no/such/dir/f")), 0, 4);
    unwritable.close();  // not reported
}

}  // namespace
