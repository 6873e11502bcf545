#pragma once
// FunctionTest: the supervision of test transmissions (table tableTest).
//
// Every event of a station resets the station's rows (the per-event pass,
// called by the event road); once a minute the scheduler opens the windows
// that are due and marks the ones that passed (the per-minute pass). Each
// pass raises a failure for every row it found missed or out of its window
// and broadcasts the changed rows as a TEST notice.
//
// The passes run on many threads at once (the road's and the scheduler's).
// Each holds this object's lock from its first statement until its marks are
// cleared, and builds its notice texts and failure events under it, so no
// two passes read the same marks and each failure is raised once. The
// notices and the failures go out after the lock is released. Lock order:
// a line's port lock, this lock, then the event road's locks; it is never
// taken under the database, register, workstation-list or synoptic lock.
//
// Rows whose period can never pass (counterDef <= 0, or < 1440 for the
// time-of-day rows) are left alone as inactive rows are: they would be
// missed again every minute.
#include <atomic>
#include <memory>
#include <vector>

#include "DataBase/DataBase.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class CKontener;
class Event;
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
    // Raises the events of the rows marked missed or irregular.
    void createEvent();
    // Broadcasts the TEST notice of the changed rows.
    void sendRT();
    // The TEST notice text of a result: "##" fields of each row "$$", or
    // "#PUSTO" for none.
    ZTString getRT(DataBase::ResultStruct* rows);
    // Removes rows to be removed and clears the marks, unless the per-minute
    // pass is busy.
    void refresh();

    bool isBusy() const { return busy.load(std::memory_order_acquire); }

private:
    using Failures = std::vector<std::unique_ptr<Event>>;

    // Under the lock: the statements and the texts and events they give.
    void resetStation(int ident, bool testTransmission, const MinuteTime& t);
    Failures collectFailures();
    ZTString readRT();
    // After the lock: the road and the workstations.
    void raise(Failures& failures);
    void broadcast(const ZTString& text);
    void logInvalidRows();

    CKontener* kontener;
    DataBase* baza;
    Critical critical{ZTString("FunctionTest")};
    std::atomic<bool> busy{false};
};
