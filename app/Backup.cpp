#include "app/Backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "DataBase/DatabaseCopy.h"
#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Exit.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace orva {

namespace {

constexpr int64_t kRetryStepMs = 50;
// One step of the copy holds the database lock about this long.
constexpr int64_t kStepMs = 50;

// Events of the live database stored after the archive's newest, counted
// under the database lock; -1 when they cannot be read.
int64_t eventsAfter(DataBase& db, int64_t highestEventId) {
    DataBase::ResultStruct r;
    db.getTable(ZTString("SELECT COUNT(*) FROM Zdarzenie WHERE id > ?;"), {highestEventId}, &r);
    int64_t n = -1;
    if (!DataBase::isErrorResult(r) && r.nRow == 1 && r.result[r.nColumn])
        n = std::strtoll(r.result[r.nColumn], nullptr, 10);
    db.FreeTable(r.result);
    return n;
}

// The database this process kept last, by path, device and inode: a
// second commit must not put another file in its place.
struct KeptFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};
KeptFile g_keptThisRun;
std::mutex g_keptMutex;

// Keeps the live database under the before-restore name as a second name of
// the same file, so that ORVA.db stays in place until the restored file is
// renamed over it. A file this process kept there before stays: it may hold
// the only copy of reports acknowledged before that restore.
bool keepReplacedDatabase(const CheckedRestore& c, const std::string& kept, std::string* error) {
    std::lock_guard<std::mutex> g(g_keptMutex);
    struct stat st {};
    if (::stat(kept.c_str(), &st) == 0 && g_keptThisRun.path == kept && g_keptThisRun.dev == st.st_dev &&
        g_keptThisRun.ino == st.st_ino) {
        *error = kept + " was kept by a restore of this run and is not replaced";
        return false;
    }
    const std::string fresh = kept + ".new";
    unlink(fresh.c_str());
    if (link(c.databaseFile.c_str(), fresh.c_str()) != 0) {
        *error = "cannot keep " + c.databaseFile + " as " + kept + ": " + std::strerror(errno);
        return false;
    }
    if (chmod(fresh.c_str(), 0600) != 0 || !renameDurably(fresh, kept, error)) {
        if (error->empty()) *error = "cannot keep " + kept + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    removeDatabaseCompanions(kept, nullptr);
    if (::stat(kept.c_str(), &st) == 0) g_keptThisRun = KeptFile{kept, st.st_dev, st.st_ino};
    return true;
}

}  // namespace

bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error, const std::function<bool()>& stopPending) {
    consolePrintf(ConsoleStream::Out, "%s - %s\n", directory.c_str(), archivePath.c_str());
    const int64_t limit = Settings::get().timingMs("backup_wait");
    const std::string key = Settings::get().keyDatabase;
    return archiveInstallation(
        directory, Settings::configPath(Settings::get().baseDir), archivePath, kStepMs,
        [&](DatabaseCopy& copy, const std::string& copyPath, std::string* why) {
            bool begun = false;
            int64_t progressAt = Clock::ticksMs();
            for (;;) {
                // The backup runs on the main thread, where a stop is read:
                // a stop must not wait for it.
                if (stopPending && stopPending()) {
                    *why = "the server is stopping; no backup written";
                    return false;
                }
                db.lock();
                sqlite3* h = db.handle();
                const bool idle = h && sqlite3_get_autocommit(h) != 0;
                int rc = SQLITE_BUSY;
                if (idle && !begun) {
                    begun = copy.begin(h, copyPath, key, why);
                    if (!begun) rc = SQLITE_ERROR;
                }
                if (idle && begun) rc = copy.step(why);
                db.unlock();
                if (rc == SQLITE_DONE) return true;
                if (rc == SQLITE_OK) {
                    copy.writeOut();
                    progressAt = Clock::ticksMs();
                    continue;
                }
                if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return false;
                if (!h) {
                    *why = "the database is closed; no backup written";
                    return false;
                }
                if (Clock::ticksMs() - progressAt >= limit) {
                    *why = idle ? "the database stayed locked; no backup written"
                                : "the database is in use by a transaction; no backup written";
                    return false;
                }
                Clock::sleepMs(kRetryStepMs);
            }
        },
        error);
}

bool checkRestore(const std::string& directory, const std::string& archivePath, const std::string& databaseKey,
                  CheckedRestore* checked, std::string* error) {
    CheckedRestore c;
    c.keyFile = directory + "/" + kArchiveKeyFileName;
    c.keyTemp = c.keyFile + ".restore";
    c.databaseFile = directory + "/" + kArchiveDatabaseFileName;
    // The name ends in ".db": only such files pass through the scrambling layer.
    c.databaseTemp = directory + "/ORVA.restore.db";
    // The installation's own files and the names it keeps beside the
    // database (the checked files among them) are no archive: refused
    // before anything is read, so such a file is left as it is.
    const std::string claim = installationClaim(directory, Settings::configPath(Settings::get().baseDir), archivePath);
    if (!claim.empty()) {
        *error = archivePath + " " + claim + "; no restore from it, and it is left as it is";
        return false;
    }
    const int64_t limit = Settings::get().limit("max_restore_bytes");
    std::string keyPart;
    if (!extractBackupArchive(archivePath, databaseKey, static_cast<uint64_t>(limit), c.databaseTemp, &keyPart,
                              &c.highestEventId, error))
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

RestoreOutcome commitRestore(DataBase& db, const CheckedRestore& c, const std::function<void()>& stopWriters) {
    if (stopWriters) stopWriters();
    // From here on no other thread reaches the database again: nothing more
    // is stored, so nothing more is acknowledged.
    db.lock();
    const int64_t after = eventsAfter(db, c.highestEventId);
    db.Close();
    const std::string kept = directoryOf(c.databaseFile) + "/" + kBeforeRestoreFileName;
    // Where it is, said whole: the base directory may be ".".
    char* whole = realpath(directoryOf(c.databaseFile).c_str(), nullptr);
    const std::string shownKept = whole ? std::string(whole) + "/" + kBeforeRestoreFileName : kept;
    std::free(whole);
    std::string failure;
    bool ok = removeDatabaseCompanions(c.databaseFile, &failure);
    ok = ok && keepReplacedDatabase(c, kept, &failure) && renameDurably(c.keyTemp, c.keyFile, &failure) &&
         renameDurably(c.databaseTemp, c.databaseFile, &failure);
    RestoreOutcome outcome;
    outcome.inPlace = ok;
    if (ok) {
        const std::string count = after < 0 ? std::string("an uncounted number of") : std::to_string(after);
        outcome.text = "Restore done: the archive's database is in place; the replaced database is kept as " + shownKept +
                       " and holds " + count + " events stored after the archive's newest (id above " +
                       std::to_string(c.highestEventId) + ")";
    } else {
        discardRestore(c);
        outcome.text = "Restore failed: " + failure + "; the database was not replaced";
    }
    ZTPrintStream::println("%s", outcome.text.c_str());
    return outcome;
}

bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error) {
    CheckedRestore checked;
    if (!checkRestore(directory, archivePath, databaseKey, &checked, error)) return false;
    const RestoreOutcome outcome = commitRestore(db, checked, nullptr);
    if (!outcome.inPlace) consolePrintf(ConsoleStream::Err, "%s\n", outcome.text.c_str());
    exitProcess(1);
}

}  // namespace orva
