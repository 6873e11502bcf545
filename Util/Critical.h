#pragma once
// A recursive mutex with a display name. The name appears only in the
// warning that a wait has lasted too long. Every list and every object
// that threads share carries one.
//
// The mutex is robust: when a thread ends while holding it, the next
// waiter takes it over and goes on as normal. A wait that lasts longer
// than the warning turn (setting "deadlock_warning", 5 minutes) writes
// the notice "Deadlock" / "name: <name>" and waits again; lock() never
// fails towards its caller.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Util/ZTString.h"

class PrintStream;

class Critical {
public:
    Critical();
    explicit Critical(ZTString name);
    virtual ~Critical();

    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;

    // Returns with the mutex held (re-entrant for the holding thread).
    void lock();
    // lock() with a bounded wait: false, without the mutex, after ms.
    bool tryLockFor(int64_t ms);
    // Releases one level. A thread that does not hold the mutex changes
    // nothing and gets false.
    bool unlock();
    // True when the calling thread holds the mutex (for assertions that a
    // thread does not wait on a peer while holding a shared lock).
    bool isHeldByMe() const;

    void setName(ZTString name);
    // Sets the output bits of the mutex's printer (which never prints).
    void setConfig(int config);

private:
    ZTString currentName() const;
    // Records the holder after a successful platform lock (or a dead holder's).
    void taken(int rc);

    pthread_mutex_t mutex;
    // The holder's thread id (0 when free) and its lock depth; depth is
    // only touched by the holder.
    std::atomic<pid_t> owner{0};
    int depth = 0;
    // The display name may be changed by one thread while another waits
    // and reads it for the warning; it has its own tiny guard.
    mutable std::mutex nameGuard;
    ZTString name;
    std::unique_ptr<PrintStream> log;
};
