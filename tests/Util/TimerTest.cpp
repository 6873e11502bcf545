#include "Util/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Util/CException.h"
#include "platform/Clock.h"

namespace {

// A timer whose work takes `workMs` of the program clock; it records the
// tick at which each call began.
class Recorder : public Timer {
public:
    explicit Recorder(int intervalMs, int64_t workMs) : workMs_(workMs) { interval = intervalMs; }
    ~Recorder() override { threadStop(5); }

    void onTimer() override {
        int n;
        {
            std::lock_guard<std::mutex> g(m_);
            starts_.push_back(orva::Clock::ticksMs());
            n = static_cast<int>(starts_.size());
        }
        cv_.notify_all();
        if (n == 2) throw NumberFormatException(__FILE__, __LINE__, ZTString("For input string"));
        if (n == 3) throw std::runtime_error("bad database cell");
        orva::Clock::sleepMs(workMs_);
    }

    // The first n call ticks (waits for them, bounded).
    std::vector<int64_t> firstCalls(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::seconds(10), [&] { return starts_.size() >= n; });
        return std::vector<int64_t>(starts_.begin(), starts_.begin() + std::min(n, starts_.size()));
    }
    size_t calls() {
        std::lock_guard<std::mutex> g(m_);
        return starts_.size();
    }

private:
    int64_t workMs_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int64_t> starts_;
};

class TimerThreaded : public ::testing::Test {
protected:
    void SetUp() override { orva::Clock::setManual(1700000000000LL, true); }
    void TearDown() override { orva::Clock::setReal(); }
};

// Calls 2 and 3 throw (a CException and a std::exception): the timer logs
// them and keeps its cadence. Calls that throw do no work, so the test
// reads the cadence from call 3 on.
TEST_F(TimerThreaded, KeepsItsCadenceAndSurvivesExceptions) {
    struct Case {
        int interval;
        int64_t work;
        int64_t expectedStep;
    };
    for (const Case& c : {Case{1000, 300, 1000}, Case{1000, 1500, 1500}, Case{1000, 1000, 1000}}) {
        Recorder r(c.interval, c.work);
        ASSERT_TRUE(r.threadStart(false));
        std::vector<int64_t> t = r.firstCalls(7);
        r.threadStop(5);
        ASSERT_EQ(t.size(), 7u);
        EXPECT_EQ(t[1] - t[0], c.expectedStep) << "work " << c.work;
        for (size_t i = 3; i + 1 < t.size(); ++i) EXPECT_EQ(t[i + 1] - t[i], c.expectedStep) << "work " << c.work;
    }
}

TEST_F(TimerThreaded, PausedTimerNeverCallsAndLooksEvery100ms) {
    Recorder r(1000, 0);
    orva::Clock::resetSleepLog();
    ASSERT_TRUE(r.threadStart(true));
    ASSERT_TRUE([&] {
        for (int i = 0; i < 10000 && orva::Clock::sleepCount() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return orva::Clock::sleepCount() >= 5;
    }());
    EXPECT_EQ(r.calls(), 0u);
    int64_t count = orva::Clock::sleepCount();
    EXPECT_EQ(orva::Clock::sleptMs() % 100, 0);
    EXPECT_GE(orva::Clock::sleptMs(), count * 100 - 100);
    r.threadResume();
    EXPECT_EQ(r.firstCalls(1).size(), 1u);
}

TEST(TimerRealThreaded, StopWakesTheIntervalSleep) {
    Recorder r(60000, 0);
    ASSERT_TRUE(r.threadStart(false));
    ASSERT_EQ(r.firstCalls(1).size(), 1u);  // the first call comes at once
    auto t0 = std::chrono::steady_clock::now();
    r.threadStop(1);
    // Far below the minute's sleep, with seconds for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r.calls(), 1u);
}

}  // namespace
