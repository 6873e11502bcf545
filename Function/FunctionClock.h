#pragma once
// FunctionClock: the clock watchdog. A timer that ticks once per period and
// reports a jump of the system clock as a server event. The container makes
// it and starts it at once.
#include "Util/Timer.h"

class CKontener;

class FunctionClock : public Timer {
public:
    FunctionClock(int periodMs, CKontener* container);
    ~FunctionClock() override;

    void onTimer() override;

protected:
    CKontener* kontener;
};
