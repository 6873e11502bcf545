#include "TCP/OperatorSql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TCP/CText.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/DirectoryNames.h"
#include "support/ProgramLog.h"
#include "support/TestDatabase.h"
#include "support/TestKontener.h"

using orva::test::TestDatabase;
using Status = OperatorSql::Status;

using orva::test::filesIn;

namespace {

// Cells of the data rows, "NULL" for NULL.
std::vector<std::vector<std::string>> cells(const OperatorSql::Rows& rows) {
    std::vector<std::vector<std::string>> out;
    for (int r = 0; r < rows.rows(); ++r) {
        out.emplace_back();
        for (int c = 0; c < rows.columns(); ++c) out.back().push_back(rows.cell(r, c).value_or("NULL"));
    }
    return out;
}

class OperatorSqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        td.exec("CREATE TABLE Pliki(id INTEGER PRIMARY KEY, data BLOB);");
        for (int i = 1; i <= 5; ++i)
            td.exec("INSERT INTO Abonent(number, imie) VALUES(?, ?);", {std::to_string(i), "abonent " + std::to_string(i)});
        td.exec("INSERT INTO Tel(ident, Tel_nr) VALUES(1, '123');");
        td.exec("INSERT INTO Pracownik(imie, password) VALUES('oper1', 'old');");
        ASSERT_TRUE(db.Open(td.path().c_str(), TestDatabase::key().c_str()));
    }
    void TearDown() override { db.Close(); }

    // The schema and every row of the tables the guards protect.
    std::string fingerprint() {
        std::string s;
        for (const auto& row : td.query("SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name;"))
            s += row[0] + "\n";
        for (const char* t : {"Abonent", "Tel", "Pracownik", "Pliki"})
            for (const auto& row : td.query(std::string("SELECT * FROM ") + t + ";"))
                for (const auto& c : row) s += c + "|";
        return s;
    }

    std::string abonentCount() { return td.scalar("SELECT count(*) FROM Abonent;"); }

    TestDatabase td;
    DataBase db;
    OperatorSql sql{&db, "oper1"};
};

TEST_F(OperatorSqlTest, SelectGivesItsRowsAndErrorsTheirShape) {
    OperatorSql::Outcome out = sql.select("SELECT number, imie, NULL AS n FROM Abonent WHERE number <= 2 ORDER BY number;");
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(cells(out.rows), (std::vector<std::vector<std::string>>{{"1", "abonent 1", "NULL"}, {"2", "abonent 2", "NULL"}}));
    DataBase::ResultStruct t = out.table();
    EXPECT_EQ(DataBase::toString(t).str(), "##1||abonent 1||||##2||abonent 2||||$$");
    EXPECT_STREQ(t.result[1], "imie");

    OperatorSql::Outcome none = sql.select("SELECT * FROM Abonent WHERE number = 99;");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.table().result, nullptr);
    EXPECT_EQ(none.table().nRow, 0);

    OperatorSql::Outcome bad = sql.select("SELECT * FROM x;");
    EXPECT_EQ(bad.status, Status::SqlError);
    EXPECT_EQ(bad.message, "no such table: x");
    EXPECT_EQ(bad.errorText(), "##SQLITE3_ERROR||no such table: x||$$");
    DataBase::ResultStruct e = bad.table();
    EXPECT_TRUE(DataBase::isErrorResult(e));
    EXPECT_EQ(DataBase::toString(e).str(), "##SQLITE3_ERROR||no such table: x||$$");

    // Reading a table's layout is allowed.
    OperatorSql::Outcome layout = sql.select("PRAGMA table_info(Abonent);");
    ASSERT_TRUE(layout.ok()) << layout.message;
    EXPECT_EQ(layout.rows.rows(), 13);
    EXPECT_EQ(*layout.rows.cell(0, 1), "abonent_id");
}

// Every guard refuses before anything is changed, on disk or in the database.
TEST_F(OperatorSqlTest, GuardsRefuseAndChangeNothing) {
    const std::string attached = td.dir() + "/attached.db";
    const std::string copy = td.dir() + "/copy.db";
    using Run = std::function<OperatorSql::Outcome()>;
    auto update = [&](std::string text) -> Run { return [this, text] { return sql.execute("UPDATE", text, true); }; };
    auto select = [&](std::string text) -> Run { return [this, text] { return sql.select(text); }; };
    struct Case {
        const char* what;
        Run run;
        std::string reason;
    } cases[] = {
        {"two statements as SELECT", select("SELECT 1; DELETE FROM Abonent"), "only one statement allowed"},
        {"a change as SELECT", select("DELETE FROM Abonent"), "statement changes the database"},
        {"a change as SELECTFILE", [this] { return sql.selectBlob("DELETE FROM Abonent"); },
         "statement changes the database"},
        {"two statements as INSERTFILE", [this] { return sql.insertBlob("INSERT INTO Pliki(data) VALUES(?); DELETE FROM Tel", "x"); },
         "only one statement allowed"},
        {"ATTACH", update("ATTACH DATABASE '" + attached + "' AS x;"), "not authorized"},
        {"ATTACH as SELECT", select("ATTACH DATABASE '" + attached + "' AS x;"), "not authorized"},
        {"DETACH", update("DETACH DATABASE main;"), "not authorized"},
        {"writable schema", update("PRAGMA writable_schema=1;"), "not authorized"},
        {"another pragma", update("PRAGMA journal_mode=OFF;"), "not authorized"},
        // It would put SQLite's own like, which runs past the time limit, back.
        {"case_sensitive_like", update("PRAGMA case_sensitive_like=1;"), "not authorized"},
        {"load_extension", select("SELECT load_extension('x');"), "not authorized"},
        {"fts3_tokenizer, one argument", select("SELECT hex(fts3_tokenizer('simple'));"), "not authorized"},
        {"fts3_tokenizer, two arguments", select("SELECT fts3_tokenizer('simple', x'0100000000000000');"),
         "not authorized"},
        {"VACUUM", update("VACUUM;"), "not authorized"},
        {"VACUUM after a comment", update("/* tidy */ vacuum"), "not authorized"},
        {"VACUUM INTO", update("VACUUM INTO '" + copy + "';"), "not authorized"},
        {"CREATE TABLE", update("CREATE TABLE t(x);"), "not authorized"},
        {"DROP TABLE", update("DROP TABLE Tel;"), "not authorized"},
        {"ALTER TABLE", update("ALTER TABLE Tel ADD COLUMN y;"), "not authorized"},
        {"CREATE TRIGGER", update("CREATE TRIGGER g AFTER INSERT ON Tel BEGIN DELETE FROM Abonent; END;"),
         "not authorized"},
    };
    const std::string before = fingerprint();
    const std::set<std::string> files = filesIn(td.dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorSql::Outcome out = c.run();
        EXPECT_EQ(out.status, Status::Refused);
        EXPECT_EQ(out.message, c.reason);
        EXPECT_EQ(out.errorText(), "##SQLITE3_ERROR||" + c.reason + "||$$");
        EXPECT_EQ(fingerprint(), before);
        EXPECT_EQ(filesIn(td.dir()), files);
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    }
}

TEST_F(OperatorSqlTest, SchemaChangesOnlyWithTheSetting) {
    EXPECT_EQ(sql.execute("UPDATE", "CREATE TABLE t(x);", true).message, "not authorized");
    orva::Settings::get().operatorSchemaChanges = true;
    OperatorSql::Outcome out = sql.execute("UPDATE", "CREATE TABLE t(x);", true);
    // A table numbered by SQLite renamed and dropped: the schema change
    // keeps its numbering itself, which operators may not write otherwise.
    OperatorSql::Outcome dropped = sql.execute(
        "UPDATE",
        "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, x); INSERT INTO a(x) VALUES (1); "
        "ALTER TABLE a RENAME TO b; DELETE FROM b; DROP TABLE b;",
        true);
    orva::Settings::get().operatorSchemaChanges = false;
    EXPECT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(td.scalar("SELECT count(*) FROM sqlite_master WHERE name='t';"), "1");
    EXPECT_TRUE(dropped.ok()) << dropped.message;
    EXPECT_EQ(td.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b');"), "0");
    EXPECT_EQ(td.scalar("SELECT count(*) FROM sqlite_sequence WHERE name IN ('a', 'b');"), "0");
}

TEST_F(OperatorSqlTest, LargerResultIsRefusedWhole) {
    orva::test::ScopedLimit cap("max_select_rows", 3, 50000);
    OperatorSql::Outcome out = sql.select("SELECT * FROM Abonent;");
    EXPECT_EQ(out.status, Status::Refused);
    EXPECT_EQ(out.message, "more than 3 rows");
    EXPECT_EQ(out.rows.rows(), 0);
    EXPECT_TRUE(sql.select("SELECT * FROM Abonent LIMIT 3;").ok());
}

// A cell or a whole result may not grow the server's memory past its caps:
// one huge value is stopped by SQLite's length limit, many values by the
// result's byte cap; both are refused whole.
TEST_F(OperatorSqlTest, LargeValuesAreRefusedByTheirBytes) {
    OperatorSql::Outcome huge = sql.select("SELECT zeroblob(100000000);");
    EXPECT_EQ(huge.status, Status::SqlError);
    EXPECT_EQ(huge.message, sqlite3_errstr(SQLITE_TOOBIG));
    EXPECT_EQ(sql.select("SELECT zeroblob(100000000) || 'x';").message, sqlite3_errstr(SQLITE_TOOBIG));
    // The lowered length is the runner's own: the connection gets its own back.
    EXPECT_GT(sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1), 100000000);

    {
        orva::test::ScopedLimit cap("max_select_bytes", 300, 64 << 20);
        OperatorSql::Outcome many = sql.select("SELECT imie, printf('%030d', number) FROM Abonent;");
        EXPECT_EQ(many.status, Status::Refused);
        EXPECT_EQ(many.message, "more than 300 bytes");
        EXPECT_EQ(many.rows.rows(), 0);
        EXPECT_TRUE(sql.select("SELECT imie FROM Abonent WHERE number=1;").ok());
    }
    // A blob of exactly the upload cap still fits the statement that stores it.
    orva::test::ScopedLimit upload("max_upload_bytes", 1 << 20, 16 << 20);
    OperatorSql::Outcome stored = sql.insertBlob("INSERT INTO Pliki(data) VALUES(?);", std::string(1 << 20, 'x'));
    EXPECT_TRUE(stored.ok()) << stored.message;
    EXPECT_EQ(td.scalar("SELECT length(data) FROM Pliki;"), std::to_string(1 << 20));
}

// A result's memory is counted by what its cells cost, not by their text
// alone: many NULL cells are refused as many bytes would be. Results that
// live on (a slow workstation still reads its pages) count together against
// the total of all workstations; past it a result is refused with the same
// answer as one past max_select_bytes, until the others are gone.
TEST_F(OperatorSqlTest, ResultMemoryCountsEveryCellAndAllWorkstations) {
    const std::string nulls =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
        "SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM c;";
    // 1,000 rows and the names ("NULL", kept in place) cost a slot each.
    const int64_t cost = 1001 * 10 * OperatorSql::cellCost(nullptr, 0);
    // While it lives, with the text of a page of five such rows.
    const int64_t held = cost + OperatorSql::textCost(2 + 5 * (2 + 10 * 2));
    {
        orva::test::ScopedLimit cap("max_select_bytes", cost - 1, 64 << 20);
        OperatorSql::Outcome out = sql.select(nulls);
        EXPECT_EQ(out.status, Status::Refused);
        EXPECT_EQ(out.message, "more than " + std::to_string(cost - 1) + " bytes");
    }
    EXPECT_EQ(OperatorSql::resultBytesInUse(), 0);

    orva::test::ScopedLimit total("max_select_total_bytes", cost + cost / 2, 256 << 20);
    OperatorSql::Outcome kept = sql.select(nulls);
    ASSERT_TRUE(kept.ok()) << kept.message;
    EXPECT_EQ(OperatorSql::resultBytesInUse(), held);
    OperatorSql other(&db, "oper2");
    OperatorSql::Outcome refused = other.select(nulls);
    EXPECT_EQ(refused.status, Status::Refused);
    EXPECT_EQ(refused.message, "more than 67108864 bytes");
    EXPECT_EQ(OperatorSql::resultBytesInUse(), held);
    // Moved on, the result still counts once; gone, it counts no more.
    OperatorSql::Outcome moved = std::move(kept);
    EXPECT_EQ(OperatorSql::resultBytesInUse(), held);
    moved = OperatorSql::Outcome();
    EXPECT_EQ(OperatorSql::resultBytesInUse(), 0);
    EXPECT_TRUE(other.select(nulls).ok());
    EXPECT_EQ(OperatorSql::resultBytesInUse(), 0);
}

// A slow reader holds, besides his result, the text of the page he is
// being sent, which with large cells is as large as their cells: both count
// against the total while the result lives, so that the sessions admitted
// together never hold more than the setting. The result itself stays within
// max_select_bytes, which counts its cells alone.
TEST_F(OperatorSqlTest, ResultMemoryCountsThePageASlowReaderIsSent) {
    constexpr int kCell = 1 << 20;
    const std::string query = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 7) "
                              "SELECT printf('%.*c', " + std::to_string(kCell) + ", 'a') AS t FROM c;";
    const int64_t cells = 7 * OperatorSql::cellCost("", kCell) + OperatorSql::cellCost("", 1);
    // Its largest page: five cells, each followed by "||", each row begun
    // by "##", and "$$".
    const int64_t page = OperatorSql::textCost(2 + 5 * (2 + kCell + 2));
    orva::test::ScopedLimit cap("max_select_bytes", cells, 64 << 20);
    struct Case {
        const char* what;
        int64_t total;
        int admitted;
    } cases[] = {
        {"room for two results' cells, one with its page", 2 * cells + page / 2, 1},
        {"room for two with their pages", 2 * (cells + page), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orva::test::ScopedLimit total("max_select_total_bytes", c.total, 256 << 20);
        std::vector<OperatorSql::Outcome> readers;
        for (int i = 0; i < 3; ++i) readers.push_back(OperatorSql(&db, "oper" + std::to_string(i)).select(query));
        int admitted = 0;
        for (const OperatorSql::Outcome& out : readers) {
            if (!out.ok()) {
                EXPECT_EQ(out.message, "more than " + std::to_string(cells) + " bytes");
                continue;
            }
            ++admitted;
            EXPECT_EQ(out.rows.rows(), 7);
        }
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(OperatorSql::resultBytesInUse(), c.admitted * (cells + page));
        // The page text is the size counted.
        OperatorSql::Outcome& first = readers.front();
        DataBase::ResultStruct t = first.table();
        EXPECT_EQ(OperatorSql::textCost(CText::GetTextFromTable(t.result, t.nRow, t.nColumn, 0, CText::kPageRows).size()),
                  page);
    }
    EXPECT_EQ(OperatorSql::resultBytesInUse(), 0);
}

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Once a large result is gone, the pages it leaves free go back to the
// system, even where a block allocated while it lived keeps the allocator
// from giving back the top of its heap. In a child process of its own, so
// that no other test's memory moves the figure.
TEST_F(OperatorSqlTest, ALargeResultGivesItsFreePagesBackOnceItIsGone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of glibc's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const long before = residentKb();
            std::vector<std::unique_ptr<std::string>> pins;
            // A session's thread, as a workstation's result is built on one.
            std::thread([&] {
                OperatorSql::Outcome out = sql.select(
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000) "
                    "SELECT x, printf('%.100c', 'a') FROM c;");
                if (out.rows.rows() != 40000) _exit(2);
                // Blocks taken while it lives, up to one above its last cell.
                const auto above = [](const std::string& a, const std::string& b) {
                    return reinterpret_cast<uintptr_t>(a.data()) > reinterpret_cast<uintptr_t>(b.data());
                };
                while (pins.size() < 100000 && (pins.empty() || !above(*pins.back(), *out.rows.cell(39999, 1))))
                    pins.push_back(std::make_unique<std::string>(100, 'p'));
            }).join();
            const long after = residentKb();
            std::fprintf(stderr, "resident %ld kB before, %ld kB after\n", before, after);
            _exit(after - before < 2048 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A short text costs far more than its bytes: its slot, its pointer in the
// table view and its own heap block. A result of many 25-byte texts whose
// memory would pass max_select_bytes is refused, though its bytes plus a
// slot's worth would not.
TEST_F(OperatorSqlTest, ResultMemoryCountsWhatAShortTextReallyCosts) {
    const int64_t cell = OperatorSql::cellCost("", 25);
    EXPECT_GE(cell, 90);  // the slot and pointer (about 50) and a block of 48 bytes
    EXPECT_LE(cell, 110);
    EXPECT_EQ(OperatorSql::cellCost("", 15), OperatorSql::cellCost(nullptr, 0));  // kept in place
    orva::test::ScopedLimit cap("max_select_bytes", 1000000, 64 << 20);
    struct Case {
        int rows;
        bool refused;
    };
    // 12,000 cells: 900,000 bytes counted as text plus 50, over 1,150,000 in memory.
    for (const Case& c : {Case{8000, false}, Case{12000, true}}) {
        SCOPED_TRACE(c.rows);
        OperatorSql::Outcome out = sql.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                                              std::to_string(c.rows) + ") SELECT printf('%025d', x) AS t FROM c;");
        if (c.refused) {
            EXPECT_EQ(out.status, Status::Refused);
            EXPECT_EQ(out.message, "more than 1000000 bytes");
        } else {
            ASSERT_TRUE(out.ok()) << out.message;
            // With the text of a page of five rows.
            EXPECT_EQ(OperatorSql::resultBytesInUse(),
                      c.rows * cell + OperatorSql::cellCost("", 1) + OperatorSql::textCost(2 + 5 * (2 + 25 + 2)));
        }
    }
}

// A text of many short statements is cut at its time limit between two
// statements: what ran stays, the rest is not run, and the lock is free.
TEST_F(OperatorSqlTest, ManyShortStatementsStopAtTheLimit) {
    orva::test::ScopedTiming limit("operator_sql_limit", 300, 5000);
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "INSERT INTO Pliki(data) VALUES(1);";
    const int64_t t0 = orva::Clock::ticksMs();
    OperatorSql::Outcome out = sql.execute("INSERT", text, true);
    const int64_t took = orva::Clock::ticksMs() - t0;
    EXPECT_EQ(out.status, Status::Refused);
    EXPECT_EQ(out.message, "interrupted");
    EXPECT_LT(took, 300 + 2000);
    EXPECT_EQ(db.getCountLock(), 0);
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    const int ran = std::stoi(td.scalar("SELECT count(*) FROM Pliki;"));
    EXPECT_GT(ran, 0);
    EXPECT_LT(ran, 200000);
}

// "#RES" sends a row only of statements that stay: when the commit at the end
// fails, everything is rolled back and the answer is the failure.
TEST_F(OperatorSqlTest, InsertWhoseCommitFailsSendsNoRow) {
    orva::test::ScopedTiming backoff("db_backoff_step", 0, 50);
    sqlite3* reader = td.openConnection();
    TestDatabase::execOn(reader, "BEGIN; SELECT count(*) FROM Abonent;");  // holds its read lock
    std::string text = "INSERT INTO Abonent(number, imie) VALUES(77, 'x');";
    text += std::string(OperatorSql::kLongText + 1 - text.size(), ' ');
    OperatorSql::Outcome out = sql.insertReturning("INSERT", text, "Abonent", "", true, false);
    TestDatabase::execOn(reader, "COMMIT;");
    sqlite3_close(reader);
    EXPECT_EQ(out.status, Status::SqlError);
    EXPECT_FALSE(out.statementsRan);
    EXPECT_EQ(out.rows.rows(), 0);
    EXPECT_EQ(out.errorText(), "##SQLITE3_ERROR||" + out.message + "||$$");
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    EXPECT_EQ(td.scalar("SELECT count(*) FROM Abonent WHERE number=77;"), "0");
}

TEST_F(OperatorSqlTest, StatementsRunInOrderUpToTheFirstFailure) {
    OperatorSql::Outcome out = sql.execute(
        "UPDATE", "UPDATE Abonent SET imie='a' WHERE number=1; INSERT INTO nope VALUES(1); UPDATE Abonent SET imie='b' WHERE number=2;",
        true);
    EXPECT_EQ(out.status, Status::SqlError);
    EXPECT_EQ(out.errorText(), "##SQLITE3_ERROR||no such table: nope||$$");
    EXPECT_EQ(td.scalar("SELECT imie FROM Abonent WHERE number=1;"), "a");
    EXPECT_EQ(td.scalar("SELECT imie FROM Abonent WHERE number=2;"), "abonent 2");
    EXPECT_TRUE(sql.execute("DELETE", "DELETE FROM Tel;", false).ok());
    EXPECT_EQ(td.scalar("SELECT count(*) FROM Tel;"), "0");
}

// A transaction the text leaves open is committed with the command: what
// ran is kept, and no other thread's statement ever lands inside it.
TEST_F(OperatorSqlTest, NoTransactionOutlivesTheCommand) {
    struct Case {
        const char* text;
        Status status;
    } cases[] = {
        {"BEGIN; UPDATE Abonent SET imie='Nowy' WHERE number=1;", Status::Ok},
        {"BEGIN; UPDATE Abonent SET imie='Nowy' WHERE number=1; INSERT INTO nope VALUES(1); COMMIT;", Status::SqlError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        td.exec("UPDATE Abonent SET imie='abonent 1' WHERE number=1;");
        EXPECT_EQ(sql.execute("UPDATE", c.text, true).status, c.status);
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
        EXPECT_EQ(td.scalar("SELECT imie FROM Abonent WHERE number=1;"), "Nowy");  // a second connection
    }
    // A long text runs inside one transaction, kept up to its failure.
    std::string text = "UPDATE Abonent SET imie='long' WHERE number=2; INSERT INTO nope VALUES(1);";
    text += std::string(OperatorSql::kLongText + 1 - text.size(), ' ');
    EXPECT_EQ(sql.execute("UPDATE", text, true).status, Status::SqlError);
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    EXPECT_EQ(td.scalar("SELECT imie FROM Abonent WHERE number=2;"), "long");
}

TEST_F(OperatorSqlTest, InsertReadsBackItsOwnRow) {
    OperatorSql::Outcome byRowid =
        sql.insertReturning("INSERT", "INSERT INTO Abonent(number, imie) VALUES(10, 'nowy');", "Abonent", "", true, false);
    ASSERT_TRUE(byRowid.ok()) << byRowid.message;
    EXPECT_TRUE(byRowid.statementsRan);
    ASSERT_EQ(byRowid.rows.rows(), 1);
    EXPECT_EQ(*byRowid.rows.cell(0, 1), "10");
    const std::string id = *byRowid.rows.cell(0, 0);
    EXPECT_EQ(id, td.scalar("SELECT abonent_id FROM Abonent WHERE number=10;"));

    struct Case {
        const char* table;
        const char* rowQuery;
    } queries[] = {
        {"Abonent", "SELECT * FROM Abonent WHERE abonent_id=%d"},
        {"abonent", "SELECT * FROM Abonent WHERE abonent_id=%ld AND imie LIKE 'n%%'"},
        {"Abonent", "SELECT * FROM Abonent WHERE abonent_id=%i"},
    };
    int number = 11;
    for (const Case& c : queries) {
        SCOPED_TRACE(c.rowQuery);
        const std::string insert = "INSERT INTO Abonent(number, imie) VALUES(" + std::to_string(number) + ", 'nowy');";
        OperatorSql::Outcome out = sql.insertReturning("INSERT", insert, c.table, c.rowQuery, true, false);
        ASSERT_TRUE(out.ok()) << out.message;
        ASSERT_EQ(out.rows.rows(), 1);
        EXPECT_EQ(*out.rows.cell(0, 1), std::to_string(number++));
    }

    // A text that stores no row sends no row, not the last one stored.
    OperatorSql::Outcome nothing =
        sql.insertReturning("INSERT", "UPDATE Abonent SET imie='x' WHERE number=1;", "Abonent", "", true, false);
    EXPECT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.statementsRan);
    EXPECT_EQ(nothing.rows.rows(), 0);

    OperatorSql::Outcome failed =
        sql.insertReturning("INSERT", "INSERT INTO Abonent(number) VALUES(1);", "Abonent", "", true, false);
    EXPECT_FALSE(failed.statementsRan);
    EXPECT_EQ(failed.errorText(), "##SQLITE3_ERROR||UNIQUE constraint failed: Abonent.number||$$");
}

// A refused table or row query refuses the read-back; the insert stays.
TEST_F(OperatorSqlTest, RowReadBackGuards) {
    struct Case {
        const char* table;
        const char* rowQuery;
        Status status;
        std::string message;
    } cases[] = {
        {"Abonent; DROP TABLE Tel", "", Status::SqlError, "no such table: Abonent; DROP TABLE Tel"},
        {"Nope", "", Status::SqlError, "no such table: Nope"},
        {"Abonent", "SELECT * FROM Abonent WHERE imie='%s' AND abonent_id=%d", Status::Refused, OperatorSql::kRowQuery},
        {"Abonent", "SELECT * FROM Abonent WHERE abonent_id=%d OR abonent_id=%d", Status::Refused, OperatorSql::kRowQuery},
        {"Abonent", "SELECT * FROM Abonent WHERE abonent_id=7", Status::Refused, OperatorSql::kRowQuery},
        {"Abonent", "DELETE FROM Tel WHERE ident=%d", Status::Refused, "statement changes the database"},
        {"Abonent", "SELECT %d; DELETE FROM Tel", Status::Refused, "only one statement allowed"},
    };
    int number = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rowQuery);
        const std::string count = abonentCount();
        const std::string insert = "INSERT INTO Abonent(number) VALUES(" + std::to_string(number++) + ");";
        OperatorSql::Outcome out = sql.insertReturning("INSERT", insert, c.table, c.rowQuery, true, false);
        EXPECT_TRUE(out.statementsRan);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.rows.rows(), 0);
        EXPECT_TRUE(DataBase::isErrorResult(out.table()));
        EXPECT_EQ(std::stoi(abonentCount()), std::stoi(count) + 1);
        EXPECT_EQ(td.scalar("SELECT count(*) FROM Tel;"), "1");
    }
}

TEST_F(OperatorSqlTest, OneStatementInsert) {
    OperatorSql::Outcome two = sql.insertReturning(
        "INSERTEVENT", "INSERT INTO Zdarzenie(linia) VALUES(1); INSERT INTO Zdarzenie(linia) VALUES(2);", "Zdarzenie", "",
        false, true);
    EXPECT_EQ(two.message, "only one statement allowed");
    EXPECT_FALSE(two.statementsRan);
    // An explicit id below the highest is the row read back.
    td.exec("INSERT INTO Zdarzenie(id, linia) VALUES(500, 5);");
    OperatorSql::Outcome low =
        sql.insertReturning("INSERTEVENT", "INSERT INTO Zdarzenie(id, linia) VALUES(400, 4);", "Zdarzenie", "", false, true);
    ASSERT_TRUE(low.ok()) << low.message;
    ASSERT_EQ(low.rows.rows(), 1);
    EXPECT_EQ(*low.rows.cell(0, 0), "400");
}

TEST_F(OperatorSqlTest, Blobs) {
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(sql.insertBlob("INSERT INTO Pliki(id, data) VALUES(1, ?);", data).ok());
    ASSERT_TRUE(sql.insertBlob("INSERT INTO Pliki(id, data) VALUES(2, ?);", "").ok());
    EXPECT_EQ(td.scalar("SELECT typeof(data) || length(data) FROM Pliki WHERE id=2;"), "blob0");

    OperatorSql::Outcome back = sql.selectBlob("SELECT data FROM Pliki WHERE id=1;");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.blob, data);
    EXPECT_EQ(sql.selectBlob("SELECT data FROM Pliki WHERE id=9;").blob, "");

    OperatorSql::Outcome failed = sql.insertBlob("INSERT INTO Nope VALUES(?);", data);
    EXPECT_EQ(failed.errorText(), "##SQLITE3_ERROR||no such table: Nope||$$");
    EXPECT_EQ(sql.selectBlob("SELECT data FROM Nope;").status, Status::SqlError);
}

TEST_F(OperatorSqlTest, AuditLineWithoutTheStatement) {
    orva::test::ProgramLogCapture log;
    OperatorSql::Outcome out =
        sql.execute("UPDATE", "UPDATE Pracownik SET password='Secret-123' WHERE imie='oper1';", true);
    ASSERT_TRUE(out.ok()) << out.message;
    // Fails at its column, before any table is authorized.
    sql.execute("UPDATE", "UPDATE Pracownik SET passwort='Secret-123';", true);
    sql.select("SELECT 1; SELECT 'Secret-123'");
    std::vector<std::string> audit;
    for (const std::string& r : log.records()) {
        EXPECT_EQ(r.find("Secret-123"), std::string::npos) << r;
        if (r.rfind("Operator SQL ", 0) == 0) audit.push_back(r);
    }
    EXPECT_EQ(audit, (std::vector<std::string>{"Operator SQL oper1 UPDATE [Pracownik]: ok\n",
                                               "Operator SQL oper1 UPDATE []: sql error\n",
                                               "Operator SQL oper1 SELECT []: refused: only one statement allowed\n"}));
}

// The endless query is cut at its limit; the alarm stored meanwhile by
// another thread waits for it and is then stored.
TEST_F(OperatorSqlTest, EndlessQueryIsInterruptedAtItsLimit) {
    orva::test::ScopedTiming limit("operator_sql_limit", 200, 5000);
    std::atomic<bool> started{false};
    std::atomic<int64_t> queryEnd{0}, eventEnd{0};
    OperatorSql::Outcome out;
    const int64_t t0 = orva::Clock::ticksMs();
    std::thread query([&] {
        started = true;
        out = sql.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
        queryEnd = orva::Clock::ticksMs();
    });
    while (!started || db.getCountLock() == 0) std::this_thread::yield();
    std::thread road([&] {
        EXPECT_EQ(db.insertSQL("INSERT INTO Zdarzenie(id, linia) VALUES(900, 3);"), ZTString(""));
        eventEnd = orva::Clock::ticksMs();
    });
    query.join();
    road.join();
    EXPECT_EQ(out.status, Status::Refused);
    EXPECT_EQ(out.message, "interrupted");
    EXPECT_GE(queryEnd - t0, 200);
    EXPECT_LT(queryEnd - t0, 3000);
    EXPECT_GE(eventEnd.load(), queryEnd.load());
    EXPECT_EQ(td.scalar("SELECT linia FROM Zdarzenie WHERE id=900;"), "3");
}

TEST(OperatorSqlThreaded, TwoOperatorsInsertAtOnceAndEachGetsItsOwnRows) {
    orva::test::ScopedTiming backoff("db_backoff_step", 0, 50);
    TestDatabase td;
    DataBase db;
    ASSERT_TRUE(db.Open(td.path().c_str(), TestDatabase::key().c_str()));
    auto operatorRun = [&db](std::string login, int first, std::vector<std::string>* mismatches) {
        OperatorSql sql(&db, login);
        for (int n = first; n < first + 200; ++n) {
            OperatorSql::Outcome out = sql.insertReturning(
                "INSERT", "INSERT INTO Abonent(number, imie) VALUES(" + std::to_string(n) + ", '" + login + "');",
                "Abonent", "", true, false);
            if (!out.ok() || out.rows.rows() != 1 || *out.rows.cell(0, 1) != std::to_string(n) ||
                *out.rows.cell(0, 5) != login)
                mismatches->push_back(std::to_string(n) + ": " + out.message);
        }
    };
    std::vector<std::string> a, b;
    std::thread one(operatorRun, "anna", 1000, &a);
    std::thread two(operatorRun, "jan", 2000, &b);
    one.join();
    two.join();
    EXPECT_TRUE(a.empty()) << a.front();
    EXPECT_TRUE(b.empty()) << b.front();
    EXPECT_EQ(td.scalar("SELECT count(*) FROM Abonent;"), "400");
    db.Close();
}

}  // namespace
