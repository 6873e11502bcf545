#pragma once
// A consistent copy of an open database in a new scrambled file, made by
// SQLite's online backup in steps, so that the source is held only for the
// moment of one step at a time and never read whole into memory.
//
// Each step copies as many pages as fit into the step's time (about
// `stepMs`, measured and adjusted as the copy goes on). The copy follows the
// source: changes made through the source connection itself are carried
// into it as they happen; a change by any other connection makes SQLite
// start the copy again at its next step. A copy that comes to its end is
// therefore always one state of the source, never pages of two.
//
// The new file is opened with the key through the scrambling layer (its name
// must end in ".db"), without a journal or syncs of SQLite's: it is scratch
// until finish() has flushed it to disk and passed SQLite's integrity check.
// Between steps the caller has it written out in pieces (writeOut), so the
// copy never piles up unwritten pages that another commit's sync would have
// to wait for.
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace orva {

class DatabaseCopy {
public:
    explicit DatabaseCopy(int64_t stepMs = 50) : stepMs_(stepMs) {}
    // An unfinished copy is abandoned and its file removed.
    ~DatabaseCopy();
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;

    // Starts the copy of `source`'s main database into `destPath`, an empty
    // or missing file. False, with the reason in *error.
    bool begin(sqlite3* source, const std::string& destPath, const std::string& key, std::string* error);
    // One step. SQLITE_OK: more to copy; SQLITE_DONE: all copied;
    // SQLITE_BUSY or SQLITE_LOCKED: the source is locked, try again; any
    // other code: the copy failed (the reason in *error).
    int step(std::string* error);
    // Writes what the steps copied out to the disk once enough has gathered
    // (16 MB). Call it between steps, holding no lock: a large backlog of
    // unwritten pages would make every other commit on the same disk wait
    // for it in its own sync.
    void writeOut();
    // Ends a copy whose last step gave SQLITE_DONE: closes the file, flushes
    // it to disk and checks it. False, with the reason in *error; the file
    // stays either way (the caller removes it).
    bool finish(std::string* error);
    // Ends the copy where it is and removes the file.
    void abandon();

private:
    void closeDestination();

    int64_t stepMs_;
    int stepPages_ = 64;
    int unwrittenPages_ = 0;
    std::string destPath_;
    std::string key_;
    sqlite3* dest_ = nullptr;
    sqlite3_backup* backup_ = nullptr;
};

// Opens the database file read-only with the key through the scrambling
// layer and runs SQLite's integrity check (indexes included); true when it
// answers "ok", else false with its findings (shortened) in *error.
bool checkDatabaseIntegrity(const std::string& path, const std::string& key, std::string* error);

}  // namespace orva
