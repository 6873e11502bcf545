/*
 * Copies an open SQLite database into a new keyed file through SQLite's online backup, in steps
 * whose page count adapts to their measured time. begin opens the destination without journal or
 * syncs and starts the backup; the caller then calls step repeatedly, with writeOut between steps;
 * finish ends the backup, fsyncs the file and runs checkDatabaseIntegrity on it. abandon, also run
 * by the destructor and at the start of begin, closes the destination and deletes the file while
 * destPath_ still names it.
 */
#include "DataBase/DatabaseCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "DataBase/ScrambleVfs.h"

namespace orva {

namespace {

// Steps grow and shrink between these page counts: at most 8 MB of 4 KiB
// pages, so that one write the kernel holds back cannot stretch a step.
constexpr int kMinStepPages = 8;
constexpr int kMaxStepPages = 2048;
// The copy is written out to the disk in pieces of this many pages (16 MB of 4 KiB pages).
constexpr int kWriteOutPages = 4096;
// The longest findings kept in an error text.
constexpr size_t kMaxFindings = 300;

// With a handle, its last error message; without one (the open gave none), SQLite's generic text
// for rc.
std::string messageOf(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

}  // namespace

DatabaseCopy::~DatabaseCopy() { abandon(); }

bool DatabaseCopy::begin(sqlite3* source, const std::string& destPath, const std::string& key, std::string* error) {
    // Ends any copy already under way, and removes its file, before the fields are replaced.
    abandon();
    destPath_ = destPath;
    key_ = key;
    int rc = orva_sqlite3_open_key(destPath.c_str(), &dest_, key.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(dest_, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        backup_ = sqlite3_backup_init(dest_, "main", source, "main");
        if (!backup_) rc = sqlite3_errcode(dest_);
    }
    if (rc != SQLITE_OK || !backup_) {
        *error = "cannot copy the database into " + destPath + ": " + messageOf(dest_, rc);
        abandon();
        return false;
    }
    return true;
}

int DatabaseCopy::step(std::string* error) {
    if (!backup_) {
        *error = "no copy under way";
        return SQLITE_MISUSE;
    }
    const auto start = std::chrono::steady_clock::now();
    const int before = sqlite3_backup_remaining(backup_);
    const int rc = sqlite3_backup_step(backup_, stepPages_);
    // Pages copied are counted by the drop in remaining; the max(0) guards a restart after another
    // connection's change, which can raise remaining.
    unwrittenPages_ += std::max(0, before - sqlite3_backup_remaining(backup_));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Keep each step near its time: the source waits for it.
    if (tookMs * 2 < stepMs_) stepPages_ = std::min(stepPages_ * 2, kMaxStepPages);
    else if (tookMs > stepMs_) stepPages_ = std::max(stepPages_ / 2, kMinStepPages);
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return rc;
    *error = "copying the database failed: " + std::string(sqlite3_errstr(rc));
    return rc;
}

void DatabaseCopy::writeOut() {
    // The counter is reset before the sync, and a failed open or sync is ignored here.
    if (unwrittenPages_ < kWriteOutPages || destPath_.empty()) return;
    unwrittenPages_ = 0;
    const int fd = ::open(destPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // finish() flushes and checks it anyway
    ::fdatasync(fd);
    ::close(fd);
}


void DatabaseCopy::closeDestination() {
    if (backup_) sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    if (dest_) sqlite3_close(dest_);
    dest_ = nullptr;
}

bool DatabaseCopy::finish(std::string* error) {
    if (!backup_) {
        *error = "no copy under way";
        return false;
    }
    // The message is taken before closeDestination, because messageOf needs dest_ still open.
    const int rc = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    const std::string why = rc == SQLITE_OK ? std::string() : messageOf(dest_, rc);
    closeDestination();
    const std::string path = destPath_;
    // Cleared before the checks, so a later abandon (the destructor's included) leaves the
    // finished file in place.
    destPath_.clear();
    if (rc != SQLITE_OK) {
        *error = "copying the database failed: " + why;
        return false;
    }
    // The copy ran without syncs: it reaches the disk here, once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        *error = "cannot flush " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return checkDatabaseIntegrity(path, key_, error);
}

void DatabaseCopy::abandon() {
    closeDestination();
    if (!destPath_.empty()) ::unlink(destPath_.c_str());
    destPath_.clear();
}

bool checkDatabaseIntegrity(const std::string& path, const std::string& key, std::string* error) {
    sqlite3* db = nullptr;
    int rc = orva_sqlite3_open_key(path.c_str(), &db, key.c_str(), SQLITE_OPEN_READONLY);
    std::string verdict;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr);
        // Each integrity_check row is joined with "; "; rc is set back to SQLITE_OK to keep the
        // loop going, and a clean end leaves SQLITE_DONE.
        while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            if (!verdict.empty()) verdict += "; ";
            verdict += text ? reinterpret_cast<const char*>(text) : "";
            rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        // Any end other than SQLITE_DONE replaces the findings with the error message.
        if (rc != SQLITE_DONE) verdict = messageOf(db, rc);
    } else {
        verdict = messageOf(db, rc);
    }
    sqlite3_close(db);
    // Only a single "ok" row passes; longer findings are cut to 300 characters followed by "...".
    if (verdict == "ok") return true;
    if (verdict.size() > kMaxFindings) verdict = verdict.substr(0, kMaxFindings) + "...";
    *error = "fails its integrity check: " + verdict;
    return false;
}

}  // namespace orva
