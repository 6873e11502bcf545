#pragma once
// FunctionClock: the clock watchdog. A timer that ticks once per period and
// reports a jump of the system clock as a server event. The container makes
// it and starts it at once.
//
// A jump is a change of wall time that the monotonic ticks do not share:
// both are read at the start of every tick, and the wall time having moved
// more than 15 s away from the ticks between two ticks raises the event.
// So a tick that comes late is no jump, and neither is the tick's own
// second added to a change of exactly 15 s.
#include <atomic>
#include <cstdint>

#include "Util/Timer.h"

class CKontener;

class FunctionClock : public Timer {
public:
    FunctionClock(int periodMs, CKontener* container);
    ~FunctionClock() override;

    void onTimer() override;

    static constexpr int64_t kJumpMs = 15000;

protected:
    CKontener* kontener;

private:
    // The readings of the previous tick (from construction until the first).
    std::atomic<int64_t> previousTicksMs;
    std::atomic<int64_t> previousWallMs;
};
