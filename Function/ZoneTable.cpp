#include "Function/ZoneTable.h"

#include <mutex>

#include "DataBase/QueryRows.h"
#include "Event/timeEvent.h"
#include "Function/Guarded.h"
#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"

namespace {

// A marked partition that owes an off-schedule event: reported in a state
// other than the required 1 or 2.
constexpr const char* kOwes = "state!=0 AND stateZone!=stateZoneDef AND stateZoneDef IN (1, 2) AND stateZone!=4";

// The rowids as a JSON array, for json_each.
std::string json(const std::set<int64_t>& rowids) {
    std::string out = "[";
    for (int64_t r : rowids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(r);
    }
    return out + "]";
}

}  // namespace

void ZoneTable::run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change) {
    ZTString text;
    std::vector<OffSchedule> events;
    {
        std::lock_guard<DataBase> lock(*db);
        const bool on = eventsOn();
        // Markers owed from before this operation stay unless it raises
        // their events itself.
        std::set<int64_t> owed = owedRows(on);
        text = change();
        ZTPrintStream::println("text from FTime: %s", text.cstr());
        if (collectEvents) {
            events = createEvent(on);
            for (const OffSchedule& raised : events) inFlight->insert(raised.rowid);
        }
        owed.insert(inFlight->begin(), inFlight->end());
        refreshZone(owed);
    }
    sink.sendZoneNotice(kind, text);
    for (OffSchedule& raised : events) {
        Event* e = raised.event.get();
        if (!store(sink, raised)) {
            ZTPrintStream::println("off-schedule event of %d/%s not stored: its marker stays for the next pass",
                                   e->getIdent(), e->getSS().cstr());
            continue;
        }
        const ZTString what = ZTString::format("off-schedule event of %d/%s", e->getIdent(), e->getSS().cstr());
        guarded("partition", what.cstr(), [&] { sink.raiseEvent(e); });
    }
}

bool ZoneTable::store(ZoneEventsSink& sink, OffSchedule& raised) {
    bool stored = false;
    std::lock_guard<DataBase> lock(*db);
    guarded("partition", "off-schedule event", [&] { stored = sink.storeEvent(raised.event.get(), raised.cause); });
    inFlight->erase(raised.rowid);
    return stored;
}

ZTString ZoneTable::markedRows(int marker) {
    QueryRows rows(db, SQLStatement("SELECT * FROM tableZone WHERE state=%d ORDER BY rowid;", {marker}));
    return rows.toString();
}

ZTString ZoneTable::getRT() {
    QueryRows rows(db, SQLStatement("SELECT * FROM tableZone WHERE state!=0 OR rt!='' ORDER BY rowid;", {}));
    return rows.toString();
}

bool ZoneTable::eventsOn() {
    QueryRows config(db, SQLStatement("SELECT value FROM config WHERE name='tableZone';", {}));
    if (config.failed()) return false;
    return config.size() == 0 || Boolean::parseBoolean(config.text(0, 0));
}

std::set<int64_t> ZoneTable::owedRows(bool on) {
    std::set<int64_t> rowids;
    if (!on) return rowids;
    QueryRows rows(db, SQLStatement((std::string("SELECT rowid FROM tableZone WHERE ") + kOwes + ";").c_str(), {}));
    for (int i = 0; i < rows.size(); ++i) {
        int rowid = 0;
        if (rows.integer(i, 0, &rowid)) rowids.insert(rowid);
    }
    return rowids;
}

std::vector<ZoneTable::OffSchedule> ZoneTable::createEvent(bool on) {
    std::vector<OffSchedule> events;
    if (!on) return events;
    QueryRows rows(db, SQLStatement("SELECT ident, SS, stateZone, stateZoneDef, rowid FROM tableZone "
                                    "WHERE stateZone!=stateZoneDef AND stateZoneDef!=4 AND stateZoneDef!=16 "
                                    "AND stateZone!=4 AND state!=0 ORDER BY rowid;",
                                    {}));
    for (int i = 0; i < rows.size(); ++i) {
        int ident = 0, reported = 0, required = 0, rowid = 0;
        const ZTString SS = rows.text(i, 1);
        if (!rows.integer(i, 0, &ident) || !rows.integer(i, 2, &reported) || !rows.integer(i, 3, &required) ||
            !rows.integer(i, 4, &rowid)) {
            ZTPrintStream::println("off-schedule: unreadable partition row %s/%s", rows.text(i, 0).cstr(), SS.cstr());
            continue;
        }
        // Another operation stores its event.
        if (inFlight->count(rowid)) continue;
        std::unique_ptr<Event> e;
        if (required == 2) {
            e = std::make_unique<timeEvent>(ident, KIND_OFF_SCHEDULE_2, SS, CFile::getText(27));
        } else if (required == 1) {
            e = std::make_unique<timeEvent>(ident, KIND_OFF_SCHEDULE_1, SS, CFile::getText(25));
        } else {
            ZTPrintStream::println("off-schedule: partition %d/%s requires state %d, no event", ident, SS.cstr(),
                                   required);
            continue;
        }
        // A partition that has changed since keeps its marker for what it
        // owes now; a rename or a re-key changes nothing it owes.
        SQLStatement clear("UPDATE tableZone SET state=0, rt='' WHERE rowid=%d AND stateZone=%d AND stateZoneDef=%d;",
                           {rowid, reported, required});
        events.push_back({std::move(e), std::move(clear), rowid});
    }
    return events;
}

void ZoneTable::refreshZone(const std::set<int64_t>& owed) {
    db->insertSQL(ZTString("DELETE FROM tableZone WHERE state=3;"));
    db->insertSQL(SQLStatement((std::string("UPDATE tableZone SET state=CASE WHEN rowid IN (SELECT value FROM "
                                            "json_each('%s')) AND ") +
                                kOwes + " THEN state ELSE 0 END, rt='' WHERE state!=0;")
                                   .c_str(),
                               {ZTString(json(owed).c_str())}));
}
