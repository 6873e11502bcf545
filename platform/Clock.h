#pragma once
// The one clock of the program: wall time, monotonic ticks and sleeps.
// Everything that reads "now", measures an interval or sleeps goes through
// here, so that tests can set and advance time instead of waiting for it.
#include <atomic>
#include <cstdint>

namespace orva {

class Clock {
public:
    // Wall time: milliseconds / seconds since the epoch (UTC).
    static int64_t wallMs();
    static int64_t wallSec();
    // Monotonic ticks in milliseconds (a GetTickCount that never wraps).
    static int64_t ticksMs();
    // The same ticks in microseconds, for intervals too short for ms.
    static int64_t ticksUs();
    // Sleeps for ms milliseconds of this clock's time.
    static void sleepMs(int64_t ms);
    // The same sleep, cut short once `cancel` reads true: false when cut
    // short (or cancelled before it began), true after the full time.
    // Whoever sets such a flag calls wakeSleepers() afterwards, so that the
    // sleeper looks at it at once rather than at the end of its sleep.
    static bool sleepMs(int64_t ms, const std::atomic<bool>& cancel);
    static void wakeSleepers();

    // --- test control ---
    // Manual mode: time stands still at wallMs until advanced. With autoAdvance
    // a sleep moves the clock forward by its length and returns at once; without
    // it a sleep waits (really) until another thread advances the clock far enough.
    static void setManual(int64_t wallMs, bool autoAdvance = true);
    static void setReal();
    // Real time that runs on from wallMs: ticks and sleeps are real, the wall
    // reads wallMs now and moves on with them (the moment a test needs, such
    // as the last second of a minute, without waiting for it). setReal ends it.
    static void setRealFrom(int64_t wallMs);
    static bool isManual();
    static void advanceMs(int64_t ms);
    static void setWallMs(int64_t wallMs);  // moves wall time only (a clock jump)
    // Sum of the sleeps requested since setManual / resetSleepLog, and their count.
    static int64_t sleptMs();
    static int64_t sleepCount();
    static void resetSleepLog();
};

}  // namespace orva
