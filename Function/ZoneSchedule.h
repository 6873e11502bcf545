#pragma once
// ZoneSchedule: the partitions' arming schedules. A partition's windows each
// require one arming state while they run:
//   - weekly windows (tableTime): fromTime/toTime "d hh:mm:ss", d 1 Monday to
//     7 Sunday; an end before the start wraps past Sunday into Monday;
//   - dated windows (tableTimeEx): each year between fromDate and toDate
//     ("MM-DD hh:mm", an end before the start wraps past New Year), daily
//     between fromTime and toTime ("hh:mm", wrapping past midnight; "00:00"
//     to "00:00" is the whole day), until toValid ("YYYY-MM-DD hh:mm:ss",
//     "0000-00-00 00:00:00" never) has passed.
// All comparisons are comparisons of texts against one reading of the clock,
// by the calendar rule of the test windows and reminders (Util/LocalDay.h):
// a window time the clock shows twice counts at its first occurrence, so a
// window inside the repeated autumn hour starts and ends once, and one the
// clock skips comes as far past the change as it lay past the start of the
// gap.
//
// Once a minute the evaluation marks the windows (0 evaluated and idle, 5
// running; 3 is a workstation's deletion, 2 its change), removes the deleted
// and the expired ones, and re-evaluates every partition it touched: the
// last running dated window in table order decides, else the last running
// weekly window, else 4 (nothing required). Only a partition whose required
// state really changes gets the marker 5; a partition in mode 16 never
// changes. The work is set-wise: one statement per kind of change, whatever
// the number of windows (the touched partitions gather in a hash set and are
// re-evaluated by one statement), so a minute in which thousands of windows
// begin holds the database lock briefly. Under the same hold, once the
// evaluation is committed, the synoptic boards' partition flags of the
// subscribers whose partitions changed are read. Then the partition frame
// (ZoneTable::run) sends the marked rows as an UPDATE notice and raises the
// off-schedule events, and the new flags go onto the boards.
#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Function/ZoneEventsSink.h"
#include "Function/ZoneTable.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

// Window state (column state of tableTime and tableTimeEx).
enum WindowState {
    WINDOW_IDLE = 0,
    WINDOW_CHANGED = 2,
    WINDOW_DELETED = 3,
    WINDOW_RUNNING = 5,
};

class ZoneSchedule {
public:
    explicit ZoneSchedule(DataBase* db) : db(db) {}

    // The minute evaluation with its notice and events; `inFlight` is the
    // database's set of events collected and not yet stored (ZoneTable), one
    // of the evaluation's own when none is given.
    void onUpdateStateDef(ZoneEventsSink& sink, ZoneTable::InFlight* inFlight = nullptr);
    // The table work of the evaluation at `now`, in one transaction under the
    // database lock; false when its commit failed.
    bool evaluate(const Date& now);
    // What the running windows of a partition require at `now` (4 when none
    // runs; *running, when asked, tells whether one does); false when the
    // windows could not be read.
    bool requiredNow(int ident, const ZTString& SS, const Date& now, int* required, bool* running = nullptr);

private:
    void setRequired(const SQLStatement& update);

    DataBase* db;
};
