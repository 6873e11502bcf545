// A card's settings from its configuration row, its monitoring counter and
// no-data time, and its repeat filter.
#include "Card/BaseCard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Card/CardDbTest.h"
#include "Event/normalEvent.h"
#include "IO/CRS.h"
#include "IO/SerialTestUtil.h"
#include "Util/CException.h"
#include "support/FakeSerialDevice.h"

using orva::test::FakeSerialDevice;

namespace {

// A fixture over CardDbTest. Its tdb writes config rows, and its db is handed to setConfig.
class CardSettings : public CardDbTest {
protected:
    // A card row: address, kind, port, then beeper, ring, time, count,
    // failure and filtr as the cells hold them.
    void addRow(int address, const std::string& port, const std::string& beeper, const std::string& ring,
                const std::string& time, const std::string& count, const std::string& failure,
                const std::string& filtr) {
        // Every cell is bound as text, so a numeric column still receives the string the test
        // gives. The fixed 1 and 'v' cells are not under test.
        tdb.exec("INSERT INTO config VALUES ('card', ?, 1, ?, ?, ?, 'v', ?, ?, ?, ?)",
                 {std::to_string(address), port, beeper, ring, time, count, failure, filtr});
    }
};

// Two rows share address 0 and differ only in port. Each card must pick the row of its own port,
// and the expected query shows this as a filter on serial.
TEST_F(CardSettings, EachPortLoadsItsOwnRowForTheSameAddress) {
    addRow(0, "COM1", "true", "4", "1", "1", "1", "1");
    addRow(0, "COM2", "false", "7", "2", "2", "2", "2");
    BaseCard first(0, "COM1");
    BaseCard second(0, "COM2");
    first.setConfig(&db);
    second.setConfig(&db);
    EXPECT_EQ(first.getRing(), 4);
    EXPECT_TRUE(first.isBeeper());
    EXPECT_EQ(second.getRing(), 7);
    EXPECT_FALSE(second.isBeeper());
    EXPECT_EQ(second.getFiltr(), 2);
    EXPECT_EQ(first.getSQL_Config().render().str(),
              "SELECT * FROM config WHERE name='card' AND value='0' AND serial='COM1';");
}

// setBeeper(false) before the load shows that the row overrides it. A time of 10 and a failure of
// 30 give timers of 600 and 1800, sixty ticks to each unit. onConfig writes the four expected
// bytes once and clears the dirty mark. A second onConfig still succeeds and writes nothing within
// 50 ms.
TEST_F(CardSettings, RowGivesTheSettingsAndTheRingGoesOutOnce) {
    addRow(3, "COM1", "TRUE", "4", "10", "2", "30", "5");
    BaseCard card(3, "COM1");
    card.setBeeper(false);
    card.setConfig(&db);
    EXPECT_TRUE(card.isBeeper());
    EXPECT_EQ(card.getRing(), 4);
    EXPECT_EQ(card.getTime(), 10);
    EXPECT_EQ(card.getCount(), 2);
    EXPECT_EQ(card.getFailure(), 30);
    EXPECT_EQ(card.getFiltr(), 5);
    EXPECT_EQ(card.getTimer(), 600);
    EXPECT_EQ(card.getTimerFail(), 1800);
    EXPECT_TRUE(card.isDirtyConfig());

    FakeSerialDevice dev;
    dev.mapAs("COM1");
    CRS port;
    port.setMode(CRS::CARDS);
    ASSERT_TRUE(port.open("COM1"));
    EXPECT_TRUE(card.onConfig(&port));
    EXPECT_FALSE(card.isDirtyConfig());
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(4)), "03 53 52 45");
    EXPECT_TRUE(card.onConfig(&port)) << "nothing waits";
    EXPECT_EQ(dev.readFor(50), "");
}

// Columns are read in order until the bad filtr cell throws. beeper, ring and failure already hold
// the row's values, while filtr and both timers stay at 0. With ring empty, the throw comes
// earlier, at ring, so ring keeps its default of 1 and the valid filtr of 7 is never reached.
TEST_F(CardSettings, CellThatIsNoNumberRaisesAfterTheColumnsBeforeIt) {
    addRow(1, "COM1", "false", "6", "3", "4", "5", "abc");
    BaseCard card(1, "COM1");
    EXPECT_THROW(card.setConfig(&db), NumberFormatException);
    EXPECT_FALSE(card.isBeeper());
    EXPECT_EQ(card.getRing(), 6);
    EXPECT_EQ(card.getFailure(), 5);
    EXPECT_EQ(card.getFiltr(), 0) << "the bad cell changes nothing";
    EXPECT_EQ(card.getTimer(), 0);
    EXPECT_EQ(card.getTimerFail(), 0);

    tdb.exec("UPDATE config SET filtr = 7, ring = '' WHERE name = 'card'");
    BaseCard other(1, "COM1");
    EXPECT_THROW(other.setConfig(&db), NumberFormatException);
    EXPECT_EQ(other.getRing(), 1);
    EXPECT_EQ(other.getFiltr(), 0);
}

// With no row for COM1, the values set earlier stay and the beeper keeps its default of on. The
// config is still marked dirty, so onConfig will send it.
TEST_F(CardSettings, NoRowChangesNothingButMarksTheRingWaiting) {
    addRow(1, "COM2", "false", "6", "3", "4", "5", "6");  // another port
    BaseCard card(1, "COM1");
    card.setRing(3);
    card.setTime(9);
    card.setConfig(&db);
    EXPECT_EQ(card.getRing(), 3);
    EXPECT_EQ(card.getTime(), 9);
    EXPECT_TRUE(card.isBeeper());
    EXPECT_TRUE(card.isDirtyConfig());
}

// Dropping the table makes setConfig's query fail. The test expects no exception and an unchanged
// ring.
TEST_F(CardSettings, FailedQueryChangesNothing) {
    tdb.exec("DROP TABLE config");
    BaseCard card(1, "COM1");
    card.setRing(3);
    card.setConfig(&db);
    EXPECT_EQ(card.getRing(), 3);
}

// A time of 5 gives a 300-tick period, and with a count of 3 the third answer in one period
// reaches the threshold. A count of 0 or a time of 0 turns counting off entirely. A disarmed card
// still counts and runs its timer but never reports.
TEST(CardMonitoring, CounterWithinAndAcrossPeriods) {
    struct Case {
        const char* name;
        int time, count;
        bool armed;
        int answers;         // updateMonitoring calls within one period
        int tries;           // tries after them
        int timer;           // timer after them
        int errorFrom;       // first answer (1-based) that reports the threshold; 0: none
    } cases[] = {
        {"time 5, count 3", 5, 3, true, 3, 3, 300, 3},
        {"count 0", 5, 0, true, 3, 0, 0, 0},
        {"time 0", 0, 3, true, 3, 0, 0, 0},
        {"disarmed", 5, 3, false, 4, 4, 300, 0},
    };
    for (const Case& c : cases) {
        BaseCard card(1, "COM1");
        card.setTime(c.time);
        card.setCount(c.count);
        card.setMonitoring(c.armed);
        for (int i = 1; i <= c.answers; ++i) {
            card.updateMonitoring();
            EXPECT_EQ(card.isErrorMonitoring(), c.errorFrom != 0 && i >= c.errorFrom) << c.name << " answer " << i;
        }
        EXPECT_EQ(card.getTries(), c.tries) << c.name;
        EXPECT_EQ(card.getTimer(), c.timer) << c.name;
    }

    // After the period has run out the next answer starts again at 1.
    BaseCard card(1, "COM1");
    // Two answers, then 300 ticks use up the period. The next answer starts tries again at 1 and
    // the timer at 300.
    card.setTime(5);
    card.setCount(3);
    card.updateMonitoring();
    card.updateMonitoring();
    for (int i = 0; i < 300; ++i) card.countDownTimer();
    EXPECT_EQ(card.getTimer(), 0);
    EXPECT_EQ(card.countDownTimer(), 0) << "a count-down stops at 0";
    card.updateMonitoring();
    EXPECT_EQ(card.getTries(), 1);
    EXPECT_EQ(card.getTimer(), 300);
}

// With a failure of 2, a tick that takes the no-data timer from 1 to 0 reloads it to 120. Right
// after that, isNoEvent and isFailureNoData both report the expiry, and a second isNoEvent does
// not. A failure of 0 keeps the timer at 0.
TEST(CardMonitoring, NoDataTime) {
    struct Case {
        const char* name;
        int failure;
        int timerFail;  // before the tick
        bool first, second;  // two calls after the tick
        int timerFailAfter;
    } cases[] = {
        {"failure 0", 0, 1, false, false, 0},
        {"failure 0, never counted", 0, 0, false, false, 0},
        {"failure 2", 2, 1, true, false, 120},
        {"failure 2, time left", 2, 5, false, false, 4},
    };
    for (const Case& c : cases) {
        BaseCard card(1, "COM1");
        card.setFailure(c.failure);
        card.setTimerFail(c.timerFail);
        card.countDownTimerFail();
        EXPECT_EQ(card.isNoEvent(), c.first) << c.name;
        EXPECT_EQ(card.isFailureNoData(), c.first) << c.name;
        EXPECT_EQ(card.isNoEvent(), c.second) << c.name;
        EXPECT_EQ(card.getTimerFail(), c.timerFailAfter) << c.name;
    }
}

// An event with a code and a system time in seconds.
std::unique_ptr<Event> eventAt(int64_t seconds, const char* xyz = "E130", int ident = 0x1234) {
    // Without arguments every event gets the same ident and code, so two calls differ only in time
    // unless a code is passed.
    auto e = std::make_unique<normalEvent>(1);
    e->setIdent(ident);
    e->setKind(1);
    e->setXYZ(xyz);
    e->setSystemTime(Date(seconds));
    return e;
}

class CardFilter : public ::testing::Test {
protected:
    // Checks, then commits as a line does after a successful store.
    bool pass(int64_t seconds, const char* xyz = "E130") {
        // Repeats are committed too, so each repeat moves the start of the window, which the
        // window test relies on.
        auto e = eventAt(seconds, xyz);
        const bool repeat = card.checkFiltr(e.get());
        card.commitFiltr(e.get());
        return repeat;
    }
    // An arbitrary base time in seconds; only the differences from it matter.
    static constexpr int64_t t = 1700000000;
    BaseCard card{1, "COM1"};
};

// With filtr 10, t+10 counts as a repeat because the bound is inclusive, and t+25 does not. From
// t+1000, each repeat 8 s later restarts the window, so t+1016 is a repeat though it is 16 s after
// the first. E131 does not match and does not replace E130's record, so t+1018 is still a repeat.
TEST_F(CardFilter, RepeatWithinTheWindowAndEachRepeatRestartsIt) {
    card.setFiltr(10);
    EXPECT_FALSE(pass(t));
    EXPECT_TRUE(pass(t + 10)) << "exactly at the window's end";
    EXPECT_FALSE(pass(t + 25));

    EXPECT_FALSE(pass(t + 1000));
    EXPECT_TRUE(pass(t + 1008));
    EXPECT_TRUE(pass(t + 1016)) << "the second restarted the window";
    EXPECT_FALSE(pass(t + 1017, "E131")) << "another code";
    EXPECT_TRUE(pass(t + 1018, "E130"));
}

// filtr 0 neither reports repeats nor records events, so after switching to 10, the event at t+2
// finds nothing to match.
TEST_F(CardFilter, FilterOffKeepsNothing) {
    card.setFiltr(0);
    EXPECT_FALSE(pass(t));
    EXPECT_FALSE(pass(t + 1));
    card.setFiltr(10);
    EXPECT_FALSE(pass(t + 2)) << "nothing was kept while the filter was off";
}

// checkFiltr alone leaves no record. Only committing the event at t+3 records it, so t+5 is a
// repeat of that event.
TEST_F(CardFilter, CheckAloneRecordsNothing) {
    card.setFiltr(10);
    auto first = eventAt(t);
    EXPECT_FALSE(card.checkFiltr(first.get()));
    auto resent = eventAt(t + 3);
    EXPECT_FALSE(card.checkFiltr(resent.get())) << "the first was never stored";
    card.commitFiltr(resent.get());
    EXPECT_TRUE(pass(t + 5));
}

}  // namespace
