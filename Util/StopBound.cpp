/*
 * Keeps one watch, created on first use and never freed, that holds the armed flag, the exit code,
 * the bound and a map of open waits keyed by rising ids. arm starts the single watch thread. Each
 * Wait adds an entry with its deadline, and its destructor removes the entry. Every change
 * notifies the thread, which sleeps until the earliest deadline and ends the process once one
 * passes.
 */
#include "Util/StopBound.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "IO/ZTPrintStream.h"
#include "platform/Exit.h"
#include "platform/Settings.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Watched {
    std::string what;
    SteadyClock::time_point deadline;
};

// Never destroyed: the watch thread runs until the process ends (by
// exitProcess, which runs no destructor), and its thread object with it.
struct Watch {
    std::mutex m;
    std::condition_variable changed;
    bool armed = false;
    int code = 0;
    int64_t boundMs = 0;
    uint64_t lastId = 0;
    std::map<uint64_t, Watched> waits;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            const auto first = earliest();
            if (first == waits.end()) {
                // With nothing to watch, the thread sleeps until a Wait is added.
                changed.wait(g);
                continue;
            }
            // The entry is copied because, once the lock is dropped, its Wait may erase it.
            const Watched w = first->second;
            if (SteadyClock::now() < w.deadline) {
                // The wait is woken early by any add or removal, so the loop picks the earliest
                // deadline again.
                changed.wait_until(g, w.deadline);
                continue;
            }
            const int exitCode = code;
            const long long bound = boundMs;
            g.unlock();
            ZTPrintStream::println("Stop: %s did not end within %lld ms; the process ends without it", w.what.c_str(),
                                   bound);
            orva::exitProcess(exitCode);
        }
    }

    std::map<uint64_t, Watched>::iterator earliest() {
        auto best = waits.end();
        for (auto it = waits.begin(); it != waits.end(); ++it)
            if (best == waits.end() || it->second.deadline < best->second.deadline) best = it;
        return best;
    }
};

Watch& watch() {
    static Watch* const w = new Watch;
    return *w;
}

}  // namespace

int StopBound::arm(int code) {
    Watch& w = watch();
    std::lock_guard<std::mutex> g(w.m);
    // A repeated arm keeps the first code and starts no second thread.
    if (w.armed) return w.code;
    w.armed = true;
    w.code = code;
    w.boundMs = orva::Settings::get().timingMs("exit_thread_wait");
    // The reference stays valid because the watch is never freed. The thread is never joined.
    w.thread = std::thread([&w] { w.run(); });
    return code;
}

bool StopBound::armed() {
    Watch& w = watch();
    std::lock_guard<std::mutex> g(w.m);
    return w.armed;
}

StopBound::Wait::Wait(std::string what) {
    Watch& w = watch();
    std::lock_guard<std::mutex> g(w.m);
    // Here id_ stays 0, so the destructor touches nothing.
    if (!w.armed) return;
    id_ = ++w.lastId;
    // The deadline is fixed now, from the bound read once at arm.
    w.waits[id_] = Watched{std::move(what), SteadyClock::now() + std::chrono::milliseconds(w.boundMs)};
    w.changed.notify_all();
}

StopBound::Wait::~Wait() {
    if (id_ == 0) return;
    Watch& w = watch();
    std::lock_guard<std::mutex> g(w.m);
    w.waits.erase(id_);
    w.changed.notify_all();
}
