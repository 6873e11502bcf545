#include "DataBase/DataBase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataBase/SQLStatement.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/reactionEvent.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Settings.h"
#include "support/TestDatabase.h"
#include "support/TestEnv.h"

using orva::test::TempDir;

namespace {

const char* kKey = orva::test::kTestDatabaseKey;

// Cells of a result, row by row, "NULL" for a null cell; row 0 (names) included.
std::vector<std::string> cells(const DataBase::ResultStruct& r) {
    std::vector<std::string> out;
    if (!r.result) return out;
    for (int i = 0; i < (r.nRow + 1) * r.nColumn; ++i) out.push_back(r.result[i] ? r.result[i] : "NULL");
    return out;
}

class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        orva::Clock::setManual(1714979289000LL);  // sleeps advance the clock and return at once
        orva::captureNotices(true);
        ASSERT_TRUE(db.Open(dir.file("test.db").c_str(), kKey, true));
        ASSERT_EQ(db.insertSQL("CREATE TABLE t(a INTEGER, b TEXT, c);"
                               "INSERT INTO t VALUES(1,'abc',NULL),(2,'x||y',5);"),
                  ZTString(""));
        orva::takeNotices();
    }
    void TearDown() override {
        if (other_) sqlite3_close(other_);
        db.Close();
        orva::captureNotices(false);
        orva::Clock::setReal();
    }

    // Runs a query and returns its record text, freeing the table.
    std::string text(const char* sql) {
        DataBase::ResultStruct r;
        db.getTable(sql, &r);
        std::string s = DataBase::toString(r).str();
        db.FreeTable(r.result);
        return s;
    }

    // A second connection to the file, as another reader or writer has it;
    // closed by the fixture.
    sqlite3* other() {
        if (!other_) {
            EXPECT_EQ(orva_sqlite3_open_key(dir.file("test.db").c_str(), &other_, kKey, SQLITE_OPEN_READWRITE),
                      SQLITE_OK);
        }
        return other_;
    }
    // The rows of t as the second connection sees them (committed ones).
    int otherCount() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(other(), "SELECT count(*) FROM t", -1, &st, nullptr);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }

    TempDir dir;
    DataBase db;
    sqlite3* other_ = nullptr;
};

TEST(DataBaseRecordText, Table) {
    char* oneRow[] = {(char*)"a", (char*)"b", (char*)"1", (char*)"abc"};
    char* twoRows[] = {(char*)"n", (char*)"x", nullptr};
    char* unescaped[] = {(char*)"n", (char*)"a||b##c$$"};
    struct Case {
        DataBase::ResultStruct r;
        const char* expect;
    } cases[] = {
        {{nullptr, 0, 0}, "#PUSTO"},
        {{oneRow, 1, 2}, "##1||abc||$$"},
        {{twoRows, 2, 1}, "##x||##||$$"},
        {{unescaped, 1, 1}, "##a||b##c$$||$$"},
    };
    for (const Case& c : cases) EXPECT_EQ(DataBase::toString(c.r).str(), c.expect);
}

TEST_F(DataBaseTest, QueryResultsInTableLayout) {
    DataBase::ResultStruct r;
    ASSERT_EQ(db.getTable("SELECT a, b, c FROM t ORDER BY a", &r), SQLITE_OK);
    EXPECT_EQ(r.nRow, 2);
    EXPECT_EQ(r.nColumn, 3);
    EXPECT_EQ(cells(r), (std::vector<std::string>{"a", "b", "c", "1", "abc", "NULL", "2", "x||y", "5"}));
    EXPECT_EQ(DataBase::toString(r).str(), "##1||abc||||##2||x||y||5||$$");
    EXPECT_EQ(db.getCountNew(), 1);
    db.FreeTable(r.result);

    ASSERT_EQ(db.getTable("SELECT * FROM t WHERE a > 99", &r), SQLITE_OK);
    EXPECT_EQ(r.result, nullptr);
    EXPECT_EQ(r.nRow, 0);
    EXPECT_EQ(DataBase::toString(r).str(), "#PUSTO");
    db.FreeTable(r.result);
    EXPECT_EQ(db.getCountNew(), 0);

    // A percent sign is run as it stands; several statements collect their rows.
    EXPECT_EQ(text("SELECT b FROM t WHERE b LIKE '%b%'"), "##abc||$$");
    EXPECT_EQ(text("SELECT 'p'; SELECT 'q';"), "##p||##q||$$");
    EXPECT_TRUE(orva::takeNotices().empty());
}

TEST_F(DataBaseTest, ErrorResultShapeAndText) {
    DataBase::ResultStruct r;
    EXPECT_EQ(db.getTable("SELEC nonsense", &r), SQLITE_ERROR);
    ASSERT_TRUE(DataBase::isErrorResult(r));
    EXPECT_EQ(r.nRow, 1);
    EXPECT_EQ(r.nColumn, 2);
    EXPECT_STREQ(r.result[2], "SQLITE3_ERROR");
    const std::string message = r.result[3];
    EXPECT_EQ(message, "near \"SELEC\": syntax error");
    EXPECT_EQ(DataBase::toString(r), db.insertSQL("SELEC nonsense"));
    EXPECT_EQ(DataBase::toString(r).str(), "##SQLITE3_ERROR||" + message + "||$$");
    db.FreeTable(r.result);
    EXPECT_EQ(db.getCountNew(), 0);

    // getTable shows the box (a notice, never waited for); insertSQL shows none.
    auto notices = orva::takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Error DB");
    EXPECT_EQ(notices[0].text, "1 -  " + message);

    // The statements before the failing one stay done.
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(3,'kept',NULL); INSERT INTO nosuch VALUES(1);"),
              ZTString("##SQLITE3_ERROR||no such table: nosuch||$$"));
    EXPECT_EQ(text("SELECT b FROM t WHERE a=3"), "##kept||$$");
}

TEST_F(DataBaseTest, BoundFormsKeepQuotesNullsAndIntegers) {
    const char* hostile = "O'Brien'); DROP TABLE t; --";
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, ?, ?)", {161, hostile, nullptr}), ZTString(""));
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, ?, ?)", {ZTString("162"), ZTString(), ZTString("")}),
              ZTString(""));

    DataBase::ResultStruct r;
    ASSERT_EQ(db.getTable("SELECT typeof(a), b, typeof(c) FROM t WHERE b = ? OR a = ?", {hostile, 162}, &r),
              SQLITE_OK);
    // 161 is stored as an integer, '162' as text converted by the column's affinity;
    // a null text is NULL, an empty one is ''.
    EXPECT_EQ(cells(r), (std::vector<std::string>{"typeof(a)", "b", "typeof(c)", "integer", hostile, "null",
                                                  "integer", "NULL", "text"}));
    db.FreeTable(r.result);
    EXPECT_EQ(text("SELECT count(*) FROM t WHERE c = 161"), "##0||$$");
    EXPECT_EQ(db.insertSQL("SELECT 1 WHERE 161 = ?", {ZTString("161")}), ZTString(""));

    struct Bad {
        const char* sql;
        DataBase::Params params;
        const char* message;
    } bad[] = {
        {"INSERT INTO t VALUES(?, ?, ?)", {1, 2}, "2 values given for 3 parameters"},
        {"INSERT INTO t(a) VALUES(?); DELETE FROM t;", {1}, "a bound statement must be exactly one statement"},
        {"INSERT INTO nosuch VALUES(?)", {1}, "no such table: nosuch"},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(db.insertSQL(b.sql, b.params).str(), std::string("##SQLITE3_ERROR||") + b.message + "||$$");
    EXPECT_EQ(text("SELECT count(*) FROM t"), "##4||$$");
}

// The bound forms keep their statements prepared for the connection: reused
// with fresh values, reset as soon as each run ends (no read transaction is
// left open to block a writer or the autocommit check), and finalised before
// the connection closes, so the close succeeds.
TEST_F(DataBaseTest, BoundStatementsAreReusedResetAndFinalisedBeforeClose) {
    auto prepared = [&] {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
            ++n;
            EXPECT_FALSE(sqlite3_stmt_busy(s));
        }
        return n;
    };
    for (int a : {1, 2, 1}) {
        DataBase::ResultStruct r;
        ASSERT_EQ(db.getTable("SELECT b FROM t WHERE a >= ?", {a}, &r), SQLITE_OK);
        EXPECT_EQ(DataBase::toString(r).str(), a == 1 ? "##abc||##x||y||$$" : "##x||y||$$");
        db.FreeTable(r.result);
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    }
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, ?, ?)", {3, "c", nullptr}), ZTString(""));
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, ?, ?)", {4, "d", nullptr}), ZTString(""));
    EXPECT_EQ(prepared(), 2);  // one per statement text

    EXPECT_EQ(sqlite3_exec(other(), "DELETE FROM t WHERE a = 4;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(text("SELECT count(*) FROM t"), "##3||$$");

    db.Close();
    EXPECT_TRUE(orva::takeNotices().empty());  // no "Error close data base"
}

// A read span keeps one read transaction open across the statements of a
// hold. A change of rows runs inside it and is committed when its call
// returns; transaction control and statement text run as it stands end it
// first.
TEST_F(DataBaseTest, ReadSpanKeepsOneReadTransactionAcrossItsQueriesAndRowChanges) {
    struct Write {
        const char* name;
        int rows;          // rows it adds
        bool spanGoesOn;   // the span's read transaction is still there after it
        std::function<void()> run;
    } writes[] = {
        {"bound insert", 1, true,
         [&] { EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, 'w', NULL)", {7}), ZTString("")); }},
        {"statement sequence", 2, true,
         [&] {
             SQLStatement seq("INSERT INTO t VALUES(%d, 'w', NULL);", {8});
             seq.append(SQLStatement("INSERT INTO t VALUES(%d, 'w', NULL);", {9}));
             EXPECT_EQ(db.insertSQL(seq), ZTString(""));
         }},
        {"bound update", 0, true,
         [&] { EXPECT_EQ(db.insertSQL("UPDATE t SET b = 'u' WHERE a = ?", {7}), ZTString("")); }},
        {"plain text", 1, false, [&] { EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(10, 'w', NULL);"), ZTString("")); }},
        {"transaction control", 1, false,
         [&] {
             EXPECT_TRUE(db.transaction(true));
             EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(?, 'w', NULL)", {11}), ZTString(""));
             EXPECT_TRUE(db.transaction(false));
         }},
    };
    int expected = 2;
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        db.lock();
        {
            DataBase::ReadSpan reads(db);
            DataBase::ResultStruct r;
            ASSERT_EQ(db.getTable("SELECT count(*) FROM t WHERE a >= ?", {0}, &r), SQLITE_OK);
            db.FreeTable(r.result);
            EXPECT_EQ(sqlite3_txn_state(db.handle(), "main"), SQLITE_TXN_READ);
            w.run();
            expected += w.rows;
            EXPECT_EQ(otherCount(), expected);  // committed, while the span is still alive
            EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
            EXPECT_EQ(sqlite3_txn_state(db.handle(), "main"), w.spanGoesOn ? SQLITE_TXN_READ : SQLITE_TXN_NONE);
        }
        EXPECT_EQ(sqlite3_txn_state(db.handle(), "main"), SQLITE_TXN_NONE);
        db.unlock();
    }
    EXPECT_EQ(text("SELECT b FROM t WHERE a = 7"), "##u||$$");
    DataBase::ResultStruct r;
    ASSERT_EQ(db.getTable("SELECT count(*) FROM t WHERE a >= ?", {0}, &r), SQLITE_OK);  // no span: no transaction left
    db.FreeTable(r.result);
    EXPECT_EQ(sqlite3_txn_state(db.handle(), "main"), SQLITE_TXN_NONE);
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s))
        EXPECT_FALSE(sqlite3_stmt_busy(s));
    EXPECT_EQ(sqlite3_exec(other(), "DELETE FROM t WHERE a >= 7;", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(DataBaseTest, TransactionsAreOneLevelDeep) {

    EXPECT_TRUE(db.transaction(false));  // none open: nothing runs
    EXPECT_EQ(db.getCountTransaction(), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));

    EXPECT_TRUE(db.transaction(true));
    db.insertSQL("INSERT INTO t VALUES(10,'in first',NULL)");
    EXPECT_EQ(otherCount(), 2);
    EXPECT_TRUE(db.transaction(true));  // an inner begin commits the outer work
    EXPECT_EQ(db.getCountTransaction(), 1);
    EXPECT_FALSE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(otherCount(), 3);
    db.insertSQL("INSERT INTO t VALUES(11,'in second',NULL)");
    EXPECT_TRUE(db.transaction(false));
    EXPECT_EQ(db.getCountTransaction(), 0);
    EXPECT_EQ(otherCount(), 4);
}

TEST_F(DataBaseTest, AFailedCommitIsAFailureAndLeavesAutocommit) {
    sqlite3* reader = other();
    auto readerCount = [&] { return otherCount(); };
    auto pair = [](int a, int b) {
        SQLStatement s("INSERT INTO t VALUES(%d,'pair',NULL);", {a});
        return s.append(SQLStatement("INSERT INTO t VALUES(%d,'pair',NULL);", {b}));
    };
    // The reader's open transaction holds its read lock on the file, so no
    // commit of ours can write it.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);

    // A statement sequence whose RELEASE fails.
    EXPECT_NE(db.insertSQL(pair(20, 21)).str(), "");
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    // A transaction whose COMMIT fails: rolled back, reported.
    EXPECT_TRUE(db.transaction(true));
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(30,'in transaction',NULL)").str(), "");
    EXPECT_FALSE(db.transaction(false));
    EXPECT_EQ(db.getCountTransaction(), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    // The same for the commit of an inner begin.
    EXPECT_TRUE(db.transaction(true));
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(31,'in transaction',NULL)").str(), "");
    EXPECT_FALSE(db.transaction(true));
    EXPECT_EQ(db.getCountTransaction(), 1);  // the new one is open all the same
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(32,'in transaction',NULL)").str(), "");
    EXPECT_FALSE(db.transaction(false));
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));

    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(readerCount(), 2);  // nothing of the failed work was stored
    EXPECT_EQ(text("SELECT count(*) FROM t"), "##2||$$");

    // The next sequence is stored for every connection at once.
    EXPECT_EQ(db.insertSQL(pair(22, 23)).str(), "");
    EXPECT_EQ(readerCount(), 4);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));

    // A sequence that fails inside a caller's own transaction undoes only
    // itself and leaves that transaction to its owner.
    EXPECT_TRUE(db.transaction(true));
    EXPECT_EQ(db.insertSQL("INSERT INTO t VALUES(40,'before',NULL)").str(), "");
    SQLStatement failing = pair(41, 42);
    failing.append(SQLStatement("INSERT INTO nosuch VALUES(%d);", {1}));
    EXPECT_NE(db.insertSQL(failing).str(), "");
    EXPECT_FALSE(sqlite3_get_autocommit(db.handle()));
    EXPECT_TRUE(db.transaction(false));
    EXPECT_EQ(readerCount(), 5);
    EXPECT_EQ(text("SELECT a FROM t WHERE a>=40"), "##40||$$");
}

TEST_F(DataBaseTest, AChangeThatMustTouchARowFailsItsWholeSequenceWhenItTouchesNone) {
    // An insert and the mark of the row as it was read (b still 'abc').
    auto markedWith = [](int a, const char* asRead) {
        SQLStatement s("INSERT INTO t VALUES(%d,'new',NULL);", {a});
        return s.append(SQLStatement("UPDATE t SET c=1 WHERE a=%d AND b='%s';", {1, asRead}).changingARow());
    };
    EXPECT_NE(db.insertSQL(markedWith(10, "changed")).str(), "");
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(text("SELECT a, c FROM t ORDER BY a"), "##1||||##2||5||$$");
    EXPECT_EQ(db.insertSQL(markedWith(11, "abc")).str(), "");
    EXPECT_EQ(text("SELECT a, c FROM t ORDER BY a"), "##1||1||##2||5||##11||||$$");
    // Alone it changes nothing either way, and says so.
    EXPECT_NE(db.insertSQL(SQLStatement("UPDATE t SET c=2 WHERE a=%d;", {99}).changingARow()).str(), "");
    EXPECT_EQ(db.insertSQL(SQLStatement("UPDATE t SET c=2 WHERE a=%d;", {99})).str(), "");
}

int changeSchemaOnce(void* arg, int, const char*, const char*, const char*, const char*) {
    auto* other = static_cast<sqlite3**>(arg);
    if (*other) {
        // Runs while the statement is being compiled: the schema it was
        // compiled against is stale by the time it steps.
        sqlite3_exec(*other, "CREATE TABLE extra(x)", nullptr, nullptr, nullptr);
        sqlite3_close(*other);
        *other = nullptr;
    }
    return SQLITE_OK;
}

TEST_F(DataBaseTest, BlobRoundTripsAndFailures) {
    ASSERT_EQ(db.insertSQL("CREATE TABLE pic(id INTEGER PRIMARY KEY, data BLOB NOT NULL)"), ZTString(""));
    ByteArray data(300);
    for (int i = 0; i < 300; ++i) data.setByte(static_cast<unsigned char>(i * 7), i);  // zero bytes included

    EXPECT_EQ(db.insertBlob("INSERT INTO pic VALUES(1, ?)", &data), SQLITE_OK);
    ByteArray back;
    EXPECT_EQ(db.getBlob("SELECT data FROM pic WHERE id=1", &back), SQLITE_OK);
    EXPECT_TRUE(back.equals(data));

    ByteArray untouched("keep");
    EXPECT_EQ(db.getBlob("SELECT data FROM pic WHERE id=99", &untouched), SQLITE_OK);
    EXPECT_TRUE(untouched.equals(ByteArray("keep")));

    EXPECT_EQ(db.insertBlob("INSERT INTO pic VALUES(1, ?)", &data), SQLITE_CONSTRAINT);
    EXPECT_NE(db.insertBlob("SELECT ?", &data), SQLITE_OK);  // a query is no blob statement
    EXPECT_EQ(db.getBlob("SELECT data FROM nosuch", &back), SQLITE_ERROR);
    EXPECT_EQ(db.getCountLock(), 0);

    // A schema change between compiling and running is retried as a whole.
    for (bool insert : {true, false}) {
        sqlite3* other = nullptr;
        ASSERT_EQ(orva_sqlite3_open_key(dir.file("test.db").c_str(), &other, kKey, SQLITE_OPEN_READWRITE),
                  SQLITE_OK);
        if (!insert) sqlite3_exec(other, "DROP TABLE extra", nullptr, nullptr, nullptr);
        sqlite3_set_authorizer(db.handle(), changeSchemaOnce, &other);
        if (insert) {
            EXPECT_EQ(db.insertBlob("INSERT INTO pic VALUES(2, ?)", &data), SQLITE_OK);
        } else {
            back.setLength(0);
            EXPECT_EQ(db.getBlob("SELECT data FROM pic WHERE id=2", &back), SQLITE_OK);
            EXPECT_TRUE(back.equals(data));
        }
        sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
        EXPECT_EQ(other, nullptr);  // the schema really changed in between
    }
    EXPECT_EQ(text("SELECT count(*) FROM pic"), "##2||$$");
}

TEST_F(DataBaseTest, LastInsertedRowByTableOrTemplate) {
    db.insertSQL("CREATE TABLE Abonent(n TEXT); INSERT INTO Abonent VALUES('first'),('second');");
    struct Case {
        const char* table;
        const char* query;
        int rc;
        const char* expect;
    } cases[] = {
        {"Abonent", "", SQLITE_OK, "##second||$$"},
        {"Abonent", "SELECT n FROM Abonent WHERE rowid=%d", SQLITE_OK, "##second||$$"},
        {"", "SELECT '100%%', rowid FROM Abonent WHERE rowid=%ld", SQLITE_OK, "##100%||2||$$"},
        {"", "SELECT n FROM Abonent WHERE rowid=%i", SQLITE_OK, "##second||$$"},
        {"x\" WHERE 1; DROP TABLE Abonent; --", "", SQLITE_ERROR, nullptr},
        {"", "SELECT '%s' WHERE %d", SQLITE_ERROR, nullptr},
        {"", "SELECT %d, %d", SQLITE_ERROR, nullptr},
        {"", "SELECT 1", SQLITE_ERROR, nullptr},
        {"", "SELECT %x", SQLITE_ERROR, nullptr},
        {"", "SELECT %n %d", SQLITE_ERROR, nullptr},
        {"", "SELECT %d %", SQLITE_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        DataBase::ResultStruct r;
        EXPECT_EQ(db.getLastInsertRow(c.table, c.query, &r), c.rc) << c.query;
        if (c.expect)
            EXPECT_EQ(DataBase::toString(r).str(), c.expect) << c.query;
        else
            EXPECT_TRUE(DataBase::isErrorResult(r)) << c.query;
        db.FreeTable(r.result);
    }
    EXPECT_EQ(db.getCountNew(), 0);
    EXPECT_EQ(text("SELECT count(*) FROM Abonent"), "##2||$$");

    // A row id past 32 bits is read in full.
    db.insertSQL("INSERT INTO Abonent(rowid, n) VALUES(4294967297, 'far');");
    for (const char* query : {"", "SELECT n FROM Abonent WHERE rowid=%ld"}) {
        DataBase::ResultStruct r;
        EXPECT_EQ(db.getLastInsertRow("Abonent", query, &r), SQLITE_OK) << query;
        EXPECT_EQ(DataBase::toString(r).str(), "##far||$$") << query;
        db.FreeTable(r.result);
    }
}

TEST_F(DataBaseTest, VersionRow) {
    EXPECT_EQ(db.getVersion(), ZTString(""));  // no config table: the error, and its box
    EXPECT_EQ(orva::takeNotices().size(), 1u);
    db.insertSQL("CREATE TABLE config(name TEXT, version TEXT)");
    EXPECT_EQ(db.getVersion(), ZTString("-"));
    db.insertSQL("INSERT INTO config VALUES('version', NULL)");
    EXPECT_EQ(db.getVersion(), ZTString(""));
    db.insertSQL("UPDATE config SET version='1.0d'");
    EXPECT_EQ(db.getVersion(), ZTString("1.0d"));
}

TEST_F(DataBaseTest, NestedHoldsDoNotBackOff) {
    orva::Settings::get().setTimingMs("db_backoff_step", 50);
    orva::Clock::resetSleepLog();
    db.lock();
    for (int i = 0; i < 5; ++i) db.insertSQL("INSERT INTO t VALUES(20, 'held', NULL)");
    db.lock();
    EXPECT_EQ(db.getCountLock(), 2);
    db.unlock();
    db.unlock();
    EXPECT_EQ(db.getCountLock(), 0);
    EXPECT_EQ(orva::Clock::sleepCount(), 0);
}

TEST(DataBaseOpen, MissingFileShortKeyAndNoConnection) {
    TempDir dir;
    orva::captureNotices(true);
    DataBase db;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.Open(dir.file("missing.db").c_str(), kKey));
    // The notice's text names no cause: the line before it does.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DataBase::Open " + dir.file("missing.db") +
                       ": 14 - unable to open database file (the file does not exist)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(orva::test::readFile(dir.file("missing.db")), "");
    auto notices = orva::takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].text, "Plik bazy jest uzywany przez inny program.");

    // The failed open's queries fail without harm.
    DataBase::ResultStruct r;
    EXPECT_NE(db.getTable("SELECT 1", &r), SQLITE_OK);
    EXPECT_TRUE(DataBase::isErrorResult(r));
    db.FreeTable(r.result);

    DataBase none;
    EXPECT_NE(none.getTable("SELECT 1", &r), SQLITE_OK);
    EXPECT_TRUE(DataBase::isErrorResult(r));
    none.FreeTable(r.result);
    EXPECT_EQ(none.insertSQL("SELECT 1").str(), "##SQLITE3_ERROR||no database connection||$$");
    ByteArray b;
    EXPECT_NE(none.getBlob("SELECT 1", &b), SQLITE_OK);
    orva::takeNotices();

    orva::Settings::get().keyDatabaseShort.clear();
    DataBase shortKey;
    EXPECT_FALSE(shortKey.Open(dir.file("short.db").c_str(), "abc", true));
    notices = orva::takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].text.find("shorter than 5 characters"), std::string::npos);
    orva::captureNotices(false);
}

TEST(DataBaseReaction, StoredWithTextsBoundAndSameAsItsStatement) {
    orva::test::TestDatabase tdb;
    DataBase db;
    ASSERT_TRUE(db.Open(tdb.path().c_str(), orva::test::TestDatabase::key().c_str()));
    reactionEvent r;
    r.setWhen(Date(2024, 5, 6, 7, 8, 9));
    r.setWho("op'er");
    r.setType(9);
    r.setDesc("Repeat'); DELETE FROM Reakcje; --");
    r.setDescEx("");
    db.insertReaction(17, &r);
    EXPECT_EQ(db.insertSQL(r.getInsertSQL(18)), ZTString(""));
    auto rows = tdb.query("SELECT id, kiedy, kto, typ, opis, opisEx, numer, typeof(id), typeof(typ) FROM Reakcje "
                          "WHERE id IN (17, 18) ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"17", "2024-05-06 07:08:09", "op'er", "9",
                                                 "Repeat'); DELETE FROM Reakcje; --", "", "-1", "integer",
                                                 "integer"}));
    rows[1][0] = "17";
    EXPECT_EQ(rows[1], rows[0]);
    db.Close();
}

// The lock's back-off of 7 ms a step, on the settable clock: the sleep log
// tells who backed off for how many others.
class DataBaseThreaded : public ::testing::Test {
protected:
    void SetUp() override {
        orva::Clock::setManual(1714979289000LL);
        orva::Settings::get().setTimingMs("db_backoff_step", 7);
        ASSERT_TRUE(db.Open(dir.file("t.db").c_str(), kKey, true));
        orva::Clock::resetSleepLog();
    }
    void TearDown() override {
        orva::Settings::get().setTimingMs("db_backoff_step", 50);
        db.Close();
        orva::Clock::setReal();
    }
    TempDir dir;
    DataBase db;
};

TEST_F(DataBaseThreaded, BackOffCountsOtherThreadsOnly) {

    db.lock();  // nobody else: no back-off
    EXPECT_EQ(orva::Clock::sleptMs(), 0);

    std::atomic<bool> bHeld{false};
    std::thread b([&] {
        db.lock();  // one other thread holds it: 1 step
        bHeld = true;
        db.insertSQL("SELECT 1");  // nested: no further back-off
        db.unlock();
    });
    while (db.getCountLock() < 2) std::this_thread::yield();
    EXPECT_EQ(orva::Clock::sleptMs(), 7);

    std::thread c([&] {
        db.lock();  // one holds, one waits: 2 steps
        db.unlock();
    });
    while (db.getCountLock() < 3) std::this_thread::yield();
    EXPECT_EQ(orva::Clock::sleptMs(), 7 + 14);
    EXPECT_FALSE(bHeld);

    db.unlock();
    b.join();
    c.join();
    EXPECT_TRUE(bHeld);
    EXPECT_EQ(db.getCountLock(), 0);
    EXPECT_EQ(orva::Clock::sleepCount(), 2);
}

// Operators held back until a report's turn ends do not contend for the
// lock meanwhile, so the report's own holds do not back off for them: with
// three operators waiting for their turn, a report's five further holds
// sleep nothing.
TEST_F(DataBaseThreaded, OperatorsHeldBackDoNotSlowAReportsHolds) {
    db.lockForOperator();  // an operator's statement runs
    std::atomic<bool> go{false};
    std::atomic<int64_t> sleptInTurn{-1};
    std::thread report([&] {
        DataBase::RoadTurn turn(db);
        db.lock();  // waits for the operator
        while (!go) std::this_thread::yield();
        orva::Clock::resetSleepLog();
        for (int i = 0; i < 5; ++i) {
            db.unlock();
            db.lock();
        }
        sleptInTurn = orva::Clock::sleptMs();
        db.unlock();
    });
    while (db.getCountLock() < 2) std::this_thread::yield();
    std::vector<std::thread> operators;
    for (int i = 0; i < 3; ++i)
        operators.emplace_back([&] {
            db.lockForOperator();
            db.unlock();
        });
    while (db.getOperatorsHeldBack() < 3) std::this_thread::yield();
    db.unlock();  // the report's turn: the three wait behind it
    go = true;
    report.join();
    for (std::thread& t : operators) t.join();
    EXPECT_EQ(sleptInTurn.load(), 0);
    EXPECT_EQ(db.getCountLock(), 0);
}

}  // namespace

// After an operator's hold the others have the lock for as long before the
// next operator's: the next one waits out that share, on the clock, unless
// no one else has taken the lock since shortly before that hold began.
TEST_F(DataBaseThreaded, AnOperatorLeavesTheOthersAsLongAsHeHeldTheLock) {
    struct Case {
        const char* what;
        int64_t othersTookBeforeMs;  // before the operator's hold began
        int64_t waitedMs;
    };
    const Case cases[] = {
        {"a line stored a report just before", 10, 800},
        {"a line stored a report a second before", 1000, 800},
        {"nobody else for ten seconds", 10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orva::Clock::advanceMs(60000);  // the share of the case before is over
        db.lock();
        db.unlock();
        orva::Clock::advanceMs(c.othersTookBeforeMs);
        db.lockForOperator();
        orva::Clock::advanceMs(800);  // the statement runs
        db.unlock();
        orva::Clock::resetSleepLog();
        db.lockForOperator();
        EXPECT_EQ(orva::Clock::sleptMs(), c.waitedMs);
        db.unlock();
    }
    // Within the share the others go at once, and the operator after them
    // waits for the rest of it.
    db.lockForOperator();
    orva::Clock::advanceMs(800);
    db.unlock();
    orva::Clock::resetSleepLog();
    db.lock();
    orva::Clock::advanceMs(300);
    db.unlock();
    EXPECT_EQ(orva::Clock::sleptMs(), 0);
    db.lockForOperator();
    EXPECT_EQ(orva::Clock::sleptMs(), 500);
    db.unlock();
}
