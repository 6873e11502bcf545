/*
 * Exercises the dump engine end to end by running it like a shell through runEngine and checking
 * its result code, standard output, error text and the databases it leaves. Round trips dump a
 * filled database in plain ("-dump") or scrambled ("-dumpx") form, read it back with "-read" into
 * a fresh file and compare snapshots. Scrambled input is kRecordsMark followed by records from
 * record(), each with a four-byte length before its bytes, and the reader's errors name the record
 * and byte counts where input breaks off. Other tests cover error line numbers, ".bail", dot
 * commands, the ".read" nesting limit, option errors, the init file and terminal input.
 */
#include "DataBase/DumpEngine.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "DumpTestSupport.h"

namespace orva::test {
namespace {

// Tests search the engine's output for this key to prove it is never printed.
const std::string kKey = kTestDatabaseKey;

// Every column type, quotes and line ends in texts, odd names, an
// AUTOINCREMENT counter, an index, a view and a trigger.
void fillEveryKind(Db& db) {
    // The trigger is created after the rows of auto, so a read-back that fired it while restoring
    // auto would add rows to t and break the snapshot match. The DELETE leaves only id 1 in auto
    // while its counter stays at 2.
    db.exec(
        "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n);"
        "INSERT INTO t VALUES(42, 0.1, 'it''s \"quoted\"', X'000102FF', NULL);"
        "INSERT INTO t VALUES(-9223372036854775808, 1.0/3, 'line1\nline2' || char(13,10) || 'end;', X'', '');"
        "INSERT INTO t VALUES(9223372036854775807, -1e300, 'za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87', zeroblob(3), 7.0);"
        "CREATE TABLE \"odd \"\"name\"\"\"(\"col 'x'\" TEXT); INSERT INTO \"odd \"\"name\"\"\" VALUES('-- not a comment');"
        "CREATE TABLE auto(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO auto(v) VALUES('a'),('b');"
        "DELETE FROM auto WHERE v='b';"
        "CREATE INDEX t_i ON t(i); CREATE VIEW tv AS SELECT s FROM t;"
        "CREATE TRIGGER auto_log AFTER INSERT ON auto BEGIN INSERT INTO t(i) VALUES(new.id); END;");
}

// Dump with "-dump" or "-dumpx", read back with "-read" into a new scrambled
// database: the same tables, rows, types and bytes.
TEST(DumpEngine, DumpThenReadGivesTheSameDatabase) {
    // The whole round trip runs once for each dump form, each in its own directory.
    for (const char* option : {"-dump", "-dumpx"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        std::string before;
        {
            // The block closes src before the engine opens the same file.
            Db src(dir.file("src.db"));
            fillEveryKind(src);
            before = src.snapshot();
        }
        // The file after the dump option is the output; the last argument is the database.
        EngineRun dump = runEngine({"-key", kKey, option, dir.file("dump.sql"), dir.file("src.db")});
        ASSERT_EQ(dump.rc, 0) << dump.err;
        EXPECT_EQ(dump.err, "");
        std::string text = readFile(dir.file("dump.sql"));
        // The scrambled form holds no readable statement text, so "INSERT" must not appear.
        if (std::string(option) == "-dumpx") {
            EXPECT_TRUE(text.starts_with(kRecordsMark));
            EXPECT_EQ(text.find("INSERT"), std::string::npos);
        } else {
            EXPECT_TRUE(text.starts_with("BEGIN TRANSACTION;\n"));
        }

        // The dump name is wrapped in double quotes, which "-read" strips.
        EngineRun read = runEngine({"-key", kKey, "-read", "\"" + dir.file("dump.sql") + "\"", dir.file("dst.db")});
        ASSERT_EQ(read.rc, 0);
        EXPECT_EQ(read.err, "");
        Db dst(dir.file("dst.db"));
        EXPECT_EQ(dst.snapshot(), before);
        // The counter is 2 even though only row 1 is left, so the dump must carry sqlite_sequence
        // itself rather than rebuild it from rows.
        EXPECT_EQ(dst.count("SELECT seq FROM sqlite_sequence WHERE name='auto'"), 2);

        // Both the stdout and the stderr of both runs are checked.
        for (const EngineRun* r : {&dump, &read}) {
            EXPECT_EQ(r->out.find(kKey), std::string::npos) << "the key must never be printed";
            EXPECT_EQ(r->err.find(kKey), std::string::npos);
        }
    }
}

TEST(DumpEngine, ScrambledDumpOfEmptyDatabaseIsExact) {
    TempDir dir;
    // Even an empty database dumps two records, one for BEGIN and one for COMMIT.
    const std::string expected = kRecordsMark + record("BEGIN TRANSACTION;\n") + record("COMMIT;\n");

    // A dot command given after the database name runs as the command and writes to standard
    // output.
    EngineRun toStdout = runEngine({"-key", kKey, dir.file("empty.db"), ".dumpx"});
    EXPECT_EQ(toStdout.rc, 0);
    EXPECT_EQ(toStdout.out, expected);

    EngineRun toFile = runEngine({"-key", kKey, "-dumpx", dir.file("x.sql"), dir.file("empty.db")});
    EXPECT_EQ(toFile.rc, 0);
    EXPECT_EQ(readFile(dir.file("x.sql")), expected);
    // The file option echoes its steps: the option with its argument, the name as used, the
    // redirect, the command, then the switch back to standard output.
    EXPECT_EQ(toFile.out, "-dumpx: " + dir.file("x.sql") + "\n" + dir.file("x.sql") + "\nout -> .output " +
                              dir.file("x.sql") + "\n.dumpx\nout -> std\n");
}

// A prefix such as ".du" runs the plain dump, while a name longer than ".dumpx" is rejected; the
// message holds two spaces before the quoted name.
TEST(DumpEngine, ShortenedDumpxIsPlainDump) {
    TempDir dir;
    EngineRun r = runEngine({"-key", kKey, dir.file("e.db"), ".dumpxx"});
    EXPECT_NE(r.err.find("unknown command or invalid arguments:  \"dumpxx\""), std::string::npos);
    EXPECT_EQ(runEngine({"-key", kKey, dir.file("e.db"), ".du"}).out, "BEGIN TRANSACTION;\nCOMMIT;\n");
}

// One "-read" case: script goes to s.sql, outContains must appear in stdout (empty matches
// anything), rows is the expected count in t, and err is the exact stderr. A non-empty err means
// the result must be 1, otherwise 0.
struct ReadCase {
    const char* name;
    std::string script;
    std::string outContains;
    int rows;
    std::string err = "";  // a cut input also makes the result non-zero
};

std::string insert(int v) { return "INSERT INTO t VALUES(" + std::to_string(v) + ");\n"; }

// A statement of exactly `size` bytes (with its line feed).
std::string insertOfSize(size_t size) {
    // The head is 22 bytes and the tail 4, so size must be at least 26; insertOfSize(30) holds
    // four x's.
    const std::string head = "INSERT INTO t VALUES('", tail = "');\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DumpEngine, ReaderMarksAndRecords) {
    // record(insert(2)) is a 4-byte length plus a 25-byte statement, so cutting it to 10 bytes
    // leaves 6 of 25.
    const std::string cutRecord = "Error: scrambled input cut inside record 2 (6 of 25 bytes)\n";
    // The UTF-16 marks stop reading before any statement runs, and an empty record is skipped. A
    // 1000000-byte record is accepted, while a 1000001-byte one stops reading after the first
    // record and prints the length and its bytes, 0x000F4241. A length of all FF bytes reads as -1
    // and runs nothing. A cut after a BEGIN record leaves 0 rows, because the open transaction is
    // dropped, while a cut with no BEGIN keeps the statement already run.
    const std::vector<ReadCase> cases = {
        {"plain", insert(1) + insert(2), "", 2},
        {"utf8 mark", "\xEF\xBB\xBF" + insert(1), "file encode UTF-8\n", 1},
        {"utf16 big endian", "\xFE\xFF" + insert(1), "file encode UTF-16 Big Endian\nREAD BREAK\n", 0},
        {"utf16 little endian", "\xFF\xFE" + insert(1), "file encode UTF-16 Little Endian\nREAD BREAK\n", 0},
        {"records", kRecordsMark + record(insert(1)) + record("") + record(insert(2)), "zakodowany plik\n", 2},
        {"mark in first record", kRecordsMark + record("\xEF\xBB\xBF" + insert(1)), "file encode UTF-8\n", 1},
        {"record of 1000000 bytes", kRecordsMark + record(insertOfSize(1000000)), "zakodowany plik\n", 1},
        {"record of 1000001 bytes", kRecordsMark + record(insert(1)) + record(insertOfSize(1000001)) + record(insert(2)),
         "1000001\n0-F-42-41\n", 1},
        {"negative length", kRecordsMark + be32(0xFFFFFFFFu) + record(insert(1)), "-1\nFF-FF-FF-FF\n", 0},
        {"cut inside last record", kRecordsMark + record(insert(1)) + record(insert(2)).substr(0, 10), "", 1, cutRecord},
        {"cut inside length", kRecordsMark + record(insert(1)) + std::string("\0\0", 2), "", 1,
         "Error: scrambled input cut inside the length of record 2 (2 of 4 bytes)\n"},
        {"only the mark", kRecordsMark, "zakodowany plik\n", 0, "Error: scrambled input cut right after its mark\n"},
        {"cut inside a transaction", kRecordsMark + record("BEGIN;\n") + record(insert(1)) + record(insert(2)).substr(0, 10),
         "", 0, "Error: scrambled input cut inside record 3 (6 of 25 bytes)\n"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        { Db(dir.file("d.db")).exec("CREATE TABLE t(x);"); }
        writeFile(dir.file("s.sql"), c.script);
        EngineRun r = runEngine({"-key", kKey, "-read", dir.file("s.sql"), dir.file("d.db")});
        EXPECT_EQ(r.rc, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        // Up to 500 bytes of stdout are shown on failure.
        EXPECT_NE(r.out.find(c.outContains), std::string::npos) << r.out.substr(0, 500);
        EXPECT_EQ(Db(dir.file("d.db")).count("SELECT count(*) FROM t"), c.rows);
    }
}

// A real scrambled dump cut short at each kind of place: nothing of it stays,
// and the reader says where it broke off.
TEST(DumpEngine, CutScrambledDumpIsReportedAndRolledBack) {
    TempDir dir;
    {
        Db src(dir.file("src.db"));
        src.exec("CREATE TABLE t(x); INSERT INTO t VALUES('one'), ('two'), ('three');");
    }
    ASSERT_EQ(runEngine({"-key", kKey, "-dumpx", dir.file("full.sql"), dir.file("src.db")}).rc, 0);
    const std::string full = readFile(dir.file("full.sql"));
    // The dump ends with the COMMIT record, so this is the offset where that last record starts.
    const size_t lastRecord = full.size() - record("COMMIT;\n").size();
    struct {
        const char* name;
        size_t length;
        std::string err;
    } cases[] = {
        {"right after the mark", 3, "Error: scrambled input cut right after its mark\n"},
        {"inside the first length", 5, "Error: scrambled input cut inside the length of record 1 (2 of 4 bytes)\n"},
        {"inside the last length", lastRecord + 3, "Error: scrambled input cut inside the length of record 6 (3 of 4 bytes)\n"},
        {"inside the last record", full.size() - 2, "Error: scrambled input cut inside record 6 (6 of 8 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("cut.sql"), full.substr(0, c.length));
        // Each case starts with no target file, so an empty sqlite_master shows that even the
        // CREATE TABLE was rolled back.
        std::filesystem::remove(dir.file("dst.db"));
        EngineRun r = runEngine({"-key", kKey, "-read", dir.file("cut.sql"), dir.file("dst.db")});
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Db(dir.file("dst.db")).count("SELECT count(*) FROM sqlite_master"), 0);
    }
    // The uncut dump then reads cleanly into the same, still empty, file.
    writeFile(dir.file("cut.sql"), full);
    EXPECT_EQ(runEngine({"-key", kKey, "-read", dir.file("cut.sql"), dir.file("dst.db")}).rc, 0);
    EXPECT_EQ(Db(dir.file("dst.db")).count("SELECT count(*) FROM t"), 3);
}

// Values and objects that the plain form of a dump could lose: infinities,
// a view whose text ends in a line comment, and texts that look like the end
// of a script.
TEST(DumpEngine, AwkwardValuesAndObjectsSurviveBothDumps) {
    // 1e999 overflows to infinity. Column r has no type, so 'x' stays text, while f is REAL. The
    // view's SQL ends in a line comment followed by a line end and ";", and texts put "COMMIT;"
    // and ".quit" at the start of lines, where a line-based reader could mistake them for the end
    // of a script or a dot command.
    const std::string fill =
        "CREATE TABLE t(id INTEGER PRIMARY KEY, r, f REAL, s TEXT);"
        "INSERT INTO t VALUES(1, 1e999, 1e999, 'it''s \"quoted\"');"
        "INSERT INTO t VALUES(2, -1e999, -1e999, 'line1' || char(10) || 'COMMIT;' || char(10) || '.quit');"
        "INSERT INTO t VALUES(3, 0.1, 0.1, char(10) || '.quit' || char(10) || 'COMMIT;' || char(13, 10));"
        "INSERT INTO t VALUES(4, -0.0, -0.0, 'COMMIT;');"
        "INSERT INTO t VALUES(5, 'x', 2.5, '.quit');"
        "CREATE VIEW v AS SELECT s, r FROM t -- texts and reals\n;"
        "CREATE TABLE after_view(a); INSERT INTO after_view VALUES('still here');";
    // quote() gives -0.0 as 0.0 and SQL holds them equal: compared as SQL sees them.
    const std::string values =
        "SELECT group_concat(id || ':' || typeof(r) || ':' || quote(r) || ':' || (r = 9e999) || (r = -9e999) || ':' ||"
        " typeof(f) || ':' || quote(f) || ':' || hex(s), ' ') FROM t";
    // Compares the stored SQL of every schema object, ordered by name.
    const std::string objects =
        "SELECT group_concat(type || ' ' || name || ': ' || sql, '|') FROM (SELECT * FROM sqlite_master ORDER BY name)";
    for (const char* option : {"-dump", "-dumpx"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        std::string wantValues, wantObjects;
        {
            Db src(dir.file("src.db"));
            src.exec(fill);
            wantValues = src.text(values);
            wantObjects = src.text(objects);
        }
        // Guards that the source really holds infinity: quote gives Inf, (r = 9e999) is 1 and (r =
        // -9e999) is 0, giving "10".
        ASSERT_NE(wantValues.find("1:real:Inf:10"), std::string::npos) << wantValues;
        ASSERT_EQ(runEngine({"-key", kKey, option, dir.file("dump.sql"), dir.file("src.db")}).rc, 0);
        EngineRun read = runEngine({"-key", kKey, "-read", dir.file("dump.sql"), dir.file("dst.db")});
        EXPECT_EQ(read.rc, 0);
        EXPECT_EQ(read.err, "");
        Db dst(dir.file("dst.db"));
        EXPECT_EQ(dst.text(values), wantValues);
        EXPECT_EQ(dst.text(objects), wantObjects);
        // Through the view, -0.0 shows as 0.0 and the text 'x' keeps its type.
        EXPECT_EQ(dst.text("SELECT group_concat(quote(r), ',') FROM v"), "Inf,-Inf,0.1,0.0,'x'");
        EXPECT_EQ(dst.text("SELECT a FROM after_view"), "still here");
    }
}

TEST(DumpEngine, RecordsWithAnotherKeyFailAsStatements) {
    TempDir dir;
    { Db(dir.file("d.db")).exec("CREATE TABLE t(x);"); }
    // The second argument scrambles the record with a key other than the engine's.
    writeFile(dir.file("s.sql"), kRecordsMark + record(insert(1), "another-key-entirely"));
    EngineRun r = runEngine({"-key", kKey, "-read", dir.file("s.sql"), dir.file("d.db")});
    EXPECT_EQ(r.rc, 0);  // "-read" leaves the judgement to the caller's own check
    EXPECT_NE(r.err, "");  // garbled text fails as SQL (or is left incomplete)
    // Nothing runs, so t stays empty.
    EXPECT_EQ(Db(dir.file("d.db")).count("SELECT count(*) FROM t"), 0);
}

TEST(DumpEngine, FailingStatementIsReportedWithItsLineAndTheRestRuns) {
    // Comment lines are blank: the error names the line where the failing
    // statement starts, and a comment at the end is no incomplete statement.
    const std::string script =
        "-- accounts\n"
        "CREATE TABLE a(x);\n"
        "INSERT INTO a VALUES(1);\n"
        "\n"
        "/* the next one fails */\n"
        "  -- twice\n"
        "INSERT INTO\n"
        "  nope VALUES(2);\n"
        "INSERT INTO a VALUES(3); -- after a statement\n"
        "-- end of script\n";
    struct {
        const char* name;
        std::string prefix;
        int rows;
    } cases[] = {{"without bail", "", 2}, {"with bail", ".bail ON\n", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("s.sql"), c.prefix + script);
        // Through standard input: the result is the error count.
        EngineRun r = runEngine({"-key", kKey, dir.file("d.db")}, c.prefix + script);
        // One error gives a result of 1 in both cases.
        EXPECT_EQ(r.rc, 1);
        const int line = c.prefix.empty() ? 7 : 8;
        EXPECT_EQ(r.err, "SQL error near line " + std::to_string(line) + ": no such table: nope\n");
        EXPECT_EQ(Db(dir.file("d.db")).count("SELECT count(*) FROM a"), c.rows);
    }
}

TEST(DumpEngine, IncompleteLastStatementIsReportedAndNotRun) {
    TempDir dir;
    // The last statement has no semicolon, so it is reported and not run, while the CREATE before
    // it does run.
    EngineRun r = runEngine({"-key", kKey, dir.file("d.db")}, "CREATE TABLE a(x);\nINSERT INTO a VALUES(1)\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Incomplete SQL: INSERT INTO a VALUES(1)\n");
    EXPECT_EQ(Db(dir.file("d.db")).count("SELECT count(*) FROM a"), 0);
}

TEST(DumpEngine, DotCommandsAndListOutput) {
    TempDir dir;
    const std::string input =
        "CREATE TABLE a(x, y); INSERT INTO a VALUES(1, NULL), ('two', 2.5);\n"
        "SELECT * FROM a;\n"
        ".output " + dir.file("o.txt") + "\n"
        "SELECT count(*) FROM a;\n"
        ".output stdout\n"
        ".echo on\n"
        "SELECT 'e' \n"
        "go\n"
        ".echo off\n"
        ".read " + dir.file("missing.sql") + "\n"
        ".load libx\n"
        ".quit\n"
        "SELECT 'after quit';\n";
    // List output separates values with "|" and prints NULL as empty. A line reading "go" ends the
    // statement, echo repeats each input line including ".echo off", the count goes to o.txt, and
    // nothing after ".quit" runs.
    EngineRun r = runEngine({"-key", kKey, dir.file("d.db")}, input);
    EXPECT_EQ(r.out, "1|\ntwo|2.5\nSELECT 'e' \ngo\ne\n.echo off\n");
    EXPECT_EQ(readFile(dir.file("o.txt")), "2\n");
    EXPECT_EQ(r.err, "can't open \"" + dir.file("missing.sql") + "\"\n"
                     "unknown command or invalid arguments:  \"load\". Enter \".help\" for help\n");
    // The missing ".read" file and the unknown ".load" are two errors, so the result is 2.
    EXPECT_EQ(r.rc, 2);
}

TEST(DumpEngine, SeparatorAndNullValueOptions) {
    TempDir dir;
    // Options can come in any order before the database name.
    EngineRun r = runEngine({"-separator", ",", "-key", kKey, "-nullvalue", "-", dir.file("d.db"), "SELECT 1, NULL, 'x';"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "1,-,x\n");
}

TEST(DumpEngine, ExtensionsCannotBeLoaded) {
    TempDir dir;
    // load_extension is refused at the SQL level.
    EngineRun r = runEngine({"-key", kKey, dir.file("d.db"), "SELECT load_extension('/nonexistent/lib.so');"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "SQL error: not authorized\n");
}

TEST(DumpEngine, ReadWithQuotedNameAndBackslashes) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    writeFile(dir.file("sub/s.sql"), "CREATE TABLE a(x);\n");
    // Backslashes in the quoted name become slashes when it is read; the quotes are kept.
    const std::string arg = "\"" + dir.path() + "\\sub\\s.sql\"";
    EngineRun r = runEngine({"-key", kKey, "-read", arg, dir.file("new.db")});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // The name as given, then as it is read (one line), then the command.
    const std::string slashed = "\"" + dir.path() + "/sub/s.sql\"";
    EXPECT_EQ(r.out, "-read: " + arg + "\n" + slashed + "\nread .read " + slashed + "\n");
    EXPECT_EQ(Db(dir.file("new.db")).count("SELECT count(*) FROM sqlite_master WHERE name='a'"), 1);
}

// ".read" nests at most 16 deep: a chain of 16 scripts runs, a script that
// reads itself stops with a message and a failed result instead of
// overflowing the stack.
TEST(DumpEngine, ReadNestsAtMostSixteenDeep) {
    TempDir dir;
    // s1 reads s2 and so on up to s16, which reads nothing, making exactly 16 levels.
    for (int i = 1; i <= 16; ++i) {
        const std::string next = i < 16 ? ".read " + dir.file("s" + std::to_string(i + 1) + ".sql") + "\n" : "";
        writeFile(dir.file("s" + std::to_string(i) + ".sql"),
                  "CREATE TABLE t" + std::to_string(i) + "(x);\n" + next);
    }
    EngineRun chain = runEngine({"-key", kKey, "-read", dir.file("s1.sql"), dir.file("chain.db")});
    EXPECT_EQ(chain.rc, 0);
    EXPECT_EQ(chain.err, "");
    EXPECT_EQ(Db(dir.file("chain.db")).count("SELECT count(*) FROM sqlite_master WHERE name='t16'"), 1);

    // IF NOT EXISTS lets each repeat of the script create nothing new, so the only error is the
    // depth limit.
    writeFile(dir.file("self.sql"), "CREATE TABLE IF NOT EXISTS once(x);\n.read " + dir.file("self.sql") + "\n");
    EngineRun self = runEngine({"-key", kKey, "-read", dir.file("self.sql"), dir.file("self.db")});
    EXPECT_EQ(self.rc, 1);
    EXPECT_EQ(self.err, "Error: .read nested more than 16 deep at \"" + dir.file("self.sql") + "\"\n");
}

TEST(DumpEngine, OptionErrorsTakeNoAction) {
    TempDir dir;
    writeFile(dir.file("s.sql"), "CREATE TABLE a(x);\n");
    struct {
        std::vector<std::string> args;
        std::string errStart;
    } cases[] = {
        {{"-key", kKey, "-read", dir.file("s.sql"), "-bogus", dir.file("d.db")},
         "nic: unknown option: -bogus\nUse -help for a list of options.\n"},
        {{"-read", dir.file("s.sql"), "-help", dir.file("d.db")}, "Usage: nic [OPTIONS] FILENAME [SQL]\n"},
        {{dir.file("d.db"), "-read"}, ""},  // "-read" here is the first command, run as SQL
    };
    for (const auto& c : cases) {
        EngineRun r = runEngine(c.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
        // Passes if d.db was never made or holds no objects.
        EXPECT_FALSE(std::filesystem::exists(dir.file("d.db")) &&
                     Db(dir.file("d.db")).count("SELECT count(*) FROM sqlite_master") > 0);
    }
}

TEST(DumpEngine, DatabaseThatCannotBeOpened) {
    TempDir dir;
    writeFile(dir.file("s.sql"), "CREATE TABLE a(x);\n");
    // The parent directory does not exist, so the open fails before the script is read.
    const std::string db = dir.file("missing/d.db");
    EngineRun r = runEngine({"-key", kKey, "-read", dir.file("s.sql"), db});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Unable to open database \"" + db + "\": unable to open database file\n");
}

TEST(DumpEngine, OnlyTheNamedInitFileIsRead) {
    TempDir dir;
    TempDir home;
    writeFile(home.file(".sqliterc"), "CREATE TABLE from_home(x);\n");
    writeFile(dir.file("init.sql"), "CREATE TABLE from_init(x);\n");
    const char* oldHome = std::getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    // HOME points at a directory holding a .sqliterc; it is restored right after the two runs.
    setenv("HOME", home.path().c_str(), 1);
    EngineRun r = runEngine({"-key", kKey, "-init", dir.file("init.sql"), dir.file("d.db"), "SELECT 1;"});
    EngineRun plain = runEngine({"-key", kKey, dir.file("e.db"), "CREATE TABLE e(x);"});
    if (oldHome) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
    EXPECT_EQ(r.rc, 0);
    Db d(dir.file("d.db"));
    EXPECT_EQ(d.count("SELECT count(*) FROM sqlite_master WHERE name='from_init'"), 1);
    EXPECT_EQ(d.count("SELECT count(*) FROM sqlite_master WHERE name='from_home'"), 0);
    // Neither the run with "-init" nor the plain run reads the .sqliterc under HOME.
    EXPECT_EQ(Db(dir.file("e.db")).count("SELECT count(*) FROM sqlite_master WHERE name='from_home'"), 0);
}

// The plain entry works on the process's own standard streams.
TEST(DumpEngine, DefaultStreamsAreTheProcessStreams) {
    TempDir dir;
    writeFile(dir.file("in.sql"), "SELECT 6*7;\nSELECT nope;\n");
    const std::string outFile = dir.file("out.txt"), errFile = dir.file("err.txt"), db = dir.file("d.db");
    // The child redirects the process's own streams, so the test runner's streams stay untouched.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen(dir.file("in.sql").c_str(), "rb", stdin);
        freopen(outFile.c_str(), "wb", stdout);
        freopen(errFile.c_str(), "wb", stderr);
        std::string a0 = "nic", a1 = "-key", a2 = kKey, a3 = db;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
        int rc = orva::executeMain(4, argv);
        // Buffered output is flushed before _exit, which would otherwise drop it.
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readFile(outFile), "42\n");
    // Input from a file gives errors with their line number.
    EXPECT_EQ(readFile(errFile), "SQL error near line 2: no such column: nope\n");
}

// Standard input on a terminal: banner, prompts, and errors without a line.
TEST(DumpEngine, InteractiveOnATerminal) {
    TempDir dir;
    int master = -1, slave = -1;
    // The slave end is a terminal, so the engine treats its input as interactive.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string typed = "SELECT 1;\nSELECT\n2;\nSELECT nope;\n.quit\n";
    // Typed text is written to the master before the run and is then read from the slave as input.
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    FILE* in = fdopen(slave, "rb");
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::string a0 = "nic", a1 = "-key", a2 = kKey, a3 = dir.file("d.db");
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    int rc = orva::executeMain(4, argv, EngineStreams{in, out, err});
    // Closing the stream also closes the slave descriptor.
    std::fclose(in);
    close(master);
    EXPECT_EQ(rc, 1);
    // The banner comes first, then a prompt before each statement and a continuation prompt for
    // the second line of "SELECT\n2;".
    EXPECT_EQ(drain(out), std::string("SQLite version ") + sqlite3_libversion() +
                              "\nEnter \".help\" for instructions\n"
                              "sqlite> 1\nsqlite>    ...> 2\nsqlite> sqlite> \n");
    // On a terminal, errors carry no line number.
    EXPECT_EQ(drain(err), "SQL error: no such column: nope\n");
}

}  // namespace
}  // namespace orva::test
