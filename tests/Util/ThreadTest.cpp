#include "Util/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Util/CException.h"
#include "platform/Settings.h"

namespace {

using Steady = std::chrono::steady_clock;

int64_t msSince(Steady::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// Waits (bounded) for a condition another thread makes true.
template <typename F>
bool eventually(F f) {
    auto until = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// A polling loop that sleeps the way every thread body must.
class Sleeper : public Thread {
public:
    ~Sleeper() override { threadStop(2); }
    int threadMain(void*) override {
        started = true;
        while (!isStopped()) threadSleep(60000);
        return 0;
    }
    std::atomic<bool> started{false};
};

TEST(ThreadThreaded, StopWakesASixtySecondSleepAtOnce) {
    Sleeper s;
    ASSERT_TRUE(s.threadStart(false));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    auto t0 = Steady::now();
    EXPECT_TRUE(s.threadStop(1));
    EXPECT_LT(msSince(t0), 900);
    // Stopped: the object may be started again, with fresh flags.
    s.started = false;
    ASSERT_TRUE(s.threadStart(false));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    EXPECT_FALSE(s.isStopped());
}

TEST(ThreadThreaded, SecondStartFailsAndKeepsTheFlags) {
    Sleeper s;
    ASSERT_TRUE(s.threadStart(true));
    EXPECT_FALSE(s.threadStart(false));
    EXPECT_TRUE(s.isPaused());
    EXPECT_FALSE(s.isStopped());
    s.threadResume();
    EXPECT_FALSE(s.isPaused());
}

// A loop that never looks at its stop flag: threadStop gives up after its
// grace time and leaves the thread to finish; no new run may start until
// it has.
class Deaf : public Thread {
public:
    explicit Deaf(std::atomic<bool>& release, std::atomic<bool>& done) : release_(release), done_(done) {}
    int threadMain(void*) override {
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done_ = true;
        return 0;
    }

private:
    std::atomic<bool>& release_;
    std::atomic<bool>& done_;
};

TEST(ThreadThreaded, StopGivesUpOnADeafLoopAfterItsGraceTime) {
    std::atomic<bool> release{false}, done{false};
    Deaf d(release, done);
    ASSERT_TRUE(d.threadStart(false));
    auto t0 = Steady::now();
    EXPECT_TRUE(d.threadStop(1));
    const int64_t took = msSince(t0);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 3000);
    EXPECT_FALSE(d.threadStart(false));  // the earlier run still goes on
    release = true;
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    ASSERT_TRUE(eventually([&] {
        if (!d.threadStart(false)) return false;
        return true;
    }));
    d.threadStop(5);
}

class Throwing : public Thread {
public:
    explicit Throwing(int kind) : kind_(kind) {}
    ~Throwing() override { threadStop(2); }
    int threadMain(void*) override {
        if (kind_ == 0) throw OrvaException(__FILE__, __LINE__, ZTString("device failed"));
        throw std::runtime_error("bad cell");
    }

private:
    int kind_;
};

TEST(ThreadThreaded, AnExceptionLeavingTheBodyEndsOnlyThatThread) {
    for (int kind : {0, 1}) {
        Throwing t(kind);
        ASSERT_TRUE(t.threadStart(false));
        t.threadStop(5);  // the process goes on
    }
}

// A connection that frees itself as the last step of its own loop.
class SelfDeleting : public Thread {
public:
    SelfDeleting(std::atomic<int64_t>& destroyMs, std::atomic<bool>& gone) : destroyMs_(destroyMs), gone_(gone) {}
    int threadMain(void*) override {
        std::atomic<int64_t>& destroyMs = destroyMs_;
        std::atomic<bool>& gone = gone_;
        auto t0 = Steady::now();
        delete this;
        destroyMs = msSince(t0);
        gone = true;
        return 0;
    }

private:
    std::atomic<int64_t>& destroyMs_;
    std::atomic<bool>& gone_;
};

TEST(ThreadThreaded, SelfDeletingObjectEndsItsThreadWithoutWaitingForItself) {
    std::atomic<int64_t> destroyMs{-1};
    std::atomic<bool> gone{false};
    auto* t = new SelfDeleting(destroyMs, gone);
    ASSERT_TRUE(t->threadStart(false));
    ASSERT_TRUE(eventually([&] { return gone.load(); }));
    EXPECT_GE(destroyMs.load(), 0);
    EXPECT_LT(destroyMs.load(), 500);  // not the 2-second grace
}

TEST(ThreadThreaded, DestructorStopsARunningLoop) {
    auto t0 = Steady::now();
    {
        Sleeper s;
        ASSERT_TRUE(s.threadStart(false));
        ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    }
    EXPECT_LT(msSince(t0), 1500);
}

TEST(Thread, ObjectWithoutThreadStopsAndDiesAtOnce) {
    Thread t;
    EXPECT_TRUE(t.threadStop(1));
    EXPECT_FALSE(t.isPaused());
    t.threadPause();  // no thread: nothing changes
    EXPECT_FALSE(t.isPaused());
}

}  // namespace
