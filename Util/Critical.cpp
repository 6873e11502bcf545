#include "Util/Critical.h"

#include <errno.h>
#include <time.h>

#include <string>

#include "IO/PrintStream.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

// How long one turn of waiting lasts before the warning is written.
constexpr int64_t kDefaultWarningMs = 300000;

timespec monotonicDeadline(int64_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000L);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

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
        int64_t turn = orva::Settings::get().timingMs("deadlock_warning", kDefaultWarningMs);
        if (turn < 1) turn = 1;
        timespec deadline = monotonicDeadline(turn);
        rc = pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EOWNERDEAD) {
        // The holder ended without unlocking: the mutex is ours now and is
        // made usable again for everybody after us.
        pthread_mutex_consistent(&mutex);
    }
}

bool Critical::unlock() { return pthread_mutex_unlock(&mutex) == 0; }

void Critical::setName(ZTString name_) {
    std::lock_guard<std::mutex> g(nameGuard);
    name = name_;
}

void Critical::setConfig(int config) { log->setConfig(config); }

ZTString Critical::currentName() const {
    std::lock_guard<std::mutex> g(nameGuard);
    return name;
}
