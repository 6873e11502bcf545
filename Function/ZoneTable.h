#pragma once
// ZoneTable: what every partition operation does with table tableZone around
// its own change. A partition row keeps the reported arming state
// (stateZone: 1, 2, or 4 before the first report), the required one
// (stateZoneDef: 1, 2, 4 nothing required, 16 not supervised) and a change
// marker (state) that the operation sets on the rows it changes and clears
// at its end, after reading them for its notice and its events.
//
// Every operation runs the same frame (run): under the database lock it
// changes the table and reads its notice text, raises the off-schedule
// events when asked, and clears the markers; after the release it sends the
// notice and then the stored events to its sink. Nothing waits on a
// workstation or the event road's broadcasts while the database lock is held.
//
// An off-schedule event and its partition's marker are stored together: the
// event's statement sequence clears the marker of its row as it was read,
// and a marker whose event is not stored stays (it is owed). No operation
// clears an owed marker, a workstation's edit of that very partition
// included, while the partition is still off its schedule; the next
// operation that raises events (a report, the minute evaluation) raises it
// again, once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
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
    explicit ZoneTable(DataBase* db) : db(db) {}

    // One partition operation. `change` runs under the database lock and
    // returns the notice text; with `collectEvents` the off-schedule events
    // of the marked rows are stored (each with its marker's clearing) and
    // follow the notice. A failing event is logged and the next one still
    // goes; every event is freed; nothing is raised.
    void run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change);

    // The record text of the rows with this marker, all columns in table
    // order; "#PUSTO" when there is none or the query failed.
    ZTString markedRows(int marker);
    // The same for every row whose marker is not 0 or whose rt is not empty.
    ZTString getRT();

private:
    // An off-schedule event, the statements that clear its partition's
    // marker as it was read, and the partition's row.
    struct OffSchedule {
        std::unique_ptr<Event> event;
        SQLStatement cause;
        int64_t rowid;
    };
    // Whether off-schedule events are raised: configuration row 'tableZone'
    // "true" in any case; a missing row counts as "true", an unreadable one
    // as "false".
    bool eventsOn();
    // The marked rows whose reported state differs from a required 1 or 2,
    // as a JSON array of their rowids ("[]" while events are off).
    std::string owedRows(bool on);
    // The off-schedule events of the marked rows.
    std::vector<OffSchedule> createEvent(bool on);
    // Removes the deleted rows and clears the markers, except those of the
    // rows in `owed` (a JSON array of rowids) that still owe their event.
    void refreshZone(const std::string& owed);

    DataBase* db;
};
