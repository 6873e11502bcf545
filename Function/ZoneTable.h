#pragma once
// ZoneTable: what every partition operation does with table tableZone around
// its own change. A partition row keeps the reported arming state
// (stateZone: 1, 2, or 4 before the first report), the required one
// (stateZoneDef: 1, 2, 4 nothing required, 16 not supervised) and a change
// marker (state) that the operation sets on the rows it changes and clears
// at its end, after reading them for its notice and its events.
//
// Every operation runs the same frame (run): under the database lock it
// changes the table and reads its notice text, collects the off-schedule
// events when asked, and clears the markers; after the release it sends the
// notice and then the events to its sink. Nothing waits on a workstation or
// the event road while the database lock is held.
#include <functional>
#include <memory>
#include <vector>

#include "DataBase/DataBase.h"
#include "Event/Event.h"
#include "Function/ZoneEventsSink.h"
#include "Util/ZTString.h"

// The change marker (column state of tableZone).
enum ZoneMarker {
    ZONE_UNCHANGED = 0,
    ZONE_INSERTED = 1,
    ZONE_EDITED = 2,
    ZONE_DELETED = 3,
    ZONE_REPORTED = 4,
    ZONE_REQUIRED = 5,
};

class ZoneTable {
public:
    using Events = std::vector<std::unique_ptr<Event>>;

    explicit ZoneTable(DataBase* db) : db(db) {}

    // One partition operation. `change` runs under the database lock and
    // returns the notice text; with `collectEvents` the off-schedule events
    // of the marked rows follow the notice. A failing event is logged and the
    // next one still goes; every event is freed; nothing is raised.
    void run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change);

    // The record text of the rows with this marker, all columns in table
    // order; "#PUSTO" when there is none or the query failed.
    ZTString markedRows(int marker);
    // The same for every row whose marker is not 0 or whose rt is not empty.
    ZTString getRT();
    // The off-schedule events of the marked rows whose reported state differs
    // from a required 1 or 2 (none while configuration row 'tableZone' is
    // other than "true"; a missing row counts as "true").
    Events createEvent();
    // Removes the deleted rows and clears the markers.
    void refreshZone();

private:
    DataBase* db;
};
