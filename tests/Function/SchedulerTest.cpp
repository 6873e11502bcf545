/*
 * Tests FunctionTimer and FunctionClock with the program clock stepped by hand. The timer's steps
 * are replaced by recording ones, and the tests check that each minute runs the five steps once,
 * in kStepNames order, even across jumps of the wall time. A step that raises is logged without
 * stopping the others. The watchdog test expects one stored event and one notice for each
 * wall-clock jump over 15 s. That event is not registered, and the next regular tick stays quiet.
 */
#include "Function/FunctionClock.h"
#include "Function/FunctionTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Function/TableEvent.h"
#include "SupervisionTestSupport.h"
#include "Util/ArrayList.h"
#include "support/ProgramLog.h"

namespace {

using suptest::SupervisionTest;

// The names are both the expected order of the container's steps and the names of the recording
// steps.
const std::vector<std::string> kStepNames = {
    "getFunctionZone()->onUpdateStateDef()", "pKontener->runFTest()", "pKontener->runFOrva()",
    "pKontener->runFNotatka()", "pKontener->updateLifeTimeProgram(-1)()"};

// One move of the clock followed by `ticks` ticks of one second each: the
// wall time alone jumps by jumpSec before the first of them.
struct Move {
    int jumpSec;
    int ticks;
    // In the first case, ticks from 10:15:40 reach 10:15:59 after 19 with no run, and 10:16:00 on
    // the 20th with one run. 59 more reach 10:16:59, and one more reaches 10:17:00, the second
    // run.
    int runsAfter;  // per-minute runs counted after the last of these ticks
    int delaySec = 0;  // both clocks move on this far before the first tick (no tick meanwhile)
};

struct SchedulerCase {
    const char* name;
    std::vector<Move> moves;
    int raisingStep = -1;
};

class Scheduler : public SupervisionTest {
protected:
    // The scheduler's steps replaced by ones that record their names (and
    // the minute they ran in); step `raising` records, then raises.
    void record(FunctionTimer& timer, int raising) {
        std::vector<FunctionTimer::Step> steps;
        for (size_t i = 0; i < kStepNames.size(); ++i) {
            const std::string name = kStepNames[i];
            const bool raises = static_cast<int>(i) == raising;
            // The step's name points into kStepNames, which outlives the timer. The lambda keeps
            // its own copy of the name for ran.
            steps.push_back({kStepNames[i].c_str(), [this, name, raises] {
                                 ran.push_back(name);
                                 minutes.push_back(orva::Clock::wallSec() / 60);
                                 // The throw comes after the recording, so a raising step still
                                 // shows in ran and in minutes.
                                 if (raises) throw std::runtime_error("step refused");
                             }});
        }
        timer.setSteps(steps);
    }
    static void tick(FunctionTimer& timer) {
        // advanceMs moves both clocks. A tick is one second of program time, then one onTimer.
        orva::Clock::advanceMs(1000);
        timer.onTimer();
    }
    std::vector<std::string> ran;
    std::vector<int64_t> minutes;
};

TEST_F(Scheduler, RunsOnceAMinuteInOrder) {
    // Made at 10:15:40 unless the case says otherwise.
    const std::vector<SchedulerCase> cases = {
        {"made at 10:15:40: first run at 10:16:00", {{0, 19, 0}, {0, 1, 1}, {0, 59, 1}, {0, 1, 2}}},
        {"started at 10:17:05: runs at its first tick", {{0, 1, 1, 84}, {0, 54, 1}, {0, 1, 2}}},
        {"a step raises: the others run, no re-run", {{0, 20, 1}, {0, 59, 1}, {0, 1, 2}}, 1},
        {"+2 h: once at once, then once a minute", {{0, 20, 1}, {7200, 1, 2}, {0, 58, 2}, {0, 1, 3}}},
        {"-10 min: once at once, then once a minute", {{0, 20, 1}, {-600, 1, 2}, {0, 58, 2}, {0, 1, 3}}},
        {"exactly +60 min: same minute field, still a run", {{0, 20, 1}, {3600, 1, 2}, {0, 58, 2}, {0, 1, 3}}},
    };
    for (const SchedulerCase& c : cases) {
        SCOPED_TRACE(c.name);
        suptest::setNow(2024, 5, 6, 10, 15, 40);
        ran.clear();
        minutes.clear();
        // The log capture is set up before the timer, so it catches the record of a raising step.
        orva::test::ProgramLogCapture log;
        // A new timer per case takes its first minute from the time set just above.
        FunctionTimer timer(1000, k.get());
        record(timer, c.raisingStep);
        for (const Move& m : c.moves) {
            // The delay moves both clocks with no tick. In the second case, 84 s takes 10:15:40 to
            // 10:17:04, and the first tick at 10:17:05 runs at once.
            orva::Clock::advanceMs(static_cast<int64_t>(m.delaySec) * 1000);
            // The jump moves the wall time alone. In the "+2 h" case, 10:16:00 becomes 12:16:00,
            // and the next tick runs in 12:16. "-600" gives 10:06, and "+3600" gives 11:16, whose
            // minute field equals the one just run.
            orva::Clock::setWallMs(orva::Clock::wallMs() + static_cast<int64_t>(m.jumpSec) * 1000);
            for (int i = 0; i < m.ticks; ++i) tick(timer);
            // ran grows by five names per run, so runsAfter is checked as a multiple of five.
            ASSERT_EQ(ran.size(), kStepNames.size() * m.runsAfter) << "after a move of " << m.jumpSec << " s";
        }
        for (size_t run = 0; run * kStepNames.size() < ran.size(); ++run) {
            const auto first = ran.begin() + static_cast<long>(run * kStepNames.size());
            EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(kStepNames.size())), kStepNames);
        }
        if (c.raisingStep >= 0) {
            const auto records = log.records();
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
                // Step 1 is the raising one in that case, and the record names the timer and the
                // step's name.
                return r.find("FunctionTimer pKontener->runFTest(): step refused") != std::string::npos;
            }));
        }
    }
}

TEST_F(Scheduler, FirstRunAtTheMinuteBoundary) {
    suptest::setNow(2024, 5, 6, 10, 15, 40);
    FunctionTimer timer(1000, k.get());
    record(timer, -1);
    // 20 ticks from 10:15:40 reach 10:16:00, the first and only run.
    for (int i = 0; i < 20; ++i) tick(timer);
    ASSERT_EQ(minutes.size(), kStepNames.size());
    EXPECT_EQ(minutes.front() * 60, Date(2024, 5, 6, 10, 16, 0).getTime());
}

TEST_F(Scheduler, ContainerStepsInOrder) {
    FunctionTimer timer(1000, k.get());
    std::vector<std::string> names;
    for (const auto& s : timer.getSteps()) names.push_back(s.name);
    EXPECT_EQ(names, kStepNames);
    // Without a receiver registry the card clocks are skipped, not an error.
    ASSERT_EQ(k->getOrvaSystem(), nullptr);
    // Step 2 is runFOrva. With getOrvaSystem null, running it must not throw.
    EXPECT_NO_THROW(timer.getSteps()[2].run());
}

TEST(SchedulerGenerator, IsAnAtomicStartingAtZero) {
    EXPECT_EQ(FunctionTimer::INTERWAL_GENERATOR.load(), 0);
}

// --- the clock watchdog ---

struct WatchCase {
    const char* name;
    // The jump's sign and size decide the case. +16 s is reported but +15 s is not, and a late
    // tick with no jump is not reported either.
    int tickMs;    // both clocks move this far
    int64_t jumpMs;  // then the wall time alone
    std::string text;  // the event's text, "" for no event
};

class Watchdog : public SupervisionTest {};

TEST_F(Watchdog, ReportsJumpsOfTheWallClock) {
    // The text holds the wall time before the jump.
    const std::string prefix = text(56) + " : 2024-05-06 10:00:00";
    const std::vector<WatchCase> cases = {
        {"+16 s", 1000, 16000, prefix},
        {"+15 s", 1000, 15000, ""},
        {"-1 h", 1000, -3600000, prefix},
        {"a tick 20 s late", 21000, 0, ""},
        {"late and set forward", 3000, 20000, prefix + " (3000)"},
    };
    ASSERT_EQ(text(56), "Zmiana czasu systemowego");
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        suptest::setNow(2024, 5, 6, 10, 0, 0);
        notices();
        // Rows above this id are the ones the watchdog stored in this case.
        const std::string before = tdb->scalar("SELECT max(id) FROM Zdarzenie");
        // The watchdog is built after setNow, at 10:00:00, the time its text reports.
        FunctionClock watchdog(1000, k.get());
        orva::Clock::advanceMs(c.tickMs);
        orva::Clock::setWallMs(orva::Clock::wallMs() + c.jumpMs);
        watchdog.onTimer();
        const auto rows = tdb->query("SELECT kind, obsl, text, linia FROM Zdarzenie WHERE id>? ORDER BY id", {before});
        const auto sent = notices();
        if (c.text.empty()) {
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        // One row, with kind 7, obsl 18, the text and linia 255.
        EXPECT_EQ(rows[0], (std::vector<std::string>{"7", "18", c.text, "255"}));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("EVENT NEW ##", 0), 0u) << sent[0];
        TableEvent* t = k->getTableEvent();
        t->lock();
        // The event is stored and announced but never enters the event register.
        EXPECT_EQ(t->getArrayEvent()->size(), 0);
        t->unlock();
        // The next regular tick is quiet again.
        orva::Clock::advanceMs(1000);
        watchdog.onTimer();
        // The row count stays at 1 after a regular one-second tick.
        EXPECT_EQ(tdb->query("SELECT id FROM Zdarzenie WHERE id>?", {before}).size(), 1u);
    }
}

}  // namespace
