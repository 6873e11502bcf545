// The synoptic model shared by a line thread that sends the boards and the
// threads that change LEDs (the road, the register, workstation commands),
// all on one database: no race, no deadlock, and the flags end consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Function/FunctionTestSupport.h"
#include "Function/SynopticOutput.h"
#include "Function/TableSynoptic.h"
#include "platform/Settings.h"

namespace {

class TableSynopticThreaded : public fntest::FunctionDbTest {};

TEST_F(TableSynopticThreaded, LineSendsWhileLedsChange) {
    orva::Clock::setReal();
    orva::Settings::get().setTimingMs("synoptic_piece_pause", 0);
    tdb->exec("UPDATE config SET value='2', beeper='true' WHERE name='synoptic'");
    const int sub = subscriberWithZone(5, 0x1234, 4, 4);
    TableSynoptic model(&db);
    model.initSub(&db);
    model.initZone(&db);

    struct Counter : SynopticSink {
        long bytes = 0;
        void write(const ByteArray& piece) override { bytes += piece.getLength(); }
    };
    std::atomic<bool> stop{false};
    Counter sink;
    std::thread line([&] {
        while (!stop) sendSynoptic(&model, false, sink);
    });
    std::thread road([&] {
        for (int i = 0; i < 200; ++i) {
            auto alarm = event(i, sub, KIND_ALARM);
            model.refreshLastEvent(alarm.get());
            model.addEvent(alarm.get(), true);
            model.removeEvent(alarm.get());
        }
    });
    std::thread workstation([&] {
        for (int i = 0; i < 20; ++i) {
            db.insertSQL(ZTString(i % 2 ? "UPDATE tableZone SET stateZone=2;" : "UPDATE tableZone SET stateZone=1;"));
            model.updateZone(&db, 0x1234);
            model.updateSub(&db, sub);
        }
    });
    road.join();
    workstation.join();
    stop = true;
    line.join();
    orva::Settings::get().setTimingMs("synoptic_piece_pause", 30);

    const LedSynoptic* led = model.findLed(sub);
    ASSERT_NE(led, nullptr);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2);  // every alarm left, the last report was 2
    EXPECT_GT(sink.bytes, 0);
}

}  // namespace
