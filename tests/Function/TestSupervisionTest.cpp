/*
 * Checks the supervision of periodic station tests by driving FunctionTest directly. Each case
 * inserts tableTest rows and sets the clock to given moments. At each moment it runs either the
 * minute pass (onUpdateStateDef) or one station report (onUpdateState), then reads back the row's
 * stateTest and counter, the failure events stored in Zdarzenie and the notices sent. The cases
 * show stateTest becoming 2 when a window opens, 3 on a miss, 5 on an irregular test and 1 after a
 * reset, with 4 for a row still waiting. Later tests refuse event stores with an SQL trigger,
 * bound the retries, and inject a report between a pass reading a miss and storing it.
 */
#include "Function/FunctionTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Event/testEvent.h"
#include "Function/TableEvent.h"
#include "SupervisionTestSupport.h"
#include "support/ScopedTiming.h"
#include "Util/ArrayList.h"

namespace {

using suptest::minuteOf;
using suptest::SupervisionTest;

// Every time below is on 2024-05-06.
int64_t at(int h, int mi) { return minuteOf(2024, 5, 6, h, mi); }

// MINUTE runs the minute pass and nothing else. TEST and ALARM each send one report, of kind 6 and
// kind 1.
enum What { MINUTE, TEST, ALARM };

// One scripted step on the test day at h:mi:s. For MINUTE, ident and format go unused; only the
// time matters.
struct Action {
    What what;
    int h, mi;
    // Defaults to 12, the station added in SetUp and the ident of every Row by default.
    int ident = 12;
    int format = 1;
    int s = 30;  // the second of the minute
};

// The tableTest row a case starts from. insert always writes state as 0, so each case starts with
// no mark.
struct Row {
    // counterDef is a period in minutes, shown in the failure texts as days and time of day. For
    // example, 60 shows as "[00 01:00 ...]" and 1440+480 as "[01 08:00 ...]".
    int type, counterDef, tolerance, stateTest;
    int64_t counter;
    const char* active = "true";
    int ident = 12;
};

// One scenario: the starting row, the steps in order, and the row and failure texts expected after
// the last step.
struct SupervisionCase {
    const char* name;
    Row row;
    std::vector<Action> actions;
    int stateTest;  // expected afterwards
    int64_t counter;
    std::vector<std::string> failures;  // "missed"/"irregular" texts, in order
};

// Fixture that turns Actions into clock settings plus calls, and reads back rows, failure texts
// and notices.
class Supervision : public SupervisionTest {
protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        // Station 12 has to exist for reports of ident 12 to reach the function; station 0 and
        // other idents are added only where a case needs them.
        addStation(12);
        // Taken from the kernel on every SetUp, so each test works on the function of its own
        // fixture.
        test = k->getFunctionTest();
    }
    void insert(const Row& r) {
        tdb->exec("INSERT INTO tableTest (ident, type, active, counterDef, tolerance, stateTest, state, counter) "
                  "VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
                  {std::to_string(r.ident), std::to_string(r.type), r.active, std::to_string(r.counterDef),
                   std::to_string(r.tolerance), std::to_string(r.stateTest), std::to_string(r.counter)});
    }
    // The clock is set before the call, so the pass or report sees exactly this moment. The
    // seconds field lets cases run a pass 5 seconds into its minute and a test 30 or 40 seconds
    // in.
    void act(const Action& a) {
        suptest::setNow(2024, 5, 6, a.h, a.mi, a.s);
        if (a.what == MINUTE) {
            test->onUpdateStateDef();
            return;
        }
        testEvent e(a.ident, ZTString("report"));
        e.setFormat(a.format);
        // Only kinds 6 and 1 are produced, so every TEST is a test report and everything else an
        // alarm.
        e.setKind(a.what == TEST ? 6 : 1);
        test->onUpdateState(&e);
    }
    // The row's stateTest and counter.
    std::vector<std::string> row(int ident = 12) {
        // Returns an empty vector when the ident has no row or more than one, so an equality check
        // fails instead of reading past the result.
        const auto rows = tdb->query("SELECT stateTest, counter FROM tableTest WHERE ident=?", {std::to_string(ident)});
        return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
    }
    // Column 3 of each stored event is its text, the "missed"/"irregular" strings that the cases
    // list in failures.
    std::vector<std::string> failureTexts() {
        std::vector<std::string> out;
        for (const auto& row : storedEvents()) out.push_back(row[3]);
        return out;
    }

    FunctionTest* test = nullptr;
};

TEST_F(Supervision, WindowsAndResets) {
    // The texts are asserted first, so a changed text table fails here rather than in every case
    // below.
    ASSERT_EQ(text(1), "Brak testu");
    ASSERT_EQ(text(2), "Test poza oknem czasowym");
    ASSERT_EQ(text(91), "Test okresowy");
    // P and D name the periodic and time-of-day types inside the failure texts; periodic and daily
    // are the window suffixes for the hourly and waiting rows.
    const std::string P = text(91), D = text(92);
    const std::string periodic = "[00 01:00 +/- 5]", daily = "[01 08:00 +/- 10]";
    // Type 1 every 60 minutes with tolerance 5, counted from 10:00: the window runs from
    // 10:00+60−5 = 10:55 up to 10:00+60+5 = 11:05.
    const Row hourly{1, 60, 5, 1, at(10, 0)};
    // Type 2 at 08:00 (480 minutes into the day) with tolerance 10, stateTest 4 and counter 0. Its
    // window is 07:50 to 08:10, and the cases show a test inside it setting the counter to today's
    // midnight.
    const Row waiting{2, 1440 + 480, 10, 4, 0};
    const std::vector<SupervisionCase> cases = {
        {"periodic: window opens at 10:55", hourly, {{MINUTE, 10, 54}, {MINUTE, 10, 55}}, 2, at(10, 0), {}},
        {"periodic: test in the window", hourly, {{MINUTE, 10, 55}, {TEST, 10, 58}}, 1, at(10, 58), {}},
        {"periodic: no test, missed at 11:05",
         hourly,
         {{MINUTE, 10, 55}, {MINUTE, 11, 4}, {MINUTE, 11, 5}, {MINUTE, 11, 6}},
         3,
         at(11, 0),
         {text(1) + " - " + P + " " + periodic}},
        {"periodic: test at 10:30 is irregular", hourly, {{TEST, 10, 30}}, 5, at(10, 30),
         {text(2) + " - " + P + " " + periodic}},
        {"periodic: alarm at 10:30 resets", hourly, {{ALARM, 10, 30}}, 1, at(10, 30), {}},
        {"any report: reset by an alarm", {3, 60, 5, 1, at(10, 0)}, {{ALARM, 10, 30}}, 1, at(10, 30), {}},
        {"any report: a test is never irregular", {3, 60, 5, 1, at(10, 0)}, {{TEST, 10, 30}}, 1, at(10, 30), {}},
        {"periodic: late test after the miss",
         hourly,
         {{MINUTE, 10, 55}, {MINUTE, 11, 5}, {TEST, 11, 20}},
         5,
         at(11, 20),
         {text(1) + " - " + P + " " + periodic, text(2) + " - " + P + " " + periodic}},
        {"time of day: first test at 08:05 opens and closes", waiting, {{TEST, 8, 5}}, 1, at(0, 0), {}},
        {"time of day: first test at 09:00 leaves it waiting", waiting, {{TEST, 9, 0}}, 4, 0, {}},
        {"time of day: missed at 08:10, re-based on today",
         {2, 1440 + 480, 10, 1, at(0, 0) - 1440},
         {{MINUTE, 7, 49}, {MINUTE, 7, 50}, {MINUTE, 8, 10}},
         3,
         at(0, 0),
         {text(1) + " - " + D + " " + daily}},
        {"station 0 is ignored", {1, 60, 5, 1, at(10, 0), "true", 0}, {{ALARM, 10, 30, 0}, {TEST, 10, 31, 0}}, 1,
         at(10, 0), {}},
        {"format 13 is ignored", hourly, {{ALARM, 10, 30, 12, 13}, {TEST, 10, 31, 12, 15}}, 1, at(10, 0), {}},
        {"inactive: never opened, missed, reset or irregular",
         {1, 60, 5, 1, at(10, 0), "false"},
         {{MINUTE, 10, 55}, {TEST, 10, 58}, {ALARM, 10, 59}, {MINUTE, 11, 5}, {TEST, 11, 20}},
         1,
         at(10, 0),
         {}},
        {"inactive waiting row: opened by a test in its window, stays open",
         {2, 1440 + 480, 10, 4, 0, "false"},
         {{TEST, 8, 5}, {MINUTE, 8, 30}},
         2,
         at(0, 0) - 1440,
         {}},
        {"tolerance 0: opened and missed in one pass", {1, 60, 0, 1, at(10, 0)}, {{MINUTE, 11, 0}}, 3, at(11, 0),
         {text(1) + " - " + P + " [00 01:00 +/- 0]"}},
        {"counterDef 0: left alone", {1, 0, 5, 1, at(10, 0)}, {{MINUTE, 10, 1}, {MINUTE, 10, 2}, {TEST, 10, 3}}, 1,
         at(10, 0), {}},
        {"any report, counterDef 0: left alone", {3, 0, 0, 1, at(10, 0)}, {{MINUTE, 10, 1}, {MINUTE, 10, 2}}, 1,
         at(10, 0), {}},
        {"time of day under a day: left alone", {2, 600, 5, 1, at(0, 0)}, {{MINUTE, 10, 1}, {TEST, 10, 2}}, 1,
         at(0, 0), {}},
    };
    // All cases share one database, so each one clears tableTest and the events stored after
    // firstId before inserting its row.
    for (const SupervisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        insert(c.row);
        for (const Action& a : c.actions) act(a);
        // Reading all rows rather than ident 12 also catches a pass that inserted or deleted rows.
        const auto rows = tdb->query("SELECT stateTest, counter, state FROM tableTest");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], std::to_string(c.stateTest));
        EXPECT_EQ(rows[0][1], std::to_string(c.counter));
        EXPECT_EQ(rows[0][2], "0") << "marks are cleared after each pass";
        EXPECT_EQ(failureTexts(), c.failures);
        // Every failure in every case is stored for station 12 with the same fixed values in
        // columns 1, 2 and 4, whichever type or kind caused it.
        for (const auto& e : storedEvents()) {
            EXPECT_EQ(e[0], "12");
            EXPECT_EQ(e[1], "4");
            EXPECT_EQ(e[2], "16");
            EXPECT_EQ(e[4], "13");
        }
    }
}

TEST_F(Supervision, NoticeTextsAndOrder) {
    insert({1, 60, 5, 1, at(10, 0)});
    // When the window opens at 10:55 the same TEST UPDATE notice goes out twice. The row text is
    // ident, type, active, counterDef, tolerance, stateTest, state mark and counter. The mark is 3
    // here, the value the later tests set to mark a row changed.
    act({MINUTE, 10, 55});
    const std::string open = "##12||1||true||60||5||2||3||" + std::to_string(at(10, 0)) + "||$$";
    EXPECT_EQ(notices(), (std::vector<std::string>{"TEST UPDATE " + open, "TEST UPDATE " + open}));

    // On the miss at 11:05 the order is: the row's update, then the failure broadcast as EVENT
    // NEW, then the same update again. The counter has moved to 11:00.
    act({MINUTE, 11, 5});
    const std::string missedRow = "##12||1||true||60||5||3||3||" + std::to_string(at(11, 0)) + "||$$";
    auto sent = notices();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "TEST UPDATE " + missedRow);
    EXPECT_EQ(sent[1].rfind("EVENT NEW ##", 0), 0u) << sent[1];
    EXPECT_NE(sent[1].find("Brak testu - Test okresowy [00 01:00 +/- 5]"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2], "TEST UPDATE " + missedRow);

    // Nothing changed: the notice is still sent, empty.
    act({MINUTE, 11, 6});
    // A pass with no changed row still sends two notices, each with the empty body #PUSTO.
    EXPECT_EQ(notices(), (std::vector<std::string>{"TEST UPDATE #PUSTO", "TEST UPDATE #PUSTO"}));

    // A per-event pass: its failure, then its notice; a remark goes with the
    // row once and is cleared.
    tdb->exec("UPDATE tableTest SET rt='uwaga'");
    // A report makes one pass of its own: the failure broadcast comes first and the row's notice
    // after it. The remark in rt is appended once as "##uwaga" before "$$" and is then blanked in
    // the table.
    act({TEST, 11, 20});
    sent = notices();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("EVENT NEW ##", 0), 0u);
    EXPECT_NE(sent[0].find("Test poza oknem czasowym - Test okresowy [00 01:00 +/- 5]"), std::string::npos);
    EXPECT_EQ(sent[1], "TEST UPDATE ##12||1||true||60||5||5||3||" + std::to_string(at(11, 20)) + "||##uwaga$$");
    EXPECT_EQ(tdb->scalar("SELECT rt FROM tableTest"), "");
}

TEST_F(Supervision, RowsToBeRemovedGoOnceMore) {
    insert({1, 60, 5, 1, at(10, 0)});
    // Mark 2 makes the next pass send the row once with that mark and then delete it, even though
    // nothing about its window changed at 10:01.
    tdb->exec("UPDATE tableTest SET state=2");
    act({MINUTE, 10, 1});
    EXPECT_EQ(notices()[0], "TEST UPDATE ##12||1||true||60||5||1||2||" + std::to_string(at(10, 0)) + "||$$");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableTest"), "0");
}

// The tableTest config value decides how a failure is stored. With "false", the event is stored
// with 18, gets a SYSTEM reaction of type 11 with text(22) and stays out of the in-memory event
// array. Any case of "true", or no row at all, gives 16, no such reaction and one entry in the
// array.
TEST_F(Supervision, FailuresWithoutOperator) {
    struct Config {
        const char* name;
        const char* sql;
        int obsl;
        bool reaction;
    };
    const std::vector<Config> configs = {
        {"true", "UPDATE config SET value='true' WHERE name='tableTest'", 16, false},
        {"TRUE, any case", "UPDATE config SET value='TRUE' WHERE name='tableTest'", 16, false},
        {"false", "UPDATE config SET value='false' WHERE name='tableTest'", 18, true},
        {"missing row counts as true", "DELETE FROM config WHERE name='tableTest'", 16, false},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        // The event ids are reused once deleted, so their reactions go too.
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId +
                  "; DELETE FROM Reakcje WHERE id>" + firstId +
                  "; DELETE FROM config WHERE name='tableTest'; INSERT INTO config (name, value) VALUES "
                  "('tableTest', 'true');");
        // Runs on the config row just reset to 'true', so each case changes only that one value or
        // deletes the row.
        tdb->exec(c.sql);
        k->resetRegister();
        insert({1, 60, 5, 1, at(10, 0)});
        // Drains the notices from earlier steps, so the count below covers only the 11:05 pass.
        notices();
        act({MINUTE, 11, 5});
        int broadcast = 0;
        // rfind from position 0 is a prefix test: it counts the notices that begin with "EVENT NEW
        // ##".
        for (const auto& n : notices()) broadcast += n.rfind("EVENT NEW ##", 0) == 0;
        EXPECT_EQ(broadcast, 1);
        const auto events = storedEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0][2], std::to_string(c.obsl));
        const auto id = tdb->scalar("SELECT max(id) FROM Zdarzenie");
        const auto reactions = tdb->query("SELECT typ, kto, opis FROM Reakcje WHERE id=?", {id});
        bool control = false;
        for (const auto& r : reactions) control |= r == std::vector<std::string>{"11", "SYSTEM", text(22)};
        EXPECT_EQ(control, c.reaction);
        TableEvent* t = k->getTableEvent();
        // The array is read under the table's lock, the same lock the function takes while it adds
        // to the array.
        t->lock();
        EXPECT_EQ(t->getArrayEvent()->size(), c.obsl == 18 ? 0 : 1);
        t->unlock();
    }
}

// A failure whose store the database refuses is not lost or doubled. The next minute pass stores
// it, and the two passes after that store nothing more.
TEST_F(Supervision, AFailureRefusedForOnePassIsStoredByTheNextMinutePassOnce) {
    const std::string window = " - " + text(91) + " [00 01:00 +/- 5]";
    const struct {
        const char* name;
        Action cause;
        int stateTest;  // the row's afterwards
        int64_t counter;
        std::string failure;
    } cases[] = {
        // Left as it was by the refused pass, marked by the next one.
        {"missed test", {MINUTE, 11, 5}, 3, at(11, 6) - 5, text(1) + window},
        // Marked by its report; the failure waits in memory.
        {"irregular test", {TEST, 10, 30}, 5, at(10, 30), text(2) + window},
    };
    // A second station whose failure is not refused shows that one refusal leaves the rest of the
    // pass working.
    addStation(13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        for (int ident : {12, 13}) insert({1, 60, 5, 1, at(10, 0), "true", ident});
        // The trigger aborts only inserts for ident 12, so station 13's failure in the same pass
        // still goes in.
        tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie WHEN NEW.ident=12 "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        // A MINUTE step covers both rows in one pass. A TEST step is one station's report, so
        // station 13 reports separately to get its own irregular failure.
        act({c.cause.what, c.cause.h, c.cause.mi, 12});
        if (c.cause.what == TEST) act({c.cause.what, c.cause.h, c.cause.mi, 13});
        // Station 13's failure is stored beside the refused one.
        auto events = storedEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0][0], "13");
        tdb->exec("DROP TRIGGER refuse;");
        notices();

        // Three passes after the trigger is dropped: the first stores the waiting failure, and the
        // next two must not store it again.
        for (int minute : {6, 7, 8}) act({MINUTE, 11, minute});
        events = storedEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1][0], "12");
        EXPECT_EQ(events[1][3], c.failure);
        int broadcast = 0;
        for (const auto& n : notices()) broadcast += n.rfind("EVENT NEW ##", 0) == 0;
        EXPECT_EQ(broadcast, 1);
        const auto row = tdb->query("SELECT stateTest, counter FROM tableTest WHERE ident=12");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], std::to_string(c.stateTest));
        EXPECT_EQ(row[0][1], std::to_string(c.counter));
        // No failure is left waiting once it has been stored.
        EXPECT_EQ(test->retriesWaiting(), 0u);
    }
}

TEST_F(Supervision, IrregularFailuresWaitingForAStoreAreBounded) {
    // Limits the waiting irregular failures to one for the rest of this test.
    orva::test::ScopedLimit room("irregular_test_retries", 1, 100);
    addStation(13);
    for (int ident : {12, 13}) insert({1, 60, 5, 1, at(10, 0), "true", ident});
    // This trigger has no condition, so every event insert is refused.
    tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    act({TEST, 10, 30, 12});
    act({TEST, 10, 31, 13});
    // Both tests were irregular, but only the first failure fits within the bound.
    EXPECT_EQ(test->retriesWaiting(), 1u);
    // Still refused: it waits on.
    act({MINUTE, 10, 32});
    // A pass whose store is still refused keeps the failure waiting rather than dropping it.
    EXPECT_EQ(test->retriesWaiting(), 1u);
    tdb->exec("DROP TRIGGER refuse;");
    // The first minute pass after the trigger goes stores the kept failure and empties the queue.
    act({MINUTE, 10, 33});
    const auto events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], "12");  // the first one kept, the one past the bound dropped
    EXPECT_EQ(test->retriesWaiting(), 0u);
}

TEST_F(Supervision, ARowAtAnyRowidIsMarkedWithItsFailure) {
    // An operator may give a row any rowid, past 32 bits too.
    insert({1, 60, 5, 1, at(10, 0)});
    // 1099511627776 is 2^40, a rowid that needs more than 32 bits.
    tdb->exec("UPDATE tableTest SET rowid=1099511627776");
    act({MINUTE, 11, 5});
    act({MINUTE, 11, 6});
    EXPECT_EQ(failureTexts().size(), 1u);
    // The row is marked by the 11:05 pass, with counter 11:05 − 5 = 11:00. The 11:06 pass adds no
    // second failure.
    EXPECT_EQ(row(), (std::vector<std::string>{"3", std::to_string(at(11, 5) - 5)}));
}

TEST_F(Supervision, OneFailurePerMissWhateverAWorkstationMarksAfterwards) {
    insert({1, 60, 5, 1, at(10, 0)});
    act({MINUTE, 11, 5});
    ASSERT_EQ(failureTexts().size(), 1u);
    // Marked changed, then to be removed, by a workstation after the report.
    tdb->exec("UPDATE tableTest SET state=3");
    // After a workstation marks the row 3, neither the next pass nor another station's alarm
    // raises the miss again.
    act({MINUTE, 11, 6});
    act({ALARM, 11, 7, 13});
    tdb->exec("UPDATE tableTest SET state=2");
    // Mark 2 deletes the row in this pass, and no failure comes with the deletion.
    act({MINUTE, 11, 8});
    EXPECT_EQ(failureTexts().size(), 1u);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableTest"), "0");

    // The same for an irregular test: its one failure is all.
    insert({1, 60, 5, 1, at(11, 0)});
    // The new row is counted from 11:00, so its window is 11:55 to 12:05 and a test at 11:20 is
    // irregular.
    act({TEST, 11, 20});
    ASSERT_EQ(failureTexts().size(), 2u);
    tdb->exec("UPDATE tableTest SET state=3");
    act({MINUTE, 11, 21});
    act({ALARM, 11, 22, 13});
    EXPECT_EQ(failureTexts().size(), 2u);
}

TEST_F(Supervision, RowsThatCanNeverPassHideNoIrregularTest) {
    // A time-of-day row of under a day, left open or waiting, next to a
    // periodic row of the same station.
    for (int stateTest : {2, 4}) {
        SCOPED_TRACE(stateTest);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        // Type 2 with counterDef 600 (10:00, under a day) and tolerance 60. The cases above show
        // such a row is left alone, and here it keeps its stateTest 2 or 4.
        insert({2, 600, 60, stateTest, at(0, 0)});
        insert({1, 60, 5, 1, at(10, 0)});
        // The periodic row's window is 10:55 to 11:05, so the 10:01 test is irregular and restarts
        // the count. The 10:30 test then falls before the new window and is irregular as well.
        act({TEST, 10, 1});
        act({TEST, 10, 30});
        EXPECT_EQ(failureTexts(), (std::vector<std::string>{text(2) + " - " + text(91) + " [00 01:00 +/- 5]",
                                                             text(2) + " - " + text(91) + " [00 01:00 +/- 5]"}));
        EXPECT_EQ(tdb->scalar("SELECT stateTest FROM tableTest WHERE type=2"), std::to_string(stateTest));
    }
}

TEST_F(Supervision, ATestIsJudgedByItsOwnMinuteHoweverLateTheMinutePassRuns) {
    // A window 12:05 +/- 5 holds 12:00 up to, not including, 12:10, when the
    // minute pass marks it missed. The minute passes run 5 seconds into
    // their minutes, but the one for the minute named `late`, which runs 70
    // seconds late; the test comes 40 seconds into its minute.
    const std::string daily = " - " + text(92) + " [01 12:05 +/- 5]", hourly = " - " + text(91) + " [00 01:00 +/- 5]";
    // 725 minutes is 12:05, so the daily row, counted from yesterday's midnight, has the window
    // 12:00 to 12:10. The hourly row, counted from 11:05, has the same window.
    const Row dailyRow{2, 1440 + 725, 5, 1, at(0, 0) - 1440}, hourlyRow{1, 60, 5, 1, at(11, 5)};
    const struct {
        const char* name;
        Row row;
        int testAt, late;  // minutes after 11:00
        int stateTest;
        int64_t counter;
        std::vector<std::string> failures;
    } cases[] = {
        {"time of day: at 12:00, before the late pass opens the window", dailyRow, 60, 60, 1, at(0, 0), {}},
        {"periodic: at 12:00, before the late pass opens the window", hourlyRow, 60, 60, 1, at(12, 0), {}},
        {"time of day: at 12:00, the pass on time", dailyRow, 60, 0, 1, at(0, 0), {}},
        {"time of day: at 11:59, irregular once, then missed",
         dailyRow, 59, 60, 3, at(0, 0), {text(2) + daily, text(1) + daily}},
        {"periodic: at 11:59, irregular once", hourlyRow, 59, 60, 5, at(11, 59), {text(2) + hourly}},
        {"time of day: at 12:10, before the late pass marks the miss",
         dailyRow, 70, 70, 5, at(0, 0), {text(1) + daily, text(2) + daily}},
        {"periodic: at 12:10, before the late pass marks the miss",
         hourlyRow, 70, 70, 5, at(12, 10), {text(1) + hourly, text(2) + hourly}},
        {"periodic: at 12:10, the pass on time", hourlyRow, 70, 0, 5, at(12, 10), {text(1) + hourly, text(2) + hourly}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        insert(c.row);
        // Minutes 58 to 75 after 11:00 are 11:58 to 12:15. The pass for minute late is skipped,
        // and the next minute's pass runs 10 seconds in, 70 seconds after late began. With late 0,
        // no minute in the range is skipped. A test always follows its minute's pass.
        for (int m = 58; m <= 75; ++m) {
            if (m != c.late) act({MINUTE, 11 + m / 60, m % 60, 12, 1, m == c.late + 1 ? 10 : 5});
            if (m == c.testAt) act({TEST, 11 + m / 60, m % 60, 12, 1, 40});
        }
        EXPECT_EQ(failureTexts(), c.failures);
        EXPECT_EQ(row(), (std::vector<std::string>{std::to_string(c.stateTest), std::to_string(c.counter)}));
    }
}

TEST_F(Supervision, AnOutageOfDaysRaisesOneFailureAndWaitsForTheNextWindow) {
    // A daily window 09:00 +/- 10, tested on 2024-05-06 (day 1); the server
    // stops at 12:00 that day and starts again on day 4, at `restart`. The
    // station then tests on time, at `testAt` (day 4 or day 5), between
    // minute passes that run every minute from `restart` on and around the
    // next window.
    const int64_t day1 = at(0, 0), day4 = day1 + 3 * 1440, day5 = day4 + 1440;
    const std::string missed = text(1) + " - " + text(92) + " [01 09:00 +/- 10]";
    const struct {
        const char* name;
        int restart;       // minute of day 4
        int64_t testAt;    // minutes since the epoch
        int64_t counter;   // the row's afterwards
    } cases[] = {
        {"after that day's window", 600, day5 + 541, day5},
        {"before that day's window", 480, day4 + 541, day4},
        {"inside that day's window", 545, day4 + 546, day4},
    };
    // Sets the manual clock in milliseconds from minutes since the epoch plus seconds.
    auto at4 = [](int64_t minute, int s) { orva::Clock::setManual((minute * 60 + s) * 1000); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        // 1440 + 540 is a daily window at 09:00 ± 10, so 08:50 to 09:10, counted from day 1. The
        // server is gone through the windows of days 2 and 3.
        insert({2, 1440 + 540, 10, 1, day1});
        std::set<int64_t> passes;
        // The restart minute and the two after it, plus 15 minutes either side of the test. The
        // window side is clipped at the restart. The set drops overlapping minutes and keeps them
        // in order.
        for (int64_t m = day4 + c.restart; m <= day4 + c.restart + 2; ++m) passes.insert(m);
        for (int64_t m = std::max(c.testAt - 15, day4 + c.restart); m <= c.testAt + 15; ++m) passes.insert(m);
        for (int64_t m : passes) {
            at4(m, 5);
            test->onUpdateStateDef();
            if (m != c.testAt) continue;
            at4(m, 30);
            testEvent e(12, ZTString("test"));
            e.setFormat(1);
            e.setKind(6);
            test->onUpdateState(&e);
        }
        // Days of missed windows give a single missed failure. The test that follows on time
        // resets the row to 1, counted from the day it came.
        EXPECT_EQ(failureTexts(), std::vector<std::string>{missed});
        EXPECT_EQ(row(), (std::vector<std::string>{"1", std::to_string(c.counter)}));
    }
}

TEST_F(Supervision, AReportBetweenTheMinutePassReadingAMissAndStoringItLeavesOneFailure) {
    // The minute pass at 11:05 reads the row whose window 10:55 to 11:05 has
    // passed; before it stores the failure, a report of the station comes.
    const std::string hourly = " - " + text(91) + " [00 01:00 +/- 5]";
    addStation(13);
    const struct {
        const char* name;
        Action report;
        int stateTest;
        int64_t counter;
        std::vector<std::string> failures;
    } cases[] = {
        {"an alarm: missed, then counted from the alarm", {ALARM, 11, 5}, 1, at(11, 5), {text(1) + hourly}},
        {"a test: missed, then irregular", {TEST, 11, 5}, 5, at(11, 5), {text(1) + hourly, text(2) + hourly}},
        {"another station's report", {ALARM, 11, 5, 13}, 3, at(11, 0), {text(1) + hourly}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        insert({1, 60, 5, 1, at(10, 0)});
        // Opens the window at 10:55, so the 11:05 pass finds it overdue.
        act({MINUTE, 10, 55});
        notices();
        // The hook runs the case's report inside the 11:05 pass, after the pass has read the miss
        // and before it stores the failure.
        test->setBeforeMissedStores([&] { act(c.report); });
        act({MINUTE, 11, 5, 12, 1, 5});
        test->setBeforeMissedStores(nullptr);
        act({MINUTE, 11, 6});
        EXPECT_EQ(failureTexts(), c.failures);
        EXPECT_EQ(row(), (std::vector<std::string>{std::to_string(c.stateTest), std::to_string(c.counter)}));
        int broadcast = 0;
        for (const auto& n : notices()) broadcast += n.rfind("EVENT NEW ##", 0) == 0;
        // Each failure is broadcast exactly once, so the count of broadcasts matches the count of
        // stored texts.
        EXPECT_EQ(broadcast, static_cast<int>(c.failures.size()));
    }
}

}  // namespace
