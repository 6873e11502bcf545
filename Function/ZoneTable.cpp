#include "Function/ZoneTable.h"

#include <mutex>

#include "Event/timeEvent.h"
#include "DataBase/QueryRows.h"
#include "Function/Guarded.h"
#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"

void ZoneTable::run(ZoneEventsSink& sink, int kind, bool collectEvents, const std::function<ZTString()>& change) {
    ZTString text;
    Events events;
    {
        std::lock_guard<DataBase> lock(*db);
        text = change();
        ZTPrintStream::println("text from FTime: %s", text.cstr());
        if (collectEvents) events = createEvent();
        refreshZone();
    }
    sink.sendZoneNotice(kind, text);
    for (auto& e : events) {
        const ZTString what = ZTString::format("off-schedule event of %d/%s not stored", e->getIdent(), e->getSS().cstr());
        guarded("partition", what.cstr(), [&] { sink.decodeEvent(e.get()); });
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

ZoneTable::Events ZoneTable::createEvent() {
    Events events;
    QueryRows config(db, SQLStatement("SELECT value FROM config WHERE name='tableZone';", {}));
    if (config.failed()) return events;
    if (config.size() > 0 && !Boolean::parseBoolean(config.text(0, 0))) return events;
    QueryRows rows(db, SQLStatement("SELECT ident, SS, stateZone, stateZoneDef FROM tableZone "
                                    "WHERE stateZone!=stateZoneDef AND stateZoneDef!=4 AND stateZoneDef!=16 "
                                    "AND stateZone!=4 AND state!=0 ORDER BY rowid;",
                                    {}));
    for (int i = 0; i < rows.size(); ++i) {
        int ident = 0;
        int required = 0;
        const ZTString SS = rows.text(i, 1);
        if (!rows.integer(i, 0, &ident) || !rows.integer(i, 3, &required)) {
            ZTPrintStream::println("off-schedule: unreadable partition row %s/%s", rows.text(i, 0).cstr(), SS.cstr());
            continue;
        }
        if (required == 2) {
            events.emplace_back(new timeEvent(ident, KIND_OFF_SCHEDULE_2, SS, CFile::getText(27)));
        } else if (required == 1) {
            events.emplace_back(new timeEvent(ident, KIND_OFF_SCHEDULE_1, SS, CFile::getText(25)));
        } else {
            ZTPrintStream::println("off-schedule: partition %d/%s requires state %d, no event", ident, SS.cstr(),
                                   required);
        }
    }
    return events;
}

void ZoneTable::refreshZone() {
    db->insertSQL(ZTString("DELETE FROM tableZone WHERE state=3;"));
    db->insertSQL(ZTString("UPDATE tableZone SET state=0, rt='' WHERE state!=0;"));
}
