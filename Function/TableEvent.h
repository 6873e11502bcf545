#pragma once
// TableEvent: the register of events that still need somebody, an operator
// to handle them, a restore to arrive, or both. It holds its own clone of
// each such event and decides, event by event, what a service action does.
//
// Events enter from the event road (addEvent) and, at start-up, from the
// stored events that are not finished (init). They leave only through the
// container's updateTableEvent, once their obsl reaches 18; whoever removes a
// clone from the list deletes it. The register owns its clones: its
// destructor deletes those still listed.
//
// ServeAction, applied by actionEvent to one listed event against an
// optional reference event (ref):
//   1   same ident and kind as ref             obsl := 18
//   2   listed.isDecodeFailure(ref, true)      obsl := 18
//   4,8 same id as ref                         handled (low nibble 2)
//   16  same ident and kind as ref             handled
//   32  listed.isDecodeFailure(ref, true)      handled
//   64  restore awaited (high nibble 0) and
//       listed.isDecodeFailure(ref, false)     high nibble := 16
//   128 every failure (kind 4)                 obsl := 18
//   256 every alarm (kind 1)                   obsl := 18
//   512 every off-schedule event (10, 11)      obsl := 18
//   any other number                           nothing
// Actions 128, 256 and 512 need no reference; the others concern nothing
// without one.
//
// The register also keeps the hand-out's own state, under its lock: which
// events are reserved for a workstation whose acknowledgement of "READY" is
// awaited, and since when each operator who took events has had no live
// session (his taken events wait again once that lasts a grace).
//
// Lock order: the register, then the workstation list, then one operator's
// counters; the register before the synoptic model and before the database.
// The event road never takes the register while it holds the database lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class Event;

// The action codes of TableEvent::actionEvent and CKontener::updateTableEvent.
enum ServeAction {
    ACTION_SAME_STATION_FINISH = 1,
    ACTION_PAIR_FINISH = 2,
    ACTION_HANDLED = 4,
    ACTION_HANDLED_QUIET = 8,
    ACTION_SAME_STATION_HANDLED = 16,
    ACTION_PAIR_HANDLED = 32,
    ACTION_RESTORE = 64,
    ACTION_ALL_FAILURES = 128,
    ACTION_ALL_ALARMS = 256,
    ACTION_ALL_OFF_SCHEDULE = 512,
};

class TableEvent {
public:
    TableEvent();
    // Deletes the clones still listed, then the list.
    ~TableEvent();
    TableEvent(const TableEvent&) = delete;
    TableEvent& operator=(const TableEvent&) = delete;

    // The register's recursive lock; whoever walks getArrayEvent() or
    // applies actions holds it for the whole walk.
    void lock();
    void unlock();
    bool isHeldByMe() const { return critical.isHeldByMe(); }

    // The list of registered clones, read under lock().
    ArrayList* getArrayEvent() { return &arrayEvent; }

    // Registers a clone of e (counting it as not handed out when its low
    // nibble is 0) and returns e's workstation text. No event: nothing, "".
    ZTString addEvent(Event* e);
    // Registers an event built from each data row in row order; a row that
    // builds no event is skipped with a log line. The built events are not kept.
    void init(DataBase::ResultStruct rows);
    // Applies one action to one listed event (table above); true when the
    // event was concerned, also when it already held the new state. Takes no
    // lock: the caller holds the register.
    static bool actionEvent(Event* ref, Event* listed, int action);

    // Events added while nobody had been handed them, less those handed out
    // since; the hand-out reads it and writes it back lowered by one.
    int getNoSendCount() const { return noSendCount.load(); }
    void setNoSendCount(int count) { noSendCount.store(count); }

    // --- The hand-out, everything below under lock() ---

    // The registered event of that id, or none.
    Event* find(int64_t id);
    // The first listed event waiting for an operator (low nibble 0) that no
    // hand-out has reserved, or none.
    Event* nextWaiting();
    // A hand-out reserves its event for the asking workstation (`holder`)
    // while his acknowledgement of "READY" is awaited: no other hand-out
    // takes it, and the event itself stays as it is (waiting, nobody's) in
    // the register, its row and every listing. release ends the reservation
    // when `holder` has it, whether the event became his or not.
    void reserve(int64_t id, const void* holder);
    void release(int64_t id, const void* holder);
    bool isReservedFor(int64_t id, const void* holder) const;
    // The events reserved for `holder` (0 or 1: one READY at a time).
    int reservedFor(const void* holder) const;

    // Operators who took events and have had no live session since a moment
    // (orva::Clock ticks): the end of their last session, or the start for
    // events taken before a stop. A later moment replaces an earlier one.
    void takerGone(const ZTString& login, int64_t sinceMs);
    // He has a session again (or is forgotten): his events stay his.
    void takerBack(const ZTString& login);
    // The operators gone since `untilMs` or before, each with his moment.
    std::vector<std::pair<ZTString, int64_t>> takersGoneBy(int64_t untilMs) const;
    // Whether any operator is gone: a look without the lock, so that a
    // periodic check costs nothing while everyone is there.
    bool anyTakerGone() const { return goneCount.load() > 0; }

    // The event as a waiting one: low nibble 0 (the high nibble kept), no
    // operator (kto "") and no handling time (kiedyobsl the empty date,
    // "0000-00-00 00:00:00"). That is how the road stores every event that
    // waits for an operator, and a hand-out changes nothing else of it, so
    // it is the row as it was before any hand-out.
    static void markWaiting(Event* e);

    // The NEW notice of a registered event that the event road has not sent
    // yet (the event enters the register before its receiver is
    // acknowledged, the notice follows): whoever announces a change of the
    // event first sends this one, so that no workstation hears of a change
    // before the event itself. takeAwaitedNotice hands the text over once.
    void awaitNotice(int64_t id, const ZTString& text);
    bool takeAwaitedNotice(int64_t id, ZTString* text);

private:
    ArrayList arrayEvent;
    std::atomic<int> noSendCount{0};
    Critical critical;
    std::map<int64_t, const void*> reserved;  // event id -> workstation
    std::map<std::string, int64_t> gone;      // login -> since when
    std::map<int64_t, std::string> awaited;   // event id -> NEW notice text
    std::atomic<int> goneCount{0};
};
