#pragma once
// Holds a database locked against a backup's or an archive's copy while it
// lives: an exclusive transaction of its own. A running server commits rows
// of its own now and then, so the lock is waited for as any second writer
// would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "DataBase/ScrambleVfs.h"
#include "support/TestDatabase.h"

namespace orva::test {

struct DatabaseHolder {
    explicit DatabaseHolder(const std::string& database) {
        EXPECT_EQ(orva_sqlite3_open_key(database.c_str(), &db, TestDatabase::key().c_str(), SQLITE_OPEN_READWRITE),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 20000);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~DatabaseHolder() { sqlite3_close(db); }
    DatabaseHolder(const DatabaseHolder&) = delete;
    DatabaseHolder& operator=(const DatabaseHolder&) = delete;
    sqlite3* db = nullptr;
};

}  // namespace orva::test
