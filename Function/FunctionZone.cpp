/*
 * Carries out partition edits and state reports on the tableZone rows, along with the windows
 * (tableTime, tableTimeEx) and actions that share their keys, and hands the per-minute pass to
 * ZoneSchedule. Each operation builds a ZoneTable over the database and the shared inFlight
 * member, plus a fresh Road, and passes table.run a notice kind and a lambda. The lambda runs the
 * statements and returns the notice text. Road is where that notice reaches every workstation and
 * where the operation's events are stored, dispatched and applied to the synoptic boards.
 */
#include "Function/FunctionZone.h"

#include <initializer_list>
#include <memory>
#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "Function/Decoder.h"
#include "Function/TableSynoptic.h"
#include "Function/ZoneEventsSink.h"
#include "Function/ZoneSchedule.h"
#include "Function/ZoneTable.h"
#include "IO/ZTPrintStream.h"
#include "TCP/rt_notices.h"
#include "Util/Date.h"
#include "app/CKontener.h"

namespace {

// Where a partition operation's notice goes to every workstation and its
// events take the event road: stored, each with its cause, then the rest.
class Road : public ZoneEventsSink {
public:
    explicit Road(CKontener* k) : kontener(k), decoder(k) {}
    void sendZoneNotice(int kind, const ZTString& text) override {
        // Without a container no notice goes out; the decoder is not touched.
        if (!kontener) return;
        rt_zone notice(kind, text);
        kontener->sendToAll(&notice);
    }
    bool storeEvents(const std::vector<Decoder::Caused>& events) override {
        // The short circuit returns false without a container, so the decoder stores nothing then.
        return kontener && decoder.store(events);
    }
    void raiseEvent(Event* e) override { decoder.dispatch(e); }
    void applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags) override {
        // Empty flags or no container skip the synoptic lookup, and when the container has no
        // synoptic the flags are dropped.
        if (!kontener || flags.empty()) return;
        if (std::shared_ptr<TableSynoptic> synoptic = kontener->getTableSynoptic()) synoptic->applyZoneFlags(flags);
    }

private:
    CKontener* kontener;
    Decoder decoder;
};

// Runs the statements in order and stops at the first that fails: the
// changes made before it stay and are still sent. True when all ran.
bool runInOrder(DataBase* db, std::initializer_list<SQLStatement> statements) {
    for (const SQLStatement& s : statements) {
        // A non-empty error text marks failure. For three statements whose second fails, the first
        // one's change stays, the third never runs, and the result is false.
        const ZTString error = db->insertSQL(s);
        if (error.length() > 0) {
            ZTPrintStream::println("partition edit stopped: %s", error.cstr());
            return false;
        }
    }
    return true;
}

// The columns of the listing, in the order the workstations read them.
constexpr const char* kListing = "SELECT state, ident, SS, \"desc\", stateZone, stateZoneDef FROM tableZone ";

}  // namespace

FunctionZone::FunctionZone(CKontener* k, DataBase* db) : kontener(k), base(db) {}

FunctionZone::~FunctionZone() = default;

void FunctionZone::onUpdateState(int ident, ZTString SS, int state) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_UPDATE, true, [&] {
        // Sets the reported state on the named partition and on the station's whole-station row
        // '00'. A row already in that state is left as it is, its state column included. For
        // example, ident 12, SS '03', state 2 updates 12/03 and 12/00 unless they already hold 2.
        base->insertSQL(SQLStatement("UPDATE tableZone SET stateZone=%d, state=4 WHERE ident=%d AND "
                                     "(SS='%s' OR SS='00') AND stateZone!=%d;",
                                     {state, ident, SS, state}));
        return table.markedRows(ZONE_REPORTED);
    });
}

void FunctionZone::onUpdateStateDef() {
    Road road(kontener);
    // The minute pass shares inFlight with the edits above, so both see the same record of work
    // under way.
    ZoneSchedule(base).onUpdateStateDef(road, &inFlight);
}

void FunctionZone::zoneSelect(int ident, ZTString SS) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_NEW, false, [&] {
        const std::string listing(kListing);
        // An ident of -1 lists every station, ordered by ident then SS. An SS of "-1" lists all
        // partitions of one station, ordered by SS. Anything else selects one partition; for
        // example, (7, "-1") gives WHERE ident=7 ORDER BY SS.
        const SQLStatement query =
            ident == -1 ? SQLStatement((listing + "ORDER BY ident, SS;").c_str(), {})
            : SS.str() == "-1" ? SQLStatement((listing + "WHERE ident=%d ORDER BY SS;").c_str(), {ident})
                         : SQLStatement((listing + "WHERE ident=%d AND SS='%s';").c_str(), {ident, SS});
        return QueryRows(base, query).toString();
    });
}

void FunctionZone::zoneInsert(int ident, ZTString SS, ZTString desc, int mode) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_NEW, false, [&] {
        // A new row starts with stateZone 4, state 1 and an empty rt; the given mode becomes its
        // stateZoneDef.
        runInOrder(base, {SQLStatement("INSERT INTO tableZone (ident, SS, \"desc\", stateZone, stateZoneDef, state, rt) "
                                       "VALUES (%d, '%s', '%s', 4, %d, 1, '');",
                                       {ident, SS, desc, mode})});
        return table.getRT();
    });
}

void FunctionZone::zoneUpdate(int newIdent, int oldIdent) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_UPDATE, false, [&] {
        // The renumbered rows get state 2, and rt holds the old ident as text. The windows and
        // actions follow to the new ident. If the first update fails, none of the others run.
        runInOrder(base, {SQLStatement("UPDATE tableZone SET ident=%d, state=2, rt='%s' WHERE ident=%d;",
                                       {newIdent, ZTString::format("%d", oldIdent), oldIdent}),
                          SQLStatement("UPDATE tableTime SET ident=%d WHERE ident=%d;", {newIdent, oldIdent}),
                          SQLStatement("UPDATE tableTimeEx SET ident=%d WHERE ident=%d;", {newIdent, oldIdent}),
                          SQLStatement("UPDATE action SET ident=%d WHERE ident=%d;", {newIdent, oldIdent})});
        return table.getRT();
    });
}

void FunctionZone::zoneUpdate(int newIdent, ZTString newSS, ZTString desc, int mode, int oldIdent, ZTString oldSS) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_UPDATE, false, [&] {
        // A supervised partition keeps its windows, so it requires what they
        // require now; a window already running is not applied again until
        // it ends, and the mode alone would hide it until then.
        int required = mode;
        // Mode 16 skips the window check. Otherwise an unreadable schedule is logged and the mode
        // is kept. A running window replaces the mode with what it requires; for example, mode 4
        // with a running window that requires 8 stores stateZoneDef 8.
        if (mode != 16) {
            int running = 4;
            bool anyRunning = false;
            if (!ZoneSchedule(base).requiredNow(oldIdent, oldSS, Date(ZTString("now")), &running, &anyRunning))
                ZTPrintStream::println("partition %d/%s: windows unreadable, mode %d taken", oldIdent, oldSS.cstr(),
                                       mode);
            else if (anyRunning)
                required = running;
        }
        // rt keeps the old key as "ident||SS"; for example, ident 5 and SS "02" give "5||02".
        const ZTString rt = ZTString::format("%d||%s", oldIdent, oldSS.cstr());
        const SQLStatement rekey("UPDATE tableZone SET ident=%d, SS='%s', \"desc\"='%s', stateZoneDef=%d, state=2, "
                                 "rt='%s' WHERE ident=%d AND SS='%s';",
                                 {newIdent, newSS, desc, required, rt, oldIdent, oldSS});
        const SQLStatement moveActions("UPDATE action SET ident=%d, SS='%s' WHERE ident=%d AND SS='%s';",
                                       {newIdent, newSS, oldIdent, oldSS});
        // With mode 16 the old key's windows are deleted; otherwise they move to the new key. The
        // actions move in both cases.
        if (mode == 16) {
            runInOrder(base, {rekey, SQLStatement("DELETE FROM tableTime WHERE ident=%d AND SS='%s';", {oldIdent, oldSS}),
                              SQLStatement("DELETE FROM tableTimeEx WHERE ident=%d AND SS='%s';", {oldIdent, oldSS}),
                              moveActions});
        } else {
            runInOrder(base, {rekey,
                              SQLStatement("UPDATE tableTime SET ident=%d, SS='%s' WHERE ident=%d AND SS='%s';",
                                           {newIdent, newSS, oldIdent, oldSS}),
                              SQLStatement("UPDATE tableTimeEx SET ident=%d, SS='%s' WHERE ident=%d AND SS='%s';",
                                           {newIdent, newSS, oldIdent, oldSS}),
                              moveActions});
        }
        return table.getRT();
    });
}

void FunctionZone::zoneDelete(int ident, ZTString SS) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_DELETE, false, [&] {
        // The whole-station row stays while its station does; only its
        // windows and actions go.
        const SQLStatement mark = SS.str() == "00" ? SQLStatement()
                                             : SQLStatement("UPDATE tableZone SET state=3, rt='' WHERE ident=%d AND "
                                                            "SS='%s';",
                                                            {ident, SS});
        runInOrder(base, {mark, SQLStatement("DELETE FROM tableTime WHERE ident=%d AND SS='%s';", {ident, SS}),
                          SQLStatement("DELETE FROM tableTimeEx WHERE ident=%d AND SS='%s';", {ident, SS}),
                          SQLStatement("DELETE FROM action WHERE ident=%d AND SS='%s';", {ident, SS})});
        return table.getRT();
    });
}

void FunctionZone::zoneDelete(int ident) {
    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_DELETE, false, [&] {
        // Unlike the single-partition delete, this marks every row of the station with state 3,
        // the '00' row included.
        runInOrder(base, {SQLStatement("UPDATE tableZone SET state=3, rt='' WHERE ident=%d;", {ident}),
                          SQLStatement("DELETE FROM tableTime WHERE ident=%d;", {ident}),
                          SQLStatement("DELETE FROM tableTimeEx WHERE ident=%d;", {ident}),
                          SQLStatement("DELETE FROM action WHERE ident=%d;", {ident})});
        return table.getRT();
    });
}

void FunctionZone::zoneCopy(int sourceIdent, ZTString SS, int targetIdent) {
    // The deletion would take the source's own partitions before they are
    // read, so a station copied onto itself is left as it is.
    if (sourceIdent == targetIdent) {
        ZTPrintStream::println("zoneCopy of station %d onto itself: nothing to do", sourceIdent);
        return;
    }
    // SS "-1" copies every partition. The target loses all its rows through the whole-station
    // delete, which runs its own table.run and sends its own notice before the copy's.
    const bool all = SS.str() == "-1";
    if (all) zoneDelete(targetIdent);
    else zoneDelete(targetIdent, SS);

    ZoneTable table(base, &inFlight);
    Road road(kontener);
    table.run(road, ZONE_NOTICE_NEW, false, [&] {
        QueryRows source(base, all ? SQLStatement("SELECT * FROM tableZone WHERE ident=%d ORDER BY rowid;", {sourceIdent})
                                   : SQLStatement("SELECT * FROM tableZone WHERE ident=%d AND SS='%s' ORDER BY rowid;",
                                                  {sourceIdent, SS}));
        for (int i = 0; i < source.size(); ++i) {
            int mode = 4;
            // Columns are read by position from SELECT *, so the copy follows tableZone's column
            // order. A readable mode other than 16 is reset to 4.
            if (source.integer(i, 4, &mode) && mode != 16) mode = 4;
            const SQLStatement insert("INSERT INTO tableZone (ident, SS, \"desc\", stateZone, stateZoneDef, state, rt) "
                                      "VALUES (%d, '%s', '%s', 4, %d, 1, '');",
                                      {targetIdent, source.text(i, 1), source.text(i, 2), mode});
            // The first failed insert ends the copy, and the rows inserted before it stay.
            if (!runInOrder(base, {insert})) break;
        }
        return table.getRT();
    });
}
