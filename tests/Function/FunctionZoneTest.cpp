// Partition reports and partition editing through the server's partition
// supervision: a container with one workstation receives the ZONE notices,
// and the off-schedule events take the real event road into Zdarzenie.
#include "Function/FunctionZone.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Function/FunctionTestSupport.h"
#include "Function/TableEvent.h"
#include "Function/ZoneSchedule.h"
#include "support/TestKontener.h"

namespace {

using evtest::L;
using orva::test::TestKontener;

// One tableZone row as a test sets it up: station ident, partition key SS, and the stateZone and
// stateZoneDef the partition starts with.
struct Zone {
    int ident;
    std::string SS;
    int stateZone, stateZoneDef;
};

// Every test runs against a TestKontener built on the fixture's database, with one workstation
// "op" whose queue sent() drains. Subscribers with boards 12 and 15 own the stations of the same
// ident, so reports for 12 and 15 reach a subscriber.
class FunctionZoneTest : public fntest::FunctionDbTest {
protected:
    void SetUp() override {
        FunctionDbTest::SetUp();
        k = std::make_unique<TestKontener>(&db);
        ws = k->addClient("op", 2);
        zone = k->getFunctionZone();
        attachStation(12, addSubscriber(12));
        attachStation(15, addSubscriber(15));
    }
    void TearDown() override {
        // The container was built on the fixture's database, so it is destroyed first, while that
        // database still exists.
        k.reset();
        FunctionDbTest::TearDown();
    }
    void addZones(const std::vector<Zone>& zones) {
        for (const Zone& z : zones) addZone(z.ident, z.SS, z.stateZone, z.stateZoneDef);
    }
    // Every notice sent since the last call: "NAME KIND text".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        // drain empties the workstation's queue, so each call returns only what came since the
        // previous call; tests also call sent() just to discard notices.
        for (const auto& n : TestKontener::drain(ws)) out.push_back(n.name + " " + n.kind + " " + n.text);
        return out;
    }
    static std::string zoneNotice(const char* kind, const std::string& text) { return std::string("ZONE ") + kind + " " + text; }
    // The partitions as "ident/SS desc stateZone stateZoneDef marker", in key order.
    std::vector<std::string> zones() {
        std::vector<std::string> out;
        for (const auto& r : tdb->query("SELECT ident, SS, \"desc\", stateZone, stateZoneDef, state, rt FROM tableZone "
                                        "ORDER BY ident, SS"))
            out.push_back(r[0] + "/" + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5] + r[6]);
        return out;
    }
    // The keys ("ident/SS") of a table's rows, in key order.
    std::vector<std::string> keys(const char* table) {
        std::vector<std::string> out;
        for (const auto& r : tdb->query(std::string("SELECT ident, SS FROM ") + table + " ORDER BY ident, SS"))
            out.push_back(r[0] + "/" + r[1]);
        return out;
    }
    void addWindows(int ident, const std::string& SS) {
        const std::vector<std::string> key{std::to_string(ident), SS};
        // Each key gets one row in each of tableTime, tableTimeEx and action. PartitionEditTable
        // calls these windows idle at the fixture's Monday 07:08:09, so they require nothing
        // during a test and only show where windows and actions end up after an edit.
        tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) "
                  "VALUES (?, ?, 2, 0, '3 08:00:00', '3 16:00:00')", key);
        tdb->exec("INSERT INTO tableTimeEx (ident, SS, type, state, fromTime, toTime, fromDate, toDate, toValid) "
                  "VALUES (?, ?, 1, 0, '08:00', '16:00', '12-01 00:00', '12-31 00:00', '0000-00-00 00:00:00')", key);
        tdb->exec("INSERT INTO action (ident, SS, lp, opis) VALUES (?, ?, 1, 'call')", key);
    }
    std::vector<std::string> windowsAndActions() {
        std::vector<std::string> out;
        // Output is grouped by table in this fixed order, then by key, so expectations list
        // tableTime rows first, then tableTimeEx, then action.
        for (const char* t : {"tableTime", "tableTimeEx", "action"})
            for (const std::string& key : keys(t)) out.push_back(std::string(t) + " " + key);
        return out;
    }

    std::unique_ptr<TestKontener> k;
    CClient* ws = nullptr;
    FunctionZone* zone = nullptr;
};

// ---- Reports ----

struct Raised {
    std::string SS;
    int kind;
    std::string text;
};

// One report scenario: the rows before the report, the config value, the reported partition and
// state, the expected UPDATE text, and the events expected in Zdarzenie in id order.
struct ReportCase {
    const char* name;
    std::vector<Zone> zones;
    std::optional<std::string> config;  // configuration row tableZone; none: the row is missing
    std::string SS;
    int state;
    std::string notice;
    std::vector<Raised> raised;
};

TEST_F(FunctionZoneTest, ReportTable) {
    // Rows 12/03 (4, 2) and 12/00 (4, 16) after a report of state 1 on "03". Both rows carry the
    // new state 1 beside their unchanged required states 2 and 16, so the whole-station row
    // follows the partition's report.
    const std::string both = "##12||03||zone 03||1||2||4||||##12||00||zone 00||1||16||4||||$$";
    const ReportCase cases[] = {
        {"partition and whole-station row in one notice", {{12, "03", 4, 2}, {12, "00", 4, 16}}, "true", "03", 1, both,
         {{"03", 10, L(27)}}},
        {"two events, table order", {{12, "03", 4, 1}, {12, "00", 4, 1}}, "true", "03", 2,
         "##12||03||zone 03||2||1||4||||##12||00||zone 00||2||1||4||||$$", {{"03", 11, L(25)}, {"00", 11, L(25)}}},
        {"nothing changes: empty notice, no event though off schedule", {{12, "03", 1, 2}, {12, "00", 1, 16}}, "true",
         "03", 1, "#PUSTO", {}},
        {"reaches the required state", {{12, "03", 4, 2}}, "true", "03", 2, "##12||03||zone 03||2||2||4||||$$", {}},
        {"nothing required", {{12, "03", 2, 4}}, "true", "03", 1, "##12||03||zone 03||1||4||4||||$$", {}},
        {"not supervised", {{12, "03", 2, 16}}, "true", "03", 1, "##12||03||zone 03||1||16||4||||$$", {}},
        {"events switched off", {{12, "03", 4, 2}}, "false", "03", 1, "##12||03||zone 03||1||2||4||||$$", {}},
        {"TRUE in capitals", {{12, "03", 4, 2}}, "TRUE", "03", 1, "##12||03||zone 03||1||2||4||||$$",
         {{"03", 10, L(27)}}},
        {"missing row counts as true", {{12, "03", 4, 2}}, std::nullopt, "03", 1, "##12||03||zone 03||1||2||4||||$$",
         {{"03", 10, L(27)}}},
        {"required state other than 1, 2, 4, 16: no event", {{12, "03", 4, 7}}, "true", "03", 1,
         "##12||03||zone 03||1||7||4||||$$", {}},
        {"other partitions and stations stay", {{12, "05", 4, 2}, {15, "03", 4, 2}}, "true", "03", 1, "#PUSTO", {}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty tableZone, no stored events of kinds 10 and 11, and no
        // config row. The row is written back only when the case gives a value, so std::nullopt
        // exercises the missing row.
        tdb->exec("DELETE FROM tableZone");
        tdb->exec("DELETE FROM Zdarzenie WHERE kind IN (10, 11)");
        tdb->exec("DELETE FROM config WHERE name='tableZone'");
        if (c.config) tdb->exec("INSERT INTO config (name, value) VALUES ('tableZone', ?)", {*c.config});
        addZones(c.zones);

        // Traced examples from the table: state 1 against a required 2 raises kind 10 with L(27),
        // and state 2 against a required 1 raises kind 11 with L(25). A required 4, 16 or 7, a
        // config of "false", or an unchanged state raises nothing.
        zone->onUpdateState(12, ZTString(c.SS.c_str()), c.state);

        const std::vector<std::string> notices = sent();
        // The workstation gets exactly one ZONE UPDATE, then one EVENT NEW per stored event; a
        // count mismatch stops the case before indexing.
        ASSERT_EQ(notices.size(), 1 + c.raised.size());
        EXPECT_EQ(notices[0], zoneNotice("UPDATE", c.notice));  // the notice comes before its events
        for (size_t i = 1; i < notices.size(); ++i) EXPECT_EQ(notices[i].rfind("EVENT NEW ##", 0), 0u) << notices[i];
        const auto stored = tdb->query("SELECT linia, ident, SS, kind, text, obsl, cid, ccctype FROM Zdarzenie "
                                       "WHERE kind IN (10, 11) ORDER BY id");
        ASSERT_EQ(stored.size(), c.raised.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            const auto& row = stored[i];
            // Whatever the case, every stored event has linia 255, ident 12, obsl 16, cid 13 and
            // ccctype 0; only SS, kind and text vary.
            EXPECT_EQ(row[0], "255");
            EXPECT_EQ(row[1], "12");
            EXPECT_EQ(row[2], c.raised[i].SS);
            EXPECT_EQ(row[3], std::to_string(c.raised[i].kind));
            EXPECT_EQ(row[4], c.raised[i].text);
            EXPECT_EQ(row[5], "16");
            EXPECT_EQ(row[6], "13");
            EXPECT_EQ(row[7], "0");
        }
        // After every report, no row keeps a marker: state is back to 0 and rt is empty.
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableZone WHERE state!=0 OR rt!=''"), "0");
    }
}

// The test runs 2 causes times 5 edits, so 10 passes. Each pass starts from empty tables and a
// trigger that refuses only inserts of SS '03'. 12/00's event is stored, while 12/03's event stays
// owed through its marker. The edit and the two evaluations then decide where that owed event
// lands and whether it lands only once.
TEST_F(FunctionZoneTest, AnOffScheduleEventRefusedOnceIsRaisedOnceByTheNextPass) {
    // Partition 12/03 goes off its schedule, by a report or by a window that
    // begins (Monday 07:08:09), beside 12/00; a trigger refuses 12/03's event
    // for that one operation. A workstation may edit in between; then the
    // trigger goes and two minute evaluations follow.
    const struct {
        const char* name;
        std::function<void()> offSchedule;
    } causes[] = {
        {"report",
         [&] {
             addZones({{12, "03", 4, 1}, {12, "00", 4, 1}});
             zone->onUpdateState(12, ZTString("03"), 2);
         }},
        {"window begins",
         [&] {
             // Both rows are reported in 2 and require 4. The type 1 window running Monday 07:00
             // to 16:00 then sets a requirement that the reported 2 misses, so the same two events
             // are owed as in the report cause.
             addZones({{12, "03", 2, 4}, {12, "00", 2, 4}});
             for (const char* SS : {"03", "00"})
                 tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) "
                           "VALUES (12, ?, 1, 2, '1 07:00:00', '1 16:00:00')",
                           {SS});
             zone->onUpdateStateDef();
         }},
    };
    const struct {
        const char* name;
        std::function<void()> edit;
        const char* SS;  // the partition's key afterwards
        int raised;      // its events afterwards
    } edits[] = {
        {"no edit", [] {}, "03", 1},
        {"another partition added and listed",
         [&] {
             zone->zoneInsert(12, ZTString("05"), ZTString("new"), 4);
             // Inserting and listing must not disturb 12/03's owed event: edit.raised stays 1
             // under the old key.
             zone->zoneSelect(12, ZTString("-1"));
         },
         "03", 1},
        {"renamed, still supervised", [&] { zone->zoneUpdate(12, ZTString("03"), ZTString("hall"), 1, 12, ZTString("03")); },
         "03", 1},
        {"moved to another key", [&] { zone->zoneUpdate(12, ZTString("04"), ZTString("hall"), 1, 12, ZTString("03")); },
         "04", 1},
        {"made unsupervised: nothing owed",
         [&] { zone->zoneUpdate(12, ZTString("03"), ZTString("hall"), 16, 12, ZTString("03")); }, "03", 0},
    };
    for (const auto& cause : causes) {
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(cause.name) + ", " + edit.name);
            for (const char* t : {"tableZone", "tableTime", "Zdarzenie WHERE kind IN (10, 11)"})
                tdb->exec(std::string("DELETE FROM ") + t);
            tdb->exec("CREATE TRIGGER refuse03 BEFORE INSERT ON Zdarzenie WHEN NEW.SS='03' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            cause.offSchedule();
            // The trigger let only 12/00's event through.
            EXPECT_EQ(tdb->scalar("SELECT group_concat(SS) FROM Zdarzenie WHERE kind IN (10, 11)"), "00");
            EXPECT_NE(zoneColumn("state", 12, "03"), "0") << "the marker stays with its event";
            edit.edit();
            // The trigger goes before the evaluations so that they can store 12/03's event, and
            // sent() then discards the notices of the cause and the edit.
            tdb->exec("DROP TRIGGER refuse03");
            sent();
            zone->onUpdateStateDef();
            // The second evaluation proves that the owed event is raised by one pass only, never
            // again by the next.
            zone->onUpdateStateDef();

            EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind IN (10, 11) AND SS=?", {edit.SS}),
                      std::to_string(edit.raised));
            EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind IN (10, 11)"),
                      std::to_string(1 + edit.raised));
            int broadcast = 0;
            for (const std::string& n : sent()) broadcast += n.rfind("EVENT NEW ##", 0) == 0;
            // Exactly the events stored by the evaluations are broadcast; 12/00's notice was
            // discarded before them.
            EXPECT_EQ(broadcast, edit.raised);
            EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableZone WHERE state!=0 OR rt!=''"), "0");
        }
    }
}

TEST_F(FunctionZoneTest, APartitionAtAnyRowidRaisesItsEventAndKeepsAnOwedMarker) {
    // An operator may give a row any rowid, past 32 bits too. Its event is
    // refused once: the marker stays owed, and the next pass raises it.
    addZones({{12, "03", 4, 1}});
    // 1099511627776 is 2^40, a rowid above 32 bits; the row's key stays 12/03.
    tdb->exec("UPDATE tableZone SET rowid=1099511627776");
    // This trigger refuses every insert, so the report's kind 11 event for 12/03 (reported 2,
    // required 1) cannot be stored.
    tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie BEGIN SELECT RAISE(ABORT, 'refused'); END");
    zone->onUpdateState(12, ZTString("03"), 2);
    EXPECT_NE(zoneColumn("state", 12, "03"), "0");
    tdb->exec("DROP TRIGGER refuse");
    // There is no 12/00 row, yet this report on the same station clears 12/03's marker: the pass
    // stores the owed event.
    zone->onUpdateState(12, ZTString("00"), 2);  // another partition's report
    EXPECT_EQ(zoneColumn("state", 12, "03"), "0");
    zone->onUpdateStateDef();
    // The following evaluation finds the marker cleared and does not raise 12/03's event again, so
    // there is exactly one.
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind=11 AND SS='03'"), "1");
}

TEST_F(FunctionZoneTest, MinuteEvaluationBroadcastsAndRaises) {
    addZones({{12, "01", 1, 4}});
    // A type 2 window running Monday 07:00 to 16:00 makes the evaluation raise the required state
    // from 4 to 2. The reported 1 then misses it, giving kind 10 as in the report table.
    tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) "
              "VALUES (12, '01', 2, 0, '1 07:00:00', '1 16:00:00')");
    zone->onUpdateStateDef();  // Monday 07:08:09
    const std::vector<std::string> notices = sent();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], zoneNotice("UPDATE", "##12||01||zone 01||1||2||5||||$$"));
    EXPECT_EQ(notices[1].rfind("EVENT NEW ##", 0), 0u);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind=10 AND SS='01' AND linia=255"), "1");
}

TEST_F(FunctionZoneTest, ManyOffScheduleEventsOfOneMinuteAreStoredInChunksAndEachSentOn) {
    // 99 partitions reported in 2 whose windows requiring 1 begin now
    // (Monday 07:08:09).
    constexpr int kPartitions = 99;
    std::string all;
    for (int p = 1; p <= kPartitions; ++p) {
        std::string SS = std::to_string(p);
        // Keys are padded to two digits ("01".."99"), so text order, the key order of the ZONE
        // notice and numeric order all agree with `all`.
        if (p < 10) SS.insert(0, 1, '0');
        addZone(12, SS, 2, 4);
        tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) "
                  "VALUES (12, ?, 1, 0, '1 07:00:00', '1 16:00:00')",
                  {SS});
        if (!all.empty()) all += ',';
        all += SS;
    }
    int commits = 0;
    // Counts every commit on the database's sqlite handle during the single evaluation below.
    sqlite3_commit_hook(
        db.handle(),
        [](void* n) {
            ++*static_cast<int*>(n);
            return 0;
        },
        &commits);
    zone->onUpdateStateDef();
    // The hook is removed at once, so later commits, including the fixture's, neither reach nor
    // outlive the local counter.
    sqlite3_commit_hook(db.handle(), nullptr, nullptr);

    EXPECT_EQ(tdb->scalar("SELECT group_concat(SS) FROM (SELECT SS FROM Zdarzenie WHERE kind=11 ORDER BY id)"), all);
    // Fewer than 49 commits for 99 events means the events went in by chunks, each committed as
    // one unit.
    EXPECT_LT(commits, kPartitions / 2) << "stored a chunk at a time, not event by event";
    const std::vector<std::string> notices = sent();
    // One ZONE UPDATE listing all 99 rows, then 99 EVENT NEW notices.
    ASSERT_EQ(notices.size(), 1u + kPartitions);
    EXPECT_EQ(notices[0].rfind("ZONE UPDATE ##12||01||", 0), 0u);
    for (size_t i = 1; i < notices.size(); ++i) EXPECT_EQ(notices[i].rfind("EVENT NEW ##", 0), 0u) << notices[i];
    TableEvent* registered = k->getTableEvent();
    // The registered table is read under its own lock; it must hold all 99 events.
    registered->lock();
    EXPECT_EQ(registered->getArrayEvent()->size(), kPartitions);
    registered->unlock();
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableZone WHERE state!=0"), "0");
}

// ---- Editing ----

TEST_F(FunctionZoneTest, SelectListsEveryoneOneStationOrOnePartition) {
    // Rows are listed by ident, then SS, whatever order they were inserted in, and select notices
    // begin each row with "##0||".
    addZones({{15, "01", 4, 4}, {12, "03", 1, 2}, {12, "01", 2, 16}});
    const std::string z1201 = "##0||12||01||zone 01||2||16||";
    const std::string z1203 = "##0||12||03||zone 03||1||2||";
    const std::string z1501 = "##0||15||01||zone 01||4||4||";
    const struct {
        int ident;
        const char* SS;
        std::string text;
    } cases[] = {{-1, "03", z1201 + z1203 + z1501 + "$$"},
                 {12, "-1", z1201 + z1203 + "$$"},
                 {12, "03", z1203 + "$$"},
                 {13, "-1", "#PUSTO"}};
    for (const auto& c : cases) {
        zone->zoneSelect(c.ident, ZTString(c.SS));
        EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("NEW", c.text)}) << c.ident << "/" << c.SS;
    }
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind IN (10, 11)"), "0");
}

TEST_F(FunctionZoneTest, InsertAndRepeatedKey) {
    // The description with a quote and SQL text is stored and sent back unchanged, and the new row
    // starts with stateZone 4.
    zone->zoneInsert(12, ZTString("01"), ZTString("Hall 'A'; DROP TABLE x"), 2);
    EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("NEW", "##12||01||Hall 'A'; DROP TABLE x||4||2||1||||$$")});
    // The same key again leaves the first row as it was and answers "#PUSTO".
    zone->zoneInsert(12, ZTString("01"), ZTString("other"), 4);
    EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("NEW", "#PUSTO")});
    EXPECT_EQ(zones(), std::vector<std::string>{"12/01 Hall 'A'; DROP TABLE x 4 2 0"});
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind IN (10, 11)"), "0");  // editing raises nothing
}

TEST_F(FunctionZoneTest, StationMovesWithItsWindowsAndActions) {
    addZones({{12, "00", 1, 16}, {12, "01", 2, 1}, {13, "01", 4, 4}});
    addWindows(12, "01");
    addWindows(13, "01");
    // Every row of station 12 moves to 20 together with its windows and actions. The notice
    // carries the old ident 12 after each row, and station 13's rows are untouched.
    zone->zoneUpdate(20, 12);
    EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice(
                          "UPDATE", "##20||00||zone 00||1||16||2||12||##20||01||zone 01||2||1||2||12||$$")});
    EXPECT_EQ(zones(), (std::vector<std::string>{"13/01 zone 01 4 4 0", "20/00 zone 00 1 16 0", "20/01 zone 01 2 1 0"}));
    EXPECT_EQ(windowsAndActions(), (std::vector<std::string>{"tableTime 13/01", "tableTime 20/01", "tableTimeEx 13/01",
                                                             "tableTimeEx 20/01", "action 13/01", "action 20/01"}));
}

TEST_F(FunctionZoneTest, PartitionEditTable) {
    // Monday 2024-05-06 07:08:09. A running weekly window of type 2 and, when
    // asked, a running dated window of type 1 on partition 12/01.
    const struct {
        // mode is the required state asked for; weekly and dated add running windows beside the
        // idle ones; windows lists the expected rows after the edit, in windowsAndActions() order.
        const char* name;
        int mode;
        bool weekly;
        bool dated;
        int required;  // stateZoneDef afterwards
        std::vector<std::string> windows;
    } cases[] = {
        {"mode 4 inside a type 2 window stays 2", 4, true, false, 2,
         {"tableTime 12/02", "tableTime 12/02", "tableTimeEx 12/02", "action 12/02"}},
        {"a running dated window decides over the weekly one", 4, true, true, 1,
         {"tableTime 12/02", "tableTime 12/02", "tableTimeEx 12/02", "tableTimeEx 12/02", "action 12/02"}},
        {"no running window: the mode", 1, false, false, 1, {"tableTime 12/02", "tableTimeEx 12/02", "action 12/02"}},
        {"mode 16 removes the windows", 16, true, false, 16, {"action 12/02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* t : {"tableZone", "tableTime", "tableTimeEx", "action"}) tdb->exec(std::string("DELETE FROM ") + t);
        addZones({{12, "01", 1, 4}});
        addWindows(12, "01");  // idle ones
        // A running weekly window of type 2, in state 5, Monday 07:00 to 16:00.
        if (c.weekly)
            tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) "
                      "VALUES (12, '01', 2, 5, '1 07:00:00', '1 16:00:00')");
        // A running dated window of type 1, in state 5, 07:00 to 08:00 throughout May.
        if (c.dated)
            tdb->exec("INSERT INTO tableTimeEx (ident, SS, type, state, fromTime, toTime, fromDate, toDate, toValid) "
                      "VALUES (12, '01', 1, 5, '07:00', '08:00', '05-01 00:00', '05-31 00:00', '0000-00-00 00:00:00')");

        // The edit renames 12/01 to 12/02 as "New". The windows and actions follow the key, except
        // that mode 16 drops both windows and keeps only the action.
        zone->zoneUpdate(12, ZTString("02"), ZTString("New"), c.mode, 12, ZTString("01"));

        const std::string def = std::to_string(c.required);
        EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("UPDATE", "##12||02||New||1||" + def + "||2||12||01||$$")});
        EXPECT_EQ(zones(), std::vector<std::string>{"12/02 New 1 " + def + " 0"});
        EXPECT_EQ(windowsAndActions(), c.windows);
        // The next minute's evaluation keeps what the windows require.
        zone->onUpdateStateDef();
        sent();
        // The evaluation one minute later must leave stateZoneDef exactly as the edit set it.
        EXPECT_EQ(zoneColumn("stateZoneDef", 12, "02"), def);
    }
}

TEST_F(FunctionZoneTest, KeyChangeOntoAnExistingKeyChangesNothing) {
    addZones({{12, "01", 1, 4}, {12, "02", 2, 4}});
    addWindows(12, "01");
    // Moving 12/01 onto the existing key 12/02 is refused as a whole. The notice is "#PUSTO", both
    // rows keep their values, and 12/01's windows and actions stay where they were.
    zone->zoneUpdate(12, ZTString("02"), ZTString("New"), 16, 12, ZTString("01"));
    EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("UPDATE", "#PUSTO")});
    EXPECT_EQ(zones(), (std::vector<std::string>{"12/01 zone 01 1 4 0", "12/02 zone 02 2 4 0"}));
    EXPECT_EQ(windowsAndActions(), (std::vector<std::string>{"tableTime 12/01", "tableTimeEx 12/01", "action 12/01"}));
}

TEST_F(FunctionZoneTest, DeleteTable) {
    const struct {
        const char* name;
        int ident;
        // When SS is nullptr, the ident-only overload deletes every row of the station.
        const char* SS;  // nullptr: the whole station
        std::string notice;
        std::vector<std::string> zones;
        std::vector<std::string> windows;
    } cases[] = {
        {"one partition", 12, "01", "##12||01||zone 01||1||2||3||||$$", {"12/00 zone 00 1 16 0", "15/01 zone 01 4 4 0"},
         {"tableTime 12/00", "tableTime 15/01", "tableTimeEx 12/00", "tableTimeEx 15/01", "action 12/00",
          "action 15/01"}},
        {"whole-station row stays, its windows go", 12, "00", "#PUSTO",
         {"12/00 zone 00 1 16 0", "12/01 zone 01 1 2 0", "15/01 zone 01 4 4 0"},
         {"tableTime 12/01", "tableTime 15/01", "tableTimeEx 12/01", "tableTimeEx 15/01", "action 12/01",
          "action 15/01"}},
        {"whole station", 12, nullptr, "##12||00||zone 00||1||16||3||||##12||01||zone 01||1||2||3||||$$",
         {"15/01 zone 01 4 4 0"}, {"tableTime 15/01", "tableTimeEx 15/01", "action 15/01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* t : {"tableZone", "tableTime", "tableTimeEx", "action"}) tdb->exec(std::string("DELETE FROM ") + t);
        addZones({{12, "00", 1, 16}, {12, "01", 1, 2}, {15, "01", 4, 4}});
        for (const char* SS : {"00", "01"}) addWindows(12, SS);
        addWindows(15, "01");
        if (c.SS) zone->zoneDelete(c.ident, ZTString(c.SS));
        else zone->zoneDelete(c.ident);
        EXPECT_EQ(sent(), std::vector<std::string>{zoneNotice("DELETE", c.notice)});
        EXPECT_EQ(zones(), c.zones);
        EXPECT_EQ(windowsAndActions(), c.windows);
    }
}

TEST_F(FunctionZoneTest, CopyReplacesTheTargetsPartitions) {
    addZones({{12, "00", 1, 16}, {12, "01", 2, 1}, {12, "03", 1, 4}, {15, "00", 2, 16}, {15, "01", 2, 4}, {15, "02", 1, 2}});
    addWindows(12, "01");
    addWindows(15, "02");
    // The copy of all of 12 onto 15 first deletes 15's three rows (DELETE notice), then inserts
    // copies of 12's rows with stateZone 4 (NEW notice). Traced: 12/00 required 16 arrives as 16,
    // 12/03 required 4 as 4, and 12/01 required 1 arrives as 4.
    zone->zoneCopy(12, ZTString("-1"), 15);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{
                  zoneNotice("DELETE",
                             "##15||00||zone 00||2||16||3||||##15||01||zone 01||2||4||3||||##15||02||zone 02||1||2||3||||$$"),
                  zoneNotice("NEW",
                             "##15||00||zone 00||4||16||1||||##15||01||zone 01||4||4||1||||##15||03||zone 03||4||4||1||||$$")}));
    EXPECT_EQ(zones(), (std::vector<std::string>{"12/00 zone 00 1 16 0", "12/01 zone 01 2 1 0", "12/03 zone 03 1 4 0",
                                                 "15/00 zone 00 4 16 0", "15/01 zone 01 4 4 0", "15/03 zone 03 4 4 0"}));
    // Windows and actions are not copied; the target's went with its partitions.
    EXPECT_EQ(windowsAndActions(), (std::vector<std::string>{"tableTime 12/01", "tableTimeEx 12/01", "action 12/01"}));
}

TEST_F(FunctionZoneTest, CopyOfTheWholeStationRowKeepsTheTargetsRow) {
    addZones({{12, "00", 1, 16}, {15, "00", 2, 4}});
    zone->zoneCopy(12, ZTString("00"), 15);
    // Copying only the whole-station row touches neither row: both notices are "#PUSTO", and 15/00
    // keeps (2, 4).
    EXPECT_EQ(sent(), (std::vector<std::string>{zoneNotice("DELETE", "#PUSTO"), zoneNotice("NEW", "#PUSTO")}));
    EXPECT_EQ(zones(), (std::vector<std::string>{"12/00 zone 00 1 16 0", "15/00 zone 00 2 4 0"}));
}

TEST_F(FunctionZoneTest, CopyOntoItselfKeepsEverythingAndSendsNothing) {
    addZones({{12, "00", 1, 16}, {12, "01", 2, 1}});
    addWindows(12, "01");
    const std::vector<std::string> before = zones();
    for (const char* SS : {"-1", "01"}) {
        // Copying a station onto itself, whole or one partition, sends nothing and leaves the
        // rows, windows and actions unchanged.
        zone->zoneCopy(12, ZTString(SS), 12);
        EXPECT_TRUE(sent().empty()) << SS;
        EXPECT_EQ(zones(), before) << SS;
        EXPECT_EQ(windowsAndActions(), (std::vector<std::string>{"tableTime 12/01", "tableTimeEx 12/01", "action 12/01"}));
    }
}

}  // namespace
