/*
 * Keeps prepared statements keyed by their exact SQL text. keptEntry_ maps each kept handle back
 * to its entry, so release can tell a kept statement from a single-use one. acquire reuses an idle
 * kept statement of the same text and connection. Otherwise it prepares a new one and keeps it if
 * room remains after evicting the least recently used idle entry.
 */
#include "DataBase/StatementCache.h"

int StatementCache::acquire(sqlite3* db, const char* sql, int n, sqlite3_stmt** stmt, const char** tail) {
    *stmt = nullptr;
    const std::string_view text(sql, static_cast<size_t>(n));
    auto it = kept_.find(text);
    // A kept text that is busy or belongs to another connection is not reused, and since it is not
    // end the new statement stays unkept.
    if (it != kept_.end() && !it->second.inUse && sqlite3_db_handle(it->second.stmt) == db) {
        it->second.inUse = true;
        it->second.lastUse = ++uses_;
        *stmt = it->second.stmt;
        // The tail is stored as an offset because each call may pass a different buffer holding
        // the same text.
        if (tail) *tail = sql + it->second.tail;
        return SQLITE_OK;
    }
    const char* t = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql, n, SQLITE_PREPARE_PERSISTENT, stmt, &t);
    if (tail) *tail = t;
    // Kept only when nothing of the same text is kept already: an empty text
    // gives no statement, and a nested use gets one of its own.
    if (rc != SQLITE_OK || !*stmt || it != kept_.end()) return rc;
    if (kept_.size() >= capacity_) evictOne();
    // Eviction removes only idle entries. When every kept one is busy, the statement is returned
    // unkept, and release finalises it.
    if (kept_.size() >= capacity_) return rc;  // all in use: this one is single-use
    Entry e;
    e.stmt = *stmt;
    e.tail = static_cast<size_t>(t - sql);
    e.inUse = true;
    e.lastUse = ++uses_;
    auto kept = kept_.emplace(std::string(text), e).first;
    // Map nodes do not move on rehash, so this entry pointer stays valid until evictOne erases
    // both maps' records together.
    keptEntry_.emplace(*stmt, &kept->second);
    return rc;
}

void StatementCache::release(sqlite3_stmt* stmt) {
    if (!stmt) return;
    auto it = keptEntry_.find(stmt);
    if (it == keptEntry_.end()) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    it->second->inUse = false;
}

void StatementCache::evictOne() {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (!it->second.inUse && (oldest == kept_.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    if (oldest == kept_.end()) return;
    keptEntry_.erase(oldest->second.stmt);
    sqlite3_finalize(oldest->second.stmt);
    kept_.erase(oldest);
}

void StatementCache::clear() {
    for (auto& [text, e] : kept_) sqlite3_finalize(e.stmt);
    kept_.clear();
    keptEntry_.clear();
}
