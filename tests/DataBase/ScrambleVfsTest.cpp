#include "DataBase/ScrambleVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/Settings.h"
#include "support/TestEnv.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

namespace {

// The on-disk transform written out independently of the layer: byte at file
// offset o is combined with (K[L-1-((o mod pageSize) mod L)] << 2) & 0xFF.
std::string scrambleFile(const std::string& bytes, const std::string& key, size_t pageSize) {
    std::string out = bytes;
    const size_t L = key.size();
    for (size_t o = 0; o < out.size(); ++o) {
        unsigned char k = static_cast<unsigned char>(key[L - 1 - ((o % pageSize) % L)]);
        out[o] = static_cast<char>(static_cast<unsigned char>(out[o]) ^ ((k << 2) & 0xFF));
    }
    return out;
}

const std::string kOurHeader("Tresk OrvaSQL 3\0", 16);
const std::string kSqliteHeader("SQLite format 3\0", 16);

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// All values of column 0 of a query, joined by ",", or "ERR <code>".
std::string column0(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) return "ERR " + std::to_string(rc);
    std::string out;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!out.empty()) out += ",";
        const unsigned char* t = sqlite3_column_text(st, 0);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? out : "ERR " + std::to_string(rc);
}

sqlite3* openKeyed(const std::string& path, const char* key, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    sqlite3* db = nullptr;
    int rc = orva_sqlite3_open_key(path.c_str(), &db, key, flags);
    EXPECT_EQ(rc, SQLITE_OK) << path;
    return db;
}

// A small database through the layer, page size 1024, with rows in t.
void makeDatabase(const std::string& path, const char* key) {
    sqlite3* db = openKeyed(path, key);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "PRAGMA page_size=1024; CREATE TABLE t(a INTEGER, b TEXT);"
                       "INSERT INTO t VALUES(1,'alpha'),(2,'beta'),(3,'gamma');"),
              SQLITE_OK);
    sqlite3_close(db);
}

class ScrambleVfs : public ::testing::Test {
protected:
    void TearDown() override { orva::Settings::get().keyDatabaseShort.clear(); }
    TempDir dir;
};

TEST_F(ScrambleVfs, CreatedFileCarriesScrambledHeaderAndDecodesIndependently) {
    const std::string key = "Klucz77";  // 7 bytes: does not divide the page size
    const std::string path = dir.file("ORVA.db");
    makeDatabase(path, key.c_str());

    std::string disk = readFile(path);
    ASSERT_EQ(disk.size() % 1024, 0u);
    ASSERT_GT(disk.size(), 1024u);
    std::string plain = scrambleFile(disk, key, 1024);
    EXPECT_EQ(plain.substr(0, 16), kOurHeader);
    EXPECT_EQ(disk.find("alpha"), std::string::npos);

    // With SQLite's header put back, the plain image is an ordinary database.
    plain.replace(0, 16, kSqliteHeader);
    const std::string plainPath = dir.file("plain.sqlite");
    writeFile(plainPath, plain);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plainPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(column0(db, "SELECT b FROM t ORDER BY a"), "alpha,beta,gamma");
    sqlite3_close(db);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ScrambleVfs, FileScrambledByOtherCodeOpensReadsAndWrites) {
    const std::string key = "Klucz77";
    const std::string plainPath = dir.file("source.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plainPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA page_size=1024; CREATE TABLE t(a INTEGER, b TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                       "INSERT INTO t SELECT i, 'row ' || i FROM n;"),
              SQLITE_OK);
    sqlite3_close(db);

    std::string image = readFile(plainPath);
    image.replace(0, 16, kOurHeader);
    const std::string path = dir.file("old.db");
    writeFile(path, scrambleFile(image, key, 1024));

    db = openKeyed(path, key.c_str(), SQLITE_OPEN_READWRITE);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(column0(db, "SELECT count(*) FROM t"), "300");
    EXPECT_EQ(column0(db, "SELECT b FROM t WHERE a=257"), "row 257");
    EXPECT_EQ(exec(db, "INSERT INTO t VALUES(301,'new')"), SQLITE_OK);
    sqlite3_close(db);

    // What the layer wrote back is still the same format.
    std::string plain = scrambleFile(readFile(path), key, 1024);
    EXPECT_EQ(plain.substr(0, 16), kOurHeader);
    EXPECT_NE(plain.find("new"), std::string::npos);
}

TEST_F(ScrambleVfs, WrongKeyAndPlainFileAreNotADatabase) {
    const std::string path = dir.file("ORVA.db");
    makeDatabase(path, "right-key");
    sqlite3* db = openKeyed(path, "wrong-key", SQLITE_OPEN_READWRITE);
    EXPECT_EQ(column0(db, "SELECT count(*) FROM t"), "ERR " + std::to_string(SQLITE_NOTADB));
    sqlite3_close(db);

    // A plain SQLite file named *.db, or one scrambled without the header exchange.
    const std::string plainPath = dir.file("plain.db");
    sqlite3* pdb = nullptr;
    ASSERT_EQ(sqlite3_open(plainPath.c_str(), &pdb), SQLITE_OK);
    ASSERT_EQ(exec(pdb, "CREATE TABLE t(a)"), SQLITE_OK);
    sqlite3_close(pdb);
    const std::string scrambledNoHeader = dir.file("noheader.db");
    writeFile(scrambledNoHeader, scrambleFile(readFile(plainPath), "right-key", 4096));
    for (const std::string& p : {plainPath, scrambledNoHeader}) {
        db = openKeyed(p, "right-key", SQLITE_OPEN_READWRITE);
        EXPECT_EQ(column0(db, "SELECT count(*) FROM t"), "ERR " + std::to_string(SQLITE_NOTADB)) << p;
        sqlite3_close(db);
    }
}

TEST_F(ScrambleVfs, JournalAndOtherNamesStayPlain) {
    const std::string path = dir.file("ORVA.db");
    makeDatabase(path, "journal-key");
    sqlite3* db = openKeyed(path, "journal-key", SQLITE_OPEN_READWRITE);
    ASSERT_EQ(exec(db, "BEGIN; UPDATE t SET b='changed' WHERE a=1;"), SQLITE_OK);
    // While the transaction is open the journal holds the old page as it stands.
    std::string journal = readFile(path + "-journal");
    EXPECT_NE(journal.find("alpha"), std::string::npos);
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    sqlite3_close(db);

    // Name test is on the last three bytes, case-sensitive.
    const std::string upper = dir.file("ORVA.DB");
    sqlite3* udb = openKeyed(upper, "journal-key");
    ASSERT_EQ(exec(udb, "CREATE TABLE u(x); INSERT INTO u VALUES('visible');"), SQLITE_OK);
    sqlite3_close(udb);
    std::string disk = readFile(upper);
    EXPECT_EQ(disk.substr(0, 16), kSqliteHeader);
    EXPECT_NE(disk.find("visible"), std::string::npos);
}

TEST_F(ScrambleVfs, TwoFilesWithTwoKeysSideBySide) {
    const std::string a = dir.file("a.db"), b = dir.file("b.db");
    sqlite3* da = openKeyed(a, "first-key");
    sqlite3* dbb = openKeyed(b, "second-key-longer");
    // The first connection keeps its key after the second keyed open.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(exec(da, i == 0 ? "CREATE TABLE t(x)" : "INSERT INTO t VALUES('a" + std::to_string(i) + "')"),
                  SQLITE_OK);
        ASSERT_EQ(exec(dbb, i == 0 ? "CREATE TABLE t(x)" : "INSERT INTO t VALUES('b" + std::to_string(i) + "')"),
                  SQLITE_OK);
    }
    EXPECT_EQ(column0(da, "SELECT x FROM t"), "a1,a2");
    EXPECT_EQ(column0(dbb, "SELECT x FROM t"), "b1,b2");
    sqlite3_close(da);
    sqlite3_close(dbb);

    struct Case {
        std::string path;
        const char* key;
        std::string expect;
    };
    for (const Case& c : {Case{a, "first-key", "a1,a2"}, Case{b, "second-key-longer", "b1,b2"},
                          Case{a, "second-key-longer", "ERR 26"}, Case{b, "first-key", "ERR 26"}}) {
        sqlite3* db = openKeyed(c.path, c.key, SQLITE_OPEN_READWRITE);
        EXPECT_EQ(column0(db, "SELECT x FROM t"), c.expect) << c.path << " " << c.key;
        sqlite3_close(db);
    }
}

TEST_F(ScrambleVfs, ShortKeysUseConfiguredDefaultOrAreRefused) {
    const std::string path = dir.file("short.db");
    sqlite3* db = reinterpret_cast<sqlite3*>(1);
    for (const char* k : {"", "abcd", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(orva_sqlite3_open_key(path.c_str(), &db, k, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                  SQLITE_MISUSE);
        EXPECT_EQ(db, nullptr);
    }
    std::string err;
    EXPECT_FALSE(orva::chooseScrambleKey("abcd", nullptr, &err));
    EXPECT_NE(err.find("5 characters"), std::string::npos);

    const std::string deflt = "configured-default-key-for-short-keys";
    orva::Settings::get().keyDatabaseShort = deflt;
    struct Case {
        const char* key;
        std::string used;
    };
    for (const Case& c : {Case{"", deflt}, Case{"abcd", deflt}, Case{nullptr, deflt}, Case{"abcde", "abcde"}}) {
        std::string used;
        ASSERT_TRUE(orva::chooseScrambleKey(c.key, &used));
        EXPECT_EQ(used, c.used);
    }
    // The short key and the default key open the same file.
    db = openKeyed(path, "abc");
    ASSERT_EQ(exec(db, "PRAGMA page_size=1024; CREATE TABLE t(x); INSERT INTO t VALUES(7);"), SQLITE_OK);
    sqlite3_close(db);
    db = openKeyed(path, deflt.c_str(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(column0(db, "SELECT x FROM t"), "7");
    sqlite3_close(db);
    EXPECT_EQ(scrambleFile(readFile(path), deflt, 1024).substr(0, 16), kOurHeader);
}

TEST_F(ScrambleVfs, OpenWithoutCreateAndForeignVfsAreRefused) {
    sqlite3* db = nullptr;
    EXPECT_EQ(orva_sqlite3_open_key(dir.file("missing.db").c_str(), &db, "some-key", SQLITE_OPEN_READWRITE),
              SQLITE_CANTOPEN);
    sqlite3_close(db);
    EXPECT_EQ(readFile(dir.file("missing.db")), "");

    // A URI naming the plain VFS would bypass the scrambling.
    const std::string uri = "file:" + dir.file("uri.db") + "?vfs=unix";
    EXPECT_EQ(orva_sqlite3_open_key(uri.c_str(), &db, "some-key",
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI),
              SQLITE_CANTOPEN);
    EXPECT_EQ(db, nullptr);

    db = openKeyed(dir.file("ext.db"), "some-key");
    EXPECT_NE(column0(db, "SELECT load_extension('/nonexistent/lib')").find("ERR"), std::string::npos);
    char* msg = nullptr;
    sqlite3_exec(db, "SELECT load_extension('/nonexistent/lib')", nullptr, nullptr, &msg);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "not authorized");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// Reads straight through the layer's file methods: partial reads and reads
// past the end must give the bytes a whole-page read gives.
TEST_F(ScrambleVfs, PartialAndShortReadsMatchWholePage) {
    const std::string key = "Klucz77";
    const std::string path = dir.file("ORVA.db");
    makeDatabase(path, key.c_str());
    const std::string plain = scrambleFile(readFile(path), key, 1024);

    sqlite3_vfs* vfs = sqlite3_vfs_find(orva::kScrambleVfsName);
    ASSERT_NE(vfs, nullptr);
    std::string mem(static_cast<size_t>(vfs->szOsFile), '\0');
    sqlite3_file* f = reinterpret_cast<sqlite3_file*>(mem.data());
    int outFlags = 0;
    ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), f, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &outFlags), SQLITE_OK);

    char page[1024];
    ASSERT_EQ(f->pMethods->xRead(f, page, 1024, 0), SQLITE_OK);
    EXPECT_EQ(std::string(page, 16), kSqliteHeader);  // SQLite sees its own header
    EXPECT_EQ(std::string(page + 16, 1024 - 16), plain.substr(16, 1024 - 16));
    char part[16];
    ASSERT_EQ(f->pMethods->xRead(f, part, 16, 24), SQLITE_OK);
    EXPECT_EQ(std::string(part, 16), std::string(page + 24, 16));

    struct Case {
        sqlite3_int64 offset;
        int length;
    };
    const sqlite3_int64 size = static_cast<sqlite3_int64>(plain.size());
    for (const Case& c : {Case{1024 + 5, 700}, Case{size - 10, 30}, Case{size + 100, 8}}) {
        std::string buf(static_cast<size_t>(c.length), 'x');
        int rc = f->pMethods->xRead(f, buf.data(), c.length, c.offset);
        sqlite3_int64 have = std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(c.length, size - c.offset));
        EXPECT_EQ(rc, have == c.length ? SQLITE_OK : SQLITE_IOERR_SHORT_READ) << c.offset;
        std::string expect = have > 0 ? plain.substr(static_cast<size_t>(c.offset), static_cast<size_t>(have)) : "";
        expect.append(static_cast<size_t>(c.length - have), '\0');
        EXPECT_EQ(buf, expect) << c.offset;
    }
    f->pMethods->xClose(f);
}

TEST(ScrambleTransform, KeyTakenBackwardsShiftedAndSelfInverse) {
    const std::string key = "ABCDEFG";
    unsigned char zeros[16] = {};
    unsigned char out[16];
    orva::scrambleBytes(key, 0, zeros, sizeof zeros, out);
    EXPECT_EQ(out[0], static_cast<unsigned char>(('G' << 2) & 0xFF));  // position 0: last key byte
    EXPECT_EQ(out[6], static_cast<unsigned char>(('A' << 2) & 0xFF));
    EXPECT_EQ(out[7], out[0]);  // position L: the last byte again
    orva::scrambleBytes(key, 3, zeros, 4, out);
    EXPECT_EQ(out[0], static_cast<unsigned char>(('D' << 2) & 0xFF));

    // xorcode uses the key of the last keyed open, from position 0.
    TempDir dir;
    sqlite3* db = openKeyed(dir.file("x.db"), key.c_str());
    sqlite3_close(db);
    const char text[] = "INSERT INTO t VALUES('x');";
    char buf[sizeof text];
    EXPECT_EQ(xorcode(text, sizeof text, buf), static_cast<int>(sizeof text));
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), static_cast<unsigned char>(text[0] ^ (('G' << 2) & 0xFF)));
    xorcode(buf, sizeof buf, buf);
    EXPECT_STREQ(buf, text);
}

}  // namespace
