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

}  // namespace

void ZoneTable::run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change) {
    ZTString text;
    std::vector<std::unique_ptr<Event>> stored;
    {
        std::lock_guard<DataBase> lock(*db);
        const bool on = eventsOn();
        // Markers owed from before this operation stay unless it raises
        // their events itself.
        std::string owed = owedRows(on);
        text = change();
        ZTPrintStream::println("text from FTime: %s", text.cstr());
        if (collectEvents) {
            std::string failed;
            for (OffSchedule& raised : createEvent(on)) {
                Event* e = raised.event.get();
                bool done = false;
                const ZTString what =
                    ZTString::format("off-schedule event of %d/%s not stored", e->getIdent(), e->getSS().cstr());
                guarded("partition", what.cstr(), [&] { done = sink.storeEvent(e, raised.cause); });
                if (done) {
                    stored.push_back(std::move(raised.event));
                } else {
                    ZTPrintStream::println("off-schedule event of %d/%s: its marker stays for the next pass",
                                           e->getIdent(), e->getSS().cstr());
                    failed += (failed.empty() ? "" : ",") + std::to_string(raised.rowid);
                }
            }
            owed = "[" + failed + "]";
        }
        refreshZone(owed);
    }
    sink.sendZoneNotice(kind, text);
    for (auto& e : stored) {
        const ZTString what = ZTString::format("off-schedule event of %d/%s", e->getIdent(), e->getSS().cstr());
        guarded("partition", what.cstr(), [&] { sink.raiseEvent(e.get()); });
    }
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

std::string ZoneTable::owedRows(bool on) {
    if (!on) return "[]";
    QueryRows rows(db, SQLStatement((std::string("SELECT json_group_array(rowid) FROM tableZone WHERE ") + kOwes + ";")
                                        .c_str(),
                                    {}));
    return rows.size() == 1 ? rows.text(0, 0).str() : "[]";
}

std::vector<ZoneTable::OffSchedule> ZoneTable::createEvent(bool on) {
    std::vector<OffSchedule> events;
    if (!on) return events;
    QueryRows rows(db, SQLStatement("SELECT ident, SS, stateZone, stateZoneDef, state, rowid FROM tableZone "
                                    "WHERE stateZone!=stateZoneDef AND stateZoneDef!=4 AND stateZoneDef!=16 "
                                    "AND stateZone!=4 AND state!=0 ORDER BY rowid;",
                                    {}));
    for (int i = 0; i < rows.size(); ++i) {
        int ident = 0, reported = 0, required = 0, marker = 0, rowid = 0;
        const ZTString SS = rows.text(i, 1);
        if (!rows.integer(i, 0, &ident) || !rows.integer(i, 2, &reported) || !rows.integer(i, 3, &required) ||
            !rows.integer(i, 4, &marker) || !rows.integer(i, 5, &rowid)) {
            ZTPrintStream::println("off-schedule: unreadable partition row %s/%s", rows.text(i, 0).cstr(), SS.cstr());
            continue;
        }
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
        SQLStatement clear("UPDATE tableZone SET state=0, rt='' WHERE rowid=%d AND state=%d AND stateZone=%d AND "
                           "stateZoneDef=%d;",
                           {rowid, marker, reported, required});
        events.push_back({std::move(e), std::move(clear.changingARow()), rowid});
    }
    return events;
}

void ZoneTable::refreshZone(const std::string& owed) {
    db->insertSQL(ZTString("DELETE FROM tableZone WHERE state=3;"));
    db->insertSQL(SQLStatement((std::string("UPDATE tableZone SET state=CASE WHEN rowid IN (SELECT value FROM "
                                            "json_each('%s')) AND ") +
                                kOwes + " THEN state ELSE 0 END, rt='' WHERE state!=0;")
                                   .c_str(),
                               {ZTString(owed.c_str())}));
}
