#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"

using orva::Clock;

TEST(Clock, ManualAutoAdvanceRecordsSleeps) {
    Clock::setManual(1700000000000LL);
    EXPECT_EQ(Clock::wallSec(), 1700000000LL);
    int64_t t0 = Clock::ticksMs();
    Clock::sleepMs(50);
    Clock::sleepMs(100);
    EXPECT_EQ(Clock::ticksMs() - t0, 150);
    EXPECT_EQ(Clock::wallMs(), 1700000000150LL);
    EXPECT_EQ(Clock::sleptMs(), 150);
    EXPECT_EQ(Clock::sleepCount(), 2);
    Clock::setWallMs(1700000100000LL);  // a jump of the wall clock leaves ticks alone
    EXPECT_EQ(Clock::ticksMs() - t0, 150);
    Clock::setReal();
}

TEST(ClockThreaded, ManualSleepWaitsForAdvance) {
    Clock::setManual(0, false);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        Clock::sleepMs(1000);
        woke = true;
    });
    while (Clock::sleepCount() == 0) std::this_thread::yield();
    EXPECT_FALSE(woke.load());
    Clock::advanceMs(999);
    EXPECT_FALSE(woke.load());
    Clock::advanceMs(1);
    t.join();
    EXPECT_TRUE(woke.load());
    Clock::setReal();
}

TEST(Clock, RealClockMoves) {
    int64_t a = Clock::ticksMs();
    Clock::sleepMs(2);
    EXPECT_GE(Clock::ticksMs() - a, 2);
    EXPECT_GT(Clock::wallSec(), 1600000000LL);
}
