// The backup archive: the exact layout the server's restore splits, the
// refusals that keep a wrong archive from being written, the safe
// replacement of the output, and the reading side's checks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "DataBase/DatabaseCopy.h"
#include "DataBase/ScrambleVfs.h"
#include "support/ChildProcess.h"
#include "support/TestDatabase.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::TestDatabase;
using orva::test::writeFile;

namespace {

// A key file of `size` bytes whose last byte differs from the one before it.
std::string keyBytes(size_t size = orva::kArchiveKeySize) {
    std::string k(size, '\0');
    for (size_t i = 0; i < size; ++i) k[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return k;
}

// The restore's check run on archive bytes written to a file; the checked
// database part is read back from its output file.
bool extract(const std::string& archive, const std::string& databaseKey, std::string* keyPart,
             std::string* databasePart, std::string* error, uint64_t maxBytes = UINT64_MAX,
             int64_t* highestEventId = nullptr) {
    TempDir d;
    writeFile(d.file("a.bak"), archive);
    const std::string out = d.file("part.db");
    int64_t highest = -1;
    const bool ok =
        orva::extractBackupArchive(d.file("a.bak"), databaseKey, maxBytes, out, keyPart, &highest, error);
    if (highestEventId) *highestEventId = highest;
    if (ok) *databasePart = readFile(out);
    EXPECT_EQ(std::filesystem::exists(out), ok);
    EXPECT_FALSE(std::filesystem::exists(out + "-journal"));
    return ok;
}

// The installer's archive of the installation in `dir`, its settings file
// beside the database.
bool archive(const std::string& dir, const std::string& archivePath, std::string* error) {
    return orva::archiveDirectory(dir, dir + "/orva2.conf", TestDatabase::key(), archivePath, error);
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(BackupArchive, LayoutHoldsBothFilesWithTheirRepeatBytesAndReadsBack) {
    TestDatabase t;
    t.exec("INSERT INTO Pracownik (imie, upr, password) VALUES ('kasia', 3, 'x');");
    const std::string key = keyBytes();
    writeFile(t.dir() + "/icon.dll", key);
    const std::string database = readFile(t.path());
    ASSERT_GT(database.size(), 16u);

    TempDir out;
    const std::string archivePath = out.file("backup.bak");
    std::string error;
    ASSERT_TRUE(archive(t.dir(), archivePath, &error)) << error;

    // The database part is a copy of the same pages (SQLite's online
    // backup), not the file's bytes as they lay.
    const std::string archive = readFile(archivePath);
    ASSERT_EQ(archive.size(), 34621 + 1 + database.size() + 1);
    EXPECT_EQ(archive[34621], archive[34620]);
    EXPECT_EQ(archive[archive.size() - 1], archive[archive.size() - 2]);
    EXPECT_EQ(archive.substr(0, 34621), key);
    struct stat st {};
    ASSERT_EQ(stat(archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(out.path()), std::vector<std::string>{"backup.bak"});

    // Read back: the key part is the key file, the database part opens with
    // the database key and shows its rows.
    std::string keyPart, databasePart;
    ASSERT_TRUE(extract(archive, TestDatabase::key(), &keyPart, &databasePart, &error)) << error;
    EXPECT_EQ(keyPart, key);
    EXPECT_EQ(databasePart, archive.substr(34622, database.size()));
    auto left = namesIn(t.dir());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ORVA.db", "icon.dll"}));  // no scratch copy left
    const std::string restored = out.file("restored.db");
    writeFile(restored, databasePart);
    sqlite3* db = nullptr;
    ASSERT_EQ(orva_sqlite3_open_key(restored.c_str(), &db, TestDatabase::key().c_str(), SQLITE_OPEN_READWRITE),
              SQLITE_OK);
    sqlite3_stmt* st2 = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT upr FROM Pracownik WHERE imie='kasia';", -1, &st2, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st2), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st2, 0), 3);
    sqlite3_finalize(st2);
    sqlite3_close(db);
}

TEST(BackupArchive, AnOldOutputIsReplacedWhole) {
    TestDatabase t;
    writeFile(t.dir() + "/icon.dll", keyBytes());
    TempDir out;
    const std::string archivePath = out.file("backup.bak");
    writeFile(archivePath, std::string(100000, 'x'));
    chmod(archivePath.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(archive(t.dir(), archivePath, &error)) << error;
    EXPECT_EQ(readFile(archivePath).size(), 34621 + 1 + readFile(t.path()).size() + 1);
    struct stat st {};
    ASSERT_EQ(stat(archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(out.path()), std::vector<std::string>{"backup.bak"});
}

// A run killed (SIGKILL) while it writes leaves nothing once the next
// archive has run: its unfinished archive is either an unnamed file, gone
// with the process, or a named one (the way of a file system without unnamed
// files) that its record beside the database names, as it does the scratch
// copy. The killed run is a child held inside its copy.
TEST(BackupArchive, WhatAKilledRunWroteGoesWithTheNextArchive) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TestDatabase t;
        writeFile(t.dir() + "/icon.dll", keyBytes());
        TempDir out;
        std::vector<std::string> before = namesIn(t.dir());
        std::sort(before.begin(), before.end());
        int copying[2];
        ASSERT_EQ(pipe(copying), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            std::string error;
            orva::archiveInstallation(
                t.dir(), t.dir() + "/orva2.conf", out.file("a.bak"), 20,
                [&](orva::DatabaseCopy&, const std::string&, std::string*) {
                    (void)!write(copying[1], "c", 1);
                    for (;;) pause();
                    return false;
                },
                &error, unnamed);
            _exit(1);
        }
        close(copying[1]);
        char c = 0;
        ASSERT_EQ(read(copying[0], &c, 1), 1);
        close(copying[0]);
        // The unfinished archive is there: a file the child holds open in
        // the target's folder, without a name there or with one.
        bool held = false;
        const std::string where = std::filesystem::canonical(out.path()).string() + "/";
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            const std::string to = std::filesystem::read_symlink(e.path()).string();
            if (to.starts_with(where)) held = held || to.ends_with(" (deleted)") == unnamed;
        }
        EXPECT_TRUE(held);
        const std::vector<std::string> written = namesIn(out.path());
        if (unnamed) {
            EXPECT_EQ(written, std::vector<std::string>{});
        } else {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(written[0].starts_with(".a.bak.")) << written[0];
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_GT(namesIn(t.dir()).size(), before.size());

        std::string error;
        ASSERT_TRUE(archive(t.dir(), out.file("b.bak"), &error)) << error;
        EXPECT_EQ(namesIn(out.path()), std::vector<std::string>{"b.bak"});
        std::vector<std::string> after = namesIn(t.dir());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

// A record is removed with what it names only when no live run holds it,
// and then only files of the shapes a run makes.
TEST(BackupArchive, ARecordRemovesOnlyUnfinishedFilesOfDeadRuns) {
    TempDir d;
    const std::string kept[] = {d.file("ORVA.db"), d.file(".a.bak"), d.file(".a.bak.12345!"), d.file("ORVA.copy-1.db")};
    const std::string gone[] = {d.file(".a.bak.Ab3dE9"), d.file("ORVA.copy-Xy12z0.db")};
    for (const std::string& p : kept) writeFile(p, "k");
    for (const std::string& p : gone) writeFile(p, "g");
    {
        orva::UnfinishedRecord live(d.path());
        std::string error;
        for (const std::string& p : gone) ASSERT_TRUE(live.add(p, &error)) << error;
        orva::removeUnfinishedFiles(d.path());
        for (const std::string& p : gone) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    }
    // A record left as a killed run leaves it, naming files of every kind.
    std::string record;
    for (const std::string& p : kept) record += p + "\n";
    for (const std::string& p : gone) record += p + "\n";
    writeFile(d.file("ORVA.unfinished-Q1w2E3"), record);
    orva::removeUnfinishedFiles(d.path());
    for (const std::string& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    for (const std::string& p : gone) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    EXPECT_FALSE(std::filesystem::exists(d.file("ORVA.unfinished-Q1w2E3")));
}

// Something named like a record that is no regular file (a FIFO, a link)
// is no record: the sweep neither waits on it nor removes it, and still
// removes a dead run's record beside it. Swept in a child, so that a sweep
// that waited would end the test.
TEST(BackupArchive, ASweepPassesWhatIsNamedLikeARecordButIsNoRegularFile) {
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("ORVA.unfinished-Fifo01").c_str(), 0600), 0);
    ASSERT_EQ(symlink(d.file("ORVA.unfinished-Fifo01").c_str(), d.file("ORVA.unfinished-Link01").c_str()), 0);
    writeFile(d.file("ORVA.copy-Xy12z0.db"), "g");
    writeFile(d.file("ORVA.unfinished-Q1w2E3"), d.file("ORVA.copy-Xy12z0.db") + "\n");
    const orva::test::ChildResult swept = orva::test::runInChild([&] { orva::removeUnfinishedFiles(d.path()); }, 30000);
    EXPECT_TRUE(swept.exited) << "ended by signal " << swept.signal;
    EXPECT_EQ(swept.code, orva::test::kChildReturned);
    struct stat st {};
    ASSERT_EQ(lstat(d.file("ORVA.unfinished-Fifo01").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(d.file("ORVA.unfinished-Link01")));
    EXPECT_FALSE(std::filesystem::exists(d.file("ORVA.copy-Xy12z0.db")));
    EXPECT_FALSE(std::filesystem::exists(d.file("ORVA.unfinished-Q1w2E3")));
}

// Every name SQLite may open beside a database belongs to that database:
// beside one of the installation's own unfinished files it is reserved, and
// the start's sweep removes it with them; other names stay.
TEST(BackupArchive, TheNamesSQLiteKeepsBesideADatabaseAreItsOwn) {
    const struct {
        const char* name;
        const char* database;
        bool reserved;
    } cases[] = {
        {"ORVA.db-journal", "ORVA.db", false},
        {"ORVA.db-wal", "ORVA.db", false},
        {"ORVA.db-shm", "ORVA.db", false},
        {"ORVA.db-mj1A2B3C9D4", "ORVA.db", false},
        {"ORVA.restore.db-wal", "ORVA.restore.db", true},
        {"ORVA.new.db-shm", "ORVA.new.db", true},
        {"ORVA.copy-Ab12Cd.db-mj0A1B2C9D3", "ORVA.copy-Ab12Cd.db", true},
        {"ORVA.before-restore.db.new-wal", "ORVA.before-restore.db.new", true},
        {"ORVA.copy-mjA.db", "ORVA.copy-mjA.db", true},
        {"ORVA.restore.db-mj", "ORVA.restore.db-mj", false},
        {"ORVA.restore.db-mjXY", "ORVA.restore.db-mjXY", false},
        {"-wal", "-wal", false},
        {"monday.bak", "monday.bak", false},
    };
    TempDir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orva::databaseOfCompanion(c.name), c.database);
        EXPECT_EQ(orva::isReservedName(c.name), c.reserved);
        writeFile(d.file(c.name), "x");
    }
    orva::removeLeftoverFiles(d.path());
    for (const auto& c : cases) {
        const bool lockHolders = c.reserved && !std::string(c.name).starts_with("ORVA.copy-");
        EXPECT_EQ(std::filesystem::exists(d.file(c.name)), !lockHolders) << c.name;
    }
}

TEST(BackupArchive, RefusalsWriteNothingAndKeepAnOldOutput) {
    struct Case {
        const char* name;
        std::function<void(const std::string& serverDir)> prepare;
        const char* output;  // relative to the output directory
    };
    const Case cases[] = {
        {"key file one byte short", [](const std::string& d) { writeFile(d + "/icon.dll", keyBytes(34620)); },
         "backup.bak"},
        {"key file one byte long", [](const std::string& d) { writeFile(d + "/icon.dll", keyBytes(34622)); },
         "backup.bak"},
        {"no key file", [](const std::string&) {}, "backup.bak"},
        {"no database file",
         [](const std::string& d) {
             writeFile(d + "/icon.dll", keyBytes());
             std::filesystem::remove(d + "/ORVA.db");
         },
         "backup.bak"},
        {"output directory missing", [](const std::string& d) { writeFile(d + "/icon.dll", keyBytes()); },
         "missing/backup.bak"},
        {"output directory is a file", [](const std::string& d) { writeFile(d + "/icon.dll", keyBytes()); },
         "plain/backup.bak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase t;
        c.prepare(t.dir());
        TempDir out;
        writeFile(out.file("plain"), "not a directory");
        writeFile(out.file("backup.bak"), "old archive");
        std::string error;
        EXPECT_FALSE(archive(t.dir(), out.file(c.output), &error));
        EXPECT_FALSE(error.empty());
        for (const std::string& name : namesIn(t.dir())) EXPECT_EQ(name.find("ORVA.copy-"), std::string::npos);
        EXPECT_EQ(readFile(out.file("backup.bak")), "old archive");
        auto names = namesIn(out.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"backup.bak", "plain"}));
    }
    // A missing server directory.
    TempDir out;
    std::string error;
    EXPECT_FALSE(archive(out.file("no-such-server"), out.file("backup.bak"), &error));
    EXPECT_TRUE(namesIn(out.path()).empty());
}

TEST(BackupArchive, WriterRefusesAWrongKeySize) {
    TempDir out, in;
    writeFile(in.file("some.db"), "database");
    writeFile(in.file("empty.db"), "");
    std::string error;
    EXPECT_FALSE(orva::writeBackupArchive(keyBytes(100), in.file("some.db"), out.file("a.bak"), &error));
    EXPECT_TRUE(namesIn(out.path()).empty());
    // An empty database file contributes one zero byte as its repeat byte.
    ASSERT_TRUE(orva::writeBackupArchive(keyBytes(), in.file("empty.db"), out.file("a.bak"), &error)) << error;
    const std::string archive = readFile(out.file("a.bak"));
    ASSERT_EQ(archive.size(), 34621u + 2);
    EXPECT_EQ(archive.back(), '\0');
}

TEST(BackupArchive, ValidationOfAnArchive) {
    TestDatabase t;
    const std::string database = readFile(t.path());
    const std::string key = keyBytes();
    const std::string good = key + key.back() + database + database.back();
    struct Case {
        const char* name;
        std::string archive;
        std::string databaseKey;
        bool ok;
    };
    std::string badKeyRepeat = good;
    badKeyRepeat[34621] = static_cast<char>(badKeyRepeat[34621] ^ 1);
    std::string badDbRepeat = good;
    badDbRepeat.back() = static_cast<char>(badDbRepeat.back() ^ 1);
    const Case cases[] = {
        {"valid", good, TestDatabase::key(), true},
        {"empty", "", TestDatabase::key(), false},
        {"key file only", key + key.back(), TestDatabase::key(), false},
        {"cut inside the database header", good.substr(0, 34622 + 10), TestDatabase::key(), false},
        {"key repeat byte wrong", badKeyRepeat, TestDatabase::key(), false},
        {"database repeat byte wrong", badDbRepeat, TestDatabase::key(), false},
        {"database of another key", good, "another-database-key", false},
        {"plain database file", key + key.back() + std::string("SQLite format 3\0", 16) + "xx", TestDatabase::key(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keyPart = "untouched", databasePart = "untouched", error;
        EXPECT_EQ(extract(c.archive, c.databaseKey, &keyPart, &databasePart, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(keyPart, key);
            EXPECT_EQ(databasePart, database);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(keyPart, "untouched");
        }
    }
}

// A cut archive must never pass: its last two bytes are equal at many cut
// points inside the database part, so the repeat byte alone proves nothing.
// Cut at such points, and cut at a page boundary with a forged repeat byte
// (whole pages, too few of them), and with one page damaged, the check
// refuses and leaves no output.
TEST(BackupArchive, CutOrDamagedDatabasePartIsRefused) {
    TestDatabase t;
    t.exec("CREATE TABLE filler (n INTEGER, t TEXT);");
    for (int i = 0; i < 200; ++i)
        t.exec("INSERT INTO filler VALUES (" + std::to_string(i) + ", '" + std::string(300, 'a' + i % 26) + "');");
    const std::string database = readFile(t.path());
    const std::string key = keyBytes();
    const std::string good = key + key.back() + database + database.back();
    const size_t dbStart = 34622;
    const size_t page = 4096;
    ASSERT_EQ(database.size() % page, 0u);
    ASSERT_GT(database.size() / page, 4u);

    std::vector<std::pair<std::string, std::string>> cases;
    // Cut points whose last two bytes are equal, spread over the database part.
    std::vector<size_t> equalEnds;
    for (size_t end = dbStart + 102; end < good.size() - 1; ++end)
        if (good[end - 1] == good[end - 2]) equalEnds.push_back(end);
    ASSERT_GT(equalEnds.size(), 20u);
    for (size_t i = 0; i < equalEnds.size(); i += equalEnds.size() / 12)
        cases.emplace_back("cut at " + std::to_string(equalEnds[i]), good.substr(0, equalEnds[i]));
    for (size_t pages : {size_t{1}, size_t{2}, database.size() / page - 1}) {
        const std::string part = database.substr(0, pages * page);
        cases.emplace_back(std::to_string(pages) + " whole pages", key + key.back() + part + part.back());
    }
    std::string extra = database + std::string(page, '\0');
    cases.emplace_back("one page too many", key + key.back() + extra + extra.back());
    std::string damaged = database;
    for (size_t i = 2 * page + 8; i < 3 * page; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    cases.emplace_back("page 3 damaged", key + key.back() + damaged + damaged.back());

    for (const auto& [name, archive] : cases) {
        SCOPED_TRACE(name);
        std::string keyPart = "untouched", databasePart, error;
        EXPECT_FALSE(extract(archive, TestDatabase::key(), &keyPart, &databasePart, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(keyPart, "untouched");
    }
    std::string keyPart, databasePart, error;
    EXPECT_TRUE(extract(good, TestDatabase::key(), &keyPart, &databasePart, &error)) << error;
    EXPECT_EQ(databasePart, database);
}

// A database the server would not start on is no restore, however whole
// its file: another schema version, a required table missing, or an index
// that lacks a row (as a copy torn between two commits has it, which
// SQLite's quick check does not see). The message names what is wrong.
TEST(BackupArchive, OnlyADatabaseTheServerStartsOnPasses) {
    struct Case {
        const char* name;
        std::function<void(TestDatabase&)> change;
        const char* message;  // empty: the archive passes
    };
    const Case cases[] = {
        {"whole", [](TestDatabase&) {}, ""},
        {"version 1.0c", [](TestDatabase& t) { t.exec("UPDATE config SET version='1.0c' WHERE name='version'"); },
         "is of version 1.0c, where this server reads 1.0d"},
        {"no Zdarzenie", [](TestDatabase& t) { t.exec("DROP TABLE Zdarzenie"); }, "has no table Zdarzenie"},
        {"index entry missing",
         [](TestDatabase& t) {
             t.insertUnindexedRow("zdarzenie_kiedy", "INSERT INTO Zdarzenie (id, kiedy) VALUES (77, '2024-01-01')");
         },
         "fails its integrity check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase t;
        t.exec("INSERT INTO Zdarzenie (id, kiedy) VALUES (41, '2024-01-01')");
        c.change(t);
        const std::string database = readFile(t.path());
        const std::string key = keyBytes();
        std::string keyPart, databasePart, error;
        int64_t highest = -1;
        const bool ok = extract(key + key.back() + database + database.back(), TestDatabase::key(), &keyPart,
                                &databasePart, &error, UINT64_MAX, &highest);
        EXPECT_EQ(ok, std::string(c.message).empty()) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        if (ok) {
            EXPECT_EQ(highest, 41);
        }
    }
}

// Only a regular file within the size limit is read; a FIFO is refused at
// once instead of waiting for a writer.
TEST(BackupArchive, OnlyARegularFileWithinTheLimitIsRead) {
    TestDatabase t;
    const std::string database = readFile(t.path());
    const std::string key = keyBytes();
    const std::string good = key + key.back() + database + database.back();
    std::string keyPart, databasePart, error;
    EXPECT_FALSE(extract(good, TestDatabase::key(), &keyPart, &databasePart, &error, good.size() - 1));
    EXPECT_NE(error.find("max_restore_bytes"), std::string::npos) << error;
    EXPECT_TRUE(extract(good, TestDatabase::key(), &keyPart, &databasePart, &error, good.size())) << error;

    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(d.file("dir"));
    for (const char* name : {"fifo", "dir", "missing"}) {
        SCOPED_TRACE(name);
        error.clear();
        EXPECT_FALSE(orva::extractBackupArchive(d.file(name), TestDatabase::key(), UINT64_MAX, d.file("part.db"),
                                                &keyPart, nullptr, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(std::filesystem::exists(d.file("part.db")));
    }
}

}  // namespace
