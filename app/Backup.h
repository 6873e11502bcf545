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
// A restore first checks the archive (length, repeat bytes, the database
// part readable with the installation's key), so a bad archive is reported
// and the server serves on. Only then does it take the database lock for
// good, close the database and replace both files through temporary names
// (synced, then renamed; a leftover journal removed first, since SQLite would
// play it into the restored file), and end the process with exit code 1.
#include <string>

class DataBase;

namespace orva {

// Writes the archive of `directory` to `archivePath`. False, with the
// reason in *error, when nothing was written.
bool backupInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                        std::string* error);

// Checks the archive; false with the reason in *error when it cannot be
// restored (the database is still open and untouched). A good archive is
// restored and the process ends with exit code 1: the call does not return.
bool restoreInstallation(DataBase& db, const std::string& directory, const std::string& archivePath,
                         const std::string& databaseKey, std::string* error);

}  // namespace orva
