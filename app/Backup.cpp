#include "app/Backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Exit.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace orva {

namespace {

constexpr int64_t kRetryStepMs = 50;

}  // namespace

bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error) {
    std::printf("%s - %s\n", directory.c_str(), archivePath.c_str());
    const int64_t limit = Settings::get().timingMs("backup_wait", 10000);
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

bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error) {
    std::string archive, keyPart, dbPart;
    if (!readWholeFile(archivePath, &archive, error)) return false;
    if (!splitBackupArchive(archive, databaseKey, &keyPart, &dbPart, error)) return false;

    // From here on no other thread reaches the database again.
    db.lock();
    db.Close();
    const std::string keyFile = directory + "/" + kArchiveKeyFileName;
    const std::string dbFile = directory + "/" + kArchiveDatabaseFileName;
    const std::string keyTemp = keyFile + ".restore";
    const std::string dbTemp = dbFile + ".restore";
    std::string failure;
    bool ok = writeFileDurably(keyTemp, keyPart, &failure) && writeFileDurably(dbTemp, dbPart, &failure);
    if (ok) {
        const std::string journal = dbFile + "-journal";
        if (unlink(journal.c_str()) != 0 && errno != ENOENT) {
            failure = "cannot remove " + journal;
            ok = false;
        }
    }
    ok = ok && renameDurably(dbTemp, dbFile, &failure) && renameDurably(keyTemp, keyFile, &failure);
    if (!ok) {
        unlink(keyTemp.c_str());
        unlink(dbTemp.c_str());
        ZTPrintStream::println("Restore failed: %s", failure.c_str());
        std::fprintf(stderr, "Restore failed: %s\n", failure.c_str());
    }
    exitProcess(1);
}

}  // namespace orva
