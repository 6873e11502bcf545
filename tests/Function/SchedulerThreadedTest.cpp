/*
 * Runs supervision code on real threads. The first test starts FunctionTimer's own thread with
 * recording steps and waits for three runs, which must come at 10:16, 10:17 and 10:18 in step
 * order. The second test runs FunctionTest::onUpdateState on four threads while one
 * onUpdateStateDef pass works through 200 missed rows. Each of those stations must end with
 * exactly one cid 13 event and every row with state 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event/testEvent.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionTimer.h"
#include "SupervisionTestSupport.h"

namespace {

using suptest::minuteOf;
using suptest::SupervisionTest;

class SchedulerThreaded : public SupervisionTest {};

// The scheduler on its own thread; sleeps move the program clock on, so
// minutes pass at once.
TEST_F(SchedulerThreaded, RunsOnceAMinuteOnItsThread) {
    suptest::setNow(2024, 5, 6, 10, 15, 40);
    // guard protects ran, which the timer's thread appends to while this thread polls it.
    std::mutex guard;
    std::vector<std::pair<std::string, int64_t>> ran;
    FunctionTimer timer(1000, k.get());
    std::vector<FunctionTimer::Step> steps;
    for (const auto& s : timer.getSteps()) {
        const std::string name = s.name;
        // name is copied into the lambda, and ran and guard are captured by reference; both
        // outlive the timer thread, which is stopped first.
        steps.push_back({s.name, [&ran, &guard, name] {
                             std::lock_guard<std::mutex> hold(guard);
                             ran.emplace_back(name, orva::Clock::wallSec() / 60);
                         }});
    }
    timer.setSteps(steps);
    ASSERT_TRUE(timer.threadStart(false));
    // The deadline is in real time, so a timer that never runs fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(guard);
            // Three runs of every step.
            if (ran.size() >= 3 * steps.size()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(timer.threadStop(5));
    std::lock_guard<std::mutex> hold(guard);
    // Started at 10:15:40, the first run falls in 10:16. Block i / 5 must lie that many minutes
    // later.
    const int64_t first = minuteOf(2024, 5, 6, 10, 16);
    for (size_t i = 0; i < 3 * steps.size(); ++i) {
        EXPECT_EQ(ran[i].first, steps[i % steps.size()].name);
        EXPECT_EQ(ran[i].second, first + static_cast<int64_t>(i / steps.size()));
    }
}

// Per-event passes on four threads while a per-minute pass finds 200 rows
// missed, among them alarms of the missed rows' own stations, which may
// come before the minute pass reads a row, between its read and its store
// or after: each missed row raises exactly one failure.
TEST_F(SchedulerThreaded, OneFailurePerMissedRowUnderConcurrentPasses) {
    constexpr int kMissed = 200, kFirst = 1000, kOthers = 4;
    suptest::setNow(2024, 5, 6, 11, 5, 0);
    // The clock is at 11:05, and every row counts from 10:00.
    const int64_t ten = minuteOf(2024, 5, 6, 10, 0);
    for (int i = 0; i < kMissed; ++i)
        tdb->exec("INSERT INTO tableTest (ident, type, counterDef, tolerance, stateTest, state, counter) VALUES "
                  "(?, 1, 60, 5, 2, 0, ?)",
                  {std::to_string(kFirst + i), std::to_string(ten)});
    // Four more rows of type 3 with counterDef 600 belong to the threads' own stations. The final
    // check expects events only for the 200 missed idents.
    for (int i = 0; i < kOthers; ++i)
        tdb->exec("INSERT INTO tableTest (ident, type, counterDef, tolerance, stateTest, state, counter) VALUES "
                  "(?, 3, 600, 5, 1, 0, ?)",
                  {std::to_string(5000 + i), std::to_string(ten)});
    FunctionTest* test = k->getFunctionTest();
    std::atomic<bool> minuteDone{false};
    std::atomic<int> passes{0};
    std::vector<std::thread> road;
    for (int t = 0; t < 4; ++t)
        road.emplace_back([&, t] {
            // Each thread goes on until the minute pass is done and the threads together have made
            // at least 8 passes, so passes run both during and after it.
            for (int n = 0; !minuteDone.load() || passes.load() < 8; ++n) {
                // Odd n sends an alarm from the thread's own station. Even n cycles through the
                // missed idents: for t = 1 and n = 2, (4 + 1) % 200 gives ident 1005.
                testEvent e(n % 2 ? 5000 + t : kFirst + (n / 2 * 4 + t) % kMissed, ZTString("alarm"));
                e.setFormat(1);
                e.setKind(1);
                test->onUpdateState(&e);
                passes.fetch_add(1);
            }
        });
    while (passes.load() < 4) std::this_thread::yield();
    test->onUpdateStateDef();
    minuteDone.store(true);
    for (auto& t : road) t.join();

    const auto counts = tdb->query(
        "SELECT ident, count(*) FROM Zdarzenie WHERE id>? AND cid=13 GROUP BY ident ORDER BY ident", {firstId});
    ASSERT_EQ(counts.size(), static_cast<size_t>(kMissed));
    for (int i = 0; i < kMissed; ++i) {
        EXPECT_EQ(counts[i][0], std::to_string(kFirst + i));
        EXPECT_EQ(counts[i][1], "1") << "station " << kFirst + i;
    }
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM tableTest WHERE state!=0"), "0");
}

}  // namespace
