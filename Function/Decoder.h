#pragma once
// Decoder: the one road every event takes once a producer has built it.
//
// decode() numbers the event, decodes it against the code tables, applies
// the card's repeat verdict or the subscriber's bypass rules, and stores it
// with its reactions, all under one hold of the database lock. Then, with the
// lock released, it enters an unfinished event into the register (so that it
// can be handed out at once), has the receiver acknowledge the stored report
// (only a decoder made with a line does), broadcasts the event to the
// workstations as an EVENT notice of kind NEW, and hands it to the
// follow-ups: the LED's last event (or, for a finished restore, action 64 on
// the register), the partition and test supervision and the SMS sender.
//
// Ids are unique and ascend in storing order: reading the highest id and
// storing the event happen under the same hold of the database lock. They are
// 64-bit, as the column is; when the highest stored id is the largest there
// is, the event is refused (it raises) and stores nothing. The
// acknowledgement waits on the receiver, so it runs after the lock is
// released; it comes only for a stored event and before its broadcast.
//
// Subscriber bypass settings (Abonent.Bypass, Abonent.bypassTime, minutes
// back from the event's own time):
//   alarm (kind 1), rule r = Bypass (< 10) or Bypass / 10:
//     r 2  an earlier alarm of the station with the same code in the window
//     r 4  an earlier alarm of the station in the same partition in the window
//   failure (kind 4), Bypass bit 8: an earlier failure of the station with
//     the same code in the window
// A bypassed event is stored finished (obsl 18) with its reaction; settings
// that are no whole numbers give no rule and one log line.
//
// An alarm the server raises itself (a missed test, a partition off its
// schedule, the events of an SMS's rules) is stored together with its cause
// (a row's mark, a partition marker's clearing), through store(): the events
// and the cause statements go as one statement sequence, all or none, so a
// failed store leaves the cause in place and the next pass raises the alarm
// again, once. Those events then take the rest of the road (dispatch) once
// the caller holds no lock.
//
// The decoder owns nothing and keeps no state: the caller keeps and frees the
// event (the register keeps a clone of its own).
#include <cstdint>
#include <vector>

#include "DataBase/SQLStatement.h"
#include "Event/reactionEvent.h"

class CKontener;
class Event;
class Orva;

class Decoder {
public:
    // A decoder that acknowledges what it stores through `line`.
    Decoder(CKontener* kontener, Orva* line);
    // A decoder without a line: it acknowledges nothing.
    explicit Decoder(CKontener* kontener);
    virtual ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void setKontener(CKontener* k) { kontener = k; }
    void setOrva(Orva* l) { line = l; }

    // The road. `sameCode` is the receiving card's repeat verdict (only the
    // card-chain line passes it; every other producer passes false): the
    // event is stored finished with a same-code reaction and the bypass rules
    // are not consulted. Raises NullPointerException "Save Event Error" when
    // the event could not be stored; exceptions of the steps before the store
    // pass through. Once the event is stored nothing raises: a failing
    // acknowledgement, broadcast or follow-up is logged and the road goes on.
    void decode(Event* e, bool sameCode);

    // An event and the statements of its cause, stored with it. A cause
    // made with SQLStatement::changingARow applies only to its row as it was
    // read: when that row has changed, nothing of the sequence is stored.
    struct Caused {
        Event* event;
        SQLStatement cause;
    };
    // Stores the events in order, each followed by its cause, as one unit
    // under one hold of the database lock: each event is numbered, decoded
    // and judged by the bypass rules as decode() does (against every event
    // stored before it, those of the same unit included), and all rows are
    // stored or none. True when stored: each event then still goes to
    // dispatch(), in order, once the caller holds no lock. False, logged,
    // when nothing was stored; exceptions of the steps before the store pass
    // through.
    bool store(const std::vector<Caused>& events);
    // The road after a store: the register entry, the acknowledgement (a
    // decoder with a line), the broadcast and the follow-ups. Nothing raises.
    void dispatch(Event* e);
    // store(), then dispatch() of each event. Raises NullPointerException
    // "Save Event Error" when nothing was stored.
    void decode(const std::vector<Caused>& events);

    // The highest id in Zdarzenie, 0 when it holds no row. A failed query raises.
    int64_t getLastIdEvent();

    // The follow-ups, each alone; actionOnEvent runs the four in order, each
    // guarded, so one failing does not skip the others.
    // The register: a clone of an unfinished event, or for a finished restore
    // action 64 on the register (a line calls this with a line-restored
    // event it does not store).
    void updateTable(Event* e);
    // The partition state of a partition report (kinds 2 and 3).
    void updateTime(Event* e);
    // The test supervision.
    void updateTest(Event* e);
    void actionOnEvent(Event* e);

    // The subscriber's Bypass and bypassTime: true with both set when the
    // subscriber has a row holding two whole numbers; false, the outputs
    // untouched, otherwise (a row with other values is logged).
    bool getPassParameter(Event* e, int& bypass, int& bypassTime);
    // The alarm rule and the failure rule: true when an earlier stored event
    // bypasses e; *reaction is then the reaction to store with it.
    bool isPassAlarm(Event* e, int bypass, int bypassTime, reactionEvent* reaction);
    bool isPassAwarie(Event* e, int bypass, int bypassTime, reactionEvent* reaction);

private:
    // Numbers, decodes and judges each event (by the card's repeat verdict
    // when `sameCode`) and stores them all with their causes; under one hold
    // of the database lock.
    bool storeAll(const std::vector<Caused>& events, bool sameCode);
    // The event's insert sequence: its rows and its reactions.
    SQLStatement insertSequence(Event* e, bool subscriberActive, const std::vector<reactionEvent>& reactions);
    // Runs the statements, all or none; true when stored (both logged).
    bool save(const SQLStatement& statements);
    // The bypass verdict of the subscriber's settings for e's kind.
    bool isBypassed(Event* e, reactionEvent* reaction);
    // The register step's entry: a clone of an unfinished event (and its
    // LED); true when the event is one the register takes. With
    // `noticeFollows` its NEW notice is left awaited in the register.
    bool enterRegister(Event* e, bool noticeFollows);
    // The rest of the register step: the LED's last event, and action 64
    // of a finished restore.
    void updateTableAfterEntry(Event* e);
    // The four follow-ups in order, the register step being `tableStep`.
    void followUps(Event* e, void (Decoder::*tableStep)(Event*));
    void acknowledge(Event* e);
    // The NEW notice; of a registered event, the one awaited in the register
    // unless a change of the event sent it already.
    void broadcast(Event* e, bool registered);

    CKontener* kontener;
    Orva* line;
};
