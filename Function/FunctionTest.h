#pragma once
// FunctionTest: the supervision of test transmissions (table tableTest).
//
// Every event of a station resets the station's rows (the per-event pass,
// called by the event road); once a minute the scheduler opens the windows
// that are due and marks the ones that passed (the per-minute pass). Each
// pass raises a failure for every row it found missed or out of its window
// and broadcasts the changed rows as a TEST notice.
//
// A test is judged by its own minute (the server's clock when its pass
// runs, never the card's) against each row's window, which holds the minutes
// from its centre less the tolerance up to, not including, its centre plus
// the tolerance: the per-event pass first marks missed the station's windows
// that have passed, each with its failure, as the minute pass would, and
// opens a window that holds the test's minute when the minute pass, running
// late, has not opened it yet. So whether a test is punctual never depends
// on how late the minute pass runs, and every window passed without a test
// raises one failure, whichever pass marks it.
//
// The passes run on many threads at once (the road's and the scheduler's).
// The statements that change rows and the reading and clearing of their
// marks (together under one hold of the database lock, so that no mark is
// cleared unread) go under this object's lock; a pass's irregular failures
// are raised for each row that its own marking statement marked, never for
// rows found marked, so a workstation that marks a reported row changed or
// to be removed raises nothing again.
//
// A missed row and its failure are stored together: a pass reads the rows
// whose window has passed and stores each failure with its row's mark in
// one statement sequence, the mark applying only to the row as it was read.
// These stores need no lock of this object, so a receiver line's report
// waits for one of them at most: whichever pass stores a row's miss first
// raises its failure, the other finds the row changed and stores nothing. A
// failed store leaves the row as it was, which no report then resets, so the
// next minute pass raises that failure again, once. An irregular test is
// marked by the per-event pass itself and has no next pass: a failure of one
// whose store fails waits in a bounded list in memory ([limits]
// irregular_test_retries, the newest refused when it is full; a restart
// loses it), which the next minute pass stores first, each once. Broadcasts,
// follow-ups and notices go out after the stores, with no lock held. Lock
// order: a line's port lock, this lock, then the event road's locks; it is
// never taken under the database, register, workstation-list or synoptic
// lock.
//
// After the server was down for days, a time-of-day row raises one failure
// for the whole gap and waits for its next window still to come.
//
// Rows whose period can never pass (counterDef <= 0, or < 1440 for the
// time-of-day rows) are left alone as inactive rows are: they would be
// missed again every minute, or stay open and hide irregular tests.
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class CKontener;
class Decoder;
class Event;
class QueryRows;
struct MinuteTime;

class FunctionTest {
public:
    FunctionTest(CKontener* kontener, DataBase* db);
    virtual ~FunctionTest();
    FunctionTest(const FunctionTest&) = delete;
    FunctionTest& operator=(const FunctionTest&) = delete;

    CKontener* getKontener() const { return kontener; }
    void setKontener(CKontener* k) { kontener = k; }
    DataBase* getBase() const { return baza; }
    void setBase(DataBase* db) { baza = db; }

    // The per-event pass: every stored event passes here. Events of station
    // 0 and events of other formats than two-character codes and Contact ID
    // are ignored.
    void onUpdateState(Event* e);
    // The per-minute pass.
    void onUpdateStateDef();
    // Broadcasts the TEST notice of the changed rows.
    void sendRT();
    // The TEST notice text of a result: "##" fields of each row "$$", or
    // "#PUSTO" for none.
    ZTString getRT(DataBase::ResultStruct* rows);

    // The failures of irregular tests waiting for a store, for tests.
    size_t retriesWaiting();
    // For tests: runs, when set, in the minute pass between its reading of
    // the rows whose window has passed and the storing of their failures.
    void setBeforeMissedStores(std::function<void()> step) { beforeMissedStores = std::move(step); }

private:
    // A failure event and the statements of its cause, stored with it.
    struct Failure {
        std::unique_ptr<Event> event;
        SQLStatement cause;
    };
    using Failures = std::vector<Failure>;
    using Stored = std::vector<std::unique_ptr<Event>>;
    // The rows a marking statement marked missed or irregular, if any.
    using Marked = std::unique_ptr<QueryRows>;

    // Under the lock: the statements and the texts and events they give.
    Marked resetStation(int ident, bool testTransmission, const MinuteTime& t);
    // The failure events of the marked rows (ident, type, counterDef,
    // tolerance, stateTest, ...), in the order of their counterDef, each with
    // what `cause` gives for its result row (nothing when it is empty).
    Failures createEvent(const QueryRows* marked, const std::function<SQLStatement(int)>& cause = nullptr);
    // The failures of the rows of `station` (0: every station's, waiting
    // rows included) whose window has passed by t, each with its row's mark
    // as the row was read.
    Failures missedRows(const MinuteTime& t, int station);
    // Stores one failure with its cause; false (logged) when it was not stored.
    bool store(Decoder& road, Event* e, const SQLStatement& cause);
    // Stores each; the stored ones go to *stored, the others are dropped
    // (their rows keep them for the next minute pass).
    void storeEach(Decoder& road, Failures& failures, Stored* stored);
    // The waiting irregular failures that can be stored now, in order.
    void storeRetries(Decoder& road, Stored* stored);
    ZTString readRT();
    // The notice text of the marked rows, whose marks are then cleared.
    ZTString takeNotice();
    void clearMarks();
    // After the lock: the road and the workstations.
    void raise(Failures& failures);
    void dispatch(Stored& stored);
    void broadcast(const ZTString& text);
    void logInvalidRows();

    CKontener* kontener;
    DataBase* baza;
    Critical critical{ZTString("FunctionTest")};
    // Irregular failures whose store failed, oldest first; under `critical`.
    std::deque<std::unique_ptr<Event>> retries;
    // Those of them that a minute pass is storing now, out of the list but
    // still counted against its bound; under `critical`.
    size_t retrying = 0;
    std::function<void()> beforeMissedStores;
};
