/*
 * Checks the language table that CFile loads from the enciphered data.dat in the settings' base
 * directory, and the file helpers that build and read such files. The table is static state shared
 * by every test. The fixture clears it after each test, and the threaded test clears it by hand.
 * Most tests write data.dat first, then call CFile::decodeFile() with stdout captured, because the
 * decoder prints what it finds. Only after that are lookups checked. Refused files are checked to
 * leave the table that was loaded before them.
 */
#include "IO/CFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IO/MyRijndael.h"
#include "Util/CException.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace {

using orva::test::writeFile;

// The mark that the raw plain texts below start with. The cases built without it fail as a wrong
// charset.
const std::string kBom = "\xEF\xBB\xBF";

std::string dataPath() { return orva::Settings::get().baseDir + "/data.dat"; }

// Writes data.dat from exact plain bytes (no rules applied).
void writeRawLanguageFile(std::string plain) {
    // encode works in place on the by-value copy, so the bytes written next are the ciphertext of
    // exactly what the caller gave, with no line end added.
    MyRijndael(ZTString(orva::Settings::get().keyLanguage), Rijndael::Key32Bytes)
        .encode(plain.data(), 0, static_cast<int>(plain.size()));
    writeFile(dataPath(), plain);
}

class CFileTest : public ::testing::Test {
protected:
    // Without this step a table loaded by one test would answer lookups in the next.
    void TearDown() override { CFile::clearTable(); }

    // Goes through encodeLanguageText, which gives the last line its end, so a source may end
    // without one.
    void load(const std::string& source) {
        ByteArray bytes = CFile::encodeLanguageText(source, ZTString(orva::Settings::get().keyLanguage));
        writeFile(dataPath(), std::string(bytes.getArray(0), static_cast<size_t>(bytes.getLength())));
        // decodeFile prints the detected charset. The text is kept in console for the test to
        // search.
        testing::internal::CaptureStdout();
        CFile::decodeFile();
        console = testing::internal::GetCapturedStdout();
    }
    std::string console;
};

// Only lines that end and come after the first line enter the table. A number seen again keeps its
// first text. A number with no line gives "Error getText: " plus its number padded to three
// digits, so 7 gives 007 while 1000 stays 1000.
TEST_F(CFileTest, BuiltFileLoadsAndLookupsFollowTheLineRules) {
    load("001;header line that is never matched;\n"
         "001;Alarm;ignored rest\r\n"
         "005;first;\n"
         "005;second;\n"
         "010;single semicolon\n"
         "011;\n"
         "0100;four digits;\n"
         "012;Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84;\n"
         "093;last line;");  // the builder gives it a line end
    EXPECT_NE(console.find("file encode UTF-8"), std::string::npos);
    struct Case {
        int number;
        std::string text;
    };
    const Case cases[] = {
        {1, "Alarm"},                      // the header does not count
        {5, "first"},                      // the first line wins
        {10, "single semicolo"},           // no second ';': the last character goes
        {11, ""},                          // ends right after the first ';'
        {12, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84"},
        {93, "last line"},
        {7, "Error getText: 007"},
        {1000, "Error getText: 1000"},
    };
    // getText, getLine and GetLine must agree for every case, the error texts included.
    for (const Case& c : cases) {
        EXPECT_EQ(CFile::getText(c.number).str(), c.text) << c.number;
        EXPECT_EQ(CFile::getLine(c.number).str(), c.text);
        EXPECT_EQ(CFile::GetLine(c.number), c.text);
    }
    // CP1250 bytes of "Zażółć gęślą jaźń".
    EXPECT_EQ(CFile::getTextWindows(12).str(), "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1");
}

TEST_F(CFileTest, RawFileRules) {
    struct Case {
        std::string plain;
        int number;
        std::string text;
    };
    const Case cases[] = {
        {kBom + "h\n007;x;", 7, "Error getText: 007"},               // last line without an end
        {kBom + "007;header;\n", 7, "Error getText: 007"},           // only the header
        {kBom, 1, "Error getText: 001"},                             // just the mark: empty table
        {kBom + "h\n007;a;\n" + std::string("\0", 1) + "008;b;\n", 8, "Error getText: 008"},  // zero ends it
        {kBom + "h\n007;a;\r", 7, "Error getText: 007"},             // trailing CR: no raise
        {kBom + "h\r\n007;a;\r\n", 7, "a"},
    };
    for (const Case& c : cases) {
        writeRawLanguageFile(c.plain);
        testing::internal::CaptureStdout();
        CFile::decodeFile();
        // The charset text is discarded here; only the lookups matter.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(CFile::getText(c.number).str(), c.text) << c.plain;
    }
}

// After each refused file, number 1 still answers "kept" from the table loaded first.
TEST_F(CFileTest, WrongCharsetRaisesAndKeepsTheTable) {
    load("h\n001;kept;\n");
    struct Case {
        std::string plain;
        const char* console;
    };
    // A cut-short mark and an empty file are refused too, but no charset line is printed for them,
    // so only the empty string is searched for.
    const Case cases[] = {
        {"\xFF\xFEh\0", "file encode UTF-16 Little Endian"},
        {"\xFE\xFFh", "file encode UTF-16 Big Endian"},
        {"\xEF\xBB", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        writeRawLanguageFile(c.plain);
        testing::internal::CaptureStdout();
        try {
            CFile::decodeFile();
            ADD_FAILURE() << "no exception";
        } catch (CException& e) {
            // The exception carries the message, a source tag and a line number, and each is
            // compared exactly.
            EXPECT_EQ(e.getMessage().str(), "Incorrect charset file data " + dataPath());
            EXPECT_EQ(e.getFile().str(), "../IO/cfile");
            EXPECT_EQ(e.getLine(), 42);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        EXPECT_EQ(CFile::getText(1).str(), "kept");
    }
    // An empty temporary directory stands as the base, so data.dat cannot be opened. The base
    // directory is restored afterwards because dataPath() reads it in later tests.
    orva::test::TempDir none;
    const std::string saved = orva::Settings::get().baseDir;
    orva::Settings::get().baseDir = none.path();  // no data.dat at all
    testing::internal::CaptureStdout();
    EXPECT_THROW(CFile::decodeFile(), CException);
    testing::internal::GetCapturedStdout();
    orva::Settings::get().baseDir = saved;
}

// The raised text names no cause; the line before it names the file and
// what is wrong with it.
TEST_F(CFileTest, RefusedFileIsNamedWithItsCause) {
    // The "no key" case clears the language key, so the key is put back after each case, before
    // the output is checked.
    const std::string key = orva::Settings::get().keyLanguage;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string cause;
    } cases[] = {
        {"missing", [] { std::remove(dataPath().c_str()); }, "cannot open it: No such file or directory"},
        {"empty", [] { writeFile(dataPath(), ""); }, "the file is empty"},
        {"no key",
         [] {
             writeRawLanguageFile("\xEF\xBB\xBFh\n001;x;\n");
             orva::Settings::get().keyLanguage.clear();
         },
         "the settings file gives no [keys] language"},
        {"wrong key",
         [] {
             ByteArray bytes = CFile::encodeLanguageText("h\n001;x;\n", ZTString("another-key"));
             writeFile(dataPath(), std::string(bytes.getArray(0), static_cast<size_t>(bytes.getLength())));
         },
         "it does not decipher with [keys] language (a wrong key, or no language file)"},
        {"UTF-16", [] { writeRawLanguageFile(std::string("\xFF\xFEh\0", 4)); },
         "it holds UTF-16 text; the language file must be UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        testing::internal::CaptureStdout();
        EXPECT_THROW(CFile::decodeFile(), CException);
        const std::string out = testing::internal::GetCapturedStdout();
        orva::Settings::get().keyLanguage = key;
        // The cause is printed with the absolute path of data.dat, on its own line, before the
        // exception is raised.
        EXPECT_NE(out.find("Language file " + orva::absolutePath(dataPath()) + ": " + c.cause + "\n"),
                  std::string::npos)
            << out;
    }
}

// A file enciphered with another key is refused before any line is stored. Since the fixture
// emptied the table, number 1 falls back to the error text.
TEST_F(CFileTest, WrongKeyIsRefused) {
    ByteArray bytes = CFile::encodeLanguageText("h\n001;x;\n", ZTString("another-key"));
    writeFile(dataPath(), std::string(bytes.getArray(0), static_cast<size_t>(bytes.getLength())));
    testing::internal::CaptureStdout();
    EXPECT_THROW(CFile::decodeFile(), CException);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CFile::getText(1).str(), "Error getText: 001");  // never loaded
}

TEST(CFile, ParseLanguage) {
    struct Case {
        const char* line;
        const char* text;
    };
    // parseLanguage keeps what lies between the first two semicolons. With only one semicolon, or
    // with none, it drops the last character, so "001;abc" gives "ab" and "abc" gives "ab".
    for (const Case& c : {Case{"001;abc;def", "abc"}, Case{"001;abc", "ab"}, Case{"001;", ""}, Case{"abc", "ab"},
                          Case{";;", ""}, Case{"", ""}}) {
        EXPECT_EQ(CFile::parseLanguage(ZTString(c.line)).str(), c.text) << c.line;
    }
}

TEST(CFile, FileHelpers) {
    orva::test::TempDir dir;
    const std::string p = dir.file("x.bin");
    // For a missing file the size is 0 and deleteFile gives a nonzero result, while isExist is
    // false.
    EXPECT_EQ(CFile::sizeFile(p.c_str()), 0);
    EXPECT_FALSE(CFile::isExist(ZTString(p)));
    EXPECT_NE(CFile::deleteFile(p.c_str()), 0);
    writeFile(p, std::string("\xFF\xFE\x41\x00", 4));
    EXPECT_EQ(CFile::sizeFile(p.c_str()), 4);
    EXPECT_TRUE(CFile::isExist(ZTString(p)));
    testing::internal::CaptureStdout();
    // A file starting FF FE gives 2 and the bytes FE FF give 3, matching the little- and
    // big-endian UTF-16 lines printed elsewhere. An empty array gives 0.
    EXPECT_EQ(CFile::getCharsetFile(ZTString(p)), 2);
    ByteArray be(2);
    be.setByte(0xFE, 0);
    be.setByte(0xFF, 1);
    EXPECT_EQ(CFile::getCharset(be), 3);
    EXPECT_EQ(CFile::getCharset(ByteArray()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CFile::deleteFile(p.c_str()), 0);
    EXPECT_FALSE(CFile::isExist(ZTString(p)));

    // The whole file deciphered, with no mark test.
    const ZTString key("k");
    std::string plain = "no mark here, 23 bytes.";
    std::string enc = plain;
    MyRijndael(key, Rijndael::Key32Bytes).encode(enc.data(), 0, static_cast<int>(enc.size()));
    writeFile(p, enc);
    // This overload returns a heap ByteArray that the caller deletes. It deciphers the whole file
    // without looking for the mark.
    ByteArray* out = CFile::decodeFile(ZTString(p), key);
    EXPECT_EQ(std::string(out->getArray(0), static_cast<size_t>(out->getLength())), plain);
    delete out;
}

TEST(CFile, ConvertMapsThePolishLettersTo852) {
    ZTString t("\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF ok\xA4");
    CFile::Convert(t);
    EXPECT_EQ(t.str(), "\xA4\x8F\xA8\x9D\xE3\xE0\x97\x8D\xBD\xA5\x86\xA9\x88\xE4\xA2\x98\xAB\xBE ok\xA4");
}

TEST(CFile, WriteLanguageFileFromASource) {
    orva::test::TempDir dir;
    // The source already starts with the mark, and the deciphered result must hold it just once.
    writeFile(dir.file("pl.txt"), kBom + "naglowek\r\n002;Napad;\r\n");
    ASSERT_TRUE(CFile::writeLanguageFile(ZTString(dir.file("pl.txt")), ZTString(dir.file("data.dat")),
                                         ZTString("lang-key")));
    ByteArray* plain = CFile::decodeFile(ZTString(dir.file("data.dat")), ZTString("lang-key"));
    EXPECT_EQ(std::string(plain->getArray(0), static_cast<size_t>(plain->getLength())),
              kBom + "naglowek\r\n002;Napad;\r\n");  // the mark is not doubled
    delete plain;
    // A source that cannot be read makes writeLanguageFile return false.
    EXPECT_FALSE(CFile::writeLanguageFile(ZTString(dir.file("missing.txt")), ZTString(dir.file("d2")),
                                          ZTString("k")));
}

// This test uses no fixture, so it clears the table itself at the end. Four threads each make 200
// lookups: an even i asks for number 1 and expects "a", an odd i asks for 2 and expects "b".
TEST(CFileThreaded, LookupsFromManyThreads) {
    ByteArray bytes = CFile::encodeLanguageText("h\n001;a;\n002;b;\n", ZTString(orva::Settings::get().keyLanguage));
    writeFile(dataPath(), std::string(bytes.getArray(0), static_cast<size_t>(bytes.getLength())));
    testing::internal::CaptureStdout();
    CFile::decodeFile();
    testing::internal::GetCapturedStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(CFile::getText(1 + i % 2).str(), i % 2 ? "b" : "a");
            }
        });
    }
    for (auto& th : threads) th.join();
    CFile::clearTable();
}

}  // namespace
