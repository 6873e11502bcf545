#pragma once
// The server's backup and restore of its installation: the key file
// "icon.dll" and the database "ORVA.db" of one directory, in the backup
// archive's one layout (DataBase/BackupArchive.h).
//
// A backup copies the database from the server's own connection by SQLite's
// online backup (DataBase/DatabaseCopy.h): one step of about 50 ms at a time
// under the database lock, and only while no transaction is open on the
// connection, so alarms wait at most for one step; the server's own writes
// between steps are carried into the copy. A step that finds a transaction
// open lets go of the lock and tries again until `[timing] backup_wait`
// (10000 ms) has passed without progress. The copy is checked, then streamed
// into the archive; memory does not grow with the database.
//
// A restore reads the archive once and checks all of it first
// (extractBackupArchive: a regular file within `[limits] max_restore_bytes`,
// its repeat bytes, whole pages, SQLite's integrity check and the server's
// start check of the database part, in a temporary file beside the live
// one), so a bad archive is reported, nothing is touched and the server
// serves on. Only then is it committed, inside the end of the process:
// receiving stops, then the scheduler and the clock watchdog, the database lock
// is taken for good (nothing is stored, so nothing is acknowledged, from
// here on), the events stored after the archive's newest are counted, the
// database is closed, the files SQLite keeps beside it removed (a leftover
// journal or write-ahead log would be played into the restored file), the
// replaced database kept as "ORVA.before-restore.db" (never over one a
// restore of the same run kept) and the checked files renamed over the live
// ones (a crash leaves the old or the new file, never half of one). The server answers, then ends with
// exit code 1 whether or not the commit succeeded.
#include <cstdint>
#include <functional>
#include <string>

class DataBase;

namespace orva {

// Writes the archive of `directory` to `archivePath`. False, with the
// reason in *error, when nothing was written: also when `archivePath` is the
// database, the key file or the settings file of the installation.
// `stopPending`, looked at before each step of the copy, ends the backup
// when the server is to stop: its scratch copy goes and nothing is written.
bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error, const std::function<bool()>& stopPending = {});

// A checked archive waiting in its temporary files beside the live ones.
struct CheckedRestore {
    std::string keyFile, keyTemp;
    std::string databaseFile, databaseTemp;
    // The highest event id of the archived database.
    int64_t highestEventId = 0;
};

// Checks the archive and lays its two parts out in temporary files; false
// with the reason in *error (nothing of the installation touched, no
// temporary file left). A file the installation keeps for itself
// (installationClaim) is refused before it is read.
bool checkRestore(const std::string& directory, const std::string& archivePath, const std::string& databaseKey,
                  CheckedRestore* checked, std::string* error);
// Removes the temporary files of a check that will not be restored.
void discardRestore(const CheckedRestore& checked);

// What a commit did, as the answer and the program log say it.
struct RestoreOutcome {
    bool inPlace = false;
    std::string text;
};

// Replaces the installation's files with the checked ones. `stopWriters`
// runs first: the one place where every thread that may wait for the
// database lock (the receiver lines, device sessions, the scheduler and the
// clock watchdog) is stopped before the database goes; once it returns, the
// commit point: the lock is taken for good. The database is closed and its
// lock kept on every way out; the caller answers and then ends the process.
RestoreOutcome commitRestore(DataBase& db, const CheckedRestore& checked, const std::function<void()>& stopWriters);

// checkRestore, then commitRestore and the end of the process with exit code
// 1: false with the reason in *error when the archive is refused (the
// database is still open and untouched).
bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error);

}  // namespace orva
