// Partition schedules evaluated minute by minute on the settable clock: the
// required state of each partition, the marks of its windows, the notice
// and the off-schedule events of each evaluation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Function/FunctionTestSupport.h"
#include "Function/TableSynoptic.h"
#include "Function/ZoneSchedule.h"
#include "support/TestDatabase.h"
#include "support/TestEnv.h"

namespace {

using fntest::setNow;

// One evaluation of a scenario: the time, the partition's required state
// afterwards, and the window's state ("" once it is removed).
struct Step {
    int y, mo, d, h, mi;
    int required;
    std::string window;
};

// Evaluates partition schedules at set times into a recording sink. Weekly windows go in tableTime
// and dated windows in tableTimeEx; tableZone holds each partition's reported and required states.
class ZoneScheduleTest : public fntest::FunctionDbTest {
protected:
    // from and to are "D HH:MM:SS" with D the weekday: the tests use 1 for Monday 2024-05-06 and 7
    // for Sunday. Returns the largest rowid, which is this row only while no row has a larger one.
    int addWeekly(int ident, const std::string& SS, int type, int state, const std::string& from,
                  const std::string& to) {
        tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) VALUES (?, ?, ?, ?, ?, ?)",
                  {std::to_string(ident), SS, std::to_string(type), std::to_string(state), from, to});
        return std::stoi(tdb->scalar("SELECT max(rowid) FROM tableTime"));
    }
    // from and to are times of day; fromDate and toDate are "MM-DD HH:MM", matched again each
    // year. toValid is a full date and time at which the row expires.
    int addDated(int ident, const std::string& SS, int type, int state, const std::string& from,
                 const std::string& to, const std::string& fromDate, const std::string& toDate,
                 const std::string& toValid = "0000-00-00 00:00:00") {
        tdb->exec("INSERT INTO tableTimeEx (ident, SS, type, state, fromTime, toTime, fromDate, toDate, toValid) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {std::to_string(ident), SS, std::to_string(type), std::to_string(state), from, to, fromDate,
                   toDate, toValid});
        return std::stoi(tdb->scalar("SELECT max(rowid) FROM tableTimeEx"));
    }
    // scalar returns "" when no row has the rowid, which is how a removed window shows.
    std::string windowState(const char* table, int rowid) {
        return tdb->scalar(std::string("SELECT state FROM ") + table + " WHERE rowid=?", {std::to_string(rowid)});
    }
    // The required state is tableZone's stateZoneDef for the partition.
    int required(int ident = 12, const std::string& SS = "01") {
        return std::stoi(zoneColumn("stateZoneDef", ident, SS));
    }
    // The sink is cleared first, so each check sees only this evaluation. A new ZoneSchedule is
    // built each time, so only the database carries anything from one evaluation to the next.
    void evaluateAt(int y, int mo, int d, int h, int mi, int s = 0) {
        setNow(y, mo, d, h, mi, s);
        sink.clear();
        ZoneSchedule(&db).onUpdateStateDef(sink);
    }
    // Runs the steps; each evaluation leaves every marker cleared.
    void run(const char* what, const char* table, int rowid, const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            evaluateAt(s.y, s.mo, s.d, s.h, s.mi);
            const std::string at = std::string(what) + " at " + std::to_string(s.mo) + "-" + std::to_string(s.d) +
                                   " " + std::to_string(s.h) + ":" + std::to_string(s.mi);
            EXPECT_EQ(required(), s.required) << at;
            EXPECT_EQ(windowState(table, rowid), s.window) << at;
            // Exactly one update notice per evaluation, even when nothing changed.
            ASSERT_EQ(sink.notices.size(), 1u) << at;
            EXPECT_EQ(sink.notices[0].kind, ZONE_NOTICE_UPDATE) << at;
            // Every partition's state mark is back to 0 after each evaluation.
            EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableZone WHERE state!=0"), "0") << at;
        }
    }

    // Records notices and events in the order the schedule sends them.
    fntest::RecordingZoneSink sink{&db};
};

TEST_F(ZoneScheduleTest, WeeklyWindowStartsRaisesAndEnds) {
    // Partition 12/01 reports 1 and is required to be 4; the window of type 2 runs on Mondays from
    // 08:00 to 16:00.
    addZone(12, "01", 1, 4);
    const int w = addWeekly(12, "01", 2, 2, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 10, 0);  // Monday
    EXPECT_EQ(required(), 2);
    // A running window is marked 5, whatever mark it was inserted with.
    EXPECT_EQ(windowState("tableTime", w), "5");
    ASSERT_EQ(sink.notices.size(), 1u);
    EXPECT_EQ(sink.notices[0].kind, ZONE_NOTICE_UPDATE);
    // Fields: ident, SS, name, reported state, required state, mark, then an empty field; one
    // block for each partition that changed, closed by "$$".
    EXPECT_EQ(sink.notices[0].text, "##12||01||zone 01||1||2||5||||$$");
    ASSERT_EQ(sink.events.size(), 1u);
    const auto& e = sink.events[0];
    EXPECT_EQ(e.kind, 10);
    EXPECT_EQ(e.text, evtest::L(27));
    EXPECT_EQ(e.ident, 12);
    EXPECT_EQ(e.SS, "01");
    EXPECT_EQ(e.line, 255);
    EXPECT_EQ(e.serve, 16);
    EXPECT_EQ(e.format, 13);
    EXPECT_EQ(e.typeCCC, 0);
    // Recorded notices at the time the event was stored: 1, so the event goes out after the
    // notice.
    EXPECT_EQ(e.noticesBefore, 1u);  // after the notice

    // Nothing changes while it runs: an empty notice and no repeated event.
    evaluateAt(2024, 5, 6, 10, 1);
    // The window still runs and the required state is unchanged, so the notice is empty and the
    // event is not raised again.
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    EXPECT_TRUE(sink.events.empty());

    // The end time is excluded. At 16:00 the required state returns to 4, the window is marked 0,
    // and no event is raised for the return.
    evaluateAt(2024, 5, 6, 16, 0);
    EXPECT_EQ(required(), 4);
    EXPECT_EQ(windowState("tableTime", w), "0");
    EXPECT_EQ(sink.notices[0].text, "##12||01||zone 01||1||4||5||||$$");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(ZoneScheduleTest, AnEvaluationWhoseCommitFailsStoresNothingAndTheNextOneDoes) {
    addZone(12, "01", 1, 4);
    const int w = addWeekly(12, "01", 2, 2, "1 08:00:00", "1 16:00:00");
    // Another connection's open transaction holds a read lock on the file.
    sqlite3* reader = tdb->openConnection();
    // An open read transaction keeps the evaluation's connection from committing its writes.
    orva::test::TestDatabase::execOn(reader, "BEGIN; SELECT count(*) FROM tableTime;");
    evaluateAt(2024, 5, 6, 10, 0);
    // A nonzero autocommit means the failed evaluation left no transaction open on the connection.
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    orva::test::TestDatabase::execOn(reader, "COMMIT;");
    sqlite3_close(reader);
    // Nothing from the failed evaluation stays: the required state is still 4 and the window keeps
    // its inserted mark 2.
    EXPECT_EQ(required(), 4);
    EXPECT_EQ(windowState("tableTime", w), "2");

    // The next minute finds the window still running and applies it in full.
    evaluateAt(2024, 5, 6, 10, 1);
    EXPECT_EQ(required(), 2);
    EXPECT_EQ(windowState("tableTime", w), "5");
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

TEST_F(ZoneScheduleTest, ConfigurationRowSwitchesTheEvents) {
    const struct {
        const char* value;  // nullptr: no row
        size_t events;
    } cases[] = {{"true", 1}, {"TRUE", 1}, {"True", 1}, {"false", 0}, {"0", 0}, {nullptr, 1}};
    for (const auto& c : cases) {
        tdb->exec("DELETE FROM tableZone; DELETE FROM tableTime; DELETE FROM config WHERE name='tableZone';");
        if (c.value) tdb->exec("INSERT INTO config (name, value) VALUES ('tableZone', ?)", {c.value});
        addZone(12, "01", 2, 4);
        addWeekly(12, "01", 1, 1, "1 08:00:00", "1 16:00:00");
        evaluateAt(2024, 5, 6, 10, 0);
        // The required state is applied whether or not events are on.
        EXPECT_EQ(required(), 1) << (c.value ? c.value : "no row");
        ASSERT_EQ(sink.events.size(), c.events) << (c.value ? c.value : "no row");
        if (c.events) {
            // The partition reports 2 and the window requires 1: this pair gives kind 11, while
            // report 1 with required 2 gave kind 10.
            EXPECT_EQ(sink.events[0].kind, 11);
            EXPECT_EQ(sink.events[0].text, evtest::L(25));
        }
    }
}

TEST_F(ZoneScheduleTest, NoEventWithoutReportOrForOtherRequiredStates) {
    // A partition with report 4 gets its required state but no event.
    addZone(12, "01", 4, 4);  // no report yet
    addZone(12, "02", 1, 4);
    addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    addWeekly(12, "02", 7, 1, "1 08:00:00", "1 16:00:00");  // a type no event is made for
    evaluateAt(2024, 5, 6, 10, 0);
    EXPECT_EQ(required(12, "01"), 2);
    EXPECT_EQ(required(12, "02"), 7);
    EXPECT_TRUE(sink.events.empty());
    // Both partitions go in one notice, as two blocks in the order of their rows.
    EXPECT_EQ(sink.notices[0].text, "##12||01||zone 01||4||2||5||||##12||02||zone 02||1||7||5||||$$");
}

TEST_F(ZoneScheduleTest, WeeklyWindows) {
    struct Scenario {
        const char* what;
        int type;
        const char* from;
        const char* to;
        std::vector<Step> steps;
    };
    // Every weekly window below is inserted with mark 1.
    const Scenario scenarios[] = {
        {"wrapping past Sunday",
         1,
         "7 22:00:00",
         "1 06:00:00",
         {{2024, 5, 12, 21, 59, 4, "0"},
          {2024, 5, 12, 22, 0, 1, "5"},
          {2024, 5, 13, 5, 59, 1, "5"},
          {2024, 5, 13, 6, 0, 4, "0"},
          {2024, 5, 19, 22, 0, 1, "5"}}},
        {"starting within a minute",
         2,
         "1 08:00:30",
         "1 09:00:00",
         {{2024, 5, 6, 8, 0, 4, "0"}, {2024, 5, 6, 8, 1, 2, "5"}, {2024, 5, 6, 9, 0, 4, "0"}}},
        {"start equal to end", 2, "1 08:00:00", "1 08:00:00", {{2024, 5, 6, 8, 0, 4, "1"}, {2024, 5, 6, 9, 0, 4, "1"}}},
        {"idle and never applied", 2, "1 12:00:00", "1 14:00:00", {{2024, 5, 6, 10, 0, 4, "0"}}},
    };
    for (const Scenario& s : scenarios) {
        tdb->exec("DELETE FROM tableZone; DELETE FROM tableTime;");
        addZone(12, "01", 4, 4);
        const int w = addWeekly(12, "01", s.type, 1, s.from, s.to);
        run(s.what, "tableTime", w, s.steps);
    }
}

TEST_F(ZoneScheduleTest, IdleWindowChangesNothing) {
    addZone(12, "01", 1, 4);
    addWeekly(12, "01", 2, 1, "1 12:00:00", "1 14:00:00");
    addDated(12, "01", 2, 1, "12:00", "14:00", "01-01 00:00", "12-31 23:59");
    evaluateAt(2024, 5, 6, 10, 0);
    // The idle windows change no required state, so the notice is empty.
    EXPECT_EQ(required(), 4);
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(ZoneScheduleTest, DatedWindows) {
    struct Scenario {
        const char* what;
        const char* from;
        const char* to;
        const char* fromDate;
        const char* toDate;
        const char* toValid;
        std::vector<Step> steps;
    };
    // Dated windows are inserted with type 2 and mark 1.
    const Scenario scenarios[] = {
        {"on its dates every year until it expires",
         "08:00",
         "16:00",
         "05-01 00:00",
         "05-31 00:00",
         "2025-05-09 12:00:00",
         {{2024, 5, 6, 10, 0, 2, "5"},
          {2024, 5, 6, 16, 0, 4, "0"},
          {2024, 6, 3, 10, 0, 4, "0"},
          {2025, 5, 6, 10, 0, 2, "5"},
          {2025, 5, 9, 11, 59, 2, "5"},
          {2025, 5, 9, 12, 0, 4, ""}}},
        {"wrapping past midnight, two nights",
         "22:00",
         "06:00",
         "01-01 00:00",
         "12-31 23:59",
         "0000-00-00 00:00:00",
         {{2024, 5, 6, 21, 59, 4, "0"},
          {2024, 5, 6, 22, 0, 2, "5"},
          {2024, 5, 6, 23, 0, 2, "5"},
          {2024, 5, 7, 5, 59, 2, "5"},
          {2024, 5, 7, 6, 0, 4, "0"},
          {2024, 5, 7, 22, 0, 2, "5"},
          {2024, 5, 8, 6, 0, 4, "0"}}},
        {"all day",
         "00:00",
         "00:00",
         "05-06 00:00",
         "05-08 00:00",
         "0000-00-00 00:00:00",
         {{2024, 5, 5, 23, 59, 4, "0"},
          {2024, 5, 6, 0, 0, 2, "5"},
          {2024, 5, 7, 12, 0, 2, "5"},
          {2024, 5, 8, 0, 0, 4, "0"}}},
        {"dates across the new year",
         "00:00",
         "00:00",
         "12-20 00:00",
         "01-10 00:00",
         "0000-00-00 00:00:00",
         {{2024, 1, 5, 12, 0, 2, "5"},
          {2024, 1, 15, 12, 0, 4, "0"},
          {2024, 12, 19, 23, 59, 4, "0"},
          {2024, 12, 25, 12, 0, 2, "5"},
          {2025, 1, 1, 0, 0, 2, "5"}}},
    };
    for (const Scenario& s : scenarios) {
        tdb->exec("DELETE FROM tableZone; DELETE FROM tableTimeEx;");
        addZone(12, "01", 4, 4);
        const int w = addDated(12, "01", 2, 1, s.from, s.to, s.fromDate, s.toDate, s.toValid);
        run(s.what, "tableTimeEx", w, s.steps);
    }
}

TEST_F(ZoneScheduleTest, WrappingDatedWindowNoticesOnlyItsChanges) {
    addZone(12, "01", 1, 4);
    addDated(12, "01", 2, 1, "22:00", "06:00", "01-01 00:00", "12-31 23:59");
    // Only the start at 22:00 and the end at 06:00 change the notice; 22:01 still runs and sends
    // #PUSTO without another event.
    evaluateAt(2024, 5, 6, 22, 0);
    EXPECT_EQ(sink.notices[0].text, "##12||01||zone 01||1||2||5||||$$");
    EXPECT_EQ(sink.events.size(), 1u);
    evaluateAt(2024, 5, 6, 22, 1);
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    EXPECT_TRUE(sink.events.empty());
    evaluateAt(2024, 5, 7, 6, 0);
    EXPECT_EQ(sink.notices[0].text, "##12||01||zone 01||1||4||5||||$$");
}

TEST_F(ZoneScheduleTest, ExpiringWindowHandsOverToTheWeeklyOne) {
    addZone(12, "01", 4, 4);
    const int dated = addDated(12, "01", 2, 1, "00:00", "00:00", "01-01 00:00", "12-31 23:59", "2024-05-06 12:00:00");
    addWeekly(12, "01", 1, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 10, 0);
    // With both windows running, the dated window's type 2 is required over the weekly type 1.
    EXPECT_EQ(required(), 2);  // the dated window wins over the weekly one
    // At 12:00 the dated row expires and is removed, and in the same evaluation the running weekly
    // window's type 1 takes over.
    evaluateAt(2024, 5, 6, 12, 0);
    EXPECT_EQ(windowState("tableTimeEx", dated), "");
    EXPECT_EQ(required(), 1);
}

TEST_F(ZoneScheduleTest, WeeklyEndInsideADatedWindowKeepsTheDatedType) {
    addZone(12, "01", 4, 4);
    addDated(12, "01", 1, 1, "00:00", "00:00", "05-01 00:00", "05-31 00:00");
    const int weekly = addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 7, 59);
    EXPECT_EQ(required(), 1);
    // The weekly window's mark goes to 5 and later to 0, but the running dated window keeps type
    // 1, so the notice stays empty.
    evaluateAt(2024, 5, 6, 8, 0);  // the weekly window starts
    EXPECT_EQ(required(), 1);
    EXPECT_EQ(windowState("tableTime", weekly), "5");
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    evaluateAt(2024, 5, 6, 16, 0);  // and ends
    EXPECT_EQ(required(), 1);
    EXPECT_EQ(windowState("tableTime", weekly), "0");
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
}

TEST_F(ZoneScheduleTest, LaterWindowInTableOrderDecides) {
    addZone(12, "01", 4, 4);
    addZone(12, "02", 4, 4);
    addWeekly(12, "01", 1, 1, "1 08:00:00", "1 16:00:00");
    // In each table, the later row of two running windows decides: 01 gets 2 and 02 gets 1.
    addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    addWeekly(12, "02", 2, 1, "1 08:00:00", "1 16:00:00");
    addWeekly(12, "02", 1, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 8, 0);
    EXPECT_EQ(required(12, "01"), 2);
    EXPECT_EQ(required(12, "02"), 1);
}

TEST_F(ZoneScheduleTest, UnsupervisedPartitionKeepsSixteen) {
    // Required state 16 is kept: the window is still marked 5, but no notice change and no event
    // follow.
    addZone(12, "01", 1, 16);
    const int w = addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 10, 0);
    EXPECT_EQ(required(), 16);
    EXPECT_EQ(windowState("tableTime", w), "5");
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(ZoneScheduleTest, NothingToDoStillSendsAnEmptyNotice) {
    addZone(12, "01", 1, 4);
    evaluateAt(2024, 5, 6, 10, 0);
    ASSERT_EQ(sink.notices.size(), 1u);
    EXPECT_EQ(sink.notices[0].kind, ZONE_NOTICE_UPDATE);
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(ZoneScheduleTest, DeletedWindowsLeaveTheirPartitions) {
    addZone(12, "01", 4, 4);
    addZone(12, "02", 4, 4);
    const int weekly = addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    const int dated = addDated(12, "02", 2, 1, "00:00", "00:00", "05-01 00:00", "05-31 00:00");
    addWeekly(12, "02", 1, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 10, 0);
    EXPECT_EQ(required(12, "01"), 2);
    EXPECT_EQ(required(12, "02"), 2);
    // Mark 3 makes the evaluation remove the row. Each partition then falls back to what still
    // runs: nothing for 01, so 4; the weekly type 1 for 02.
    tdb->exec("UPDATE tableTime SET state=3 WHERE rowid=?", {std::to_string(weekly)});
    tdb->exec("UPDATE tableTimeEx SET state=3 WHERE rowid=?", {std::to_string(dated)});
    evaluateAt(2024, 5, 6, 10, 1);
    EXPECT_EQ(windowState("tableTime", weekly), "");
    EXPECT_EQ(windowState("tableTimeEx", dated), "");
    EXPECT_EQ(required(12, "01"), 4);
    EXPECT_EQ(required(12, "02"), 1);  // the weekly window that still runs
}

TEST_F(ZoneScheduleTest, WindowWithoutPartitionChangesNothing) {
    addZone(12, "01", 1, 4);
    // The window belongs to station 13, which has no partition 01, so nothing changes for 12/01.
    addWeekly(13, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    evaluateAt(2024, 5, 6, 10, 0);
    EXPECT_EQ(required(), 4);
    EXPECT_EQ(sink.notices[0].text, "#PUSTO");
}

TEST_F(ZoneScheduleTest, FailedStoreOfOneEventStillStoresTheNext) {
    addZone(12, "01", 1, 4);
    addZone(12, "02", 1, 4);
    addWeekly(12, "01", 2, 1, "1 08:00:00", "1 16:00:00");
    addWeekly(12, "02", 2, 1, "1 08:00:00", "1 16:00:00");
    setNow(2024, 5, 6, 10, 0, 0);
    // The sink refuses 01's event; the evaluation does not throw, still stores 02's event and
    // sends its one notice.
    sink.refuses = [](const Event* e) { return e->getSS().str() == "01"; };
    EXPECT_NO_THROW(ZoneSchedule(&db).onUpdateStateDef(sink));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].SS, "02");
    EXPECT_EQ(sink.notices.size(), 1u);
}

TEST_F(ZoneScheduleTest, AnEventOnItsWayIsNeitherRaisedAgainNorClearedByAnotherOperation) {
    addZone(12, "01", 1, 4);
    addWeekly(12, "01", 2, 2, "1 08:00:00", "1 16:00:00");
    setNow(2024, 5, 6, 10, 0, 0);
    // The set of events on their way is shared by both evaluations.
    ZoneTable::InFlight inFlight;
    fntest::RecordingZoneSink other{&db};
    std::string markerMeanwhile;
    // Another evaluation runs between this one's release of the database
    // and the store of its event.
    sink.beforeStore = [&] {
        // Runs inside this evaluation's store: the other evaluation sees the event on its way,
        // raises none, and leaves the mark at 5.
        ZoneSchedule(&db).onUpdateStateDef(other, &inFlight);
        markerMeanwhile = zoneColumn("state", 12, "01");
    };
    ZoneSchedule(&db).onUpdateStateDef(sink, &inFlight);
    EXPECT_TRUE(other.events.empty());
    EXPECT_EQ(markerMeanwhile, "5");
    ASSERT_EQ(sink.events.size(), 1u);
    // Once the event is stored, the mark is cleared and the in-flight set is empty.
    EXPECT_EQ(zoneColumn("state", 12, "01"), "0");
    EXPECT_TRUE(inFlight.empty());
}

TEST_F(ZoneScheduleTest, BoardsFollowAWindowThatBeginsAndEnds) {
    // With the boards on, the sink passes flag changes to the model.
    tdb->exec("UPDATE config SET value='1' WHERE name='synoptic'");
    const int sub = subscriberWithZone(1, 12, 1, 4);
    attachStation(13, sub);
    addZone(13, "01", 2, 4);
    TableSynoptic model(&db);
    model.initSub(&db);
    model.initZone(&db);
    sink.model = &model;
    const int both = LED_ZONE_STATE_1 | LED_ZONE_STATE_2;
    // The LED starts with both zone-state flags set.
    ASSERT_EQ(model.findLed(sub)->getState(), both);
    addWeekly(12, "01", 2, 0, "1 08:00:00", "1 16:00:00");

    struct Minute {
        int h, mi;
        int flags;     // the LED's flags afterwards
        // zoneFlags gets one list per evaluation, holding the subscriber only when its flags
        // changed.
        bool applied;  // the evaluation sent flags for the subscriber
    };
    for (const Minute& m : std::vector<Minute>{{7, 59, both, false},
                                               {8, 0, both | LED_ZONE_OFF_SCHEDULE, true},
                                               {15, 59, both | LED_ZONE_OFF_SCHEDULE, false},
                                               {16, 0, both, true}}) {
        evaluateAt(2024, 5, 6, m.h, m.mi);
        const std::string at = std::to_string(m.h) + ":" + std::to_string(m.mi);
        EXPECT_EQ(model.findLed(sub)->getState(), m.flags) << at;
        ASSERT_EQ(sink.zoneFlags.size(), 1u) << at;
        if (m.applied) {
            ASSERT_EQ(sink.zoneFlags[0].size(), 1u) << at;
            EXPECT_EQ(sink.zoneFlags[0][0].subId, sub);
            EXPECT_EQ(sink.zoneFlags[0][0].flags, m.flags);
        } else {
            EXPECT_TRUE(sink.zoneFlags[0].empty()) << at;
        }
    }
}

// The same evaluations in central Europe on the days the clock changes: a
// window time the clock shows twice counts once, at its first occurrence,
// and one the clock skips comes as far past the change as it lay past the
// start of the gap, as for the test windows and reminders.
class ZoneScheduleClockChanges : public ZoneScheduleTest {
protected:
    void SetUp() override {
        // The time zone is set before the base SetUp and restored to UTC after the base TearDown,
        // so the whole fixture runs in central European time.
        orva::test::setTimeZone(orva::test::kCentralEurope);
        ZoneScheduleTest::SetUp();
        // Hundreds of evaluations: no sync to the disk after each.
        db.insertSQL(ZTString("PRAGMA synchronous=OFF;"));
    }
    void TearDown() override {
        ZoneScheduleTest::TearDown();
        orva::test::setTimeZone("UTC");
    }

    // Evaluates every five minutes (the windows below begin and end on
    // such minutes) from `from` up to `to` (UTC seconds, each evaluation 5
    // seconds into its minute) and returns each change of partition 12/01's
    // required state, "<local time> <state>", and each event, "<local time>
    // event <kind>".
    std::vector<std::string> everyFiveMinutes(int64_t from, int64_t to) {
        std::vector<std::string> happened;
        int last = required();
        // The end is excluded and steps are 300 seconds, so every window edge on a five-minute
        // mark is evaluated once.
        for (int64_t t = from; t < to; t += 300) {
            orva::Clock::setManual((t + 5) * 1000);
            sink.clear();
            ZoneSchedule(&db).onUpdateStateDef(sink);
            const std::string at = orva::test::localTime(t);
            // Assigning inside the expression moves last to the new state, so only changes are
            // listed.
            if (required() != last) happened.push_back(at + " " + std::to_string(last = required()));
            for (const auto& e : sink.events) happened.push_back(at + " event " + std::to_string(e.kind));
        }
        return happened;
    }
};

TEST_F(ZoneScheduleClockChanges, WindowsInTheRepeatedAndTheSkippedHour) {
    using orva::test::utcSeconds;
    struct Scenario {
        const char* what;
        bool weekly;
        const char* from;  // time of day
        const char* to;
        const char* day;  // "MM-DD", a Sunday
        std::vector<std::string> expected;
    };
    const Scenario scenarios[] = {
        {"autumn, weekly 01:00 to 02:30", true, "01:00", "02:30", "10-27",
         {"2024-10-27 01:00 +0200 1", "2024-10-27 01:00 +0200 event 11", "2024-10-27 02:30 +0200 4"}},
        {"autumn, dated 01:00 to 02:30", false, "01:00", "02:30", "10-27",
         {"2024-10-27 01:00 +0200 1", "2024-10-27 01:00 +0200 event 11", "2024-10-27 02:30 +0200 4"}},
        {"autumn, weekly 02:30 to 03:30: two hours long", true, "02:30", "03:30", "10-27",
         {"2024-10-27 02:30 +0200 1", "2024-10-27 02:30 +0200 event 11", "2024-10-27 03:30 +0100 4"}},
        {"spring, weekly 02:30 to 04:00", true, "02:30", "04:00", "03-31",
         {"2024-03-31 03:30 +0200 1", "2024-03-31 03:30 +0200 event 11", "2024-03-31 04:00 +0200 4"}},
        {"spring, dated 01:00 to 02:30", false, "01:00", "02:30", "03-31",
         {"2024-03-31 01:00 +0100 1", "2024-03-31 01:00 +0100 event 11", "2024-03-31 03:30 +0200 4"}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        tdb->exec("DELETE FROM tableZone; DELETE FROM tableTime; DELETE FROM tableTimeEx;");
        addZone(12, "01", 2, 4);
        if (s.weekly) {
            addWeekly(12, "01", 1, 1, std::string("7 ") + s.from + ":00", std::string("7 ") + s.to + ":00");
        } else {
            // Each dated window covers only its Sunday, from 00:00 to the next day's 00:00.
            const std::string next = std::string(s.day) == "10-27" ? "10-28 00:00" : "04-01 00:00";
            addDated(12, "01", 1, 1, s.from, s.to, std::string(s.day) + " 00:00", next);
        }
        const int month = std::stoi(std::string(s.day).substr(0, 2)), day = std::stoi(std::string(s.day).substr(3));
        // From 00:55 on the day (its midnight is UTC+1 or +2) to 04:05 local.
        const int64_t midnight = utcSeconds(2024, month, day, 0, 0) - (month == 10 ? 7200 : 3600);
        // In October, midnight + 5 h 05 min reaches only 04:05 +0100, because the hour is
        // repeated. In March, midnight + 3 h 05 min already reaches 04:05 +0200, because an hour
        // is skipped.
        EXPECT_EQ(everyFiveMinutes(midnight + 55 * 60, midnight + (month == 10 ? 5 : 3) * 3600 + 5 * 60), s.expected);
    }
}

}  // namespace
