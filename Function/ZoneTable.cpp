#include "Function/ZoneTable.h"

#include <algorithm>
#include <chrono>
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

// How many off-schedule events the next chunk stores. The first chunk is
// small; each next one is sized by what the one before took to hold about
// kTargetUs, and grows at most twofold, so that a slow disk or a busy
// machine shrinks it at once and no hold comes near 100 ms.
class ChunkSize {
public:
    size_t next() const { return size; }
    void took(size_t n, int64_t us) {
        const size_t grown = std::min(kLargest, 2 * n);
        size = us <= 0 ? grown
                       : std::clamp<size_t>(static_cast<size_t>(static_cast<int64_t>(n) * kTargetUs / us), 1, grown);
    }

private:
    static constexpr int64_t kTargetUs = 40000;
    static constexpr size_t kLargest = 4096;
    size_t size = 16;
};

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
            events = owedEvents(on);
            for (const OffSchedule& raised : events) inFlight->insert(raised.rowid);
        }
        owed.insert(inFlight->begin(), inFlight->end());
        refreshZone(owed);
    }
    // Made once the lock is released: a minute may owe thousands.
    createEvent(events);
    sink.sendZoneNotice(kind, text);
    storeAndRaise(sink, events);
}

void ZoneTable::storeAndRaise(ZoneEventsSink& sink, std::vector<OffSchedule>& events) {
    ChunkSize size;
    for (size_t at = 0; at < events.size();) {
        const size_t n = std::min(size.next(), events.size() - at);
        OffSchedule* chunk = &events[at];
        int64_t heldUs = 0;
        const bool together = store(sink, chunk, n, &heldUs);
        if (together) size.took(n, heldUs);
        for (size_t i = 0; i < n; ++i) {
            Event* e = chunk[i].event.get();
            if (!together && (n == 1 || !store(sink, &chunk[i], 1))) {
                ZTPrintStream::println("off-schedule event of %d/%s not stored: its marker stays for the next pass",
                                       e->getIdent(), e->getSS().cstr());
                continue;
            }
            const ZTString what = ZTString::format("off-schedule event of %d/%s", e->getIdent(), e->getSS().cstr());
            guarded("partition", what.cstr(), [&] { sink.raiseEvent(e); });
        }
        at += n;
    }
}

bool ZoneTable::store(ZoneEventsSink& sink, OffSchedule* first, size_t n, int64_t* heldUs) {
    std::vector<Decoder::Caused> chunk;
    chunk.reserve(n);
    for (size_t i = 0; i < n; ++i) chunk.push_back({first[i].event.get(), first[i].cause});
    bool stored = false;
    std::lock_guard<DataBase> lock(*db);
    const auto began = std::chrono::steady_clock::now();
    guarded("partition", "off-schedule events", [&] { stored = sink.storeEvents(chunk); });
    // A chunk that was not stored is tried again event by event; a single
    // event not stored is owed, and the next operation collects it again.
    if (stored || n == 1) {
        for (size_t i = 0; i < n; ++i) inFlight->erase(first[i].rowid);
    }
    if (heldUs)
        *heldUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                      .count();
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
        int64_t rowid = 0;
        if (rows.integer(i, 0, &rowid)) rowids.insert(rowid);
    }
    return rowids;
}

std::vector<ZoneTable::OffSchedule> ZoneTable::owedEvents(bool on) {
    std::vector<OffSchedule> events;
    if (!on) return events;
    QueryRows rows(db, SQLStatement("SELECT ident, SS, stateZone, stateZoneDef, rowid FROM tableZone "
                                    "WHERE stateZone!=stateZoneDef AND stateZoneDef!=4 AND stateZoneDef!=16 "
                                    "AND stateZone!=4 AND state!=0 ORDER BY rowid;",
                                    {}));
    for (int i = 0; i < rows.size(); ++i) {
        OffSchedule owed;
        owed.SS = rows.text(i, 1);
        if (!rows.integer(i, 0, &owed.ident) || !rows.integer(i, 2, &owed.reported) ||
            !rows.integer(i, 3, &owed.required) || !rows.integer(i, 4, &owed.rowid)) {
            ZTPrintStream::println("off-schedule: unreadable partition row %s/%s", rows.text(i, 0).cstr(),
                                   owed.SS.cstr());
            continue;
        }
        // Another operation stores its event.
        if (inFlight->count(owed.rowid)) continue;
        if (owed.required != 1 && owed.required != 2) {
            ZTPrintStream::println("off-schedule: partition %d/%s requires state %d, no event", owed.ident,
                                   owed.SS.cstr(), owed.required);
            continue;
        }
        events.push_back(std::move(owed));
    }
    return events;
}

void ZoneTable::createEvent(std::vector<OffSchedule>& events) {
    for (OffSchedule& owed : events) {
        if (owed.required == 2) {
            owed.event = std::make_unique<timeEvent>(owed.ident, KIND_OFF_SCHEDULE_2, owed.SS, CFile::getText(27));
        } else {
            owed.event = std::make_unique<timeEvent>(owed.ident, KIND_OFF_SCHEDULE_1, owed.SS, CFile::getText(25));
        }
        // A partition that has changed since keeps its marker for what it
        // owes now; a rename or a re-key changes nothing it owes.
        owed.cause = SQLStatement(
            "UPDATE tableZone SET state=0, rt='' WHERE rowid=%d AND stateZone=%d AND stateZoneDef=%d;",
            {owed.rowid, owed.reported, owed.required});
    }
}

void ZoneTable::refreshZone(const std::set<int64_t>& owed) {
    db->insertSQL(ZTString("DELETE FROM tableZone WHERE state=3;"));
    db->insertSQL(SQLStatement((std::string("UPDATE tableZone SET state=CASE WHEN rowid IN (SELECT value FROM "
                                            "json_each('%s')) AND ") +
                                kOwes + " THEN state ELSE 0 END, rt='' WHERE state!=0;")
                                   .c_str(),
                               {ZTString(json(owed).c_str())}));
}
