#include "app/Backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Exit.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace orva {

namespace {

constexpr int64_t kRetryStepMs = 50;

// Whether the target is one of the installation's own files: the database,
// the key file or the settings file. Compared by device and inode, so no
// other name of the same file (a link, "./", "..") gets past.
bool isInstallationFile(const std::string& directory, const std::string& target, std::string* which) {
    struct stat t {};
    if (stat(target.c_str(), &t) != 0) return false;
    const std::string own[] = {directory + "/" + kArchiveDatabaseFileName, directory + "/" + kArchiveKeyFileName,
                               Settings::configPath(Settings::get().baseDir)};
    for (const std::string& path : own) {
        struct stat o {};
        if (stat(path.c_str(), &o) == 0 && o.st_dev == t.st_dev && o.st_ino == t.st_ino) {
            *which = path;
            return true;
        }
    }
    return false;
}

}  // namespace

bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error) {
    consolePrintf(ConsoleStream::Out, "%s - %s\n", directory.c_str(), archivePath.c_str());
    std::string own;
    if (isInstallationFile(directory, archivePath, &own)) {
        *error = archivePath + " is the installation's own file " + own + "; no backup written over it";
        return false;
    }
    const int64_t limit = Settings::get().timingMs("backup_wait");
    const int64_t start = Clock::ticksMs();
    std::string keyBytes, dbBytes;
    for (;;) {
        db.lock();
        sqlite3* h = db.handle();
        const bool idle = !h || sqlite3_get_autocommit(h) != 0;
        bool ok = false;
        if (idle) ok = readArchiveSources(directory, &keyBytes, &dbBytes, error);
        db.unlock();
        if (idle) {
            if (!ok) return false;
            break;
        }
        if (Clock::ticksMs() - start >= limit) {
            if (error) *error = "the database is in use by a transaction; no backup written";
            return false;
        }
        Clock::sleepMs(kRetryStepMs);
    }
    return writeBackupArchive(keyBytes, dbBytes, archivePath, error);
}

bool checkRestore(const std::string& directory, const std::string& archivePath, const std::string& databaseKey,
                  CheckedRestore* checked, std::string* error) {
    CheckedRestore c;
    c.keyFile = directory + "/" + kArchiveKeyFileName;
    c.keyTemp = c.keyFile + ".restore";
    c.databaseFile = directory + "/" + kArchiveDatabaseFileName;
    // The name ends in ".db": only such files pass through the scrambling layer.
    c.databaseTemp = directory + "/ORVA.restore.db";
    const int64_t limit = Settings::get().limit("max_restore_bytes");
    std::string keyPart;
    if (!extractBackupArchive(archivePath, databaseKey, static_cast<uint64_t>(limit), c.databaseTemp, &keyPart,
                              error))
        return false;
    if (!writeFileDurably(c.keyTemp, keyPart, error)) {
        discardRestore(c);
        return false;
    }
    *checked = std::move(c);
    return true;
}

void discardRestore(const CheckedRestore& checked) {
    if (!checked.keyTemp.empty()) unlink(checked.keyTemp.c_str());
    if (!checked.databaseTemp.empty()) unlink(checked.databaseTemp.c_str());
}

void commitRestore(DataBase& db, const CheckedRestore& c) {
    // From here on no other thread reaches the database again.
    db.lock();
    db.Close();
    std::string failure;
    bool ok = true;
    const std::string journal = c.databaseFile + "-journal";
    if (unlink(journal.c_str()) != 0 && errno != ENOENT) {
        failure = "cannot remove " + journal;
        ok = false;
    }
    ok = ok && renameDurably(c.databaseTemp, c.databaseFile, &failure) && renameDurably(c.keyTemp, c.keyFile, &failure);
    if (!ok) {
        discardRestore(c);
        ZTPrintStream::println("Restore failed: %s", failure.c_str());
        consolePrintf(ConsoleStream::Err, "Restore failed: %s\n", failure.c_str());
    }
}

bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error) {
    CheckedRestore checked;
    if (!checkRestore(directory, archivePath, databaseKey, &checked, error)) return false;
    commitRestore(db, checked);
    exitProcess(1);
}

}  // namespace orva
