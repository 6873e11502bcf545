#include "Util/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {
constexpr int64_t kDestructorGraceMs = 2000;
}

// One run of a thread: how the object and its thread meet. The stop flag
// of the run is separate from the object's, so a run that was left to
// finish keeps seeing its stop even after the object starts a new run.
struct Thread::Run {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;   // the stop of this run (wakes threadSleep)
    bool finished = false;  // the entry routine has left threadMain
};

namespace {

struct StartCell {
    Thread* object;
    std::shared_ptr<void> run;  // keeps the run alive for the thread
};

}  // namespace

Thread::Thread() : critical(ZTString("mutex Thread")) {}

Thread::~Thread() { endThread(); }

void Thread::endThread() {
    critical.lock();
    stop.store(true, std::memory_order_release);
    critical.unlock();
    finishStop(orva::Settings::get().timingMs("thread_destroy_grace", kDestructorGraceMs), "~Thread");
}

bool Thread::threadStart(bool paused_) {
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
    cell.reset();
    {
        std::lock_guard<std::mutex> g(r->m);
        r->finished = true;
    }
    r->cv.notify_all();
    return nullptr;
}

bool Thread::threadStop(unsigned seconds) {
    critical.lock();
    stop.store(true, std::memory_order_release);
    critical.unlock();
    finishStop(static_cast<int64_t>(seconds) * 1000, "threadStop");
    return true;
}

void Thread::finishStop(int64_t graceMs, const char* who) {
    critical.lock();
    if (!hasHandle) {
        critical.unlock();
        return;
    }
    pthread_t h = handle;
    std::shared_ptr<Run> r = run;
    hasHandle = false;
    critical.unlock();

    {
        std::lock_guard<std::mutex> g(r->m);
        r->stopped = true;
    }
    r->cv.notify_all();

    if (pthread_equal(h, pthread_self())) {
        // Called on the object's own thread (a self-deleting object): it
        // cannot wait for itself; the thread ends when its body returns.
        pthread_detach(h);
        return;
    }
    bool ended;
    {
        std::unique_lock<std::mutex> g(r->m);
        ended = r->cv.wait_for(g, std::chrono::milliseconds(graceMs < 0 ? 0 : graceMs),
                               [&] { return r->finished; });
    }
    if (ended) {
        pthread_join(h, nullptr);
    } else {
        ZTPrintStream::println("%s: thread %u did not end within %lld ms; left to finish on its own", who,
                               getId(), static_cast<long long>(graceMs));
        pthread_detach(h);
    }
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
    if (ms <= 0) return true;
    if (orva::Clock::isManual()) {
        orva::Clock::sleepMs(ms);
        return !isStopped();
    }
    critical.lock();
    std::shared_ptr<Run> r = run;
    critical.unlock();
    if (!r) {
        orva::Clock::sleepMs(ms);
        return !isStopped();
    }
    std::unique_lock<std::mutex> g(r->m);
    bool woke = r->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return r->stopped; });
    return !woke;
}
