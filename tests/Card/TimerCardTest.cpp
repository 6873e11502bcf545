// The no-data timer's tick: count-downs, the no-data failure, and a tick
// whose event cannot be stored.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "Card/GsmCard.h"
#include "Card/IsaCard.h"
#include "Card/TimerCard.h"
#include "LineTestSupport.h"

namespace linetest {
namespace {

// Fixture: a counting line on COM2 and a no-data timer built on that line, so each card made by
// card() is on both the line and the timer.
class TimerTest : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        line = std::make_unique<CountingLine>(ZTString("COM2"), registry());
        timer = std::make_unique<TimerCard>(line.get());
    }
    void TearDown() override {
        // The timer was given the line's pointer, so it is freed first and never outlives the
        // line.
        timer.reset();
        line.reset();
        LineTest::TearDown();
    }
    // Sets the card's failure time and its no-data count-down before listing it on the line and
    // the timer.
    IsaCard* card(int address, int failure, int timerFail) {
        auto* c = new IsaCard(address, ZTString("COM2"));
        c->setFailure(failure);
        c->setTimerFail(timerFail);
        line->addCard(c);
        timer->addCard(c);
        return c;
    }
    // Counts the events stored with the card's address in the linia column.
    int noDataEvents(int address) {
        return count("SELECT count(*) FROM Zdarzenie WHERE linia=" + std::to_string(address));
    }

    std::unique_ptr<CountingLine> line;
    std::unique_ptr<TimerCard> timer;
};

TEST_F(TimerTest, SilentCardRaisesOneNoDataFailure) {
    IsaCard* c = card(3, 2, 1);
    // With a count-down of 1, one tick raises the failure and reloads the count-down to 120; the
    // next tick only counts it down to 119, with no second event.
    timer->onTimer();
    EXPECT_EQ(noDataEvents(3), 1);
    EXPECT_TRUE(c->getStateCard()->isSetFlag(STATE_NO_DATA));
    EXPECT_TRUE(c->isFailureNoData());
    EXPECT_EQ(c->getTimerFail(), 120);
    timer->onTimer();
    EXPECT_EQ(noDataEvents(3), 1);
    EXPECT_EQ(c->getTimerFail(), 119);
    EXPECT_TRUE(line->confirmed.empty());  // nothing is acknowledged to a device
}

TEST_F(TimerTest, FailureTimeZeroNeverFires) {
    IsaCard* a = card(3, 0, 0);
    IsaCard* b = card(4, 0, 1);
    IsaCard* c = card(5, 0, 5);
    // With failure time 0, seven ticks raise nothing, whatever the count-down starts at (0, 1 or
    // 5).
    for (int i = 0; i < 7; ++i) timer->onTimer();
    EXPECT_EQ(noDataEvents(3) + noDataEvents(4) + noDataEvents(5), 0);
    for (IsaCard* x : {a, b, c}) EXPECT_FALSE(x->getStateCard()->isSetFlag(STATE_NO_DATA));
}

TEST_F(TimerTest, MonitoringCountsDown) {
    IsaCard* c = card(3, 0, 0);
    c->setTimer(2);
    // The monitoring timer goes 2 to 1 to 0 and stays at 0 on a further tick.
    timer->onTimer();
    EXPECT_EQ(c->getTimer(), 1);
    timer->onTimer();
    timer->onTimer();
    EXPECT_EQ(c->getTimer(), 0);
}

TEST_F(TimerTest, TickWhoseStoreFailsLeavesTheLockFreeAndCountsTheOthers) {
    tdb->exec("CREATE TABLE gate (n INTEGER)");
    tdb->exec("INSERT INTO gate VALUES (1)");
    // While the gate table has a row, this trigger aborts every insert into Zdarzenie, so the
    // failing card's event cannot be stored.
    tdb->exec("CREATE TRIGGER forced_failure BEFORE INSERT ON Zdarzenie WHEN (SELECT count(*) FROM gate) > 0 "
              "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    IsaCard* failing = card(3, 1, 1);
    IsaCard* other = card(4, 0, 5);
    timer->onTimer();
    EXPECT_EQ(noDataEvents(3), 0);
    // The other card is still counted down (5 to 4) in the tick whose store failed.
    EXPECT_EQ(other->getTimerFail(), 4);
    // Another thread gets the timer's lock.
    auto added = std::async(std::launch::async, [&] { timer->addCard(other); });
    ASSERT_EQ(added.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The next tick runs.
    EXPECT_EQ(db.insertSQL(ZTString("DELETE FROM gate;")).str(), "");
    // Emptying the gate lets inserts through again, and a count-down of 1 makes this card fire on
    // the next tick.
    failing->setTimerFail(1);
    timer->onTimer();
    EXPECT_EQ(noDataEvents(3), 1);
}

TEST_F(TimerTest, GsmModuleIsRestartedBeforeItsEvent) {
    auto* module = new GsmCard(1, ZTString("COM2"), CARD_GSM);
    module->setFailure(1);
    module->setTimerFail(1);
    line->addCard(module);
    timer->addCard(module);
    int eventsAtRestart = -1;
    // The hook records how many events were stored when it ran: 0 then and 1 after the tick means
    // the restart comes before the event.
    timer->setNoDataHook([&](Card* c) {
        EXPECT_EQ(c, module);
        eventsAtRestart = noDataEvents(1);
    });
    timer->onTimer();
    EXPECT_EQ(eventsAtRestart, 0);
    EXPECT_EQ(noDataEvents(1), 1);
}

TEST_F(TimerTest, ReplacingACardThatIsNotListedRaises) {
    IsaCard* listed = card(3, 0, 0);
    IsaCard stranger(4, ZTString("COM2"));
    IsaCard replacement(5, ZTString("COM2"));
    // A card that is not on the timer's list throws; replacing a listed card keeps the size at 1.
    EXPECT_THROW(timer->setCard(&stranger, &replacement), ArrayListException);
    timer->setCard(listed, &replacement);
    EXPECT_EQ(timer->size(), 1);
    timer->clearCard();
    EXPECT_EQ(timer->size(), 0);
}

}  // namespace
}  // namespace linetest
