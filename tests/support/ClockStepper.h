#pragma once
// Lets one thread's sleeps on the program clock pass one at a time, so a test
// can act between two polls of the code under test (send a byte before the
// fifth pause ends, say) without racing it. While a stepper lives the clock is
// manual: each sleep waits until the stepper has run the hook with the sleep's
// number (1, 2, ...) and then moved the clock on by exactly the time asked.
//
// Only one thread may sleep on the clock while a stepper runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Clock.h"

namespace orva::test {

class ClockStepper {
public:
    using Hook = std::function<void(int64_t sleepNumber)>;

    explicit ClockStepper(Hook hook = {}) : hook_(std::move(hook)) {
        orva::Clock::setManual(kStartWallMs, false);
        thread_ = std::thread([this] { run(); });
    }
    ~ClockStepper() {
        stop_ = true;
        thread_.join();
        orva::Clock::setReal();  // also releases a sleeper left waiting by a failed test
    }
    ClockStepper(const ClockStepper&) = delete;
    ClockStepper& operator=(const ClockStepper&) = delete;

    // Sleeps let through so far, and the milliseconds they asked for.
    int64_t sleeps() const { return orva::Clock::sleepCount(); }
    int64_t sleptMs() const { return orva::Clock::sleptMs(); }

    static constexpr int64_t kStartWallMs = 1700000000000;

private:
    void run() {
        int64_t handled = 0;
        int64_t advanced = 0;
        while (!stop_) {
            int64_t count = orva::Clock::sleepCount();
            if (count > handled) {
                handled = count;
                if (hook_) hook_(count);
                int64_t asked = orva::Clock::sleptMs();
                orva::Clock::advanceMs(asked - advanced);
                advanced = asked;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    Hook hook_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orva::test
