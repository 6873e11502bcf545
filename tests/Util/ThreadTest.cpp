#include "Util/Thread.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Util/CException.h"
#include "Util/Timer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/ScopedTiming.h"

namespace {

using Steady = std::chrono::steady_clock;

// A stop that wakes a sleep of a minute ends it in far less than this; a
// stop that did not would wait out the minute. The bound leaves seconds for
// what a loaded machine adds, which the stop's own grace does not.
constexpr int64_t kWokenMs = 10000;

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
    EXPECT_LT(msSince(t0), kWokenMs);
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

// A loop that never looks at its stop flag.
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

// threadStop waits its grace time, logs the overrun and goes on waiting:
// it returns only once the body has ended, so the object may go.
TEST(ThreadThreaded, StopWaitsOutADeafLoopAndLogsTheOverrun) {
    std::atomic<bool> release{false}, done{false};
    Deaf d(release, done);
    ASSERT_TRUE(d.threadStart(false));
    ASSERT_TRUE(eventually([&] { return d.getId() != 0; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release = true;
    });
    testing::internal::CaptureStdout();
    auto t0 = Steady::now();
    EXPECT_TRUE(d.threadStop(0));
    const int64_t took = msSince(t0);
    const bool doneOnReturn = done.load();
    const std::string log = testing::internal::GetCapturedStdout();
    releaser.join();
    EXPECT_TRUE(doneOnReturn);
    EXPECT_GE(took, 250);
    EXPECT_NE(log.find("threadStop: thread " + std::to_string(d.getId()) + " did not end within 0 ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ended"), std::string::npos) << log;
    // The run is over: a new one may start at once.
    ASSERT_TRUE(d.threadStart(false));
    d.threadStop(5);
}

// The same through the destructor, for a thread body and for a timer tick:
// the object's memory stays until the work that overran the grace has let go
// of it (the sanitizer sees any touch of freed memory).
struct OverrunningWork {
    // Deaf to the stop for longer than the grace, then writes a member of
    // the object that runs it.
    void run(int& member) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++member;
        left = true;
    }
    std::atomic<bool> entered{false}, left{false};
};

class SlowBody : public Thread {
public:
    explicit SlowBody(OverrunningWork& work) : work_(work) {}
    ~SlowBody() override { endThread(); }
    int threadMain(void*) override {
        work_.run(passes_);
        return 0;
    }

private:
    OverrunningWork& work_;
    int passes_ = 0;
};

class SlowTick : public Timer {
public:
    explicit SlowTick(OverrunningWork& work) : work_(work) {}
    ~SlowTick() override { endThread(); }
    void onTimer() override { work_.run(ticks_); }

private:
    OverrunningWork& work_;
    int ticks_ = 0;
};

TEST(ThreadThreaded, DeletingAnObjectWhoseWorkOverrunsTheGraceWaitsForIt) {
    orva::test::ScopedTiming grace("thread_destroy_grace", 50, 2000);
    struct Case {
        const char* what;
        std::function<Thread*(OverrunningWork&)> make;
    } cases[] = {
        {"thread body", [](OverrunningWork& w) -> Thread* { return new SlowBody(w); }},
        {"timer tick", [](OverrunningWork& w) -> Thread* { return new SlowTick(w); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OverrunningWork work;
        std::unique_ptr<Thread> object(c.make(work));
        ASSERT_TRUE(object->threadStart(false));
        ASSERT_TRUE(eventually([&] { return work.entered.load(); }));
        testing::internal::CaptureStdout();
        object.reset();
        const bool leftOnReturn = work.left.load();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(leftOnReturn);
        EXPECT_NE(log.find("~Thread: thread"), std::string::npos) << log;
        EXPECT_NE(log.find("did not end within 50 ms"), std::string::npos) << log;
    }
}

// A stop made on a standing test clock (nobody advances it) still wakes the
// sleep at once.
TEST(ThreadThreaded, StopWakesASleepOnAStandingTestClock) {
    orva::Clock::setManual(0, false);
    {
        Sleeper s;
        ASSERT_TRUE(s.threadStart(false));
        ASSERT_TRUE(eventually([&] { return s.started.load() && orva::Clock::sleepCount() > 0; }));
        auto t0 = Steady::now();
        s.threadStop(1);
        EXPECT_LT(msSince(t0), kWokenMs);
    }
    orva::Clock::setReal();
}

// Code below the thread classes (a serial poll, a socket wait) reaches the
// stop of the Thread that runs it.
class CurrentWaiter : public Thread {
public:
    ~CurrentWaiter() override { threadStop(2); }
    int threadMain(void*) override {
        stoppedBefore = Thread::currentStopped();
        started = true;
        sleptFull = Thread::sleepCurrent(60000);
        stoppedAfter = Thread::currentStopped();
        pollfd p{Thread::currentStopFd(), POLLIN, 0};
        fdReadable = ::poll(&p, 1, 60000) == 1 && (p.revents & POLLIN);
        return 0;
    }
    std::atomic<bool> started{false}, stoppedBefore{true}, sleptFull{true}, stoppedAfter{false},
        fdReadable{false};
};

TEST(ThreadThreaded, CodeBelowTheThreadSeesItsStop) {
    CurrentWaiter w;
    ASSERT_TRUE(w.threadStart(false));
    ASSERT_TRUE(eventually([&] { return w.started.load(); }));
    auto t0 = Steady::now();
    w.threadStop(1);
    EXPECT_LT(msSince(t0), kWokenMs);
    EXPECT_FALSE(w.stoppedBefore);
    EXPECT_FALSE(w.sleptFull);
    EXPECT_TRUE(w.stoppedAfter);
    EXPECT_TRUE(w.fdReadable);
}

TEST(Thread, OffAThreadThereIsNoStopToSee) {
    EXPECT_FALSE(Thread::currentStopped());
    EXPECT_EQ(Thread::currentStopFd(), -1);
    orva::Clock::setManual(0);
    EXPECT_TRUE(Thread::sleepCurrent(250));
    EXPECT_EQ(orva::Clock::sleptMs(), 250);
    orva::Clock::setReal();
}

// A body that stops itself only marks the stop and goes on to its end; a
// later stop from outside waits for that end.
class SelfStopping : public Thread {
public:
    ~SelfStopping() override { threadStop(5); }
    int threadMain(void*) override {
        auto t0 = Steady::now();
        threadStop(5);
        selfStopMs = msSince(t0);
        eventually([&] { return release.load(); });
        finished = true;
        return 0;
    }
    std::atomic<int64_t> selfStopMs{-1};
    std::atomic<bool> release{false}, finished{false};
};

TEST(ThreadThreaded, ABodyThatStopsItselfOnlyMarksItself) {
    SelfStopping t;
    ASSERT_TRUE(t.threadStart(false));
    ASSERT_TRUE(eventually([&] { return t.selfStopMs.load() >= 0; }));
    EXPECT_LT(t.selfStopMs.load(), 1000);
    EXPECT_TRUE(t.isStopped());
    EXPECT_FALSE(t.threadStart(false));  // its run has not ended yet
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        t.release = true;
    });
    t.threadStop(5);
    EXPECT_TRUE(t.finished.load());
    releaser.join();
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
    Thread::joinEnded(true);  // another thread joins it
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A thread that freed its own object gives back its descriptor as it ends,
// without waiting for another thread to start or to join it (its stack
// goes with the join).
TEST(ThreadThreaded, SelfDeletingThreadsGiveBackTheirDescriptors) {
    Thread::joinEnded(true);
    const int before = openDescriptors();
    constexpr int kThreads = 20;
    std::atomic<int64_t> destroyMs[kThreads];
    std::atomic<bool> gone[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        destroyMs[i] = -1;
        gone[i] = false;
        ASSERT_TRUE((new SelfDeleting(destroyMs[i], gone[i]))->threadStart(false));
    }
    ASSERT_TRUE(eventually([&] {
        for (auto& g : gone)
            if (!g.load()) return false;
        return true;
    }));
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
    Thread::joinEnded(true);
}

TEST(ThreadThreaded, DestructorStopsARunningLoop) {
    auto t0 = Steady::now();
    {
        Sleeper s;
        ASSERT_TRUE(s.threadStart(false));
        ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    }
    EXPECT_LT(msSince(t0), kWokenMs);
}

TEST(Thread, ObjectWithoutThreadStopsAndDiesAtOnce) {
    Thread t;
    EXPECT_TRUE(t.threadStop(1));
    EXPECT_FALSE(t.isPaused());
    t.threadPause();  // no thread: nothing changes
    EXPECT_FALSE(t.isPaused());
}

}  // namespace
