#include "DataBase/BackupArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/DatabaseCopy.h"
#include "DataBase/ScrambleVfs.h"
#include "DataBase/StartCheck.h"
#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "app/Startup.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace orva {

namespace {

// The last part of a path.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether `path` is there and is the file (or folder) that `of` describes.
bool isSameFile(const std::string& path, const struct stat& of) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == of.st_dev && st.st_ino == of.st_ino;
}


// The first bytes of page 1 that the check reads: SQLite's database header.
constexpr size_t kDatabaseHeaderBytes = 100;
// Files are streamed in pieces of this size, and written out to the disk
// every kWriteOutBytes.
constexpr size_t kCopyPiece = 1 << 20;
constexpr uint64_t kWriteOutBytes = uint64_t{16} << 20;
// The scratch copies of a backup: "ORVA.copy-XXXXXX.db".
constexpr const char* kCopyPrefix = "ORVA.copy-";
constexpr const char* kCopySuffix = ".db";
// The records of the unfinished files of the runs: "ORVA.unfinished-XXXXXX".
constexpr const char* kRecordPrefix = "ORVA.unfinished-";
// The files only the holder of the instance lock makes beside the database,
// under fixed names: a restore's checked files, the upgrade's rebuilt
// database and the next generation of the database a restore keeps.
constexpr const char* kLockHoldersFiles[] = {"ORVA.restore.db", "icon.dll.restore", "ORVA.new.db",
                                             "ORVA.before-restore.db.new"};
// How often the database may change under the installer's copy before it
// gives up, and how long it waits for a lock at most.
constexpr int kMaxSourceChanges = 10;
// The copy's steps on a connection of its own are short: each holds a read
// lock that keeps the server's commits waiting.
constexpr int64_t kOwnConnectionStepMs = 20;
constexpr int64_t kLockedWaitMs = 30000;

uint32_t bigEndian(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Exactly n bytes from fd, or false: a file that shrinks while it is read is
// cut.
bool readExactly(int fd, const std::string& path, char* to, size_t n, std::string* error) {
    while (n > 0) {
        const ssize_t r = ::read(fd, to, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *error = r == 0 ? path + " ended early" : "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        to += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Streams n bytes from one descriptor to another (`toName` for the error);
// *last receives the last byte read, when there is one. With `syncEvery`,
// the output is written out to the disk every so many bytes, so that no
// backlog of it makes another program's commit on the same disk wait.
bool streamBytes(int from, const std::string& fromPath, int to, const std::string& toName, uint64_t n, char* last,
                 uint64_t syncEvery, std::string* error) {
    std::vector<char> buffer(kCopyPiece);
    uint64_t unwritten = 0;
    while (n > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
        if (!readExactly(from, fromPath, buffer.data(), piece, error)) return false;
        if (!writeAll(to, buffer.data(), piece)) {
            *error = "cannot write " + toName + ": " + std::strerror(errno);
            return false;
        }
        *last = buffer[piece - 1];
        n -= piece;
        unwritten += piece;
        if (syncEvery > 0 && unwritten >= syncEvery) {
            ::fdatasync(to);
            unwritten = 0;
        }
    }
    return true;
}

// The archive file, read from front to back exactly once.
class ArchiveReader {
public:
    ~ArchiveReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens without blocking (a FIFO or a device would hold the caller) and
    // takes only a regular file of at most maxBytes.
    bool open(const std::string& path, uint64_t maxBytes, std::string* error) {
        path_ = path;
        fd_ = openRegularFile(path, true, error);
        if (fd_ < 0) return false;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ > maxBytes) {
            *error = "the archive has " + std::to_string(size_) + " bytes, more than the " + std::to_string(maxBytes) +
                     " of [limits] max_restore_bytes";
            return false;
        }
        return true;
    }

    uint64_t size() const { return size_; }

    // Exactly n bytes, or false: a file that shrinks while it is read is cut.
    bool read(char* to, size_t n, std::string* error) { return readExactly(fd_, path_, to, n, error); }
    // The next n bytes into `to`, *last the last of them.
    bool copyTo(int to, const std::string& toName, uint64_t n, char* last, std::string* error) {
        return streamBytes(fd_, path_, to, toName, n, last, 0, error);
    }

    // Whether nothing follows: a file that grew while it was read is refused.
    bool atEnd(std::string* error) {
        char extra;
        ssize_t r;
        do r = ::read(fd_, &extra, 1);
        while (r < 0 && errno == EINTR);
        if (r == 0) return true;
        *error = path_ + " changed while it was read";
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The database part's first bytes, still scrambled: the header string of the
// scrambled layer under this key, a valid page size, and a part that is a
// whole number of pages, as many as the header counts.
bool checkDatabaseHeader(const char* scrambled, uint64_t dbSize, const std::string& databaseKey, std::string* error) {
    std::string key;
    if (!chooseScrambleKey(databaseKey.c_str(), &key, error)) return false;
    unsigned char plain[kDatabaseHeaderBytes];
    scrambleBytes(key, 0, scrambled, sizeof plain, plain);
    if (std::memcmp(plain, kScrambleHeader, sizeof kScrambleHeader) != 0) {
        *error = "the database part is no database of this installation's key";
        return false;
    }
    uint32_t pageSize = bigEndian(plain + 16, 2);
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        *error = "the database part has no valid page size";
        return false;
    }
    // SQLite keeps the page count in the header valid while the change
    // counter equals the "version valid for" number.
    const uint32_t pages = bigEndian(plain + 28, 4);
    const bool counted = pages != 0 && bigEndian(plain + 24, 4) == bigEndian(plain + 92, 4);
    const bool whole = dbSize % pageSize == 0 && (!counted || dbSize / pageSize == pages);
    if (!whole) {
        *error = "the database part is cut: " + std::to_string(dbSize) + " bytes";
        if (counted)
            *error += ", where its header counts " + std::to_string(pages) + " pages of " + std::to_string(pageSize);
        else
            *error += ", no whole number of " + std::to_string(pageSize) + "-byte pages";
        return false;
    }
    return true;
}

// The restore's check of the extracted database: SQLite's integrity check,
// then the server's start check; the highest event id it holds.
bool checkRestoredDatabase(const std::string& path, const std::string& databaseKey, int64_t* highestEventId,
                           std::string* error) {
    std::string why;
    if (!checkDatabaseIntegrity(path, databaseKey, &why)) {
        *error = "the database part " + why;
        return false;
    }
    DataBase candidate;
    candidate.setInstallerBuild(true);
    if (!candidate.Open(ZTString(path.c_str()), ZTString(databaseKey.c_str()))) {
        *error = "the database part does not open";
        return false;
    }
    std::string found;
    const int code = checkDatabase(candidate, nullptr, &found);
    bool ok = code == StartCheckPass;
    if (!ok) *error = "the database part " + describeStartCheck(code, found) + ": the server would not start on it";
    if (ok) {
        DataBase::ResultStruct r;
        candidate.getTable(ZTString("SELECT COALESCE(MAX(id), 0) FROM Zdarzenie;"), &r);
        ok = !DataBase::isErrorResult(r) && r.nRow == 1 && r.result[r.nColumn];
        if (ok) *highestEventId = std::strtoll(r.result[r.nColumn], nullptr, 10);
        else *error = "the database part's events cannot be read";
        candidate.FreeTable(r.result);
    }
    candidate.Close();
    return ok;
}

// Whether a record may name the file at `path`: only the shapes of the
// unfinished files a run makes, a named unfinished archive ".NAME.XXXXXX" and
// a scratch copy "ORVA.copy-XXXXXX.db", never anything else.
bool isUnfinishedFileName(const std::string& path) {
    const std::string name = nameOf(path);
    if (isRandomName(name, kCopyPrefix, kCopySuffix)) return true;
    const size_t dot = name.size() > 7 ? name.size() - 7 : 0;
    return name.size() > 8 && name[0] == '.' && isRandomName(name.substr(dot), ".", "");
}

// Removes the record `recordName` in `directory` and what it names, unless
// a live run holds it.
void removeRecorded(int dirFd, const std::string& directory, const char* recordName) {
    // Read through the one descriptor that was checked: a FIFO or a link
    // named like a record is no record of ours, and is left as it is.
    const std::string recordPath = directory + "/" + recordName;
    std::string names, error;
    const int fd = openRegularFile(recordPath, false, &error);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    if (readDescriptor(fd, recordPath, &names, &error)) {
        size_t from = 0;
        while (from < names.size()) {
            size_t end = names.find('\n', from);
            if (end == std::string::npos) end = names.size();
            const std::string path = names.substr(from, end - from);
            if (!path.empty() && path[0] == '/' && isUnfinishedFileName(path)) ::unlink(path.c_str());
            from = end + 1;
        }
    }
    ::unlinkat(dirFd, recordName, 0);
    ::close(fd);
}

// Names a new owner-only scratch copy beside the database, recorded before
// it is made; empty on failure.
std::string newCopyPath(const std::string& directory, UnfinishedRecord& record, std::string* error) {
    std::string path;
    const int fd = createRandomFile(
        directory + "/" + kCopyPrefix, kCopySuffix,
        [&](const std::string& name, std::string* why) { return record.add(name, why); }, &path, error);
    if (fd < 0) return std::string();
    ::close(fd);
    return path;
}

// The archive's bytes, the key file's and the database file's at
// `databaseFile`, streamed into `out`.
bool writeArchiveContent(int out, const std::string& keyBytes, const std::string& databaseFile,
                         const std::string& archivePath, std::string* error) {
    if (keyBytes.size() != kArchiveKeySize) {
        *error = "the key file has " + std::to_string(keyBytes.size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    const int in = ::open(databaseFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        *error = "cannot open " + databaseFile + ": " + std::strerror(errno);
        if (in >= 0) ::close(in);
        return false;
    }
    const char keyRepeat = keyBytes.back();
    bool ok = writeAll(out, keyBytes.data(), keyBytes.size()) && writeAll(out, &keyRepeat, 1);
    if (!ok) *error = "cannot write " + archivePath + ": " + std::strerror(errno);
    // An empty database file contributes one zero byte as its repeat byte.
    char last = '\0';
    ok = ok && streamBytes(in, databaseFile, out, "the archive", static_cast<uint64_t>(st.st_size), &last,
                           kWriteOutBytes, error);
    if (ok && !writeAll(out, &last, 1)) {
        *error = "cannot write " + archivePath + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(in);
    return ok;
}

// The file beside the database under a name the installation keeps for its
// own unfinished files (isReservedName) that is the file `of` describes;
// empty when none is. Each such file is known by device and inode, so a
// link to it from any folder is found.
std::string reservedFileOf(const std::string& directory, const struct stat& of) {
    DIR* d = ::opendir(directory.c_str());
    if (!d) return std::string();
    std::string found;
    while (dirent* e = ::readdir(d)) {
        if (!isReservedName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == of.st_dev &&
            st.st_ino == of.st_ino) {
            found = directory + "/" + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

bool isInstallationFile(const std::string& directory, const std::string& settingsFile, const std::string& target,
                        std::string* which) {
    const Settings& settings = Settings::get();
    const std::string database = directory + "/" + kArchiveDatabaseFileName;
    const std::string kept = directory + "/" + kBeforeRestoreFileName;
    struct Own {
        std::string path;
        // A database: the files SQLite keeps beside it are the installation's too.
        bool database;
    };
    const Own own[] = {{database, true},
                       {directory + "/" + kArchiveKeyFileName, false},
                       {settingsFile, false},
                       {CFile::languageFilePath(), false},
                       {settings.lockDirPath() + "/" + InstanceLock::kExclusiveFileName, false},
                       {settings.lockDirPath() + "/" + InstanceLock::kSharedFileName, false},
                       {settings.controlSocketPath(), false},
                       {ZTPrintStream::logFilePath(), false},
                       {directory + "/" + kUnacknowledgedFileName, false},
                       {kept, true}};
    // A file that is there is known by device and inode, whatever its name;
    // any name (one not there: a journal, a log not yet written) by its
    // folder's device and inode and the name itself.
    struct stat t {};
    const bool there = ::stat(target.c_str(), &t) == 0;
    struct stat tFolder {};
    const bool folderThere = ::stat(directoryOf(target).c_str(), &tFolder) == 0;
    if (!there && !folderThere) return false;
    const std::string tName = nameOf(target);
    const std::string tDatabase = databaseOfCompanion(tName);
    for (const Own& o : own) {
        if (o.path.empty()) continue;
        const std::string name = nameOf(o.path);
        if (there && isSameFile(o.path, t)) {
            *which = o.path;
            return true;
        }
        const bool named = tName == name || (o.database && tDatabase == name);
        if (named && folderThere && isSameFile(directoryOf(o.path), tFolder)) {
            *which = directoryOf(o.path) + "/" + tName;
            return true;
        }
    }
    return false;
}

std::string databaseOfCompanion(const std::string& name) {
    for (const char* suffix : kDatabaseCompanionSuffixes)
        if (name.size() > std::strlen(suffix) && name.ends_with(suffix))
            return name.substr(0, name.size() - std::strlen(suffix));
    // A super-journal: the mark and random hexadecimal digits.
    const size_t mj = name.rfind(kSuperJournalMark);
    const size_t digits = mj == std::string::npos ? 0 : mj + std::strlen(kSuperJournalMark);
    if (mj != std::string::npos && mj > 0 && digits < name.size() &&
        name.find_first_not_of("0123456789ABCDEFabcdef", digits) == std::string::npos)
        return name.substr(0, mj);
    return name;
}

bool removeDatabaseCompanions(const std::string& databasePath, std::string* failure) {
    bool ok = true;
    for (const char* suffix : kDatabaseCompanionSuffixes) {
        const std::string path = databasePath + suffix;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            if (ok && failure) *failure = "cannot remove " + path;
            ok = false;
        }
    }
    return ok;
}

std::string installationClaim(const std::string& installationDirectory, const std::string& settingsFile,
                              const std::string& path) {
    const std::string directory = absolutePath(installationDirectory);
    std::string own;
    if (isInstallationFile(directory, settingsFile, path, &own)) return "is the installation's own file " + own;
    // A name a run or a sweep of the installation uses beside the database
    // would be taken for an unfinished file and removed.
    struct stat folder {};
    if (isReservedName(nameOf(path)) && ::stat(directoryOf(path).c_str(), &folder) == 0 &&
        isSameFile(directory, folder))
        return "has a name the installation keeps for its own unfinished files beside " + directory + "/" +
               kArchiveDatabaseFileName;
    // Under any other name it is still the file it names: a link elsewhere
    // to a restore's checked file is that file.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        own = reservedFileOf(directory, target);
        if (!own.empty()) return "is the installation's own file " + own;
    }
    return std::string();
}

bool isReservedName(const std::string& name) {
    const std::string base = databaseOfCompanion(name);
    if ((base.starts_with(kCopyPrefix) && base.ends_with(kCopySuffix)) || base.starts_with(kRecordPrefix))
        return true;
    return std::find(std::begin(kLockHoldersFiles), std::end(kLockHoldersFiles), base) != std::end(kLockHoldersFiles);
}

bool readArchiveKey(const std::string& directory, std::string* keyBytes, std::string* error) {
    const std::string keyPath = directory + "/" + kArchiveKeyFileName;
    if (!readWholeFile(keyPath, keyBytes, error)) return false;
    if (keyBytes->size() != kArchiveKeySize) {
        *error = keyPath + " has " + std::to_string(keyBytes->size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    return true;
}

UnfinishedRecord::UnfinishedRecord(const std::string& directory) : directory_(directory) {}

UnfinishedRecord::~UnfinishedRecord() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

bool UnfinishedRecord::add(const std::string& path, std::string* error) {
    // Made on the first name, locked for the run's life: a sweep leaves a
    // locked record alone. One removed by a sweep between its making and its
    // lock is made again.
    for (int tries = 0; fd_ < 0 && tries < 10; ++tries) {
        const int fd = createRandomFile(directory_ + "/" + kRecordPrefix, "", nullptr, &path_, error);
        if (fd < 0) return false;
        struct stat st {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            fd_ = fd;
            const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        } else {
            ::close(fd);
        }
    }
    if (fd_ < 0) {
        *error = "cannot keep a record in " + directory_;
        return false;
    }
    const std::string line = absolutePath(path) + "\n";
    if (!writeAll(fd_, line.data(), line.size()) || ::fdatasync(fd_) != 0) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void removeUnfinishedFiles(const std::string& directory) {
    DIR* d = ::opendir(directory.c_str());
    if (!d) return;
    std::vector<std::string> records;
    while (dirent* e = ::readdir(d))
        if (isRandomName(e->d_name, kRecordPrefix, "")) records.push_back(e->d_name);
    for (const std::string& name : records) removeRecorded(::dirfd(d), directory, name.c_str());
    ::closedir(d);
}

bool writeBackupArchive(const std::string& keyBytes, const std::string& databaseFile,
                        const std::string& archivePath, std::string* error) {
    return writeFileDurably(
        archivePath,
        [&](int out, std::string* why) { return writeArchiveContent(out, keyBytes, databaseFile, archivePath, why); },
        error);
}

bool archiveInstallation(const std::string& installationDirectory, const std::string& settingsFile,
                         const std::string& archivePath, int64_t stepMs, const CopyDriver& drive,
                         std::string* error, bool unnamedArchive) {
    // Messages name the folder as it is, not as "." of a relative start.
    const std::string directory = absolutePath(installationDirectory);
    const std::string claim = installationClaim(directory, settingsFile, archivePath);
    if (!claim.empty()) {
        *error = archivePath + " " + claim + "; no backup written over it";
        return false;
    }
    struct stat st {};
    if (::stat(archivePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = archivePath + " is " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                 "; no backup written over it";
        return false;
    }
    // What a killed run left: its scratch copy and its unfinished archive.
    removeUnfinishedFiles(directory);
    std::string key;
    if (!readArchiveKey(directory, &key, error)) return false;
    UnfinishedRecord record(directory);
    UnfinishedFile how;
    how.unnamed = unnamedArchive;
    how.record = [&record](const std::string& path, std::string* why) { return record.add(path, why); };
    // The unfinished archive is there from the start; the copy is made and
    // checked, then streamed into it.
    std::string copyPath;
    const bool ok = writeFileDurably(
        archivePath,
        [&](int out, std::string* why) {
            copyPath = newCopyPath(directory, record, why);
            if (copyPath.empty()) return false;
            {
                DatabaseCopy copy(stepMs);
                if (!drive(copy, copyPath, why)) return false;
                if (!copy.finish(why)) {
                    *why = "the copy of the database " + *why + "; no backup written";
                    return false;
                }
            }
            return writeArchiveContent(out, key, copyPath, archivePath, why);
        },
        error, how);
    if (!copyPath.empty()) ::unlink(copyPath.c_str());
    return ok;
}

bool archiveDirectory(const std::string& directory, const std::string& settingsFile, const std::string& databaseKey,
                      const std::string& archivePath, std::string* error) {
    const std::string databasePath = directory + "/" + kArchiveDatabaseFileName;
    if (!pathExists(databasePath)) {
        *error = "no database " + databasePath;
        return false;
    }
    sqlite3* source = nullptr;
    if (orva_sqlite3_open_key(databasePath.c_str(), &source, databaseKey.c_str(), SQLITE_OPEN_READONLY) !=
        SQLITE_OK) {
        *error = "cannot open " + databasePath + ": " + (source ? sqlite3_errmsg(source) : "no connection");
        sqlite3_close(source);
        return false;
    }
    // Bumped by SQLite whenever another connection (the server) commits.
    auto dataVersion = [source] {
        sqlite3_stmt* st = nullptr;
        int64_t v = -1;
        if (sqlite3_prepare_v2(source, "PRAGMA data_version;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    const bool ok = archiveInstallation(
        directory, settingsFile, archivePath, kOwnConnectionStepMs,
        [&](DatabaseCopy& copy, const std::string& copyPath, std::string* why) {
            if (!copy.begin(source, copyPath, databaseKey, why)) return false;
            int changes = 0;
            int64_t version = dataVersion();
            auto lockedSince = std::chrono::steady_clock::now();
            for (;;) {
                const int rc = copy.step(why);
                if (rc == SQLITE_DONE) return true;
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                    if (std::chrono::steady_clock::now() - lockedSince > std::chrono::milliseconds(kLockedWaitMs)) {
                        *why = "the database stayed locked; no archive written";
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (rc != SQLITE_OK) return false;
                copy.writeOut();
                lockedSince = std::chrono::steady_clock::now();
                const int64_t now = dataVersion();
                if (now != version && ++changes > kMaxSourceChanges) {
                    *why = "the database changed " + std::to_string(changes) +
                           " times while it was copied, so no archive was written: archive a running "
                           "installation with orvactl backup";
                    return false;
                }
                version = now;
            }
        },
        error);
    sqlite3_close(source);
    return ok;
}

void removeLeftoverFiles(const std::string& directory) {
    // Scratch copies go by the records of their dead runs only: a live
    // archive's copy is in a record its run holds.
    removeUnfinishedFiles(directory);
    DIR* d = ::opendir(directory.c_str());
    if (!d) return;
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d))
        if (std::find(std::begin(kLockHoldersFiles), std::end(kLockHoldersFiles), databaseOfCompanion(e->d_name)) !=
            std::end(kLockHoldersFiles))
            left.push_back(e->d_name);
    for (const std::string& name : left) ::unlinkat(::dirfd(d), name.c_str(), 0);
    ::closedir(d);
}

bool extractBackupArchive(const std::string& archivePath, const std::string& databaseKey, uint64_t maxBytes,
                          const std::string& databaseOut, std::string* keyPart, int64_t* highestEventId,
                          std::string* error) {
    ArchiveReader in;
    if (!in.open(archivePath, maxBytes, error)) return false;
    const uint64_t size = in.size();
    const uint64_t dbStart = kArchiveKeySize + 1;
    if (size < dbStart + kDatabaseHeaderBytes + 1) {
        *error = "the archive has " + std::to_string(size) + " bytes, too few for a key file and a database";
        return false;
    }
    const uint64_t dbSize = size - dbStart - 1;

    std::string key(kArchiveKeySize + 1, '\0');
    if (!in.read(key.data(), key.size(), error)) return false;
    if (key[kArchiveKeySize] != key[kArchiveKeySize - 1]) {
        *error = "the key file's repeat byte does not match";
        return false;
    }
    key.pop_back();

    char head[kDatabaseHeaderBytes];
    if (!in.read(head, sizeof head, error) || !checkDatabaseHeader(head, dbSize, databaseKey, error)) return false;

    // A stale file of an earlier, interrupted check is no part of this one.
    unlink(databaseOut.c_str());
    removeDatabaseCompanions(databaseOut, nullptr);
    const int out = ::open(databaseOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot create " + databaseOut + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeAll(out, head, sizeof head);
    if (!ok) *error = "cannot write " + databaseOut + ": " + std::strerror(errno);
    char last = head[sizeof head - 1];
    ok = ok && in.copyTo(out, databaseOut, dbSize - sizeof head, &last, error);
    char repeat = 0;
    if (ok) ok = in.read(&repeat, 1, error) && in.atEnd(error);
    if (ok && repeat != last) {
        *error = "the database file's repeat byte does not match";
        ok = false;
    }
    if (ok && ::fsync(out) != 0) {
        *error = "cannot sync " + databaseOut + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(out);
    int64_t highest = 0;
    ok = ok && checkRestoredDatabase(databaseOut, databaseKey, &highest, error);
    if (!ok) {
        unlink(databaseOut.c_str());
        removeDatabaseCompanions(databaseOut, nullptr);
        return false;
    }
    *keyPart = std::move(key);
    if (highestEventId) *highestEventId = highest;
    return true;
}

}  // namespace orva
