#pragma once
// A program clock for exchanges with a device that answers on its own
// thread: long waits (pauses of the code under test) pass at once and are
// recorded, short ones (a port polling for an answer) take their real time,
// so the device has the time it needs to answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "support/ClockStepper.h"

class PacedClock {
public:
    static constexpr int64_t kLongFromMs = 100;

    // onLong runs on the stepper's thread at each long wait, before it passes.
    explicit PacedClock(std::function<void(int64_t ms)> onLong = {}) : onLong_(std::move(onLong)) {}

    // The long waits so far, in order.
    std::vector<int64_t> longWaits() const {
        std::lock_guard<std::mutex> g(mutex_);
        return longWaits_;
    }

private:
    void step() {
        const int64_t total = orva::Clock::sleptMs();
        const int64_t asked = total - seen_;
        seen_ = total;
        if (asked < kLongFromMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(asked));
            return;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            longWaits_.push_back(asked);
        }
        if (onLong_) onLong_(asked);
    }

    std::function<void(int64_t)> onLong_;
    mutable std::mutex mutex_;
    std::vector<int64_t> longWaits_;
    int64_t seen_ = 0;
    orva::test::ClockStepper stepper_{[this](int64_t) { step(); }};  // last: it starts stepping at once
};
