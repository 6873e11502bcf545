/*
 * Runs onTimer from the Thread body in a loop until the stop flag is set. Calls are paced by the
 * interval, and while the timer is paused the loop only takes short stop-aware sleeps. The
 * destructor ends the thread before the Timer part goes.
 */
#include "Util/Timer.h"

#include <exception>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Clock.h"

namespace {
// The sleep between looks at the pause and stop flags while paused; threadSleep cuts it short on
// stop.
constexpr int64_t kPausedLookMs = 100;
}

Timer::Timer() { critical.setName(ZTString("mutex Timer")); }

Timer::Timer(int interval_, void*) : Timer() { interval.store(interval_, std::memory_order_relaxed); }

// The timing loop calls onTimer on this object: it must have ended before
// the Timer part goes.
Timer::~Timer() { endThread(); }

void Timer::onTimer() {}

int Timer::threadMain(void*) {
    do {
        if (isPaused()) {
            threadSleep(kPausedLookMs);
        } else {
            const int64_t started = orva::Clock::ticksMs();
            try {
                onTimer();
            } catch (CException& e) {
                ZTPrintStream::println("Timer: exception in onTimer: %s (%s:%d)", e.getMessage().cstr(),
                                       e.getFile().cstr(), e.getLine());
            } catch (std::exception& e) {
                ZTPrintStream::println("Timer: exception in onTimer: %s", e.what());
            } catch (...) {
                ZTPrintStream::println("Timer: unknown exception in onTimer");
            }
            // With an interval of 1000, a 300 ms call leaves 700 ms to sleep; a 1200 ms call gives
            // -200, so the next call starts at once.
            const int64_t rest = static_cast<int64_t>(getInterval()) - (orva::Clock::ticksMs() - started);
            if (rest > 0) threadSleep(rest);
        }
    } while (!isStopped());
    return 0;
}
