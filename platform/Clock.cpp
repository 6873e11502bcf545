/*
 * Keeps one process-wide clock that reads the real system clocks unless a test switches it to
 * manual mode, where wall time and ticks are plain numbers in ManualState that sleeps and
 * advanceMs move forward. g_manual mirrors ManualState::manual so real-mode reads need no lock,
 * while every manual value is read and changed under ManualState's mutex. Its condition variable
 * wakes sleepers in both modes. setManual must come first for advanceMs, setWallMs or the sleep
 * log to mean anything, and setReal, or setRealFrom, returns to real time.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orva {

namespace {

struct ManualState {
    std::mutex m;
    std::condition_variable cv;
    bool manual = false;
    bool autoAdvance = true;
    int64_t wall = 0;
    int64_t ticks = 0;
    int64_t slept = 0;
    int64_t sleeps = 0;
};

ManualState& state() {
    static ManualState s;
    return s;
}

// Written only while holding ManualState's mutex, always together with `manual`.
std::atomic<bool> g_manual{false};
// What setRealFrom adds to the real wall clock.
std::atomic<int64_t> g_wallShiftMs{0};

int64_t realNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int64_t Clock::wallMs() {
    if (g_manual.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(state().m);
        return state().wall;
    }
    return realNs(CLOCK_REALTIME) / 1000000LL + g_wallShiftMs.load(std::memory_order_acquire);
}

// Rounds toward negative infinity, so times before the epoch fall in the right second: -1 ms gives
// -((1+999)/1000) = -1, and -1001 ms gives -2.
int64_t Clock::wallSec() {
    int64_t ms = wallMs();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

int64_t Clock::ticksMs() {
    if (g_manual.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(state().m);
        return state().ticks;
    }
    return realNs(CLOCK_MONOTONIC) / 1000000LL;
}

int64_t Clock::ticksUs() {
    if (g_manual.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(state().m);
        return state().ticks * 1000;
    }
    return realNs(CLOCK_MONOTONIC) / 1000LL;
}

void Clock::sleepMs(int64_t ms) {
    if (ms < 0) ms = 0;
    if (g_manual.load(std::memory_order_acquire)) {
        ManualState& s = state();
        std::unique_lock<std::mutex> g(s.m);
        s.slept += ms;
        s.sleeps += 1;
        if (s.autoAdvance) {
            s.wall += ms;
            s.ticks += ms;
            s.cv.notify_all();
            return;
        }
        // Example: with ticks at 1000000 and ms 50, the sleep waits for 1000050. advanceMs(30) is
        // not enough, and a further 20 releases it; setReal releases it at once.
        int64_t until = s.ticks + ms;
        s.cv.wait(g, [&] { return !s.manual || s.ticks >= until; });
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    // clock_nanosleep returns the error number itself and writes the time still left into ts, so
    // an interrupted sleep resumes for the remainder only.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

bool Clock::sleepMs(int64_t ms, const std::atomic<bool>& cancel) {
    if (ms < 0) ms = 0;
    auto cancelled = [&] { return cancel.load(std::memory_order_acquire); };
    ManualState& s = state();
    std::unique_lock<std::mutex> g(s.m);
    if (s.manual) {
        s.slept += ms;
        s.sleeps += 1;
        if (cancelled()) return false;
        if (s.autoAdvance) {
            s.wall += ms;
            s.ticks += ms;
            s.cv.notify_all();
            return true;
        }
        const int64_t until = s.ticks + ms;
        s.cv.wait(g, [&] { return !s.manual || s.ticks >= until || cancelled(); });
        return !cancelled();
    }
    // Real time: the same condition carries the wake-ups, so one
    // wakeSleepers() reaches sleepers of either kind.
    return !s.cv.wait_for(g, std::chrono::milliseconds(ms), cancelled);
}

void Clock::wakeSleepers() {
    ManualState& s = state();
    // Taking the lock orders the wake after a sleeper's last look at its flag.
    std::lock_guard<std::mutex> g(s.m);
    s.cv.notify_all();
}

void Clock::setManual(int64_t wallMs, bool autoAdvance) {
    ManualState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.manual = true;
    s.autoAdvance = autoAdvance;
    s.wall = wallMs;
    // Ticks restart at a fixed value rather than zero on each setManual.
    s.ticks = 1000000;
    s.slept = 0;
    s.sleeps = 0;
    g_manual.store(true, std::memory_order_release);
    s.cv.notify_all();
}

void Clock::setRealFrom(int64_t wallMs) {
    setReal();
    // Example: if wallMs is 5000 more than the real time now, every later wallMs() reads the real
    // time plus 5000. setReal runs first to leave manual mode and clear any older shift.
    g_wallShiftMs.store(wallMs - realNs(CLOCK_REALTIME) / 1000000LL, std::memory_order_release);
}

void Clock::setReal() {
    ManualState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    g_wallShiftMs.store(0, std::memory_order_release);
    s.manual = false;
    g_manual.store(false, std::memory_order_release);
    s.cv.notify_all();
}

bool Clock::isManual() { return g_manual.load(std::memory_order_acquire); }

void Clock::advanceMs(int64_t ms) {
    ManualState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.wall += ms;
    s.ticks += ms;
    s.cv.notify_all();
}

void Clock::setWallMs(int64_t wallMs) {
    ManualState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // Ticks stay where they are, so a jump of the wall clock releases no sleeper waiting on ticks.
    s.wall = wallMs;
    s.cv.notify_all();
}

int64_t Clock::sleptMs() {
    std::lock_guard<std::mutex> g(state().m);
    return state().slept;
}

int64_t Clock::sleepCount() {
    std::lock_guard<std::mutex> g(state().m);
    return state().sleeps;
}

void Clock::resetSleepLog() {
    std::lock_guard<std::mutex> g(state().m);
    state().slept = 0;
    state().sleeps = 0;
}

}  // namespace orva
