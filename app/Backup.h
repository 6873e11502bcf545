#pragma once
// The server's backup and restore of its installation: the key file
// "icon.dll" and the database "ORVA.db" of one directory, in the backup
// archive's one layout (DataBase/BackupArchive.h).
//
// A backup copies a consistent database: it reads the files under the
// database lock and only while no transaction is open on the connection;
// otherwise it lets go of the lock and tries again until
// `[timing] backup_wait` (10000 ms) has passed.
//
// A restore reads the archive once and checks all of it first
// (extractBackupArchive: a regular file within `[limits] max_restore_bytes`,
// its repeat bytes, whole pages, and the database part passing SQLite's quick
// check in a temporary file beside the live one), so a bad archive is
// reported, nothing is touched and the server serves on. Only then does it
// take the database lock for good, close the database, remove a leftover
// journal (SQLite would play it into the restored file) and rename the
// checked files over the live ones (a crash leaves the old or the new file,
// never half of one); the process then ends with exit code 1.
#include <cstdint>
#include <string>

class DataBase;

namespace orva {

// Writes the archive of `directory` to `archivePath`. False, with the
// reason in *error, when nothing was written: also when `archivePath` is the
// database, the key file or the settings file of the installation.
bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error);

// A checked archive waiting in its temporary files beside the live ones.
struct CheckedRestore {
    std::string keyFile, keyTemp;
    std::string databaseFile, databaseTemp;
};

// Checks the archive and lays its two parts out in temporary files; false
// with the reason in *error (nothing of the installation touched, no
// temporary file left).
bool checkRestore(const std::string& directory, const std::string& archivePath, const std::string& databaseKey,
                  CheckedRestore* checked, std::string* error);
// Removes the temporary files of a check that will not be restored.
void discardRestore(const CheckedRestore& checked);
// Replaces the installation's files with the checked ones. The database is
// closed and its lock kept for good: the caller ends the process next (the
// server runs it as the last write of CKontener::endProcess, once its lines
// and the rest have stopped).
void commitRestore(DataBase& db, const CheckedRestore& checked);

// checkRestore, then commitRestore and the end of the process with exit code
// 1: false with the reason in *error when the archive is refused (the
// database is still open and untouched).
bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error);

}  // namespace orva
