#pragma once
// The backup archive of an installation: its key file "icon.dll" and its
// database file "ORVA.db" side by side in one file, as the server's backup
// and the installer both write it and the server's restore reads it.
//
//   offset 0          the key file's 34621 bytes
//   34621             a repeat of the key file's last byte
//   34622             the database file's D bytes (scrambled, as on disk)
//   34622 + D         a repeat of the database file's last byte
//
// The database part is a consistent copy made by SQLite's online backup
// (DataBase/DatabaseCopy.h) and checked before the archive is written,
// never the live file read as it lies: that may be half of one commit.
//
// No header, length field or checksum: the restore splits at the fixed key
// size, so a key file of any other size is refused rather than archived into
// a file that would restore wrongly. An empty file contributes one zero byte
// as its repeat byte.
//
// Writing never leaves a half-written archive: it goes through
// writeFileDurably (platform/Files.h), an unfinished file (mode 0600)
// flushed and renamed over the target; on any failure the unfinished file is
// removed and an old archive stays as it was. A run killed while it writes
// leaves nothing where the file system has unnamed files (O_TMPFILE); where
// it has not, the names of its unfinished files are in its record beside the
// database, and the next start, backup or archive removes them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orva {

// The size of the key file the restore expects.
inline constexpr size_t kArchiveKeySize = 34621;
// The names of the two files inside an installation's directory.
inline constexpr const char* kArchiveKeyFileName = "icon.dll";
inline constexpr const char* kArchiveDatabaseFileName = "ORVA.db";

// The name beside "ORVA.db" under which a restore keeps the database it
// replaced (one generation; a name the scrambling layer opens).
inline constexpr const char* kBeforeRestoreFileName = "ORVA.before-restore.db";
// The name beside the database of the receiver lines' reports stored and
// not yet acknowledged when the server last ended in order (Card/OrvaSystem.h).
inline constexpr const char* kUnacknowledgedFileName = "ORVA.unacknowledged";

class DatabaseCopy;

// The files SQLite may keep beside a database named NAME: "NAME-journal",
// "NAME-wal", "NAME-shm" (names of fixed form), and super-journals, NAME
// and kSuperJournalMark followed by random hexadecimal digits. A file of
// such a name is taken for part of that database: a write-ahead log found
// beside it, for one, makes SQLite open the database in that mode.
inline constexpr const char* kDatabaseCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
inline constexpr const char* kSuperJournalMark = "-mj";

// The database whose file SQLite would take a file named `name` for: NAME
// for any of the names above, `name` itself for any other.
std::string databaseOfCompanion(const std::string& name);

// Removes the files of fixed name SQLite may keep beside the database at
// `databasePath`. False, with the first that stays named in *failure (when
// given), when one is there and cannot be removed.
bool removeDatabaseCompanions(const std::string& databasePath, std::string* failure);

// Whether `target` is one of the files the installation in `directory`
// uses: the database, the key file, the settings file `settingsFile`, the
// language file, the two instance lock files and the control socket (as the
// settings name them), the program log, the lines' unacknowledged reports
// and the database a restore kept,
// and for both databases every file SQLite may keep beside them. Compared
// by device and inode, so no other name of the same file (a link, "./",
// "..") gets past; any name also by its folder's device and inode and its
// name, which is how a file not there is found. *which names the file it is.
bool isInstallationFile(const std::string& directory, const std::string& settingsFile, const std::string& target,
                        std::string* which);

// Reads "<directory>/icon.dll" whole. False, with the reason in *error, when
// it cannot be read or is not kArchiveKeySize bytes.
bool readArchiveKey(const std::string& directory, std::string* keyBytes, std::string* error);

// The record of one run's unfinished files, beside the database
// ("ORVA.unfinished-XXXXXX"): each name is written to it, and flushed,
// before the file of that name is made, so that what a killed run left can
// be found. The run holds its record locked (flock) while it lives, and
// removes it at its end.
class UnfinishedRecord {
public:
    explicit UnfinishedRecord(const std::string& directory);
    ~UnfinishedRecord();
    UnfinishedRecord(const UnfinishedRecord&) = delete;
    UnfinishedRecord& operator=(const UnfinishedRecord&) = delete;

    // Records `path`, made on the first call. False, with the reason in *error.
    bool add(const std::string& path, std::string* error);

private:
    std::string directory_;
    std::string path_;
    int fd_ = -1;
};

// Removes the records in `directory` that no live run holds, and the files
// they name that have the shapes of the unfinished files (".NAME.XXXXXX",
// "ORVA.copy-XXXXXX.db"); a recorded name of any other shape stays.
void removeUnfinishedFiles(const std::string& directory);

// Why `path` is no file to write a backup to, nor to restore from: "is the
// installation's own file F" (isInstallationFile), or "has a name the
// installation keeps for its own unfinished files beside DIR/ORVA.db" (a
// reserved name, isReservedName, in the installation's folder), or "is the
// installation's own file F" for a file of such a name there that `path`
// names under another name (a symbolic or hard link, by device and inode);
// empty when it is none of these.
std::string installationClaim(const std::string& directory, const std::string& settingsFile,
                              const std::string& path);

// Writes the archive of the key file's bytes and the database file at
// `databaseFile` (streamed, never held in memory) to `archivePath`, creating
// or replacing it. False, with the reason in *error, on any failure (a key of
// the wrong size included); then no file of ours is left.
bool writeBackupArchive(const std::string& keyBytes, const std::string& databaseFile,
                        const std::string& archivePath, std::string* error);

// Makes the consistent copy of the installation's database: given a copy
// not yet begun and the new file's path, it begins the copy from its source
// and steps it to SQLITE_DONE. False, with the reason in *error.
using CopyDriver = std::function<bool(DatabaseCopy& copy, const std::string& copyPath, std::string* error)>;

// Writes the archive of the installation in `directory` to `archivePath`:
// refuses the installation's own files as target (isInstallationFile) and a
// reserved name beside the database (isReservedName), reads the key file,
// has `drive` copy the database into a new owner-only scratch file beside it
// ("ORVA.copy-XXXXXX.db") in steps of about `stepMs`, checks the copy's
// integrity, then streams it into the unfinished archive, which is there
// from the start. The scratch file is removed on every way out, and what
// killed runs recorded before (removeUnfinishedFiles) at the start.
// `unnamedArchive` false makes the unfinished archive a named file even where
// an unnamed one could be made (for tests). False, with the reason in
// *error, when no archive was written (an old one stays).
bool archiveInstallation(const std::string& directory, const std::string& settingsFile,
                         const std::string& archivePath, int64_t stepMs, const CopyDriver& drive,
                         std::string* error, bool unnamedArchive = true);

// The archive of an installation that a server may be writing to, taken
// through a connection of its own: the copy steps hold a read lock only
// briefly, and when the database changes under the copy more than a few
// times the archive is given up with a message naming `orvactl backup`.
bool archiveDirectory(const std::string& directory, const std::string& settingsFile, const std::string& databaseKey,
                      const std::string& archivePath, std::string* error);

// Whether a file named `name` beside the database would be one of the
// installation's own unfinished files: a scratch copy ("ORVA.copy-*.db"), a
// record ("ORVA.unfinished-*"), a restore's checked files ("ORVA.restore.db",
// "icon.dll.restore"), the upgrade's rebuilt database ("ORVA.new.db"), the
// next generation of the database a restore keeps, or a file SQLite may keep
// beside any of these (databaseOfCompanion).
// No backup or archive is written under such a name there.
bool isReservedName(const std::string& name);

// Removes what an interrupted backup, restore or upgrade left in the
// installation's directory: what the records of killed runs name
// (removeUnfinishedFiles), and the checked restore files, the unfinished
// rebuilt database and every file SQLite may keep beside them (the names
// isReservedName knows), which only the holder of the
// instance lock makes. Only the holder of the instance lock calls it.
void removeLeftoverFiles(const std::string& directory);

// Reads the archive file at `archivePath` once and checks all of it before
// anything is replaced. It must be a regular file (opened without blocking,
// so a FIFO or a device is refused at once) of at most `maxBytes` bytes that
// holds a key file, its repeat byte, a database part and that part's repeat
// byte, both repeat bytes equal to the bytes before them. The database part
// must begin with the scrambled database header under `databaseKey` (the key
// the database was made with, as the keyed open chooses it), be a whole
// number of pages matching the page count in that header, pass SQLite's
// integrity check (indexes included) when opened through the scrambling
// layer, and pass the server's start check (required tables, schema version):
// a database the server would not start on is no restore.
//
// The database part is streamed into `databaseOut`, a new file (mode 0600)
// whose name must end in ".db" so that the layer unscrambles it, and is
// never held in memory. On success *keyPart holds the key file's bytes,
// *highestEventId the highest event id in the database part (0 for none) and
// `databaseOut` the database file's bytes without its repeat byte, flushed to
// disk. False, with the reason in *error, otherwise; then `databaseOut` is gone.
bool extractBackupArchive(const std::string& archivePath, const std::string& databaseKey, uint64_t maxBytes,
                          const std::string& databaseOut, std::string* keyPart, int64_t* highestEventId,
                          std::string* error);

}  // namespace orva
