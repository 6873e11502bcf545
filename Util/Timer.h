#pragma once
// A Thread whose body calls onTimer() once per interval: the first call at
// once after the start, then every `interval` ms measured from the start of
// the previous call (a call that overruns the interval is followed at once
// by the next). While paused it looks at its flags every 100 ms.
//
// An exception from onTimer is caught and logged, and the timer goes on
// with its next tick.
#include "Util/Thread.h"

class Timer : public Thread {
public:
    Timer();
    // The interval in ms; param is not used.
    Timer(int interval, void* param);
    ~Timer() override;

    int threadMain(void* cell) override;
    virtual void onTimer();

    int getInterval() const { return interval.load(std::memory_order_relaxed); }
    void setInterval(int ms) { interval.store(ms, std::memory_order_relaxed); }

protected:
    // The period in milliseconds; subclasses set it for themselves.
    std::atomic<int> interval{1000};
};
