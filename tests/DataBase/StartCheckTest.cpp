/*
 * Checks the database start check: each case makes a fresh test database, damages it through a
 * lambda, opens it with the test key, and compares the code checkDatabase returns and the query
 * text it reports as failed. A wrong key must show up as a query error on the first table probe.
 * The required-table list must hold 27 names, from synoptic to ArchiveEvent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/StartCheck.h"
#include "support/TestDatabase.h"

using orva::test::TestDatabase;

namespace {

// One damage scenario. It holds a name for the trace, a change applied to the fresh database
// before it is opened, the expected start-check code, and the query text expected in the failed
// out-parameter.
struct Case {
    const char* name;
    std::function<void(TestDatabase&)> damage;
    int code;
    const char* failedQuery;  // "" when none is expected
};

TEST(StartCheck, CodesForEachKindOfDamage) {
    // Dropping ArchiveEvent, the last required table, shows that the check walks the whole list.
    // The two-step rename leaves tablemac in place of tableMac, and the lookup compares names
    // exactly, so a case difference counts as a missing table.
    const Case cases[] = {
        {"fresh", [](TestDatabase&) {}, orva::StartCheckPass, ""},
        {"older version", [](TestDatabase& t) { t.exec("UPDATE config SET version='1.0c' WHERE name='version';"); },
         orva::StartCheckOtherVersion, ""},
        {"no version row", [](TestDatabase& t) { t.exec("DELETE FROM config WHERE name='version';"); },
         orva::StartCheckVersionRows, ""},
        {"two version rows",
         [](TestDatabase& t) {
             // The original version row is still there, so this makes two rows named version. The
             // check reports that with the same code as no row at all.
             t.exec("INSERT INTO config (name, version) VALUES ('version', '1.0d');");
         },
         orva::StartCheckVersionRows, ""},
        {"last table missing", [](TestDatabase& t) { t.exec("DROP TABLE ArchiveEvent;"); },
         orva::StartCheckMissingTable,
         "SELECT name FROM sqlite_master WHERE type='table' AND name='ArchiveEvent';"},
        {"name in another case",
         [](TestDatabase& t) { t.exec("ALTER TABLE tableMac RENAME TO tablemac_;"
                                      "ALTER TABLE tablemac_ RENAME TO tablemac;"); },
         orva::StartCheckMissingTable, "SELECT name FROM sqlite_master WHERE type='table' AND name='tableMac';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own TestDatabase, so damage from one case never reaches the next.
        TestDatabase t;
        c.damage(t);
        DataBase db;
        // Inside the loop, a failing ASSERT returns from the whole test, so the remaining cases
        // are not run.
        ASSERT_TRUE(db.Open(ZTString(t.path().c_str()), ZTString(TestDatabase::key().c_str())));
        std::string failed;
        // A pass or a version problem leaves failed empty; a missing table or a query error fills
        // it with the query that went wrong.
        EXPECT_EQ(orva::checkDatabase(db, &failed), c.code);
        EXPECT_EQ(failed, c.failedQuery);
        db.Close();
    }
}

TEST(StartCheck, WrongKeyIsAQueryError) {
    TestDatabase t;
    DataBase db;
    // The result of Open is not asserted here. A key that does not match is expected to surface at
    // the first query, the probe for synoptic.
    db.Open(ZTString(t.path().c_str()), ZTString("another-key-123"));
    std::string failed;
    EXPECT_EQ(orva::checkDatabase(db, &failed), orva::StartCheckQueryError);
    EXPECT_EQ(failed, "SELECT name FROM sqlite_master WHERE type='table' AND name='synoptic';");
    db.Close();
}

TEST(StartCheck, TwentySevenTables) {
    int n = 0;
    // The count comes back through the out-parameter. The first and last names fix the order in
    // which checkDatabase probes the tables.
    const char* const* tables = orva::requiredTables(&n);
    EXPECT_EQ(n, 27);
    EXPECT_STREQ(tables[0], "synoptic");
    EXPECT_STREQ(tables[26], "ArchiveEvent");
}

}  // namespace
