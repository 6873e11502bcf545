// The backup archive: the exact layout the server's restore splits, the
// refusals that keep a wrong archive from being written, the safe
// replacement of the output, and the reading side's checks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "DataBase/ScrambleVfs.h"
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
    ASSERT_TRUE(orva::archiveDirectory(t.dir(), archivePath, &error)) << error;

    const std::string archive = readFile(archivePath);
    ASSERT_EQ(archive.size(), 34621 + 1 + database.size() + 1);
    EXPECT_EQ(archive[34621], archive[34620]);
    EXPECT_EQ(archive[archive.size() - 1], archive[archive.size() - 2]);
    EXPECT_EQ(archive.substr(0, 34621), key);
    EXPECT_EQ(archive.substr(34622, database.size()), database);
    struct stat st {};
    ASSERT_EQ(stat(archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(out.path()), std::vector<std::string>{"backup.bak"});

    // Read back: the key part is the key file, the database part opens with
    // the database key and shows its rows.
    std::string keyPart, databasePart;
    ASSERT_TRUE(orva::splitBackupArchive(archive, TestDatabase::key(), &keyPart, &databasePart, &error)) << error;
    EXPECT_EQ(keyPart, key);
    EXPECT_EQ(databasePart, database);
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
    ASSERT_TRUE(orva::archiveDirectory(t.dir(), archivePath, &error)) << error;
    EXPECT_EQ(readFile(archivePath).size(), 34621 + 1 + readFile(t.path()).size() + 1);
    struct stat st {};
    ASSERT_EQ(stat(archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(out.path()), std::vector<std::string>{"backup.bak"});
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
        EXPECT_FALSE(orva::archiveDirectory(t.dir(), out.file(c.output), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(readFile(out.file("backup.bak")), "old archive");
        auto names = namesIn(out.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"backup.bak", "plain"}));
    }
    // A missing server directory.
    TempDir out;
    std::string error;
    EXPECT_FALSE(orva::archiveDirectory(out.file("no-such-server"), out.file("backup.bak"), &error));
    EXPECT_TRUE(namesIn(out.path()).empty());
}

TEST(BackupArchive, WriterOfBytesRefusesAWrongKeySize) {
    TempDir out;
    std::string error;
    EXPECT_FALSE(orva::writeBackupArchive(keyBytes(100), "database", out.file("a.bak"), &error));
    EXPECT_TRUE(namesIn(out.path()).empty());
    // An empty database file contributes one zero byte as its repeat byte.
    ASSERT_TRUE(orva::writeBackupArchive(keyBytes(), "", out.file("a.bak"), &error)) << error;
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
        EXPECT_EQ(orva::splitBackupArchive(c.archive, c.databaseKey, &keyPart, &databasePart, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(keyPart, key);
            EXPECT_EQ(databasePart, database);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(keyPart, "untouched");
        }
    }
}

}  // namespace
