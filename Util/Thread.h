#pragma once
// The base of every long-running activity: an object that owns one
// operating-system thread, with a pause flag and a stop flag.
//
// Stopping is cooperative. threadStop and the destructor set the stop flag,
// wake the thread out of any threadSleep, wait the grace time and, if the
// thread still runs, log it and leave it to finish on its own: no thread is
// ever killed. Subclass loops therefore poll isStopped() (or `stop`) and do
// every wait through threadSleep, which returns early on stop.
//
// A subclass whose threadMain uses its own members must call
// threadStop(...) in its own destructor: by the time ~Thread runs, the
// subclass part is already gone. An object that deletes itself on its own
// thread (as the last step of its loop) ends that thread without waiting
// for itself; the thread then returns from threadMain normally and must not
// touch the object any more.
//
// Every exception that leaves threadMain is caught and logged: one bad
// input never ends the whole process.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Util/Critical.h"

class Thread {
public:
    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread, running threadMain once. False when the object
    // already has a thread (started and not stopped, even if it has ended
    // by itself), while a thread left running by an earlier stop has not
    // finished yet, or when the platform refuses to create one.
    bool threadStart(bool paused);
    // Sets the stop flag, wakes the thread's sleep, waits up to `seconds`
    // for it to end, then forgets it (logging when it did not end). Returns
    // true.
    bool threadStop(unsigned seconds);
    void threadPause();
    void threadResume();

    // The body of the thread. `cell` is the start cell; it belongs to the
    // thread's entry routine, which frees it after threadMain returns, so
    // a body never frees it. The return value is the thread's exit code.
    virtual int threadMain(void* cell);

    bool isStopped() const { return stop.load(std::memory_order_acquire); }
    bool isPaused();
    // The operating-system thread id (0 before the thread has begun).
    uint32_t getId() const { return id.load(std::memory_order_acquire); }

    // Sleeps ms milliseconds of the program clock, returning early (false)
    // as soon as the stop flag is set; true after the full sleep. Every
    // sleep of a thread body goes through here. Under a manual test clock
    // the sleep is the clock's own, so it advances with the test.
    bool threadSleep(int64_t ms);

    // The thread's own lock: guards the flags; subclasses may name it.
    Critical critical;

protected:
    // Ends the thread as the destructor does (stop, grace time, forget);
    // subclass destructors call it (or threadStop) before their members go.
    void endThread();

    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<uint32_t> id{0};

private:
    struct Run;
    static void* _sThreadEntry(void* cell);
    void finishStop(int64_t graceMs, const char* who);

    pthread_t handle{};
    bool hasHandle = false;
    // The state shared with the running thread: it outlives the object when
    // the object is freed first (self-deletion, or a thread left running).
    std::shared_ptr<Run> run;
};
