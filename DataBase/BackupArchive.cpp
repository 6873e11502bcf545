#include "DataBase/BackupArchive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "DataBase/ScrambleVfs.h"
#include "platform/Files.h"

namespace orva {

namespace {

// The file's bytes followed by its repeat byte (a zero byte for an empty file).
void appendWithRepeat(std::string* out, const std::string& bytes) {
    out->append(bytes);
    out->push_back(bytes.empty() ? '\0' : bytes.back());
}


// The first bytes of page 1 that the check reads: SQLite's database header.
constexpr size_t kDatabaseHeaderBytes = 100;

uint32_t bigEndian(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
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
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = path + " is not a regular file";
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
    bool read(char* to, size_t n, std::string* error) {
        while (n > 0) {
            const ssize_t r = ::read(fd_, to, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                *error = r == 0 ? path_ + " ended early" : "cannot read " + path_ + ": " + std::strerror(errno);
                return false;
            }
            to += r;
            n -= static_cast<size_t>(r);
        }
        return true;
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

// Opens the file read-only through the scrambling layer and runs SQLite's
// quick check; true when it answers with the one row "ok".
bool quickCheck(const std::string& path, const std::string& databaseKey, std::string* error) {
    sqlite3* db = nullptr;
    int rc = orva_sqlite3_open_key(path.c_str(), &db, databaseKey.c_str(), SQLITE_OPEN_READONLY);
    std::string verdict;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &st, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            if (!verdict.empty()) verdict += "; ";
            verdict += text ? reinterpret_cast<const char*>(text) : "";
            rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) verdict = db ? sqlite3_errmsg(db) : "cannot open";
    } else {
        verdict = db ? sqlite3_errmsg(db) : "cannot open";
    }
    sqlite3_close(db);
    if (verdict == "ok") return true;
    if (verdict.size() > 200) verdict = verdict.substr(0, 200) + "...";
    *error = "the database part fails its check: " + verdict;
    return false;
}

}  // namespace

bool readArchiveSources(const std::string& directory, std::string* keyBytes, std::string* databaseBytes,
                        std::string* error) {
    const std::string keyPath = directory + "/" + kArchiveKeyFileName;
    if (!readWholeFile(keyPath, keyBytes, error)) return false;
    if (keyBytes->size() != kArchiveKeySize) {
        *error = keyPath + " has " + std::to_string(keyBytes->size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    return readWholeFile(directory + "/" + kArchiveDatabaseFileName, databaseBytes, error);
}

bool writeBackupArchive(const std::string& keyBytes, const std::string& databaseBytes,
                        const std::string& archivePath, std::string* error) {
    if (keyBytes.size() != kArchiveKeySize) {
        *error = "the key file has " + std::to_string(keyBytes.size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    std::string archive;
    archive.reserve(keyBytes.size() + databaseBytes.size() + 2);
    appendWithRepeat(&archive, keyBytes);
    appendWithRepeat(&archive, databaseBytes);
    return writeFileDurably(archivePath, archive, error);
}

bool archiveDirectory(const std::string& directory, const std::string& archivePath, std::string* error) {
    std::string key, database;
    if (!readArchiveSources(directory, &key, &database, error)) return false;
    return writeBackupArchive(key, database, archivePath, error);
}

bool extractBackupArchive(const std::string& archivePath, const std::string& databaseKey, uint64_t maxBytes,
                          const std::string& databaseOut, std::string* keyPart, std::string* error) {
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
    unlink((databaseOut + "-journal").c_str());
    const int out = ::open(databaseOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot create " + databaseOut + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeAll(out, head, sizeof head);
    if (!ok) *error = "cannot write " + databaseOut + ": " + std::strerror(errno);
    char last = head[sizeof head - 1];
    std::vector<char> buffer(1 << 20);
    for (uint64_t left = dbSize - sizeof head; ok && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        ok = in.read(buffer.data(), n, error);
        if (ok && !writeAll(out, buffer.data(), n)) {
            *error = "cannot write " + databaseOut + ": " + std::strerror(errno);
            ok = false;
        }
        if (ok) last = buffer[n - 1];
        left -= n;
    }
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
    ok = ok && quickCheck(databaseOut, databaseKey, error);
    if (!ok) {
        unlink(databaseOut.c_str());
        unlink((databaseOut + "-journal").c_str());
        return false;
    }
    *keyPart = std::move(key);
    return true;
}

}  // namespace orva
