#include "Util/Critical.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <string>

#include "IO/PrintStream.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

int64_t nowMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec realtimeIn(int64_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000L);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits for the mutex in slices of at most one second of wall time, and
// measures the turn on the monotonic clock: a wall clock that is set
// forward or back neither cuts a turn short nor stretches it.
int waitOneTurn(pthread_mutex_t* m, int64_t turnMs) {
    const int64_t end = nowMs(CLOCK_MONOTONIC) + turnMs;
    for (;;) {
        const int64_t left = end - nowMs(CLOCK_MONOTONIC);
        if (left <= 0) return ETIMEDOUT;
        timespec slice = realtimeIn(left < 1000 ? left : 1000);
        int rc = pthread_mutex_timedlock(m, &slice);
        if (rc != ETIMEDOUT) return rc;
    }
}

thread_local const pid_t t_tid = static_cast<pid_t>(::syscall(SYS_gettid));

ZTString mutexLogPath() {
    std::string path = orva::Settings::get().baseDir + "/files/MUTEX.dat";
    return ZTString(path.c_str());
}

}  // namespace

Critical::Critical() : Critical(ZTString("no name mutex")) {}

Critical::Critical(ZTString name_) : name(name_), log(new PrintStream(mutexLogPath())) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

Critical::~Critical() { pthread_mutex_destroy(&mutex); }

void Critical::lock() {
    // The uncontended path stays cheap: the setting is read only when the
    // mutex is busy.
    int rc = pthread_mutex_trylock(&mutex);
    while (rc == EBUSY || rc == ETIMEDOUT) {
        if (rc == ETIMEDOUT) {
            ZTString shown = currentName();
            orva::notice("Deadlock", std::string("name: ") + (shown.c_str() ? shown.c_str() : ""));
        }
        int64_t turn = orva::Settings::get().timingMs("deadlock_warning");
        if (turn < 1) turn = 1;
        rc = waitOneTurn(&mutex, turn);
    }
    taken(rc);
}

bool Critical::tryLockFor(int64_t ms) {
    int rc = pthread_mutex_trylock(&mutex);
    if (rc == EBUSY) rc = waitOneTurn(&mutex, ms < 1 ? 1 : ms);
    if (rc == EBUSY || rc == ETIMEDOUT) return false;
    taken(rc);
    return true;
}

void Critical::taken(int rc) {
    if (rc == EOWNERDEAD) {
        // The holder ended without unlocking: the mutex is ours now (one
        // level) and is made usable again for everybody after us.
        pthread_mutex_consistent(&mutex);
        owner.store(t_tid, std::memory_order_relaxed);
        depth = 1;
        return;
    }
    if (rc != 0) return;  // not reachable with a valid mutex
    if (depth++ == 0) owner.store(t_tid, std::memory_order_relaxed);
}

bool Critical::unlock() {
    // Only the holder may release: checked here, so a stray unlock never
    // reaches the platform mutex.
    if (owner.load(std::memory_order_relaxed) != t_tid) return false;
    if (--depth == 0) owner.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&mutex) == 0;
}

bool Critical::isHeldByMe() const { return owner.load(std::memory_order_relaxed) == t_tid; }

void Critical::setName(ZTString name_) {
    std::lock_guard<std::mutex> g(nameGuard);
    name = name_;
}

void Critical::setConfig(int config) { log->setConfig(config); }

ZTString Critical::currentName() const {
    std::lock_guard<std::mutex> g(nameGuard);
    return name;
}
