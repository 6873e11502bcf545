#pragma once
// StatementCache: the prepared statements of one connection, kept for reuse.
//
// The statements that run for every event (the road's lookups, the insert of
// an event and its reactions) would otherwise be compiled anew each time. A
// statement is prepared once (SQLITE_PREPARE_PERSISTENT), handed out, and
// reset with its bindings cleared the moment it is given back: a kept SELECT
// that was not reset would hold a read transaction open, which neither the
// autocommit check nor the backup's wait for an idle connection could see.
// Every kept statement is finalised before the connection closes (clear), or
// sqlite3_close would refuse.
//
// The owner serialises all calls (DataBase calls under its lock). A statement
// asked for while its kept copy is in use (a nested run of the same text) is
// prepared for that use alone and finalised when given back.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

class StatementCache {
public:
    explicit StatementCache(size_t capacity = 64) : capacity_(capacity) {}
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A prepared statement for the n bytes of sql on db, with the tail that
    // sqlite3_prepare_v3 would give (pointing into sql). SQLite's code; on
    // failure *stmt is null. Every statement handed out goes back through
    // release.
    int acquire(sqlite3* db, const char* sql, int n, sqlite3_stmt** stmt, const char** tail);
    // Gives a statement back: reset and its bindings cleared (a kept one) or
    // finalised (one prepared for a single use). Null is ignored.
    void release(sqlite3_stmt* stmt);
    // Finalises every kept statement; none may be in use.
    void clear();

    size_t size() const { return kept_.size(); }

private:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        size_t tail = 0;  // offset of the tail in the text
        bool inUse = false;
        uint64_t lastUse = 0;
    };
    void evictOne();

    size_t capacity_;
    uint64_t uses_ = 0;
    // Looked up by the caller's text as it stands, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> kept_;  // by statement text
    std::unordered_map<sqlite3_stmt*, Entry*> keptEntry_;                     // the kept ones' entries
};
