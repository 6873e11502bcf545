#include "DataBase/ScrambleVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "DumpTestSupport.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

namespace {

// The on-disk transform written out independently of the layer: byte at file
// offset o is combined with (K[L-1-((o mod pageSize) mod L)] << 2) & 0xFF.
// pageMask(key, pageSize)[p] is that byte for page position p.
std::string pageMask(const std::string& key, size_t pageSize) {
    const size_t L = key.size();
    std::string mask(pageSize, '\0');
    for (size_t p = 0; p < pageSize; ++p)
        mask[p] = static_cast<char>((static_cast<unsigned char>(key[L - 1 - (p % L)]) << 2) & 0xFF);
    return mask;
}

// Combines `n` bytes that lie at file offset `off` with the mask, one page
// piece at a time (eight bytes a step: the large file tests run under ASan).
void applyMask(const std::string& mask, uint64_t off, char* bytes, size_t n) {
    const size_t pageSize = mask.size();
    for (size_t pos = static_cast<size_t>(off % pageSize); n > 0; pos = 0) {
        const size_t piece = std::min(n, pageSize - pos);
        const char* m = mask.data() + pos;
        size_t i = 0;
        for (uint64_t a, b; i + 8 <= piece; i += 8) {
            std::memcpy(&a, bytes + i, 8);
            std::memcpy(&b, m + i, 8);
            a ^= b;
            std::memcpy(bytes + i, &a, 8);
        }
        for (; i < piece; ++i) bytes[i] = static_cast<char>(bytes[i] ^ m[i]);
        bytes += piece;
        n -= piece;
    }
}

std::string scrambleFile(std::string out, const std::string& key, size_t pageSize) {
    applyMask(pageMask(key, pageSize), 0, out.data(), out.size());
    return out;
}

const std::string kOurHeader("Tresk OrvaSQL 3\0", 16);
const std::string kSqliteHeader("SQLite format 3\0", 16);

// The page size in the header of a scrambled file: bytes 16 and 17 lie at
// their own positions in page 1, whatever its size.
size_t headerPageSize(const std::string& disk, const std::string& key) {
    if (disk.size() < 18) return 0;
    std::string head = scrambleFile(disk.substr(0, 18), key, 512);
    size_t v = (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
    return v == 1 ? 65536 : v;
}

// The plain SQLite image of a scrambled file, unscrambled independently of
// the layer with the page size its own header gives.
std::string plainImage(std::string disk, const std::string& key) {
    const size_t pageSize = headerPageSize(disk, key);
    std::string plain = scrambleFile(std::move(disk), key, pageSize);
    if (plain.substr(0, 16) != kOurHeader) return std::string();
    return plain.replace(0, 16, kSqliteHeader);
}

// Stock SQLite reading a scrambled file by the format alone: a read-only
// file layer that unscrambles every read of the main file with the page size
// from the file's own header, and shows SQLite's header in place of ours.
namespace independent {

constexpr const char* kName = "independent-unscramble";
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_io;
std::string g_key;

struct File {
    sqlite3_file head;
    sqlite3_file* real;
    std::string* mask;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = real(file);
    int rc = r->pMethods->xRead(r, buf, amt, off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    sqlite3_int64 size = 0;
    r->pMethods->xFileSize(r, &size);
    const size_t have = static_cast<size_t>(std::clamp<sqlite3_int64>(size - off, 0, amt));
    char* b = static_cast<char*>(buf);
    applyMask(*reinterpret_cast<File*>(file)->mask, static_cast<uint64_t>(off), b, have);
    for (sqlite3_int64 i = off; i < 16 && i < off + static_cast<sqlite3_int64>(have); ++i)
        b[i - off] = kSqliteHeader[static_cast<size_t>(i)];
    return rc;
}
int xClose(sqlite3_file* file) {
    delete reinterpret_cast<File*>(file)->mask;
    return real(file)->pMethods->xClose(real(file));
}
int xWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int xTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int xSync(sqlite3_file*, int) { return SQLITE_OK; }
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int xLock(sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); }
int xUnlock(sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int xSectorSize(sqlite3_file*) { return 4096; }
int xDeviceCharacteristics(sqlite3_file*) { return 0; }

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_MAIN_DB)) return g_base->xOpen(g_base, name, file, flags, outFlags);
    File* f = reinterpret_cast<File*>(file);
    f->head.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    std::string head(18, '\0');
    if (f->real->pMethods->xRead(f->real, head.data(), 18, 0) == SQLITE_OK) {
        const size_t pageSize = headerPageSize(head, g_key);
        if (scrambleFile(head, g_key, 512).substr(0, 16) == kOurHeader && pageSize >= 512) {
            f->mask = new std::string(pageMask(g_key, pageSize));
            f->head.pMethods = &g_io;
            return SQLITE_OK;
        }
    }
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
}

// Opens `path` read-only through the format with `key`.
sqlite3* open(const std::string& path, const std::string& key) {
    if (!g_base) {
        g_base = sqlite3_vfs_find(nullptr);
        g_vfs = *g_base;
        g_vfs.pNext = nullptr;
        g_vfs.zName = kName;
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
        g_vfs.xOpen = xOpen;
        // Version 1 methods in their declared order; no shared memory, no mapping.
        g_io = {1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
                xFileControl, xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr};
        sqlite3_vfs_register(&g_vfs, 0);
    }
    g_key = key;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, kName) != SQLITE_OK)
        ADD_FAILURE() << "independent open of " << path << ": " << sqlite3_errmsg(db);
    return db;
}

}  // namespace independent

// Two byte strings are equal; otherwise where they first differ.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << i;
}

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

// A file opened straight through the layer's file methods, as SQLite opens
// its main database file.
class LayerFile {
public:
    explicit LayerFile(const std::string& path) {
        vfs_ = sqlite3_vfs_find(orva::kScrambleVfsName);
        if (!vfs_) {
            ADD_FAILURE() << "layer not registered";
            return;
        }
        mem_.assign(static_cast<size_t>(vfs_->szOsFile), '\0');
        int outFlags = 0;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
        if (vfs_->xOpen(vfs_, path.c_str(), file(), flags, &outFlags) != SQLITE_OK) ADD_FAILURE() << path;
    }
    ~LayerFile() {
        if (file()->pMethods) file()->pMethods->xClose(file());
    }
    LayerFile(const LayerFile&) = delete;
    LayerFile& operator=(const LayerFile&) = delete;
    int write(sqlite3_int64 offset, const std::string& bytes) {
        return file()->pMethods->xWrite(file(), bytes.data(), static_cast<int>(bytes.size()), offset);
    }
    int read(sqlite3_int64 offset, size_t length, std::string* out) {
        out->assign(length, 'x');
        return file()->pMethods->xRead(file(), out->data(), static_cast<int>(length), offset);
    }

private:
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(mem_.data()); }
    sqlite3_vfs* vfs_ = nullptr;
    std::string mem_;
};

// Opens a file once through the layer, so its key is the process key.
void setProcessKey(const TempDir& dir, const std::string& key) {
    sqlite3* db = openKeyed(dir.file("key.db"), key.c_str());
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
    for (size_t pageSize : {512u, 1024u, 4096u, 65536u}) {
        SCOPED_TRACE(pageSize);
        const std::string plainPath = dir.file("source" + std::to_string(pageSize) + ".sqlite");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(plainPath.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec(db, "PRAGMA temp_store=MEMORY; PRAGMA page_size=" + std::to_string(pageSize) +
                               "; CREATE TABLE t(a INTEGER, b TEXT);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                               "INSERT INTO t SELECT i, 'row ' || i FROM n;"),
                  SQLITE_OK);
        sqlite3_close(db);

        std::string image = readFile(plainPath);
        image.replace(0, 16, kOurHeader);
        const std::string path = dir.file("old" + std::to_string(pageSize) + ".db");
        writeFile(path, scrambleFile(image, key, pageSize));

        db = openKeyed(path, key.c_str(), SQLITE_OPEN_READWRITE);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(column0(db, "SELECT count(*) FROM t"), "300");
        EXPECT_EQ(column0(db, "SELECT b FROM t WHERE a=257"), "row 257");
        EXPECT_EQ(exec(db, "INSERT INTO t VALUES(301,'new')"), SQLITE_OK);
        sqlite3_close(db);

        // What the layer wrote back is still the same format.
        std::string plain = scrambleFile(readFile(path), key, pageSize);
        EXPECT_EQ(plain.substr(0, 16), kOurHeader);
        EXPECT_NE(plain.find("new"), std::string::npos);
    }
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

    LayerFile f(path);
    std::string page;
    ASSERT_EQ(f.read(0, 1024, &page), SQLITE_OK);
    EXPECT_EQ(page.substr(0, 16), kSqliteHeader);  // SQLite sees its own header
    EXPECT_EQ(page.substr(16), plain.substr(16, 1024 - 16));
    std::string part;
    ASSERT_EQ(f.read(24, 16, &part), SQLITE_OK);
    EXPECT_EQ(part, page.substr(24, 16));

    struct Case {
        sqlite3_int64 offset;
        int length;
    };
    const sqlite3_int64 size = static_cast<sqlite3_int64>(plain.size());
    for (const Case& c : {Case{1024 + 5, 700}, Case{size - 10, 30}, Case{size + 100, 8}}) {
        std::string buf;
        int rc = f.read(c.offset, static_cast<size_t>(c.length), &buf);
        sqlite3_int64 have = std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(c.length, size - c.offset));
        EXPECT_EQ(rc, have == c.length ? SQLITE_OK : SQLITE_IOERR_SHORT_READ) << c.offset;
        std::string expect = have > 0 ? plain.substr(static_cast<size_t>(c.offset), static_cast<size_t>(have)) : "";
        expect.append(static_cast<size_t>(c.length - have), '\0');
        EXPECT_EQ(buf, expect) << c.offset;
    }
}

// Before a file has a header, the page position comes from the access itself;
// an access that tells no page size is refused, never guessed.
TEST_F(ScrambleVfs, PagePositionsWithoutAHeaderComeFromTheIo) {
    const std::string key = "Klucz77";
    setProcessKey(dir, key);
    const std::string path = dir.file("new.db");
    {
        LayerFile f(path);
        EXPECT_EQ(f.write(5000, std::string(100, 'a')), SQLITE_IOERR_WRITE);
        EXPECT_EQ(readFile(path), "");
    }
    std::string expected(4096 * 3, '\0');  // plain bytes of the ranges written below
    struct Case {
        sqlite3_int64 offset;
        size_t length;
    };
    const Case writes[] = {
        {40, 100},      // inside page 1: positions are the offsets
        {8192, 4096},   // a whole page
        {9000, 100},    // smaller, elsewhere: the size of the last whole page
        {4096, 4096},   // another whole page
    };
    {
        LayerFile f(path);
        char fill = 'A';
        for (const Case& c : writes) {
            std::string bytes;
            for (size_t i = 0; i < c.length; ++i) bytes.push_back(static_cast<char>(fill + i % 23));
            ++fill;
            ASSERT_EQ(f.write(c.offset, bytes), SQLITE_OK) << c.offset;
            expected.replace(static_cast<size_t>(c.offset), c.length, bytes);
        }
        for (const Case& c : writes) {
            std::string back;
            ASSERT_EQ(f.read(c.offset, c.length, &back), SQLITE_OK);
            EXPECT_TRUE(sameBytes(back, expected.substr(static_cast<size_t>(c.offset), c.length))) << c.offset;
        }
    }
    const std::string disk = readFile(path);
    ASSERT_EQ(disk.size(), expected.size());
    const std::string plain = scrambleFile(disk, key, 4096);
    for (const Case& c : writes) {
        EXPECT_TRUE(sameBytes(plain.substr(static_cast<size_t>(c.offset), c.length),
                              expected.substr(static_cast<size_t>(c.offset), c.length)))
            << c.offset;
    }
    // A new handle on the file without a header knows no page size yet.
    LayerFile again(path);
    std::string part;
    EXPECT_EQ(again.read(9000, 100, &part), SQLITE_IOERR_READ);
    ASSERT_EQ(again.read(8192, 4096, &part), SQLITE_OK);
    EXPECT_TRUE(sameBytes(part, expected.substr(8192, 4096)));
}

// A page 1 written with another page size than the file's (the last step of
// a VACUUM that changes it, and the rollback of one) lays the rest of the
// file out in the new positions.
TEST_F(ScrambleVfs, PageOneWithAnotherPageSizeLaysTheFileOutAgain) {
    const std::string key = "Klucz77";
    setProcessKey(dir, key);
    const std::string path = dir.file("relay.db");
    auto pageOne = [](unsigned char sizeHigh) {
        std::string page = kSqliteHeader;
        page.push_back(static_cast<char>(sizeHigh));
        page.push_back('\0');
        for (size_t i = page.size(); i < 4096; ++i) page.push_back(static_cast<char>('a' + i % 26));
        return page;
    };
    std::string rest;
    for (size_t i = 0; i < 3 * 4096; ++i) rest.push_back(static_cast<char>(i * 7 + i / 4096));

    LayerFile f(path);
    for (size_t page = 0; page < 3; ++page)  // before page 1 exists: whole pages of 4096
        ASSERT_EQ(f.write(static_cast<sqlite3_int64>(4096 * (page + 1)), rest.substr(4096 * page, 4096)), SQLITE_OK);
    struct Case {
        unsigned char sizeHigh;  // byte 16 of the header
        size_t pageSize;
    };
    for (const Case& c : {Case{0x10, 4096}, Case{0x04, 1024}, Case{0x20, 8192}, Case{0x10, 4096}}) {
        SCOPED_TRACE(c.pageSize);
        const std::string one = pageOne(c.sizeHigh);
        ASSERT_EQ(f.write(0, one), SQLITE_OK);
        std::string image = one + rest;
        EXPECT_TRUE(sameBytes(plainImage(readFile(path), key), image));
        std::string back;
        ASSERT_EQ(f.read(8192, 4096, &back), SQLITE_OK);
        EXPECT_TRUE(sameBytes(back, rest.substr(4096, 4096)));
    }
}

// A dump of a whole table in its own transaction, larger than SQLite's page
// cache, read into a new file; then the page size changed back and forth.
// Every state is checked through the layer and through an independent
// unscrambling of the file.
TEST_F(ScrambleVfs, LargeRestoreAndPageSizeChangesKeepTheFileWhole) {
    // A key length that divides no page size: every position counts.
    const std::string key = "Klucz77";
    const int rows = 6000;
    const int width = 4000;  // a row fills a page of 4096, and overflows smaller ones
    {
        FILE* out = std::fopen(dir.file("big.sql").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("BEGIN TRANSACTION;\nCREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT, r REAL);\n", out);
        for (int i = 1; i <= rows; ++i) std::fprintf(out, "INSERT INTO big VALUES(%d,'%0*d',%d.25);\n", i, width, i, i);
        std::fputs("CREATE INDEX big_r ON big(r);\nCOMMIT;\n", out);
        ASSERT_GT(std::ftell(out), 24L * 1000 * 1000);
        ASSERT_EQ(std::fclose(out), 0);
    }
    const std::string path = dir.file("big.db");
    orva::test::EngineRun read = orva::test::runEngine({"-key", key, "-read", dir.file("big.sql"), path});
    ASSERT_EQ(read.rc, 0) << read.err;
    ASSERT_EQ(read.err, "");

    const std::string whole =
        "SELECT (SELECT group_concat(integrity_check) FROM pragma_integrity_check) || ' ' || (SELECT count(*) "
        "FROM big WHERE length(v) = " + std::to_string(width) + " AND CAST(v AS INTEGER) = id AND r = id + 0.25)";
    const std::string expect = "ok " + std::to_string(rows);
    auto check = [&](size_t pageSize) {
        sqlite3* db = openKeyed(path, key.c_str(), SQLITE_OPEN_READWRITE);
        EXPECT_EQ(column0(db, whole), expect) << "through the layer";
        EXPECT_EQ(column0(db, "PRAGMA page_size"), std::to_string(pageSize));
        sqlite3_close(db);

        sqlite3* plain = independent::open(path, key);
        EXPECT_EQ(column0(plain, whole), expect) << "unscrambled independently";
        EXPECT_EQ(column0(plain, "PRAGMA page_size"), std::to_string(pageSize));
        sqlite3_close(plain);
    };
    {
        SCOPED_TRACE("restored");
        check(4096);
    }
    for (size_t pageSize : {1024u, 8192u, 4096u}) {
        SCOPED_TRACE(pageSize);
        sqlite3* db = openKeyed(path, key.c_str(), SQLITE_OPEN_READWRITE);
        // VACUUM's scratch copy may stay in memory: what counts is its copy
        // back into the file, which is written as before.
        EXPECT_EQ(exec(db, "PRAGMA temp_store=MEMORY; PRAGMA page_size=" + std::to_string(pageSize) + "; VACUUM;"),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        check(pageSize);
    }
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
