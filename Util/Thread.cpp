#include "Util/Thread.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

// One run of a thread: how the object and its thread meet. Its stop lives
// with the run rather than the object, so code below the thread classes
// reaches it through the calling thread alone, and a body that has freed
// its own object still has it.
struct Thread::Run {
    Run() : stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), serial(nextSerial()) {}
    ~Run() {
        if (stopFd >= 0) ::close(stopFd);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Marks the stop and wakes every wait of the run: its sleeps on the
    // program clock and its polls on stopFd.
    void markStopped() {
        if (stopped.exchange(true, std::memory_order_acq_rel)) return;
        orva::Clock::wakeSleepers();
        const uint64_t one = 1;
        if (stopFd >= 0) {
            ssize_t ignored = ::write(stopFd, &one, sizeof one);
            (void)ignored;
        }
    }

    static uint64_t nextSerial() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }

    std::atomic<bool> stopped{false};
    const int stopFd;  // readable once stopped
    const uint64_t serial;  // names the run among the ended threads
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;  // the entry routine has left threadMain
};

namespace {

struct StartCell {
    Thread* object;
    std::shared_ptr<void> run;  // keeps the run alive for the thread
};

// Threads stopped on their own thread (a connection that deletes itself)
// cannot join themselves, and nobody else knows them any more: each leaves
// its handle here, and another thread joins it once it has returned (the
// next thread start, a destructor's stop, joinEnded). The run, and with it
// the stop descriptor, goes as the thread leaves it; only the stack waits
// for the join. Never destroyed: such a thread may still be leaving while
// the process exits and runs its static destructors.
struct EndedThread {
    pthread_t handle;
    uint64_t run;  // the serial of its run
};
struct EndedThreads {
    std::mutex m;
    std::vector<EndedThread> handles;
};
EndedThreads& ended() {
    static EndedThreads* const e = new EndedThreads;
    return *e;
}

}  // namespace

thread_local Thread::Run* Thread::currentRun = nullptr;

Thread::Thread() : critical(ZTString("mutex Thread")) {}

Thread::~Thread() { endThread(); }

void Thread::endThread() {
    requestStop();
    finishStop(orva::Settings::get().timingMs("thread_destroy_grace"), "~Thread");
}

void Thread::joinEnded(bool waitForAll) {
    EndedThreads& e = ended();
    std::vector<pthread_t> toJoin;
    {
        std::lock_guard<std::mutex> g(e.m);
        // The calling thread may itself be one of them: it never waits for,
        // nor joins, itself. Without waiting, only those already returned go.
        const pthread_t self = pthread_self();
        auto it = e.handles.begin();
        while (it != e.handles.end()) {
            if (pthread_equal(it->handle, self)) {
                ++it;
            } else if (!waitForAll) {
                it = pthread_tryjoin_np(it->handle, nullptr) == 0 ? e.handles.erase(it) : it + 1;
            } else {
                toJoin.push_back(it->handle);
                it = e.handles.erase(it);
            }
        }
    }
    for (pthread_t h : toJoin) pthread_join(h, nullptr);
}

bool Thread::threadStart(bool paused_) {
    joinEnded();
    critical.lock();
    bool earlierRunGoesOn = false;
    if (run) {
        std::lock_guard<std::mutex> g(run->m);
        earlierRunGoesOn = !run->finished;
    }
    if (hasHandle || earlierRunGoesOn) {
        critical.unlock();
        return false;
    }
    paused.store(paused_, std::memory_order_release);
    stop.store(false, std::memory_order_release);
    id.store(0, std::memory_order_release);
    auto r = std::make_shared<Run>();
    auto* cell = new StartCell{this, r};
    pthread_t h;
    int rc = pthread_create(&h, nullptr, &Thread::_sThreadEntry, cell);
    if (rc != 0) {
        delete cell;
        critical.unlock();
        return false;
    }
    handle = h;
    hasHandle = true;
    run = r;
    critical.unlock();
    return true;
}

void* Thread::_sThreadEntry(void* p) {
    std::unique_ptr<StartCell> cell(static_cast<StartCell*>(p));
    std::shared_ptr<Run> r = std::static_pointer_cast<Run>(cell->run);
    Thread* object = cell->object;
    currentRun = r.get();
    object->id.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
    try {
        object->threadMain(cell.get());
    } catch (CException& e) {
        ZTPrintStream::println("Thread: exception left the thread body: %s (%s:%d)", e.getMessage().cstr(),
                               e.getFile().cstr(), e.getLine());
    } catch (std::exception& e) {
        ZTPrintStream::println("Thread: exception left the thread body: %s", e.what());
    } catch (...) {
        ZTPrintStream::println("Thread: unknown exception left the thread body");
    }
    // The object may be gone by now (it may have deleted itself): only the
    // run is touched from here on.
    currentRun = nullptr;
    cell.reset();
    {
        std::lock_guard<std::mutex> g(r->m);
        r->finished = true;
    }
    r->cv.notify_all();
    // The last owner of a handed-over run: its stop descriptor closes here.
    r.reset();
    return nullptr;
}

bool Thread::threadStop(unsigned seconds) {
    requestStop();
    finishStop(static_cast<int64_t>(seconds) * 1000, "threadStop");
    return true;
}

void Thread::requestStop() {
    critical.lock();
    stop.store(true, std::memory_order_release);
    std::shared_ptr<Run> r = run;
    critical.unlock();
    if (r) r->markStopped();
}

void Thread::finishStop(int64_t graceMs, const char* who) {
    critical.lock();
    std::shared_ptr<Run> r = run;
    const bool joinable = hasHandle;
    const pthread_t h = handle;
    hasHandle = false;
    critical.unlock();
    if (!r) return;  // never started

    r->markStopped();
    if (r.get() == currentRun) {
        // Called on the object's own thread (a self-deleting object, or a
        // body that stops itself): it cannot wait for itself, so its handle
        // goes among the ended, and another thread joins it once it has
        // returned. No object is freed under it: a self-deleting object was
        // freed by this very thread, which from here on touches only its run
        // (owned through the start cell) and the never-destroyed record of
        // ended threads; an object that only stopped itself is freed by
        // another thread, whose destructor waits below for the run's
        // `finished`.
        if (joinable) {
            EndedThreads& e = ended();
            std::lock_guard<std::mutex> g(e.m);
            e.handles.push_back({h, r->serial});
        }
        return;
    }
    {
        std::unique_lock<std::mutex> g(r->m);
        const auto grace = std::chrono::milliseconds(graceMs < 0 ? 0 : graceMs);
        if (!r->cv.wait_for(g, grace, [&] { return r->finished; })) {
            g.unlock();
            const auto overrunFrom = std::chrono::steady_clock::now();
            ZTPrintStream::println("%s: thread %u did not end within %lld ms; waiting for it to end", who, getId(),
                                   static_cast<long long>(graceMs));
            g.lock();
            r->cv.wait(g, [&] { return r->finished; });
            g.unlock();
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - overrunFrom)
                                  .count();
            ZTPrintStream::println("%s: thread %u ended %lld ms after its grace time", who, getId(),
                                   static_cast<long long>(late));
        }
    }
    if (joinable) {
        pthread_join(h, nullptr);
    } else {
        joinEndedRun(r->serial);
        joinEnded();
    }
}

void Thread::joinEndedRun(uint64_t serial) {
    // It had stopped itself, so its handle waits among the ended (unless a
    // start has joined it already); its run has finished, so it is
    // returning now: join it here rather than leave it to a later start,
    // which may never come before the process ends.
    EndedThreads& e = ended();
    pthread_t h{};
    {
        std::lock_guard<std::mutex> g(e.m);
        auto it = e.handles.begin();
        while (it != e.handles.end() && it->run != serial) ++it;
        if (it == e.handles.end()) return;
        h = it->handle;
        e.handles.erase(it);
    }
    pthread_join(h, nullptr);
}

void Thread::threadPause() {
    critical.lock();
    if (hasHandle) paused.store(true, std::memory_order_release);
    critical.unlock();
}

void Thread::threadResume() {
    critical.lock();
    if (hasHandle) paused.store(false, std::memory_order_release);
    critical.unlock();
}

bool Thread::isPaused() {
    critical.lock();
    bool p = paused.load(std::memory_order_acquire);
    critical.unlock();
    return p;
}

int Thread::threadMain(void*) { return 0; }

bool Thread::threadSleep(int64_t ms) {
    if (isStopped()) return false;
    critical.lock();
    std::shared_ptr<Run> r = run;
    critical.unlock();
    // Outside a run (no thread yet) the object's own flag is all there is.
    const bool full = orva::Clock::sleepMs(ms, r ? r->stopped : stop);
    return full && !isStopped();
}

bool Thread::currentStopped() {
    const Run* r = currentRun;
    return r && r->stopped.load(std::memory_order_acquire);
}

bool Thread::sleepCurrent(int64_t ms) {
    const Run* r = currentRun;
    if (!r) {
        orva::Clock::sleepMs(ms);
        return true;
    }
    return orva::Clock::sleepMs(ms, r->stopped);
}

int Thread::currentStopFd() {
    const Run* r = currentRun;
    return r ? r->stopFd : -1;
}
