// The synoptic board model: frames byte for byte, what getData hands out per
// call, the output in pieces, and the LED flags from subscribers, registered
// events and partitions.
#include <gtest/gtest.h>

#include <vector>

#include "Function/FunctionTestSupport.h"
#include "Function/LedSynoptic.h"
#include "Function/SynopticOutput.h"
#include "Function/TableSynoptic.h"
#include "Util/ArrayList.h"
#include "platform/Settings.h"

namespace {

using fntest::hex;

// createData(0, 0, 170, 85), with two values, gives two six-byte frames. The first frame,
// addressed to board 63, is the one getData sends first.
TEST(SynopticFrameTest, FramesByteForByte) {
    EXPECT_EQ(hex(LedSynoptic::createData(63, 0, 5)), "54 53 FE 85 80 AA");
    EXPECT_EQ(hex(LedSynoptic::createData(0, 0, 170, 85)), "54 53 81 AA 80 D2 54 53 80 D5 81 FD");
    EXPECT_EQ(hex(LedSynoptic::createData(1, 10, 200)), "54 53 83 C8 8A FC");
}

TEST(SynopticFrameTest, ValueOutside8BitsKeepsTheAddress) {
    // -1 is sent as 255 and 256 as 0: bit 7 of the value is the only value
    // bit in byte 2, which otherwise holds board 1.
    EXPECT_EQ(hex(LedSynoptic::createData(1, 0, -1)).substr(0, 14), "54 53 83 FF 80");
    // Only the first five bytes are compared, so the rest of the frame plays no part here. Through
    // boardOf, 0x82 still gives board 1, while its cleared bit 0 gives value bit 7 as 0.
    EXPECT_EQ(hex(LedSynoptic::createData(1, 0, 256)).substr(0, 14), "54 53 82 80 80");
}

TEST(SynopticFrameTest, MappingLookup) {
    const std::vector<LedState> states{{16, 255}, {16, 1}, {2, 7}};
    EXPECT_EQ(LedSynoptic::getSchema(states, 16), 255);  // the first row of a code wins
    EXPECT_EQ(LedSynoptic::getSchema(states, 2), 7);
    EXPECT_EQ(LedSynoptic::getSchema(states, 48), 0);    // no row: 0
}

// Text beyond 63, including an overflowing number, gives 63. Negative, empty, non-numeric or
// partly numeric text such as "2x" or "-" gives 0.
TEST(SynopticFrameTest, BoardCountText) {
    const struct {
        const char* text;
        int boards;
    } cases[] = {{"0", 0},  {"1", 1},   {"63", 63},     {"64", 63}, {"-1", 0},
                 {"abc", 0}, {"", 0}, {"100000", 63}, {"99999999999999999999", 63}, {"-", 0}, {"2x", 0}};
    for (const auto& c : cases) EXPECT_EQ(TableSynoptic::parseBoardCount(ZTString(c.text)), c.boards) << c.text;
}

class TableSynopticTest : public fntest::FunctionDbTest {
protected:
    // Rewrites the single synoptic configuration row: value takes the board count text, kind the
    // delay, and beeper the blink switch as "true" or "false".
    void setBoards(const std::string& count, int delay = 0, bool blink = false) {
        tdb->exec("UPDATE config SET value=?, kind=?, beeper=? WHERE name='synoptic'",
                  {count, std::to_string(delay), blink ? "true" : "false"});
    }
    // Every test builds its model in the same way: construct it on the database, then run initSub
    // followed by initZone.
    std::unique_ptr<TableSynoptic> build() {
        auto model = std::make_unique<TableSynoptic>(&db);
        model->initSub(&db);
        model->initZone(&db);
        return model;
    }
    // The board address of the first LED frame after the configuration frame.
    static int boardOf(const ByteArray& data, int frame) { return (data.getByte(frame * 6 + 2) & 0x7F) >> 1; }
    // The value byte of frame `frame` (0-based), with bit 7 from byte 2.
    static int valueOf(const ByteArray& data, int frame) {
        // For example, the pair "83 C8" gives 0x48 | (1 << 7) = 200.
        return (data.getByte(frame * 6 + 3) & 0x7F) | ((data.getByte(frame * 6 + 2) & 1) << 7);
    }
};

// With the config row deleted, every call from initSub to removeEvent must leave the model with no
// boards, no delay, no LED, and empty data for either getData flag.
TEST_F(TableSynopticTest, NoConfigurationRowMakesEveryOperationInert) {
    tdb->exec("DELETE FROM config WHERE name='synoptic'");
    const int sub = subscriberWithZone(1, 0x1234, 2, 4);
    TableSynoptic model(&db);
    model.initSub(&db);
    ArrayList registered;
    auto alarm = event(1, sub, KIND_ALARM);
    registered.add(alarm.get());
    model.initEvent(&registered);
    model.initZone(&db);
    model.addEvent(alarm.get(), false);
    model.refreshLastEvent(alarm.get());
    model.updateZone(&db, 0x1234);
    model.addSub(&db, sub, 0);
    model.updateSub(&db, sub);
    model.removeEvent(alarm.get());
    EXPECT_EQ(model.getCountTable(), 0);
    EXPECT_EQ(model.getDelay(), 0);
    EXPECT_FALSE(model.isWhoEvent());
    EXPECT_EQ(model.findLed(sub), nullptr);
    EXPECT_EQ(model.getData(true).getLength(), 0);
    EXPECT_EQ(model.getData(false).getLength(), 0);
}

// The board count read from the config row follows the same rules as parseBoardCount.
TEST_F(TableSynopticTest, BoardCountFromConfiguration) {
    const struct {
        const char* text;
        int boards;
    } cases[] = {{"64", 63}, {"-1", 0}, {"abc", 0}, {"100000", 63}, {"2", 2}};
    for (const auto& c : cases) {
        setBoards(c.text);
        TableSynoptic model(&db);
        EXPECT_EQ(model.getCountTable(), c.boards) << c.text;
        // The last LED of the last board is never on the configuration address.
        if (c.boards > 0) {
            // LEDs are numbered from 1 at 64 per board, so with 2 boards LED 128 exists and LED
            // 129 does not.
            EXPECT_NE(model.getLed(c.boards * 64), nullptr);
            EXPECT_EQ(model.getLed(c.boards * 64 + 1), nullptr);
        }
    }
}

// 774 bytes is 6 + 128 × 6. A one-board model returns the whole board on every getData(true) call,
// and once a full send has gone out, getData(false) has nothing dirty left to return.
TEST_F(TableSynopticTest, DataPerCall) {
    setBoards("1", 5);
    auto one = build();
    ByteArray data = one->getData(true);
    ASSERT_EQ(data.getLength(), 774);  // configuration frame and 128 LED frames
    EXPECT_EQ(hex(data).substr(0, 17), "54 53 FE 85 80 AA");
    EXPECT_EQ(one->getData(true).getLength(), 774);
    // Everything went out: nothing is due any more.
    EXPECT_EQ(one->getData(false).getLength(), 0);

    setBoards("2", 5);
    auto two = build();
    // With two boards, each getData(true) sends the configuration frame and one board, alternating
    // 0, 1, 0, 1. Frame 128 is the last LED frame of that board.
    for (int call = 0; call < 4; ++call) {
        data = two->getData(true);
        ASSERT_EQ(data.getLength(), 774) << call;
        EXPECT_EQ(boardOf(data, 0), 63);
        EXPECT_EQ(boardOf(data, 1), call % 2) << call;
        EXPECT_EQ(boardOf(data, 128), call % 2) << call;
    }
}

// getData(false) returns only dirty frames yet moves the board cursor on every call. Calls go
// board 0 with the configuration frame (774 bytes), then board 1 (768), then board 0 empty. After
// LED 65 is marked dirty, the next call lands on board 1 and gives its two frames, 12 bytes.
TEST_F(TableSynopticTest, NothingDirtyGivesNothingAndStillMovesOn) {
    setBoards("2");
    auto model = build();
    EXPECT_EQ(model->getData(false).getLength(), 6 + 768);  // board 0, new LEDs are dirty
    EXPECT_EQ(model->getData(false).getLength(), 768);      // board 1
    EXPECT_EQ(model->getCountDirty(), 0);
    EXPECT_EQ(model->getData(false).getLength(), 0);        // board 0: nothing
    model->getLed(65)->setDirty(true);
    const ByteArray data = model->getData(false);           // the cursor is on board 1
    ASSERT_EQ(data.getLength(), 12);
    EXPECT_EQ(boardOf(data, 0), 1);
}

// sendSynoptic writes getData in pieces of 300 bytes, 774 = 300 + 300 + 174, and the recorded
// times step by 30 ms on the program clock. The return value is the byte count.
TEST_F(TableSynopticTest, OutputInPiecesWithPauses) {
    struct Recorder : SynopticSink {
        std::vector<int> sizes;
        std::vector<int64_t> times;
        std::string bytes;
        void write(const ByteArray& piece) override {
            sizes.push_back(piece.getLength());
            times.push_back(orva::Clock::wallMs());
            bytes += std::string(piece.getArray(), static_cast<size_t>(piece.getLength()));
        }
    };
    setBoards("1", 5);
    auto model = build();
    // A second model built from the same data supplies the expected bytes, because sendSynoptic
    // consumes the first model's pending data.
    auto reference = build();
    const ByteArray expected = reference->getData(true);

    Recorder sink;
    const int64_t start = orva::Clock::wallMs();
    EXPECT_EQ(sendSynoptic(model.get(), true, sink), 774);
    EXPECT_EQ(sink.sizes, (std::vector<int>{300, 300, 174}));
    EXPECT_EQ(sink.times, (std::vector<int64_t>{start, start + 30, start + 60}));
    EXPECT_EQ(orva::Clock::wallMs(), start + 90);  // a pause after the last piece too
    EXPECT_EQ(sink.bytes, std::string(expected.getArray(), 774));

    Recorder none;
    // Once everything has been sent, or when the model is null, the return is 0 and write is never
    // called.
    EXPECT_EQ(sendSynoptic(model.get(), false, none), 0);
    EXPECT_EQ(sendSynoptic(nullptr, true, none), 0);
    EXPECT_TRUE(none.sizes.empty());
}

// With the setting at 1 ms, the same three pieces take 3 ms. The setting is put back to 30
// afterwards because Settings::get() is shared and OutputInPiecesWithPauses expects 30.
TEST_F(TableSynopticTest, PauseIsASetting) {
    struct Counter : SynopticSink {
        int pieces = 0;
        void write(const ByteArray&) override { ++pieces; }
    };
    orva::Settings::get().setTimingMs("synoptic_piece_pause", 1);
    setBoards("1");
    auto model = build();
    Counter sink;
    const int64_t start = orva::Clock::wallMs();
    sendSynoptic(model.get(), true, sink);
    EXPECT_EQ(sink.pieces, 3);
    EXPECT_EQ(orva::Clock::wallMs(), start + 3);
    orva::Settings::get().setTimingMs("synoptic_piece_pause", 30);
}

// The full send first clears every dirty flag, so later data shows only the alarm. The loop
// repeats the check with blinking on and off, clearing Abonent each time.
TEST_F(TableSynopticTest, NewAlarmSetsItsFlagAtOnce) {
    for (const bool blinking : {true, false}) {
        tdb->exec("DELETE FROM Abonent");
        setBoards("1", 0, blinking);
        const int sub = addSubscriber(1);
        auto model = build();
        model->getData(true);
        auto alarm = event(7, sub, KIND_ALARM);
        model->refreshLastEvent(alarm.get());
        model->addEvent(alarm.get(), !blinking);  // registering itself never blinks
        EXPECT_EQ(model->findLed(sub)->getState(), LED_ALARM) << blinking;

        for (int second = 0; blinking && second <= 2; ++second) {
            // While blinking, each of seconds 0, 1 and 2 after refreshLastEvent yields the same
            // pair of frames that createData(0, 0, 170, 85) makes. After the third advance the
            // LED's own state frames follow.
            EXPECT_EQ(hex(model->getData(false)), "54 53 81 AA 80 D2 54 53 80 D5 81 FD") << second;
            orva::Clock::advanceMs(1000);
        }
        // Its state: 16 maps to 255, no partition to 0.
        const ByteArray data = model->getData(false);
        ASSERT_EQ(data.getLength(), 12) << blinking;
        EXPECT_EQ(valueOf(data, 0), 255);
        EXPECT_EQ(valueOf(data, 1), 0);
        EXPECT_EQ(model->getData(false).getLength(), 0);
    }
}

// Only refreshLastEvent is called, and no addEvent, so once the blink ends, the frames show value
// 0 rather than the alarm mapping.
TEST_F(TableSynopticTest, ClockSetBackEndsTheBlink) {
    setBoards("1", 0, true);
    const int sub = addSubscriber(1);
    auto model = build();
    model->getData(true);
    auto alarm = event(7, sub, KIND_ALARM);
    model->refreshLastEvent(alarm.get());
    EXPECT_EQ(hex(model->getData(false)), "54 53 81 AA 80 D2 54 53 80 D5 81 FD");
    // An hour back: the event lies ahead of the clock and blinks no more.
    orva::Clock::setWallMs(orva::Clock::wallMs() - 3600 * 1000);
    ByteArray data = model->getData(false);
    ASSERT_EQ(data.getLength(), 12);
    EXPECT_EQ(valueOf(data, 0), 0);
    EXPECT_EQ(model->getData(false).getLength(), 0);
}

// Across the registered list, the alarm flags a's LED and the failure flags b's LED and joins its
// failures. The restore adds nothing, so b still holds one failure.
TEST_F(TableSynopticTest, InitEventPutsRegisteredAlarmsAndFailuresOnTheirLeds) {
    setBoards("1", 0, true);
    const int a = addSubscriber(1);
    const int b = addSubscriber(2);
    auto model = build();
    auto alarm = event(1, a, KIND_ALARM);
    auto failure = event(2, b, KIND_FAILURE);
    auto restore = event(3, b, KIND_RESTORE);
    ArrayList registered;
    registered.add(alarm.get());
    registered.add(failure.get());
    registered.add(restore.get());
    model->initEvent(&registered);
    EXPECT_EQ(model->findLed(a)->getState(), LED_ALARM);
    EXPECT_EQ(model->findLed(b)->getState(), LED_FAILURE);
    EXPECT_EQ(model->findLed(b)->getFailures().size(), 1u);
    EXPECT_NE(model->findLed(a)->getLastEvent(), nullptr);  // blinking on: each blinks once
}

// A one-board model places subscribers numbered 1 and 64, flagging the inactive one at 64. Numbers
// 65 and 0 are left out, and an id of 0 finds no LED.
TEST_F(TableSynopticTest, InitSubPlacesTheBoardsSubscribers) {
    setBoards("1");
    const int first = addSubscriber(1);
    const int inactive = addSubscriber(64, false);
    const int beyond = addSubscriber(65);
    const int none = addSubscriber(0);
    auto model = build();
    EXPECT_EQ(model->getLed(1)->getSubId(), first);
    EXPECT_EQ(model->getLed(64)->getSubId(), inactive);
    EXPECT_EQ(model->getLed(64)->getState(), LED_INACTIVE);
    EXPECT_EQ(model->findLed(beyond), nullptr);
    EXPECT_EQ(model->findLed(none), nullptr);
    EXPECT_EQ(model->findLed(0), nullptr);
}

// The two frames of a subscriber's LED with one registered alarm, by the
// state mapping: board and index from the LED's number, values from the
// mapping, kept to 8 bits so that the board address stays.
struct LedFramesCase {
    const char* what;
    const char* mapping;
    int number;
    bool active;
    int stateZone;  // 0: no partition
    const char* frames;
};

class AlarmLedFrames : public TableSynopticTest, public ::testing::WithParamInterface<LedFramesCase> {};

// subscriberWithZone takes no activity argument, so inactivity is set afterwards on every Abonent
// row. The two full sends clear every dirty flag, and marking the one LED dirty again leaves
// getData(false) with only its two frames. For an LED beyond 64, the first such call lands on
// board 0 and is empty.
TEST_P(AlarmLedFrames, ByMapping) {
    const LedFramesCase& c = GetParam();
    setBoards("2");
    tdb->exec(c.mapping);
    const int sub = c.stateZone ? subscriberWithZone(c.number, 0x1234, c.stateZone, 4)
                                : addSubscriber(c.number, c.active);
    if (!c.active) tdb->exec("UPDATE Abonent SET active='false'");
    auto model = build();
    auto alarm = event(1, sub, KIND_ALARM);
    model->addEvent(alarm.get(), true);
    model->getData(true);
    model->getData(true);  // both boards sent, the cursor back on board 0
    model->findLed(sub)->setDirty(true);
    if (c.number > 64) {
        EXPECT_EQ(model->getData(false).getLength(), 0);
    }
    EXPECT_EQ(hex(model->getData(false)), c.frames);
}

// Traced with valueOf: LED 70 first carries 200 on board 1, the same frame as createData(1, 10,
// 200). Values -1 and 256 become 255 and 0. The inactive LED carries 77 in both frames, and a
// state with no mapping row gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmLedFrames,
    ::testing::Values(
        LedFramesCase{"LED 70, value 200", "UPDATE synoptic SET value=200 WHERE state=16", 70, true, 0,
                      "54 53 83 C8 8A FC 54 53 82 80 8B B4"},
        LedFramesCase{"values -1 and 256",
                      "UPDATE synoptic SET value=-1 WHERE state=16; UPDATE synoptic SET value=256 WHERE state=2", 65,
                      true, 1, "54 53 83 FF 80 A9 54 53 82 80 81 AA"},
        LedFramesCase{"inactive subscriber", "UPDATE synoptic SET value=77 WHERE state=512", 1, false, 1,
                      "54 53 80 CD 80 F4 54 53 80 CD 81 F5"},
        LedFramesCase{"state without mapping row", "DELETE FROM synoptic WHERE state IN (0, 16)", 1, true, 0,
                      "54 53 80 80 80 A7 54 53 80 80 81 A8"}));

// Two alarms and a failure share one LED. Removing one alarm keeps LED_ALARM and leaves the LED
// clean; removing the last alarm drops the flag and marks the LED dirty.
TEST_F(TableSynopticTest, AlarmFlagGoesWithTheLastAlarm) {
    setBoards("1");
    const int sub = addSubscriber(1);
    auto model = build();
    // Ids that differ only above the low 32 bits are two events.
    const int64_t farId = (int64_t{1} << 32) + 1;
    auto first = event(1, sub, KIND_ALARM);
    auto second = event(farId, sub, KIND_ALARM);
    auto failure = event(3, sub, KIND_FAILURE);
    model->addEvent(first.get(), true);
    model->addEvent(second.get(), true);
    model->addEvent(failure.get(), true);
    model->getData(true);
    LedSynoptic* led = model->findLed(sub);
    EXPECT_FALSE(led->isDirty());

    model->removeEvent(first.get());
    EXPECT_EQ(led->getState(), LED_ALARM | LED_FAILURE);
    EXPECT_FALSE(led->isDirty());
    EXPECT_EQ(LedSynoptic::findEvent(led->getAlarms(), 1), nullptr);
    ASSERT_NE(LedSynoptic::findEvent(led->getAlarms(), farId), nullptr);
    EXPECT_EQ(LedSynoptic::findEvent(led->getAlarms(), farId)->getId(), farId);
    model->removeEvent(second.get());
    EXPECT_EQ(led->getState(), LED_FAILURE);
    EXPECT_TRUE(led->isDirty());

    // An alarm the LED does not hold still clears a flag left without alarms.
    led->setFlagState(LED_ALARM);
    auto stranger = event(99, sub, KIND_ALARM);
    model->removeEvent(stranger.get());
    EXPECT_EQ(led->getState(), LED_FAILURE);
    // Other kinds change nothing.
    auto restore = event(3, sub, KIND_RESTORE);
    // The restore shares id 3 with the failure yet leaves that failure in place.
    model->removeEvent(restore.get());
    EXPECT_EQ(led->getFailures().size(), 1u);
}

// Partition flags: the rows of tableZone (station, SS, reported, required)
// give the flags at a rebuild and again after updateZone for the first station.
TEST_F(TableSynopticTest, PartitionFlagsAtBuildAndUpdate) {
    // station 1 stands for 0x1111 and any other value for 0x2222. SS is the partition's code,
    // stateZone the reported state and stateZoneDef the required one.
    struct Zone {
        int station;
        const char* SS;
        int stateZone;
        int stateZoneDef;
    };
    const struct {
        const char* what;
        std::vector<Zone> zones;
        int flags;
    } cases[] = {
        {"no report yet", {{1, "01", 4, 4}}, LED_ZONE_NO_REPORT},
        {"no report, required 1", {{1, "01", 4, 1}}, LED_ZONE_NO_REPORT},
        {"reported 2, nothing required", {{1, "01", 2, 4}}, LED_ZONE_STATE_2},
        {"reported 1, required 2", {{1, "01", 1, 2}}, LED_ZONE_STATE_1 | LED_ZONE_OFF_SCHEDULE},
        {"reported as required", {{1, "01", 2, 2}}, LED_ZONE_STATE_2},
        {"one reported state, two required states",
         {{1, "01", 2, 2}, {1, "02", 2, 1}},
         LED_ZONE_STATE_2 | LED_ZONE_OFF_SCHEDULE},
        {"two stations of one subscriber", {{1, "01", 2, 4}, {2, "01", 1, 4}}, LED_ZONE_STATE_2 | LED_ZONE_STATE_1},
        {"off schedule on the other station",
         {{1, "01", 2, 2}, {2, "03", 1, 2}},
         LED_ZONE_STATE_2 | LED_ZONE_STATE_1 | LED_ZONE_OFF_SCHEDULE},
        {"unsupervised only", {{1, "00", 2, 16}}, 0},
    };
    setBoards("1");
    for (const auto& c : cases) {
        // Each case starts from empty partition, station and subscriber tables, with one
        // subscriber on LED 3 owning both stations.
        tdb->exec("DELETE FROM tableZone; DELETE FROM Stacje; DELETE FROM Abonent;");
        const int sub = addSubscriber(3);
        attachStation(0x1111, sub);
        attachStation(0x2222, sub);
        for (const Zone& z : c.zones) addZone(z.station == 1 ? 0x1111 : 0x2222, z.SS, z.stateZone, z.stateZoneDef);
        auto model = build();
        LedSynoptic* led = model->findLed(sub);
        ASSERT_NE(led, nullptr) << c.what;
        EXPECT_EQ(led->getState(), c.flags) << c.what << " (build)";
        // Setting every partition flag together with the alarm proves that updateZone recomputes
        // the partition flags from the tables and keeps the alarm. The two-station cases show that
        // updating 0x1111 alone still brings in the flags from 0x2222.
        led->setFlagState(LED_ZONE_FLAGS | LED_ALARM);
        model->updateZone(&db, 0x1111);
        EXPECT_EQ(led->getState(), c.flags | LED_ALARM) << c.what << " (update)";
    }
}

// updateZone after each change of the station's only supervised partition;
// the alarm flag stays through all of them.
TEST_F(TableSynopticTest, UpdateZoneFollowsThePartition) {
    setBoards("1");
    const int sub = subscriberWithZone(1, 0x1234, 4, 4);
    auto model = build();
    auto alarm = event(1, sub, KIND_ALARM);
    model->addEvent(alarm.get(), true);
    LedSynoptic* led = model->findLed(sub);
    EXPECT_EQ(led->getState(), LED_ZONE_NO_REPORT | LED_ALARM);
    const struct {
        const char* change;
        int flags;
    } steps[] = {
        {"UPDATE tableZone SET stateZone=2", LED_ZONE_STATE_2},  // a report from no report to 2
        {"UPDATE tableZone SET stateZoneDef=1", LED_ZONE_STATE_2 | LED_ZONE_OFF_SCHEDULE},
        {"UPDATE tableZone SET stateZoneDef=16", 0},  // no longer supervised
        {"UPDATE tableZone SET stateZoneDef=4", LED_ZONE_STATE_2},
        {"DELETE FROM tableZone", 0},  // the last partition deleted
    };
    // Each step changes the single partition row and then calls updateZone. For example,
    // stateZoneDef 16 removes every partition flag, and stateZoneDef 4 brings back
    // LED_ZONE_STATE_2.
    for (const auto& step : steps) {
        tdb->exec(step.change);
        model->updateZone(&db, 0x1234);
        EXPECT_EQ(led->getState(), step.flags | LED_ALARM) << step.change;
    }
    // An unknown station changes nothing.
    led->setFlagState(LED_ZONE_STATE_1);
    // A station id with no rows leaves even a hand-set partition flag as it was.
    model->updateZone(&db, 0x7777);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_1 | LED_ALARM);
}

TEST_F(TableSynopticTest, RenumberedSubscriberTakesItsFlagsAndEvents) {
    setBoards("2");
    const int sub = subscriberWithZone(5, 0x1234, 2, 4);
    auto model = build();
    auto first = event(1, sub, KIND_ALARM);
    auto second = event(2, sub, KIND_ALARM);
    auto failure = event(3, sub, KIND_FAILURE);
    model->addEvent(first.get(), true);
    model->addEvent(second.get(), true);
    model->addEvent(failure.get(), true);

    // Number 70 lies on board 2, so updateSub must move the subscriber, its partition flag, both
    // alarms and the failure to LED 70, and clear LED 5.
    tdb->exec("UPDATE Abonent SET number=70 WHERE abonent_id=?", {std::to_string(sub)});
    model->updateSub(&db, sub);
    EXPECT_EQ(model->getLed(5)->getSubId(), 0);
    EXPECT_EQ(model->getLed(5)->getState(), 0);
    EXPECT_TRUE(model->getLed(5)->getAlarms().empty());
    LedSynoptic* led = model->getLed(70);
    ASSERT_EQ(model->findLed(sub), led);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2 | LED_ALARM | LED_FAILURE);
    EXPECT_EQ(led->getAlarms().size(), 2u);
    EXPECT_EQ(led->getFailures().size(), 1u);

    // The kept events still end the flags one by one.
    model->removeEvent(first.get());
    EXPECT_EQ(led->getState() & LED_ALARM, LED_ALARM);
    model->removeEvent(second.get());
    model->removeEvent(failure.get());
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2);
}

TEST_F(TableSynopticTest, UpdateSubInPlaceKeepsEventsAndFollowsActivity) {
    setBoards("1");
    const int sub = addSubscriber(4);
    auto model = build();
    auto first = event(1, sub, KIND_ALARM);
    auto second = event(2, sub, KIND_ALARM);
    model->addEvent(first.get(), true);
    model->addEvent(second.get(), true);

    // Going inactive in place adds LED_INACTIVE and keeps both alarms, and removing one alarm
    // leaves the flag held by the other.
    tdb->exec("UPDATE Abonent SET active='false'");
    model->updateSub(&db, sub);
    LedSynoptic* led = model->getLed(4);
    EXPECT_EQ(led->getState(), LED_ALARM | LED_INACTIVE);
    model->removeEvent(first.get());
    EXPECT_EQ(led->getState(), LED_ALARM | LED_INACTIVE);  // the second alarm remains

    tdb->exec("UPDATE Abonent SET active='true'");
    model->updateSub(&db, sub);
    EXPECT_EQ(led->getState(), LED_ALARM);

    // Moved off the boards: the LED is cleared, nothing placed.
    tdb->exec("UPDATE Abonent SET number=0");
    model->updateSub(&db, sub);
    EXPECT_EQ(led->getSubId(), 0);
    EXPECT_EQ(model->findLed(sub), nullptr);
}

TEST_F(TableSynopticTest, UpdateSubOfDeletedSubscriberClearsItsLed) {
    setBoards("1");
    const int sub = addSubscriber(4);
    auto model = build();
    tdb->exec("DELETE FROM Abonent");
    // The row is gone, so updateSub clears the LED that showed the subscriber.
    model->updateSub(&db, sub);
    EXPECT_EQ(model->getLed(4)->getSubId(), 0);
}

TEST_F(TableSynopticTest, AddSubOfTheNewestSubscriberAlreadyShownKeepsIt) {
    setBoards("1");
    addSubscriber(1);
    const int newest = subscriberWithZone(2, 0x1234, 2, 4);
    auto model = build();
    auto alarm = event(1, newest, KIND_ALARM);
    model->addEvent(alarm.get(), true);

    // A failed insert of a new subscriber still places "the newest" one.
    model->addSub(&db, -1, 0);
    LedSynoptic* led = model->getLed(2);
    EXPECT_EQ(led->getSubId(), newest);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2 | LED_ALARM);
    EXPECT_EQ(led->getAlarms().size(), 1u);

    // Activity follows the row both ways.
    tdb->exec("UPDATE Abonent SET active='false' WHERE abonent_id=?", {std::to_string(newest)});
    // The subscriber's activity is read from its row on every addSub, whether the id is -1 or its
    // own.
    model->addSub(&db, -1, 0);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2 | LED_ALARM | LED_INACTIVE);
    tdb->exec("UPDATE Abonent SET active='true' WHERE abonent_id=?", {std::to_string(newest)});
    model->addSub(&db, newest, 0);
    EXPECT_EQ(led->getState(), LED_ZONE_STATE_2 | LED_ALARM);
}

TEST_F(TableSynopticTest, AddSubPlacesNewSubscribers) {
    setBoards("1");
    auto model = build();
    const int sub = addSubscriber(9, false);
    // The flags argument goes straight into the state of the placed LED, next to LED_INACTIVE.
    model->addSub(&db, -1, LED_ZONE_NO_REPORT);
    EXPECT_EQ(model->getLed(9)->getSubId(), sub);
    EXPECT_EQ(model->getLed(9)->getState(), LED_ZONE_NO_REPORT | LED_INACTIVE);

    // Another subscriber on that number takes the LED over.
    tdb->exec("UPDATE Abonent SET number=10 WHERE abonent_id=?", {std::to_string(sub)});
    const int other = addSubscriber(9);
    // The new owner of number 9 takes the LED with the flags passed, 0, and the previous owner's
    // LED_ZONE_NO_REPORT is gone.
    model->addSub(&db, other, 0);
    EXPECT_EQ(model->getLed(9)->getSubId(), other);
    EXPECT_EQ(model->getLed(9)->getState(), 0);

    // A negative number -k clears LED k; numbers beyond the boards place nothing.
    tdb->exec("UPDATE Abonent SET number=-9 WHERE abonent_id=?", {std::to_string(other)});
    model->addSub(&db, other, 0);
    EXPECT_EQ(model->getLed(9)->getSubId(), 0);
    const int beyond = addSubscriber(65);
    model->addSub(&db, beyond, 0);
    EXPECT_EQ(model->findLed(beyond), nullptr);
    // Only the call itself runs, and nothing is checked after it.
    model->addSub(&db, 4242, 0);  // no such subscriber
}

}  // namespace
