// The database check with its notices, the run state in row `server`, and
// the orderly stop, which ends the process (run in a child).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "Util/CException.h"
#include "Util/Thread.h"
#include "support/TestKontener.h"
#include "platform/Notice.h"
#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/ScopedTiming.h"
#include "support/TestEnv.h"

using orva::test::ContainerTest;
using orva::test::ChildResult;
using orva::test::runInChild;
using orva::test::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Builds the exact statement text that a missing-table notice is expected to carry, for example
// checkQuery("synoptic") ends in "name='synoptic';".
std::string checkQuery(const char* table) {
    return std::string("SELECT name FROM sqlite_master WHERE type='table' AND name='") + table + "';";
}

// Formats a second count as the date-and-time text the database columns are compared with, so
// at(evtest::kNowSec() + 60) is the expected text one minute after the test's start time.
std::string at(int64_t sec) { return Date(sec).toString(Date::YYYY_MM_DD_hh_mm_ss).str(); }

// One damaged-database case: the statements applied to a fresh database, the code testDB is
// expected to return, and, for missing-table cases only, the table named in the single expected
// notice.
struct CheckCase {
    const char* name;
    const char* damage;  // statements run on the fresh database
    int code;
    const char* table;   // the table whose query the "UWAGA" notice shows, or none
};

// Codes seen here: 0 for fresh, 3 for a wrong version, 4 for no or two version rows, 2 for a
// missing table. The tableMac case goes through tm_ to end with a name differing only in case, and
// the sqlite_master query compares names with '=', so the table is reported missing.
const CheckCase kCheckCases[] = {
    {"fresh", "", 0, nullptr},
    {"version 1.0c", "UPDATE config SET version='1.0c' WHERE name='version';", 3, nullptr},
    {"no version row", "DELETE FROM config WHERE name='version';", 4, nullptr},
    {"two version rows", "INSERT INTO config (name, version) VALUES ('version', '1.0d');", 4, nullptr},
    {"ArchiveEvent dropped", "DROP TABLE ArchiveEvent;", 2, "ArchiveEvent"},
    {"tablemac", "ALTER TABLE tableMac RENAME TO tm_; ALTER TABLE tm_ RENAME TO tablemac;", 2, "tableMac"},
};

TEST_F(ContainerTest, DatabaseCheckCodesAndWarning) {
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each case its own fresh database, so one case's damage never
        // reaches the next.
        TearDown();
        SetUp();
        // A case whose damage text has no characters runs no statement.
        if (*c.damage) tdb->exec(c.damage);
        // Notices are captured only around testDB and capture is switched off again, so the
        // collected list holds just what the check raised.
        orva::captureNotices(true);
        EXPECT_EQ(kontener->testDB(), c.code);
        const std::vector<orva::NoticeRecord> notices = orva::takeNotices();
        orva::captureNotices(false);
        if (c.table) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].title, "UWAGA");
            EXPECT_EQ(notices[0].text, checkQuery(c.table));
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
}

TEST_F(ContainerTest, DatabaseCheckWithAWrongKey) {
    DataBase wrong;
    wrong.Open(tdb->path().c_str(), "another-key-0123456789");
    orva::test::TestKontener k(&wrong);
    orva::captureNotices(true);
    EXPECT_EQ(k.testDB(), 1);
    const std::vector<orva::NoticeRecord> notices = orva::takeNotices();
    orva::captureNotices(false);
    bool warned = false;
    // Other notices may come with a wrong key; the test passes if any one of them is the synoptic
    // query under the title UWAGA.
    for (const auto& n : notices) warned |= n.title == "UWAGA" && n.text == checkQuery("synoptic");
    EXPECT_TRUE(warned);
    wrong.Close();
}

// The whole construction in a child: a base directory with the language file
// and the database, and the settings pointing at it.
class ConstructionTest : public ContainerTest {
protected:
    // The child builds its container from this temporary base directory, so the language file and
    // a copy of the fixture's database are placed there first; readBase later opens the same copy.
    void SetUp() override {
        ContainerTest::SetUp();
        base = std::make_unique<orva::test::TempDir>();
        std::filesystem::copy_file(orva::Settings::get().baseDir + "/data.dat", base->file("data.dat"));
        std::filesystem::copy_file(tdb->path(), base->file("ORVA.db"));
    }
    // A query on the child's database after it ended.
    Rows readBase(const std::string& sql) {
        DataBase db2;
        EXPECT_TRUE(db2.Open(base->file("ORVA.db").c_str(), TestDatabase::key().c_str()));
        DataBase::ResultStruct r;
        db2.getTable(ZTString(sql), &r);
        Rows rows;
        // Row 0 of the getTable result holds the column names, so data rows start at 1 and cell
        // (i, j) sits at i * nColumn + j; with 3 columns, row 1 column 0 is index 3. Null cells
        // become empty strings.
        for (int i = 1; i <= r.nRow; ++i) {
            std::vector<std::string> row;
            for (int j = 0; j < r.nColumn; ++j) {
                const char* v = r.result[i * r.nColumn + j];
                row.push_back(v ? v : "");
            }
            rows.push_back(row);
        }
        db2.FreeTable(r.result);
        db2.Close();
        return rows;
    }
    void damage(const std::string& sql) {
        DataBase db2;
        ASSERT_TRUE(db2.Open(base->file("ORVA.db").c_str(), TestDatabase::key().c_str()));
        // The assertion expects insertSQL to give back empty text for these damage statements.
        ASSERT_EQ(db2.insertSQL(ZTString(sql)).str(), "");
        db2.Close();
    }
    ChildResult construct(const std::function<void(CKontener&)>& then, const char* key = nullptr) {
        const std::string dir = base->path();
        return runInChild([&] {
            // The clock stands still: the watchdog's ticks wait instead of moving it.
            orva::Clock::setManual(evtest::kNowSec() * 1000, false);
            // With no key given, the settings keep their own database key.
            if (key) orva::Settings::get().keyDatabase = key;
            CKontener* k = new CKontener(ZTString(dir));
            then(*k);
        });
    }

    std::unique_ptr<orva::test::TempDir> base;
};

TEST_F(ConstructionTest, FailedCheckShowsTheErrorAndStops) {
    for (const CheckCase& c : kCheckCases) {
        // The fresh case passes the check and does not stop, so it has nothing to test here.
        if (c.code == 0) continue;
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        damage(c.damage);
        const ChildResult r = construct([](CKontener&) {});
        // If the child died by a signal, the signal number is printed instead.
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(r.code, 1);
        if (c.table) {
            EXPECT_NE(r.err.find("[UWAGA] " + checkQuery(c.table)), std::string::npos) << r.err;
        }
        // The error line carries the check's code in parentheses; for the dropped ArchiveEvent
        // case it reads "[L506] L507 (2) \nL504".
        EXPECT_NE(r.err.find("[L506] L507 (" + std::to_string(c.code) + ") \nL504"), std::string::npos) << r.err;
        // Even a failed check leaves a close event and sets the server row's kind to 1, with the
        // start time as value because the child's clock stands still.
        EXPECT_EQ(readBase("SELECT text, kind, obsl FROM Zdarzenie ORDER BY id DESC LIMIT 1;"),
                  (Rows{{"L49: SYSTEM", "8", "18"}}));
        EXPECT_EQ(readBase("SELECT kind, value FROM config WHERE name='server';"),
                  (Rows{{"1", at(evtest::kNowSec())}}));
    }
}

TEST_F(ConstructionTest, WrongKeyStopsWithCodeOne) {
    // The file's bytes are kept so the test can show that a start with the wrong key writes
    // nothing to the database.
    const std::string before = orva::test::readFile(base->file("ORVA.db"));
    const ChildResult r = construct([](CKontener&) {}, "another-key-0123456789");
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[UWAGA] " + checkQuery("synoptic")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[L506] L507 (1) \nL504"), std::string::npos) << r.err;
    EXPECT_EQ(orva::test::readFile(base->file("ORVA.db")), before);
}

TEST_F(ConstructionTest, FreshDatabaseStartsAndStopsInOrder) {
    const ChildResult r = construct([](CKontener& k) {
        // Any getter that does not return what a fresh start should give makes the lambda return
        // without starting or stopping, and then the row checks below fail.
        if (k.getRSA() == nullptr || k.getFunctionTimer() == nullptr || k.getFunctionClock() == nullptr) return;
        if (!k.getTableEvent() || !k.getFunctionZone() || !k.getFunctionTest() || !k.getFunctionNote()) return;
        if (k.getArrayClient() == nullptr || k.getOrvaSystem() != nullptr || k.getTableSynoptic()) return;
        k.startProgram();
        // Moving the clock one minute makes value differ from ring, showing that the stop writes
        // value while ring keeps the start time.
        orva::Clock::advanceMs(60000);
        k.closeProgram("jan");
    });
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.code, 1) << r.err;
    // id > 1 skips the row the fresh database already holds.
    EXPECT_EQ(readBase("SELECT text FROM Zdarzenie WHERE id > 1 ORDER BY id;"), (Rows{{"L50"}, {"L49: jan"}}));
    EXPECT_EQ(readBase("SELECT kind, value, ring FROM config WHERE name='server';"),
              (Rows{{"1", at(evtest::kNowSec() + 60), at(evtest::kNowSec())}}));
}

TEST_F(ContainerTest, StartAfterAnOrderlyStop) {
    kontener->startProgram();
    EXPECT_EQ(tdb->query("SELECT text, kind, obsl, kiedy FROM Zdarzenie WHERE id > 1 ORDER BY id;"),
              (Rows{{"L50", "8", "18", at(evtest::kNowSec())}}));
    EXPECT_EQ(tdb->query("SELECT kind, value, ring FROM config WHERE name='server';"),
              (Rows{{"-1", at(evtest::kNowSec()), at(evtest::kNowSec())}}));
}

TEST_F(ContainerTest, StartAfterACrashRecordsTheIllegalCloseFirst) {
    // A kind of -1 left by a run that was never closed makes startProgram first record L48, dated
    // with the stored value, before L50.
    tdb->exec("UPDATE config SET kind=-1, value='2024-05-06 06:59:00', ring='2024-05-05 10:00:00' "
              "WHERE name='server';");
    kontener->startProgram();
    EXPECT_EQ(tdb->query("SELECT text, kiedy FROM Zdarzenie WHERE id > 1 ORDER BY id;"),
              (Rows{{"L48", "2024-05-06 06:59:00"}, {"L50", at(evtest::kNowSec())}}));
    EXPECT_EQ(tdb->query("SELECT kind, value, ring FROM config WHERE name='server';"),
              (Rows{{"-1", at(evtest::kNowSec()), at(evtest::kNowSec())}}));
}

TEST_F(ContainerTest, StartWithoutRowServerMakesIt) {
    tdb->exec("DELETE FROM config WHERE name='server';");
    kontener->startProgram();
    EXPECT_EQ(tdb->query("SELECT text FROM Zdarzenie WHERE id > 1 ORDER BY id;"), (Rows{{"L50"}}));
    EXPECT_EQ(tdb->query("SELECT kind, value, ring FROM config WHERE name='server';"),
              (Rows{{"-1", at(evtest::kNowSec()), at(evtest::kNowSec())}}));
}

TEST_F(ContainerTest, StartWithAKindThatIsNoNumberRaises) {
    tdb->exec("UPDATE config SET kind='x' WHERE name='server';");
    // The non-numeric kind reaches startProgram's caller as a NumberFormatException.
    EXPECT_THROW(kontener->startProgram(), NumberFormatException);
}

TEST_F(ContainerTest, LifeSignKeepsTheStartTime) {
    kontener->startProgram();
    // Two minutes later the life sign moves only value; ring stays at the start time.
    orva::Clock::advanceMs(120000);
    kontener->updateLifeTimeProgram(-1);
    EXPECT_EQ(tdb->query("SELECT kind, value, ring FROM config WHERE name='server';"),
              (Rows{{"-1", at(evtest::kNowSec() + 120), at(evtest::kNowSec())}}));
}

// The orderly stop, in a child where another thread decodes alarms on the
// event road the whole time: the close event is the newest row and the row
// says stopped.
TEST_F(ContainerTest, OrderlyStopWhileAnotherThreadDecodesEvents) {
    tdb->exec("INSERT INTO Abonent (number, active, imie) VALUES (1, 'true', 'sub');");
    tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (4660, (SELECT max(abonent_id) FROM Abonent), 1);");
    kontener->startProgram();
    // The stop is set one hour after the start so its stamp can be told apart from the start time
    // in ring.
    const int64_t stopSec = evtest::kNowSec() + 3600;
    const ChildResult r = runInChild([&] {
        std::atomic<int> decoded{0};
        std::thread producer([&] {
            Decoder road(kontener.get());
            for (;;) {
                cidEvent alarm(ZTString("0Ad2150322151234113001005"), false);
                road.decode(&alarm, false);
                ++decoded;
            }
        });
        // Not joined: the orderly stop ends this child process with the
        // producer still decoding (its std::thread is never destroyed).
        while (decoded < 20) std::this_thread::yield();
        orva::Clock::setWallMs(stopSec * 1000);
        kontener->closeProgram("jan");
    });
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(tdb->query("SELECT text FROM Zdarzenie ORDER BY id DESC LIMIT 1;"), (Rows{{"L49: jan"}}));
    const Rows server = tdb->query("SELECT kind, value, ring FROM config WHERE name='server';");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0][0], "1");
    // GE rather than EQ: the stored value may be written at or after the stop's wall time.
    EXPECT_GE(server[0][1], at(stopSec));
    EXPECT_EQ(server[0][2], at(evtest::kNowSec()));
    // More than 20 rows shows the producer's decoded alarms were stored alongside the start and
    // close events.
    EXPECT_GT(std::stoi(tdb->scalar("SELECT count(*) FROM Zdarzenie;")), 20);
}

// A thread that never looks at its stop.
class DeafThread : public Thread {
public:
    int threadMain(void*) override {
        // The loop never checks for a stop request, so this thread can only end with the process.
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

// A thread the end of the process stops that never ends does not keep the
// process from ending: past its bound the log names it and the process ends
// with the code it would have had.
TEST_F(ContainerTest, AThreadThatNeverEndsDoesNotKeepTheProcessFromEnding) {
    struct Case {
        const char* name;
        std::function<void(CKontener&)> end;
        int code;
    };
    const Case cases[] = {
        {"orderly stop", [](CKontener& k) { k.closeProgram("jan"); }, 1},
        {"stop signal", [](CKontener& k) { k.endProcess(0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = runInChild(
            [&] {
                // Sets the exit_thread_wait bound to 300 ms inside the child only; the expected
                // log line names the same 300.
                orva::test::ScopedTiming bound("exit_thread_wait", 300);
                auto* deaf = new DeafThread;  // the process ends under it
                deaf->threadStart(false);
                kontener->stopAtEnd(deaf, "the deaf test thread");
                c.end(*kontener);
            },
            20000);
        ASSERT_TRUE(r.exited) << r.signal;
        EXPECT_EQ(r.code, c.code);
        // The line may go to either stream, so both are searched together.
        EXPECT_NE((r.out + r.err).find("Stop: the deaf test thread did not end within 300 ms; the process ends "
                                       "without it"),
                  std::string::npos)
            << r.out << r.err;
    }
}

}  // namespace
