// Reports, minute evaluations and edits race on one station's partitions
// while a workstation takes its notices: no deadlock, no marker left behind,
// and every off-schedule event that was stored was also broadcast.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Function/FunctionTestSupport.h"
#include "Function/FunctionZone.h"
#include "support/TestKontener.h"

namespace {

using orva::test::TestKontener;

class FunctionZoneThreaded : public fntest::FunctionDbTest {};

TEST_F(FunctionZoneThreaded, ReportsEvaluationsAndEditsRaceOnOneStation) {
    TestKontener k(&db);
    CClient* ws = k.addClient("op", 2);
    attachStation(12, addSubscriber(12));
    for (const char* SS : {"00", "01", "02", "03"}) addZone(12, SS, 4, 4);
    // Windows that run now (Monday 07:08:09), so the evaluations and the
    // edits keep setting required states that the reports then miss.
    tdb->exec("INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) VALUES "
              "(12, '01', 2, 0, '1 07:00:00', '1 16:00:00'), (12, '02', 1, 0, '1 07:00:00', '1 16:00:00')");
    FunctionZone* zone = k.getFunctionZone();
    constexpr int kRounds = 30;

    std::atomic<bool> done{false};
    std::atomic<int> eventNotices{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& n : TestKontener::drain(ws)) eventNotices += n.name == "EVENT";
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) zone->onUpdateState(12, ZTString(i % 2 ? "01" : "02"), i % 3 ? 1 : 2);
    });
    workers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) zone->onUpdateStateDef();
    });
    workers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            zone->zoneUpdate(12, ZTString("03"), ZTString(i % 2 ? "odd" : "even"), i % 2 ? 4 : 16, 12, ZTString("03"));
            zone->zoneInsert(12, ZTString("09"), ZTString("new"), 4);
            zone->zoneSelect(12, ZTString("-1"));
            zone->zoneDelete(12, ZTString("09"));
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            zone->zoneUpdate(12, ZTString("01"), ZTString("first"), 4, 12, ZTString("01"));
            zone->zoneCopy(15, ZTString("02"), 12);  // nothing to copy: 12/02 goes and comes back only by the insert below
            zone->zoneInsert(12, ZTString("02"), ZTString("zone 02"), 4);
        }
    });
    for (auto& t : workers) t.join();
    done = true;
    reader.join();
    for (const auto& n : TestKontener::drain(ws)) eventNotices += n.name == "EVENT";

    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableZone WHERE state!=0 OR rt!=''"), "0");
    EXPECT_EQ(tdb->scalar("SELECT group_concat(SS, ',') FROM (SELECT SS FROM tableZone WHERE ident=12 ORDER BY SS)"),
              "00,01,02,03");
    EXPECT_EQ(std::to_string(eventNotices.load()),
              tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE kind IN (10, 11)"));
}

}  // namespace
