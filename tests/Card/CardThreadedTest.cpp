// A card between its line thread and its one-second timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Card/BaseCard.h"

namespace {

TEST(CardThreaded, CountDownNeverUndoesARestartOrABit) {
    constexpr int kTicks = 1000;
    constexpr int kStep = 2 * kTicks;  // restarts lie further apart than all ticks together
    BaseCard card(1, "COM1");
    StateCard* state = card.getStateCard();
    card.setTimer(kStep);
    card.setTimerFail(kStep);

    std::atomic<bool> done{false};
    std::atomic<bool> lineRunning{false};
    bool timerBitsKept = true;
    std::thread timer([&] {
        while (!lineRunning.load()) std::this_thread::yield();
        for (int i = 0; i < kTicks; ++i) {
            card.countDownTimer();
            card.countDownTimerFail();
            // Bit 4 belongs to this thread: each change must find the bit as this thread left it.
            timerBitsKept = state->setFlag(STATE_NO_DATA) && timerBitsKept;
            timerBitsKept = state->unsetFlag(STATE_NO_DATA) && timerBitsKept;
            std::this_thread::yield();
        }
        done = true;
    });

    // The line restarts both counters after each stored event and flips bit 32.
    int restarts = 0;
    int lost = 0;
    bool lineBitsKept = true;
    int restart = kStep;
    auto inRange = [&](int v) { return v <= restart && v >= restart - kTicks; };
    while (!done.load()) {
        if (!inRange(card.getTimer()) || !inRange(card.getTimerFail())) ++lost;
        restart = kStep * (1 + ++restarts % 500);
        card.setTimer(restart);
        card.setTimerFail(restart);
        if (!inRange(card.getTimer()) || !inRange(card.getTimerFail())) ++lost;
        lineBitsKept = state->setFlag(STATE_EVENT_WAITING) && lineBitsKept;
        lineBitsKept = state->unsetFlag(STATE_EVENT_WAITING) && lineBitsKept;
        lineRunning = true;
    }
    timer.join();
    if (!inRange(card.getTimer()) || !inRange(card.getTimerFail())) ++lost;

    EXPECT_GT(restarts, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(timerBitsKept);
    EXPECT_TRUE(lineBitsKept);
    EXPECT_EQ(state->getState(), 0);
}

}  // namespace
