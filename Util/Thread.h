#pragma once
// The base of every long-running activity: an object that owns one
// operating-system thread, with a pause flag and a stop flag.
//
// Stopping is cooperative and nothing is ever killed. threadStop and the
// destructor set the stop flag, wake the thread out of its waits, wait the
// grace time and, if the thread still runs, log the overrun and keep
// waiting until it ends: an object is never freed while its thread can
// still touch it. Every wait a thread body makes must therefore be bounded
// and should end on stop: its own sleeps go through threadSleep, and code
// below the thread classes (serial polls, socket slices) reaches the
// calling thread's stop through sleepCurrent, currentStopped and
// currentStopFd.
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
    // by itself), while a run that stopped itself has not finished yet, or
    // when the platform refuses to create one.
    bool threadStart(bool paused);
    // Sets the stop flag and wakes the thread's waits; then waits `seconds`
    // for the thread to end, logs an overrun when it has not, and goes on
    // waiting until it has ended. Returns true, always after the end.
    //
    // Whoever stops a thread must not hold a lock that the thread takes
    // (its port lock, the register, the database lock...): the thread could
    // never finish, and neither would this call. Called on the object's own
    // thread it only marks the stop and returns at once; the body ends when
    // it next looks at the flag.
    bool threadStop(unsigned seconds);
    // Sets the stop flag and wakes the thread's waits, without waiting for
    // the end: whoever stops many threads signals them all first and then
    // waits for each (threadStop), so they end side by side.
    void requestStop();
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

    // The stop of whatever Thread runs the calling code, for code below the
    // thread classes that has no Thread at hand. On a thread that no Thread
    // started (the main thread, a test's own thread) there is no such stop:
    // currentStopped() is false, sleepCurrent() is a plain sleep of the
    // program clock and currentStopFd() is -1 (which poll() ignores).
    //
    // True once the calling Thread is being stopped.
    static bool currentStopped();
    // threadSleep for the calling Thread: false when its stop cut the
    // sleep short (or had come before), true after the full ms.
    static bool sleepCurrent(int64_t ms);
    // A descriptor that turns readable (and stays so) when the calling
    // Thread is stopped: added to a poll() beside a socket, it ends the
    // wait on stop. Only to poll; never read or close it.
    static int currentStopFd();

    // Joins the threads that were stopped on their own thread (an object that
    // ended itself) and have returned; their stop descriptors went as they
    // left their run, their stacks go with the join. Every thread start does
    // this. With waitForAll it also waits for those still returning (they no
    // longer touch any object, so the wait is short): the end of the process
    // and a test wait for all so that none is left over.
    static void joinEnded(bool waitForAll = false);

    // The thread's own lock: guards the flags; subclasses may name it.
    Critical critical;

protected:
    // Ends the thread as the destructor does (stop, grace time, wait for
    // the end); subclass destructors call it (or threadStop) before their
    // members go.
    void endThread();

    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<uint32_t> id{0};

private:
    struct Run;
    static void* _sThreadEntry(void* cell);
    // The run whose body the calling thread executes (its entry routine
    // holds the run meanwhile), or none.
    static thread_local Run* currentRun;
    void finishStop(int64_t graceMs, const char* who);
    // Joins the thread of a finished run that had stopped itself.
    static void joinEndedRun(uint64_t serial);

    pthread_t handle{};
    bool hasHandle = false;
    // The state shared with the running thread: it outlives the object when
    // the object frees itself on its own thread.
    std::shared_ptr<Run> run;
};
