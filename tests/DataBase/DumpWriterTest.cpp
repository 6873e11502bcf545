/*
 * Tests for the dump writer, which turns an open SQLite connection into SQL text framed by BEGIN
 * TRANSACTION and COMMIT. Each test builds a database through the Db helper, which opens it keyed
 * by default or plain when the test must damage raw pages, and fills it with SQL. It then runs
 * writeDump into a StringSink, whose pieces keep each write apart, or dumpToFile into a path, and
 * compares the text exactly. writeDump returns a DumpReport with the failed query count and the
 * first error text, while dumpToFile folds the outcome into a kDump status code. The last test
 * checks fprintfx against the helper's own length prefix and scrambling.
 */
#include "DataBase/DumpWriter.h"

#include <gtest/gtest.h>

#include "DumpTestSupport.h"

namespace orva::test {
namespace {

TEST(DumpWriter, WholeDatabaseTextIsExact) {
    TempDir dir;
    Db db(dir.file("a.db"));
    // The row's id is 1 because AUTOINCREMENT hands out the first rowid; that counter also lands
    // in sqlite_sequence, which the expected dump clears and refills after the table's rows and
    // before the index and the view.
    db.exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, r REAL, s TEXT, b BLOB, n);"
        "INSERT INTO t(r,s,b,n) VALUES(2.5,'it''s', X'00FF', NULL);"
        "CREATE INDEX t_s ON t(s);"
        "CREATE VIEW v AS SELECT s FROM t;");
    ASSERT_EQ(dumpToFile(db.get(), dir.file("out.sql")), kDumpOk);
    // Exact text: the apostrophe in it's is doubled, the blob comes out as X'00FF' and the NULL as
    // NULL, one INSERT per row with the table name double-quoted.
    EXPECT_EQ(readFile(dir.file("out.sql")),
              "BEGIN TRANSACTION;\n"
              "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, r REAL, s TEXT, b BLOB, n);\n"
              "INSERT INTO \"t\" VALUES(1, 2.5, 'it''s', X'00FF', NULL);\n"
              "DELETE FROM sqlite_sequence;\n"
              "INSERT INTO \"sqlite_sequence\" VALUES('t', 1);\n"
              "CREATE INDEX t_s ON t(s);\n"
              "CREATE VIEW v AS SELECT s FROM t;\n"
              "COMMIT;\n");
}

// Infinite reals as literals that read back as infinities, finite ones as
// quote() gives them; a statement ending in a "--" comment gets its ";" on a
// line of its own.
TEST(DumpWriter, InfinitiesAndTrailingLineComments) {
    TempDir dir;
    Db db(dir.file("a.db"));
    // 1e999 overflows to infinity when parsed. The 2 stored in the REAL column f comes back as 2.0
    // through its affinity, 'Inf' stays text in the untyped r, and both -0.0 values are expected
    // as 0.0. In view w the "--" sits inside a string and a quoted name, so it is no comment and
    // its ";" stays on the same line.
    db.exec(
        "CREATE TABLE t(r, f REAL);"
        "INSERT INTO t VALUES(1e999, 1e999), (-1e999, -1e999), (0.1, 0.1), (-0.0, -0.0), ('Inf', 2), (7, NULL);"
        "CREATE VIEW v AS SELECT r FROM t -- the last word\n;"
        "CREATE VIEW w AS SELECT '--' AS dashes, \"--\" FROM (SELECT 1 AS \"--\");");
    StringSink sink;
    ASSERT_TRUE(writeDump(db.get(), sink).ok());
    EXPECT_EQ(sink.text(),
              "BEGIN TRANSACTION;\n"
              "CREATE TABLE t(r, f REAL);\n"
              "INSERT INTO \"t\" VALUES(1e999, 1e999);\n"
              "INSERT INTO \"t\" VALUES(-1e999, -1e999);\n"
              "INSERT INTO \"t\" VALUES(0.1, 0.1);\n"
              "INSERT INTO \"t\" VALUES(0.0, 0.0);\n"
              "INSERT INTO \"t\" VALUES('Inf', 2.0);\n"
              "INSERT INTO \"t\" VALUES(7, NULL);\n"
              "CREATE VIEW v AS SELECT r FROM t -- the last word\n;\n"
              "CREATE VIEW w AS SELECT '--' AS dashes, \"--\" FROM (SELECT 1 AS \"--\");\n"
              "COMMIT;\n");
}

// An empty database yields exactly two writes, the opening and the closing statement, with nothing
// between them.
TEST(DumpWriter, EmptyDatabaseIsOnlyTheTransaction) {
    TempDir dir;
    Db db(dir.file("a.db"));
    StringSink sink;
    EXPECT_TRUE(writeDump(db.get(), sink).ok());
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"BEGIN TRANSACTION;\n", "COMMIT;\n"}));
}

TEST(DumpWriter, EchoesEachRowQueryBeforeRunningIt) {
    TempDir dir;
    Db db(dir.file("a.db"));
    db.exec("CREATE TABLE \"we\"\"ird\"(a, \"it's\"); INSERT INTO \"we\"\"ird\" VALUES(1, 2);");
    // The echo stream receives each row query as text before it runs; drain later rewinds and
    // reads it.
    FILE* echo = std::tmpfile();
    ASSERT_EQ(dumpToFile(db.get(), dir.file("out.sql"), echo), kDumpOk);
    // Builds the per-column CASE the writer is expected to use. Text holding a NUL byte becomes
    // CAST(X'..' AS TEXT), so bytes after the NUL survive. 9e999 overflows to infinity, so abs(c)
    // < 9e999 is false only for infinite reals, which become 1e999 or -1e999 by sign. Every other
    // value goes through quote(); for the row (1, 2) both columns take that branch and give
    // VALUES(1, 2).
    auto literal = [](const std::string& c) {
        return "CASE WHEN typeof(" + c + ") = 'text' AND instr(" + c + ", char(0)) > 0 THEN 'CAST(X''' || hex(" + c +
               ") || ''' AS TEXT)' WHEN typeof(" + c + ") != 'real' OR abs(" + c + ") < 9e999 THEN quote(" + c +
               ") WHEN " + c + " > 0 THEN '1e999' ELSE '-1e999' END ";
    };
    // Compared byte for byte, including the double space after FROM and the space before the
    // newline; the double-quoted table name is itself embedded in a single-quoted string literal.
    EXPECT_EQ(drain(echo), "SELECT 'INSERT INTO ' || '\"we\"\"ird\"' || ' VALUES(' || " + literal("\"a\"") +
                               "|| ', ' || " + literal("\"it's\"") + "|| ')' FROM  \"we\"\"ird\" \n");
    // Names with quotes of either kind still give valid statements.
    EXPECT_NE(readFile(dir.file("out.sql")).find("INSERT INTO \"we\"\"ird\" VALUES(1, 2);\n"), std::string::npos);
}

TEST(DumpWriter, OnlyTablesMatchingThePatternsWithTheirIndexes) {
    TempDir dir;
    Db db(dir.file("a.db"));
    db.exec(
        "CREATE TABLE alpha(x); INSERT INTO alpha VALUES(1);"
        "CREATE TABLE beta(y); INSERT INTO beta VALUES(2); CREATE INDEX beta_y ON beta(y);");
    StringSink sink;
    DumpOptions options;
    // SQLite's LIKE ignores ASCII case, so B% picks beta and not alpha; beta_y comes along because
    // its table is picked.
    options.tablePatterns = {"B%"};  // LIKE: case-insensitive
    ASSERT_TRUE(writeDump(db.get(), sink, options).ok());
    EXPECT_EQ(sink.text(),
              "BEGIN TRANSACTION;\n"
              "CREATE TABLE beta(y);\n"
              "INSERT INTO \"beta\" VALUES(2);\n"
              "CREATE INDEX beta_y ON beta(y);\n"
              "COMMIT;\n");
}

TEST(DumpWriter, EngineRulesForStatisticsAndVirtualTables) {
    TempDir dir;
    Db db(dir.file("a.db"));
    // ANALYZE fills sqlite_stat1 with the row for index tx: 2 rows in t, about 1 row per distinct
    // x, hence '2 1'.
    db.exec(
        "CREATE TABLE t(x); CREATE INDEX tx ON t(x); INSERT INTO t VALUES(1),(2); ANALYZE;"
        "CREATE VIRTUAL TABLE f USING fts4(body); INSERT INTO f VALUES('hello');");

    StringSink plain;
    ASSERT_TRUE(writeDump(db.get(), plain).ok());
    // Without shellRules the dump never switches on writable_schema.
    EXPECT_EQ(plain.text().find("writable_schema"), std::string::npos);

    StringSink sink;
    DumpOptions options;
    options.shellRules = true;
    ASSERT_TRUE(writeDump(db.get(), sink, options).ok());
    const std::vector<std::string>& p = sink.pieces;
    // Matches whole pieces, so each expected statement must arrive as one separate write.
    auto has = [&p](const std::string& piece) { return std::find(p.begin(), p.end(), piece) != p.end(); };
    EXPECT_TRUE(has("ANALYZE sqlite_master;\n"));
    EXPECT_TRUE(has("INSERT INTO \"sqlite_stat1\" VALUES('t', 'tx', '2 1');\n"));
    EXPECT_TRUE(has("PRAGMA writable_schema=ON;\n"));
    // With shellRules the virtual table is recreated by inserting its schema row directly, with
    // rootpage 0, while writable_schema is on.
    EXPECT_TRUE(has("INSERT INTO sqlite_master(type,name,tbl_name,rootpage,sql)VALUES('table','f','f',0,"
                    "'CREATE VIRTUAL TABLE f USING fts4(body)');\n"));
    EXPECT_FALSE(has("INSERT INTO \"f\" VALUES('hello');\n"));  // its rows live in its own tables
    ASSERT_GE(p.size(), 2u);
    // The switch back to writable_schema OFF must be the last piece before COMMIT.
    EXPECT_EQ(p[p.size() - 2], "PRAGMA writable_schema=OFF;\n");
    EXPECT_EQ(p.back(), "COMMIT;\n");
}

// Authorizer callback: for SQLITE_READ the first string argument is the table name, so any column
// read from the table secret is denied and that statement fails to prepare, while every other
// action is allowed.
int denySecret(void*, int action, const char* a, const char*, const char*, const char*) {
    return action == SQLITE_READ && a && std::string(a) == "secret" ? SQLITE_DENY : SQLITE_OK;
}

TEST(DumpWriter, AFailedQueryMakesTheDumpFailButTheRestIsWritten) {
    TempDir dir;
    Db db(dir.file("a.db"));
    // The schema query reads only sqlite_master, so only the row query for secret is denied.
    db.exec("CREATE TABLE secret(x); INSERT INTO secret VALUES(1); CREATE TABLE open_t(y); INSERT INTO open_t VALUES(7);");
    sqlite3_set_authorizer(db.get(), denySecret, nullptr);
    // A denied query gives kDumpQueryFailed instead of kDumpOk, yet the file still holds open_t's
    // row and the closing COMMIT.
    EXPECT_EQ(dumpToFile(db.get(), dir.file("out.sql")), kDumpQueryFailed);
    std::string text = readFile(dir.file("out.sql"));
    EXPECT_NE(text.find("INSERT INTO \"open_t\" VALUES(7);\n"), std::string::npos);
    EXPECT_EQ(text.find("INSERT INTO \"secret\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("COMMIT;\n"));

    StringSink sink;
    // The authorizer is still set, so a second dump of the same connection again hits exactly one
    // failure; firstError carries SQLite's message.
    DumpReport report = writeDump(db.get(), sink);
    EXPECT_EQ(report.failedQueries, 1);
    EXPECT_NE(report.firstError.find("prohibited"), std::string::npos) << report.firstError;
}

TEST(DumpWriter, FileThatCannotBeOpenedOrWritten) {
    TempDir dir;
    Db db(dir.file("a.db"));
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    // A missing directory makes the open fail; /dev/full opens but every write fails for lack of
    // space, which gives the write-failure status instead.
    EXPECT_EQ(dumpToFile(db.get(), dir.file("missing/out.sql")), kDumpCannotOpen);
    EXPECT_EQ(dumpToFile(db.get(), "/dev/full"), kDumpWriteFailed);
}

// A damaged leaf page in the middle of a table: the forward scan stops at
// it, the reverse scan recovers the rows behind it, and the dump still says
// that it is incomplete.
TEST(DumpWriter, CorruptTableIsReadAgainInReverseAndReportedAsFailed) {
    TempDir dir;
    const std::string file = dir.file("plain.sqlite");
    std::vector<int> leaves;
    int pageSize = 0;
    {
        Db db = Db::plain(file);
        // printf('%0200d', i) zero-pads i to 200 digits, so 300 such rows on 1024-byte pages
        // spread over many leaf pages.
        db.exec("PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
                " INSERT INTO t SELECT i, printf('%0200d', i) FROM c;");
        pageSize = db.count("PRAGMA page_size");
        sqlite3_stmt* st = nullptr;
        // dbstat lists t's pages; ordering by path puts the leaves in tree order, so the middle
        // entry sits between the first and last rows.
        sqlite3_prepare_v2(db.get(), "SELECT pageno FROM dbstat WHERE name='t' AND pagetype='leaf' ORDER BY path",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
    }
    ASSERT_GT(leaves.size(), 10u);
    std::string bytes = readFile(file);
    // Pages are numbered from 1, so page n starts at (n - 1) * pageSize; leaf page 20 with
    // 1024-byte pages starts at byte 19456.
    const size_t off = static_cast<size_t>(leaves[leaves.size() / 2] - 1) * pageSize;
    std::fill(bytes.begin() + off, bytes.begin() + off + pageSize, '\xFF');
    writeFile(file, bytes);

    // Reopened plain, since the file was written without scrambling and patched at raw offsets.
    Db db = Db::plain(file);
    StringSink sink;
    DumpReport report = writeDump(db.get(), sink);
    EXPECT_EQ(report.failedQueries, 1);
    std::string text = sink.text();
    // Rows 1 and 300 lie on either side of the damaged page; only the prefix is matched because
    // the text values are 200 digits long.
    EXPECT_NE(text.find("INSERT INTO \"t\" VALUES(1, '"), std::string::npos);
    EXPECT_NE(text.find("INSERT INTO \"t\" VALUES(300, '"), std::string::npos);
    EXPECT_TRUE(text.ends_with("COMMIT;\n"));
}

TEST(DumpWriter, RecordIsLengthThenScrambledText) {
    TempDir dir;
    Db db(dir.file("a.db"));  // sets the process key
    FILE* f = std::tmpfile();
    // fprintfx returns the text's length, 8, not the 12 bytes written with the prefix; an empty
    // text returns 0 and writes only a zero length.
    EXPECT_EQ(fprintfx(f, "COMMIT;\n"), 8);
    EXPECT_EQ(fprintfx(f, ""), 0);
    // record("COMMIT;\n") is be32(8), the bytes 0, 0, 0, 8, then the eight scrambled bytes under
    // the test key.
    EXPECT_EQ(drain(f), record("COMMIT;\n") + be32(0));
}

}  // namespace
}  // namespace orva::test
