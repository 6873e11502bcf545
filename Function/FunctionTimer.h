#pragma once
// FunctionTimer: the per-minute scheduler. A timer that ticks once per
// period; on the first tick of each minute it runs the partition schedules,
// the test supervision, the clock sent to the cards, the reminders and the
// server's life sign. The container makes it at start; the entry starts it
// once the register, the synoptic boards and the receiver registry are loaded.
#include <atomic>

#include "Util/Timer.h"

class CKontener;

class FunctionTimer : public Timer {
public:
    FunctionTimer(int periodMs, CKontener* container);
    ~FunctionTimer() override;

    void onTimer() override;

    // The generator interval a workstation sets (ORVA GENERATOR); 0 at start.
    // Nothing in the scheduler reads it.
    static std::atomic<int> INTERWAL_GENERATOR;

protected:
    CKontener* kontener;
};
