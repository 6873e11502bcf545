/*
 * Exercises StatementCache over an in-memory SQLite database holding a two-row table. acquire
 * hands out a prepared statement for the given SQL text. release takes it back reset, with its
 * bindings cleared, and keeps it idle for reuse, up to a capacity of two. Prepared statements are
 * counted with sqlite3_next_stmt. TearDown clears the cache before closing, so sqlite3_close only
 * succeeds if no statement was left prepared.
 */
#include "DataBase/StatementCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

namespace {

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1),(2);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override {
        cache.clear();
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing left prepared
    }
    // Acquires with the full length of sql and expects success; the tail pointer is thrown away.
    sqlite3_stmt* take(const char* sql) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        EXPECT_EQ(cache.acquire(db, sql, static_cast<int>(std::strlen(sql)), &st, &tail), SQLITE_OK);
        return st;
    }
    // Counts every statement still prepared on the connection, whether it is idle in the cache or
    // handed out.
    int prepared() {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
        return n;
    }

    sqlite3* db = nullptr;
    // Capacity two: a third distinct idle text evicts the one used least recently.
    StatementCache cache{2};
};

TEST_F(StatementCacheTest, GivenBackResetWithoutBindingsAndReused) {
    sqlite3_stmt* st = take("SELECT a FROM t WHERE a >= ?;");
    sqlite3_bind_int(st, 1, 1);
    // The step leaves a row unread, so the statement is busy and holds a read transaction when it
    // is released.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // a read in progress, rows left
    cache.release(st);
    EXPECT_FALSE(sqlite3_stmt_busy(st));
    // Autocommit being back on shows that release reset the statement and ended its read.
    EXPECT_NE(sqlite3_get_autocommit(db), 0);

    sqlite3_stmt* again = take("SELECT a FROM t WHERE a >= ?;");
    EXPECT_EQ(again, st);
    // With the binding cleared, the parameter is NULL, and a >= NULL is never true, so the first
    // step finds no row.
    EXPECT_EQ(sqlite3_step(again), SQLITE_DONE);  // the old binding is gone: NULL matches nothing
    cache.release(again);
    EXPECT_EQ(prepared(), 1);
}

TEST_F(StatementCacheTest, NestedUseGetsItsOwnStatementAndTheOldestIdleIsEvicted) {
    sqlite3_stmt* outer = take("SELECT 1;");
    // The same text is asked for while outer is still out, so it gets a separately prepared
    // statement instead of the busy one.
    sqlite3_stmt* inner = take("SELECT 1;");
    EXPECT_NE(inner, outer);
    cache.release(inner);  // single use: finalised
    cache.release(outer);
    // Only one idle statement per text is kept: inner was finalised and outer went back into the
    // cache.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(prepared(), 1);

    cache.release(take("SELECT 2;"));
    cache.release(take("SELECT 1;"));
    // Before this line the cache held SELECT 2 and SELECT 1, and SELECT 1 was just reused. Adding
    // SELECT 3 therefore evicts SELECT 2.
    cache.release(take("SELECT 3;"));  // capacity 2: "SELECT 2;" was used least recently
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(take("SELECT 1;"), outer);
    cache.release(outer);
    // Two statements remain prepared after release: SELECT 1 and SELECT 3.
    EXPECT_EQ(prepared(), 2);
}

TEST_F(StatementCacheTest, FailuresAndEmptyTextsAreNotKept) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Text that fails to prepare returns an error code and a null statement.
    EXPECT_NE(cache.acquire(db, "SELECT FROM", 11, &st, &tail), SQLITE_OK);
    EXPECT_EQ(st, nullptr);
    // Whitespace-only text prepares to a null statement with SQLITE_OK, as sqlite3 does for input
    // with no statement in it; release accepts the null.
    EXPECT_EQ(cache.acquire(db, "  ", 2, &st, &tail), SQLITE_OK);
    EXPECT_EQ(st, nullptr);
    cache.release(st);
    const char* two = "SELECT 1; SELECT 2;";
    // Only the first of the two statements is prepared, and tail points just past it.
    st = take(two);
    cache.release(st);
    ASSERT_EQ(cache.acquire(db, two, static_cast<int>(std::strlen(two)), &st, &tail), SQLITE_OK);
    EXPECT_STREQ(tail, " SELECT 2;");  // a kept statement gives the same tail
    cache.release(st);
    // The failed and empty texts left no entry, so the only one kept is the two-statement text.
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
