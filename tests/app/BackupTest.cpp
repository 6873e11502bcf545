/*
 * Checks backing up and restoring one installation: a database opened under a test key, beside a
 * key file named icon.dll. Installation builds that pair. backupInstallation writes an archive of
 * the key file's bytes, a repeat of the key's last byte, the database's bytes and a repeat of the
 * database's last byte. checkRestore followed by commitRestore, or restoreInstallation in one
 * call, brings such an archive back. Restores that end their process run in a forked child through
 * inChild, and the parent then compares the files the child left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "app/Backup.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "support/TestDatabase.h"
#include "support/TestEnv.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::TestDatabase;
using orva::test::writeFile;

namespace {

// The output is deterministic: the same seed always gives the same string. Each char keeps the low
// eight bits of one 32-bit mt19937 draw.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// Each test gets its own installation. The key file is written before the database is opened, and
// the connection is closed when the object goes out of scope.
struct Installation {
    TestDatabase t;
    DataBase db;
    Installation() {
        // The key file holds exactly kArchiveKeySize bytes; FailuresLeaveNoFile shows that one
        // byte fewer makes a backup fail.
        writeFile(t.dir() + "/icon.dll", randomBytes(orva::kArchiveKeySize, 7));
        EXPECT_TRUE(db.Open(ZTString(t.path().c_str()), ZTString(TestDatabase::key().c_str())));
    }
    ~Installation() { db.Close(); }
    std::string keyFile() const { return readFile(t.dir() + "/icon.dll"); }
    // Writes a backup archive to `path` and returns its bytes.
    std::string backup(const std::string& path) {
        std::string error;
        // This uses EXPECT, since gtest's ASSERT cannot sit in a function that returns a value. A
        // failed backup is reported, and the caller gets whatever the path then holds.
        EXPECT_TRUE(orva::backupInstallation(db, t.dir(), path, &error)) << error;
        return readFile(path);
    }
    std::string dbFile() const { return readFile(t.path()); }
};

// Runs body in a forked child; its exit code.
int inChild(const std::function<void()>& body) {
    pid_t pid = fork();
    // The child runs body and, if body returns, exits with 77. So 77 means body came back, while a
    // restore that ends the process itself gives its own code.
    if (pid == 0) {
        body();
        // _exit skips atexit handlers and stdio flushing, so the child does not tear down the test
        // framework state it copied from the parent.
        _exit(77);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no expected exit code equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The database part is a copy of the live database's pages taken through
// the server's own connection, so it holds what that connection sees.
TEST(Backup, WritesTheArchiveOfTheInstallation) {
    Installation inst;
    inst.db.insertSQL(ZTString("INSERT INTO Tel (Tel_nr) VALUES ('555');"));
    TempDir out;
    std::string error;
    ASSERT_TRUE(orva::backupInstallation(inst.db, inst.t.dir(), out.file("a.bak"), &error)) << error;
    const std::string key = inst.keyFile(), db = inst.dbFile(), archive = readFile(out.file("a.bak"));
    // The archive is the key, one repeat of the key's last byte, the database, then one repeat of
    // the database's last byte. A key of K bytes and a database of D bytes therefore give K + D +
    // 2 bytes.
    ASSERT_EQ(archive.size(), key.size() + db.size() + 2);
    EXPECT_EQ(archive.substr(0, key.size()), key);
    EXPECT_EQ(archive[key.size()], key.back());
    // The database part ends at size - 2, so the last byte equalling the one before it is the
    // database's last byte repeated.
    EXPECT_EQ(archive.back(), archive[archive.size() - 2]);
    TempDir part;
    // The database part starts one byte past the key. Written as ORVA.db in a directory of its own
    // and opened as an existing database, it must hold the row inserted above and pass SQLite's
    // integrity check.
    writeFile(part.file("ORVA.db"), archive.substr(key.size() + 1, db.size()));
    TestDatabase copy(TestDatabase::Options{.dir = part.path(), .existing = true});
    EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM Tel WHERE Tel_nr='555'"), "1");
    EXPECT_EQ(copy.scalar("PRAGMA integrity_check"), "ok");
    struct stat st {};
    ASSERT_EQ(stat(out.file("a.bak").c_str(), &st), 0);
    // Only the owner may read or write the archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Backup, FailuresLeaveNoFile) {
    Installation inst;
    TempDir out;
    std::string error;
    // The first failure is a target directory that does not exist.
    EXPECT_FALSE(orva::backupInstallation(inst.db, inst.t.dir(), "/nonexistent/dir/a.bak", &error));
    // The second is a key file one byte short of kArchiveKeySize.
    writeFile(inst.t.dir() + "/icon.dll", randomBytes(orva::kArchiveKeySize - 1, 1));
    EXPECT_FALSE(orva::backupInstallation(inst.db, inst.t.dir(), out.file("b.bak"), &error));
    EXPECT_FALSE(orva::backupInstallation(inst.db, out.path(), out.file("c.bak"), &error));  // no files there
    // None of the failures leaves a file behind; both targets read as empty.
    EXPECT_EQ(readFile(out.file("b.bak")), "");
    EXPECT_EQ(readFile(out.file("c.bak")), "");
}

// The installation's own files are never a backup's target, whatever name
// reaches them, and the refusal changes none of them.
TEST(Backup, RefusesTheInstallationsOwnFilesAsTarget) {
    Installation inst;
    TempDir out;
    const std::string settings = orva::Settings::configPath(orva::Settings::get().baseDir);
    const bool hadSettings = orva::pathExists(settings);
    // The settings file is made if absent and removed again at the end.
    if (!hadSettings) writeFile(settings, "[system]\n");
    // A hard link in another folder gives the database file a name unrelated to the installation,
    // so only comparing the file itself, not its path, can catch it.
    ASSERT_EQ(link(inst.t.path().c_str(), out.file("link.bak").c_str()), 0);
    // The targets are the database by its path, the key file through a ./ detour, the settings
    // file, and the hard link.
    const std::string targets[] = {inst.t.path(), inst.t.dir() + "/./icon.dll", settings, out.file("link.bak")};
    // These contents are taken before the attempts, to show afterwards that no refusal wrote to
    // any of the three files.
    const std::string keyBefore = inst.keyFile(), dbBefore = inst.dbFile(), settingsBefore = readFile(settings);
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        std::string error;
        EXPECT_FALSE(orva::backupInstallation(inst.db, inst.t.dir(), target, &error));
        EXPECT_NE(error.find("installation's own file"), std::string::npos) << error;
    }
    EXPECT_EQ(inst.keyFile(), keyBefore);
    EXPECT_EQ(inst.dbFile(), dbBefore);
    EXPECT_EQ(readFile(settings), settingsBefore);
    if (!hadSettings) unlink(settings.c_str());
}

TEST(Backup, WaitsForAnOpenTransactionToCommit) {
    Installation inst;
    TempDir out;
    std::atomic<bool> begun{false};
    std::thread writer([&] {
        // The writer holds an open transaction with an uncommitted row for about 300 ms.
        inst.db.transaction(true);
        inst.db.insertSQL(ZTString("INSERT INTO Tel (Tel_nr) VALUES ('555');"));
        begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        inst.db.transaction(false);
    });
    while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_TRUE(orva::backupInstallation(inst.db, inst.t.dir(), out.file("a.bak"), &error)) << error;
    // The bound of 200 ms is well below the writer's 300 ms, leaving room for scheduling. A backup
    // that did not wait for the commit would return far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    writer.join();
}

TEST(Backup, GivesUpWhileATransactionStaysOpen) {
    // This shortens the backup's wait for an open transaction to 200 ms, and is set before the
    // installation opens.
    orva::Settings::get().setTimingMs("backup_wait", 200);
    Installation inst;
    TempDir out;
    // The transaction stays open on this thread for the whole attempt, which runs on another
    // thread and must give up.
    inst.db.transaction(true);
    inst.db.insertSQL(ZTString("INSERT INTO Tel (Tel_nr) VALUES ('556');"));
    std::string error;
    std::thread other([&] {
        EXPECT_FALSE(orva::backupInstallation(inst.db, inst.t.dir(), out.file("a.bak"), &error));
    });
    other.join();
    // The transaction is committed only after the backup has returned.
    inst.db.transaction(false);
    EXPECT_NE(error.find("transaction"), std::string::npos);
    EXPECT_EQ(readFile(out.file("a.bak")), "");
    // The wait is set back to 10000 ms for the tests that follow.
    orva::Settings::get().setTimingMs("backup_wait", 10000);
}

TEST(Restore, RefusedArchivesLeaveTheServerServing) {
    Installation inst;
    TempDir out;
    std::string error;
    const std::string good = inst.backup(out.file("good.bak"));
    std::string badKeyRepeat = good, badDbRepeat = good;
    // Index kArchiveKeySize is the repeat of the key's last byte, just past the key file's bytes.
    // Flipping its low bit breaks that repeat.
    badKeyRepeat[orva::kArchiveKeySize] ^= 1;
    // Flipping the final byte likewise breaks the repeat of the database's last byte.
    badDbRepeat.back() ^= 1;
    TestDatabase other;  // made under the same key, then archived as if under another
    // Each case holds the archive bytes and the key to open its database with. The too-short case
    // ends ten bytes past the key, and the last case keeps a good archive but offers a wrong key.
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
    } cases[] = {
        {"too short", good.substr(0, orva::kArchiveKeySize + 10), TestDatabase::key()},
        {"key repeat byte", badKeyRepeat, TestDatabase::key()},
        {"database repeat byte", badDbRepeat, TestDatabase::key()},
        {"another key", good, "some-other-key-1234"},
    };
    const std::string keyBefore = inst.keyFile(), dbBefore = inst.dbFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(out.file("x.bak"), c.bytes);
        // The message is cleared each time, so each case must produce its own.
        error.clear();
        EXPECT_FALSE(orva::restoreInstallation(inst.db, inst.t.dir(), out.file("x.bak"), c.key, &error));
        EXPECT_FALSE(error.empty());
    }
    // A missing archive is refused too.
    EXPECT_FALSE(orva::restoreInstallation(inst.db, inst.t.dir(), out.file("missing.bak"), TestDatabase::key(),
                                           &error));
    // The database still answers and the files are as they were.
    EXPECT_EQ(inst.db.getVersion().str(), "1.0d");
    // After every refusal, both files are byte for byte what they were before.
    EXPECT_EQ(inst.keyFile(), keyBefore);
    EXPECT_EQ(inst.dbFile(), dbBefore);
}

// An archive under a name the installation keeps for itself beside the
// database (a restore's own checked files among them) is refused before it
// is read, saying why, and left as it is.
TEST(Restore, AnArchiveUnderANameTheInstallationKeepsIsRefusedAndLeft) {
    Installation inst;
    TempDir out;
    std::string error;
    const std::string good = inst.backup(out.file("good.bak"));
    for (const char* name : {"ORVA.restore.db", "icon.dll.restore", "ORVA.db-wal"}) {
        SCOPED_TRACE(name);
        // The archive is placed in the installation directory itself, under each of the names
        // checked.
        const std::string archive = inst.t.dir() + "/" + name;
        writeFile(archive, good);
        orva::CheckedRestore checked;
        error.clear();
        EXPECT_FALSE(orva::checkRestore(inst.t.dir(), archive, TestDatabase::key(), &checked, &error));
        // The message names the archive path followed by a space, and says the file is left
        // untouched.
        EXPECT_NE(error.find(archive + " "), std::string::npos) << error;
        EXPECT_NE(error.find("; no restore from it, and it is left as it is"), std::string::npos) << error;
        // The bytes are compared inside EXPECT_TRUE, so a mismatch does not print them.
        EXPECT_TRUE(readFile(archive) == good);  // bytes too many to print
        // The archive is removed so the next name starts from a directory without it.
        unlink(archive.c_str());
    }
}

// A link in another folder to a file the installation keeps beside the
// database, symbolic or hard, is that file: the restore refuses it before
// it is read and the file stays the very one it was.
TEST(Restore, ALinkToAFileTheInstallationKeepsIsRefusedAndTheFileLeft) {
    Installation inst;
    TempDir out, elsewhere;
    const std::string good = inst.backup(out.file("good.bak"));
    // The cases are symbolic and hard links to ORVA.restore.db and a symbolic link to
    // icon.dll.restore. Each link is named monday.bak, in a folder apart from the installation.
    const struct {
        const char* name;
        bool symbolic;
    } cases[] = {{"ORVA.restore.db", true}, {"ORVA.restore.db", false}, {"icon.dll.restore", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.symbolic ? " symbolic" : " hard"));
        const std::string kept = inst.t.dir() + "/" + c.name;
        const std::string linkPath = elsewhere.file("monday.bak");
        writeFile(kept, good);
        // A symbolic link points at the path, while a hard link is a second name for the same
        // inode.
        ASSERT_EQ(c.symbolic ? symlink(kept.c_str(), linkPath.c_str()) : link(kept.c_str(), linkPath.c_str()), 0);
        struct stat before {};
        // The inode number is taken before the check, to show afterwards that the kept file was
        // not replaced by another under the same name.
        ASSERT_EQ(stat(kept.c_str(), &before), 0);
        orva::CheckedRestore checked;
        std::string error;
        EXPECT_FALSE(orva::checkRestore(inst.t.dir(), linkPath, TestDatabase::key(), &checked, &error));
        // The message must resolve the link to the kept file's own path.
        EXPECT_NE(error.find(linkPath + " is the installation's own file " + kept), std::string::npos) << error;
        EXPECT_NE(error.find("; no restore from it, and it is left as it is"), std::string::npos) << error;
        struct stat after {};
        ASSERT_EQ(stat(kept.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(readFile(kept) == good);  // bytes too many to print
        unlink(linkPath.c_str());
        unlink(kept.c_str());
    }
    // The connection still answers after every refusal.
    EXPECT_EQ(inst.db.getVersion().str(), "1.0d");
}

// A second commit in one run never replaces the database the first kept:
// it may hold the only copy of reports acknowledged before the first.
TEST(Restore, ASecondCommitKeepsTheDatabaseTheFirstKept) {
    Installation inst;
    TempDir out;
    std::string error;
    inst.backup(out.file("a.bak"));
    // This row is added after the backup, so the live database differs from the archive, and it
    // tells the kept copy apart from a restored one.
    inst.db.insertSQL(ZTString("INSERT INTO Tel (Tel_nr) VALUES ('555');"));
    const std::string live = inst.dbFile();
    // The kept file sits beside the database under kBeforeRestoreFileName; it is where a commit
    // keeps the database it replaces.
    const std::string kept = inst.t.dir() + "/" + orva::kBeforeRestoreFileName;
    for (int commit = 0; commit < 2; ++commit) {
        SCOPED_TRACE(commit);
        if (commit > 0) {
            // The connection is reopened before the second commit.
            ASSERT_TRUE(inst.db.Open(ZTString(inst.t.path().c_str()), ZTString(TestDatabase::key().c_str())));
        }
        orva::CheckedRestore checked;
        ASSERT_TRUE(orva::checkRestore(inst.t.dir(), out.file("a.bak"), TestDatabase::key(), &checked, &error)) << error;
        const orva::RestoreOutcome outcome = orva::commitRestore(inst.db, checked, nullptr);
        inst.db.unlock();  // kept for the end of the process, which this test is not
        // Only the first commit replaces the database in place; the second reports in its text why
        // it does not.
        EXPECT_EQ(outcome.inPlace, commit == 0) << outcome.text;
        if (commit > 0) {
            EXPECT_NE(outcome.text.find(kept + " was kept by a restore of this run and is not replaced"),
                      std::string::npos)
                << outcome.text;
        }
        // After both commits the kept file still holds the database with row 555. Had the second
        // commit replaced it, it would hold the restored database, which lacks that row.
        EXPECT_TRUE(readFile(kept) == live);
    }
    // ORVA.restore.db is gone after each commit.
    EXPECT_FALSE(orva::pathExists(inst.t.dir() + "/ORVA.restore.db"));
}

TEST(Restore, BackupThenRestoreTwiceKeepsBothFilesByteForByte) {
    Installation inst;
    TempDir out;
    const std::string keyBefore = inst.keyFile();
    std::string dbBefore;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        ASSERT_TRUE(orva::backupInstallation(inst.db, inst.t.dir(), out.file("a.bak"), &error)) << error;
        const std::string archived = readFile(out.file("a.bak"));
        // Round 0 fixes the database bytes every restore must reproduce: the archive without the
        // key, the key's repeat byte and the final repeat byte.
        if (round == 0) dbBefore = archived.substr(keyBefore.size() + 1, archived.size() - keyBefore.size() - 2);
        // This is the database as it stands before this round's restore, which the restore must
        // keep beside the new one.
        const std::string live = inst.dbFile();
        // A leftover journal must not be played into the restored file.
        writeFile(inst.t.path() + "-journal", "stale journal");
        const std::string dir = inst.t.dir(), archive = out.file("a.bak");
        // The restore ends the process it runs in, so it runs in a child and the parent checks
        // what it left.
        int code = inChild([&] {
            std::string e;
            orva::restoreInstallation(inst.db, dir, archive, TestDatabase::key(), &e);
        });
        // The exit code is 1, not 77, so restoreInstallation never returned to the body.
        EXPECT_EQ(code, 1);
        EXPECT_EQ(inst.keyFile(), keyBefore);
        // Round 1 backs up the restored database, so matching round 0's bytes shows the database
        // is unchanged across a backup-and-restore cycle.
        EXPECT_EQ(inst.dbFile(), dbBefore);
        // The stale journal was emptied or removed, not played into the database.
        EXPECT_EQ(readFile(inst.t.path() + "-journal"), "");
        // The replaced database is kept beside it, owner-only.
        EXPECT_EQ(readFile(inst.t.dir() + "/ORVA.before-restore.db"), live);
        struct stat st {};
        ASSERT_EQ(stat((inst.t.dir() + "/ORVA.before-restore.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // No leftover remains from writing the kept copy or from staging the restore.
        EXPECT_FALSE(orva::pathExists(inst.t.dir() + "/ORVA.before-restore.db.new"));
        EXPECT_FALSE(orva::pathExists(inst.t.dir() + "/ORVA.restore.db"));
        EXPECT_FALSE(orva::pathExists(inst.t.dir() + "/icon.dll.restore"));
        // The parent's connection was never closed; reopen for the next round.
        inst.db.Close();
        ASSERT_TRUE(inst.db.Open(ZTString(inst.t.path().c_str()), ZTString(TestDatabase::key().c_str())));
        EXPECT_EQ(inst.db.getVersion().str(), "1.0d");
    }
}

}  // namespace
