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
// notice, and then stores the events a chunk at a time and sends each on.
// A chunk is stored under one hold of the database lock as one unit, so a
// minute in which thousands of partitions go off their schedule commits a
// few dozen times, not once per event; its size follows what the chunk
// before it took, so that no hold comes near 100 ms and receiver lines get
// the lock between chunks. A chunk that cannot be stored as a whole (one
// event refused) is stored event by event, so the others still go. Nothing waits on a workstation or the
// event road's broadcasts while the database lock is held.
//
// An off-schedule event and its partition's marker are stored together: the
// event's statement sequence clears the marker, while the partition is as it
// was read, and a marker whose event is not stored stays (it is owed). No
// operation clears an owed marker while the partition is still off its
// schedule, a workstation's edit of that very partition included, nor the
// marker of a partition whose event another operation has collected and not
// yet stored (those are in flight, and no other operation collects them
// again). The next operation that raises events (a report, the minute
// evaluation) raises an owed one again, once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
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
    // The partitions (rowids of tableZone) whose off-schedule events an
    // operation has collected and not yet stored: one set for every
    // operation on the database, read and changed under its lock.
    using InFlight = std::set<int64_t>;

    ZoneTable(DataBase* db, InFlight* inFlight) : db(db), inFlight(inFlight) {}

    // One partition operation. `change` runs under the database lock and
    // returns the notice text; with `collectEvents` the off-schedule events
    // of the marked rows follow the notice, each stored with its marker's
    // clearing, in chunks. A failing event is logged and the next one still
    // goes; every event is freed; nothing is raised.
    void run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change);

    // The record text of the rows with this marker, all columns in table
    // order; "#PUSTO" when there is none or the query failed.
    ZTString markedRows(int marker);
    // The same for every row whose marker is not 0 or whose rt is not empty.
    ZTString getRT();

private:
    // An off-schedule event owed by a partition as it was read (its key,
    // reported and required states and row), with the statements that clear
    // its marker while the partition is still so.
    struct OffSchedule {
        int ident = 0;
        ZTString SS;
        int reported = 0, required = 0;
        int64_t rowid = 0;
        std::unique_ptr<Event> event;
        SQLStatement cause;
    };
    // Whether off-schedule events are raised: configuration row 'tableZone'
    // "true" in any case; a missing row counts as "true", an unreadable one
    // as "false".
    bool eventsOn();
    // The marked rows whose reported state differs from a required 1 or 2
    // (none while events are off).
    std::set<int64_t> owedRows(bool on);
    // The off-schedule events owed by the marked rows that are not in
    // flight, under the lock; createEvent then makes them, without it.
    std::vector<OffSchedule> owedEvents(bool on);
    static void createEvent(std::vector<OffSchedule>& events);
    // Removes the deleted rows and clears the markers, except those of the
    // rows in `owed` that still owe their event.
    void refreshZone(const std::set<int64_t>& owed);
    // Stores the events with their causes, then sends each stored one on.
    void storeAndRaise(ZoneEventsSink& sink, std::vector<OffSchedule>& events);
    // Stores `n` events from `first` with their causes as one unit under one
    // hold of the database lock, and takes them out of flight when stored
    // (a single event either way); true when stored. *heldUs, when asked, is
    // how long the hold took.
    bool store(ZoneEventsSink& sink, OffSchedule* first, size_t n, int64_t* heldUs = nullptr);

    DataBase* db;
    InFlight* inFlight;
};
