#pragma once
// FunctionTimer: the per-minute scheduler. A timer that ticks once per
// period; on the first tick of each new minute it runs, in order, the
// partition schedules, the test supervision, the clock sent to the cards,
// the reminders and the server's life sign. The container makes it at start;
// the entry starts it once the register, the synoptic boards and the
// receiver registry are loaded.
//
// A minute is the wall time in seconds divided by 60, so any change of it
// runs the steps: a late tick or a clock set forward runs them once (every
// step compares its rows with the present time, so skipped minutes need no
// replay), a clock set back runs them at once and then once a minute again.
// The first run comes at the first minute boundary after construction.
// Every tick, before that, the events of operators gone past the hand-out's
// grace go back to waiting (CKontener::returnGoneTakers).
//
// Each step runs on its own: what it raises is logged and the others still
// run. The minute counts as run either way, since running it again at the
// next tick would repeat, once a second, the steps that did work.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Util/Timer.h"

class CKontener;

class FunctionTimer : public Timer {
public:
    // One per-minute step: its trace line and what it does.
    struct Step {
        const char* name;
        std::function<void()> run;
    };

    FunctionTimer(int periodMs, CKontener* container);
    ~FunctionTimer() override;

    void onTimer() override;

    // The steps in the order they run (tests put recording ones in place).
    std::vector<Step> getSteps();
    void setSteps(std::vector<Step> list);
    // The minute of the last run (wall seconds / 60).
    int64_t getLastRunMinute() const { return lastRun.load(std::memory_order_relaxed); }

    // Set by the workstation command ORVA GENERATOR; the scheduler itself
    // does not read it.
    static std::atomic<int> INTERWAL_GENERATOR;

protected:
    CKontener* kontener;

private:
    std::vector<Step> containerSteps();

    std::mutex stepsGuard;  // the list only, never held while a step runs
    std::vector<Step> steps;
    std::atomic<int64_t> lastRun;
};
