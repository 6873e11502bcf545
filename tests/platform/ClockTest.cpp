/*
 * Exercises orva::Clock's modes: in manual mode with auto-advance, each sleepMs moves ticks and
 * wall time by its length and is counted; with the second argument false, a sleeping thread stays
 * asleep until advanceMs reaches its end; setRealFrom runs real time from a chosen start. Every
 * test that changes the mode ends with setReal, because the clock is static state that later tests
 * read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"

using orva::Clock;

TEST(Clock, ManualAutoAdvanceRecordsSleeps) {
    Clock::setManual(1700000000000LL);
    // 1700000000000 ms is exactly 1700000000 s.
    EXPECT_EQ(Clock::wallSec(), 1700000000LL);
    int64_t t0 = Clock::ticksMs();
    Clock::sleepMs(50);
    Clock::sleepMs(100);
    // The two sleeps, 50 + 100, move ticks by 150 ms.
    EXPECT_EQ(Clock::ticksMs() - t0, 150);
    EXPECT_EQ(Clock::wallMs(), 1700000000150LL);
    EXPECT_EQ(Clock::sleptMs(), 150);
    EXPECT_EQ(Clock::sleepCount(), 2);
    Clock::setWallMs(1700000100000LL);  // a jump of the wall clock leaves ticks alone
    EXPECT_EQ(Clock::ticksMs() - t0, 150);
    Clock::setReal();
}

TEST(ClockThreaded, ManualSleepWaitsForAdvance) {
    // Without auto-advance, the thread's sleepMs can only end when advanceMs moves the clock.
    Clock::setManual(0, false);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        Clock::sleepMs(1000);
        woke = true;
    });
    while (Clock::sleepCount() == 0) std::this_thread::yield();
    EXPECT_FALSE(woke.load());
    // 999 of the 1000 ms is not enough; the last 1 ms ends the sleep and lets join return.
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

TEST(Clock, RealTimeFromAChosenMomentRunsOnAndEndsWithSetReal) {
    const int64_t moment = 1700000059500LL;  // half a second before a minute ends
    Clock::setRealFrom(moment);
    EXPECT_FALSE(Clock::isManual());
    const int64_t start = Clock::wallMs();
    EXPECT_GE(start, moment);
    // The clock starts at the chosen moment and runs on, so within the first second it reads
    // between moment and moment + 1000.
    EXPECT_LT(start, moment + 1000);
    Clock::sleepMs(5);  // a real sleep
    EXPECT_GE(Clock::wallMs() - start, 5);
    Clock::setReal();
    const int64_t real = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_NEAR(static_cast<double>(Clock::wallMs()), static_cast<double>(real), 1000.0);  // the real wall clock again
}
