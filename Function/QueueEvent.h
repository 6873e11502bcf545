#pragma once
// QueueEvent: one operator's load counters, the events handed to him and not
// yet handled, split into alarms, failures and off-schedule events. Each
// workstation connection owns one; the hand-out compares the totals of the
// operators who ask for work.
//
// The class locks nothing itself: callers hold lock() around inc, dec and the
// reads of the hand-out's comparison. The counters are atomics all the same,
// so a reader never reads a torn value.
#include <atomic>

#include "Util/Critical.h"
#include "Util/ZTString.h"

class TableEvent;

class QueueEvent {
public:
    QueueEvent();
    virtual ~QueueEvent();
    QueueEvent(const QueueEvent&) = delete;
    QueueEvent& operator=(const QueueEvent&) = delete;

    void lock();
    void unlock();

    // One more or one fewer event of the kind: 1 alarms, 4 failures, 10 and 11
    // off-schedule events; any other kind changes nothing. dec never goes
    // below 0, so an event handled twice cannot leave a counter negative.
    void inc(int kind);
    void dec(int kind);
    // Adds, by kind as inc, every registered event handed to `login` and not
    // yet handled (low nibble of obsl not 2). The caller holds the register's
    // lock. Called once on the fresh counters of an operator who has just
    // logged in, so that what he was handed before a reconnection counts again.
    void update(TableEvent* table, ZTString login);
    // True when this total (alarm + failure + zone) is strictly lower than other's.
    bool isLess(QueueEvent* other) const;
    int total() const { return alarm.load() + failure.load() + zone.load(); }

    int getAlarm() const { return alarm.load(); }
    int getFailure() const { return failure.load(); }
    int getZone() const { return zone.load(); }
    void setAlarm(int v) { alarm.store(v); }
    void setFailure(int v) { failure.store(v); }
    void setZone(int v) { zone.store(v); }

private:
    // The counter an event kind goes to, or none.
    std::atomic<int>* counterOf(int kind);

    std::atomic<int> alarm{0};
    std::atomic<int> failure{0};
    std::atomic<int> zone{0};
    Critical critical;
};
