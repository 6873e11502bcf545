#include "Function/ZoneSchedule.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "DataBase/SQLStatement.h"
#include "DataBase/QueryRows.h"
#include "Function/TableSynoptic.h"
#include "Function/ZoneTable.h"
#include "IO/ZTPrintStream.h"

namespace {

// A window test: a condition on the window's columns with its bound values.
struct Test {
    std::string text;
    DataBase::Params values;
};

Test negate(const Test& t) { return {"NOT " + t.text, t.values}; }

// Between `from` and `to` (from included), or wrapping when `to` < `from`.
Test between(const char* from, const char* to, const ZTString& now) {
    const std::string f(from);
    const std::string t(to);
    return {"((" + f + "<='%s' AND " + t + ">'%s') OR (" + t + "<" + f + " AND (" + f + "<='%s' OR " + t + ">'%s')))",
            {now, now, now, now}};
}

Test weeklyRunning(const ZTString& n6) { return between("fromTime", "toTime", n6); }

// Neither running nor a window whose end equals its start.
Test weeklyIdle(const ZTString& n6) {
    return {"((toTime<='%s' AND toTime>fromTime) OR (fromTime>'%s' AND toTime>fromTime) OR "
            "(toTime<='%s' AND fromTime>'%s' AND toTime<fromTime))",
            {n6, n6, n6, n6}};
}

Test datedRunning(const ZTString& nd, const ZTString& nt) {
    const Test dates = between("fromDate", "toDate", nd);
    const Test times = between("fromTime", "toTime", nt);
    Test t{"(" + dates.text + " AND (" + times.text + " OR (fromTime='00:00' AND toTime='00:00')))", dates.values};
    t.values.insert(t.values.end(), times.values.begin(), times.values.end());
    return t;
}

SQLStatement statement(const std::string& head, const Test& test, const std::string& tail,
                       DataBase::Params leading = {}) {
    leading.insert(leading.end(), test.values.begin(), test.values.end());
    return SQLStatement((head + test.text + tail).c_str(), leading);
}

// A partition's key.
struct ZoneKey {
    int ident;
    std::string SS;
    bool operator==(const ZoneKey&) const = default;
};
struct ZoneKeyHash {
    size_t operator()(const ZoneKey& k) const {
        return std::hash<std::string>()(k.SS) * 31 + std::hash<int>()(k.ident);
    }
};

// The partitions that one evaluation touched, each once.
class Touched {
public:
    void add(DataBase* db, const SQLStatement& windows) {
        QueryRows rows(db, windows);
        for (int i = 0; i < rows.size(); ++i) {
            int ident = 0;
            if (rows.integer(i, 0, &ident)) keys.insert({ident, rows.text(i, 1).str()});
        }
    }
    bool empty() const { return keys.empty(); }
    // The keys as a JSON array of [ident, "SS"] pairs, for json_each.
    std::string json() const {
        std::string out = "[";
        for (const ZoneKey& k : keys) {
            if (out.size() > 1) out += ',';
            out += '[';
            out += std::to_string(k.ident);
            out += ",\"";
            for (char c : k.SS) {
                if (c == '"' || c == '\\') out += '\\';
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
            }
            out += "\"]";
        }
        return out + "]";
    }

private:
    std::unordered_set<ZoneKey, ZoneKeyHash> keys;
};

// Commits the evaluation's transaction also when a step raises. A commit
// that fails has rolled the evaluation back: the marks stay as they were and
// the next minute evaluates again.
class Transaction {
public:
    explicit Transaction(DataBase* db) : db(db) {
        if (!db->transaction(true)) ZTPrintStream::println("Partition schedules: the evaluation's transaction did not begin");
    }
    ~Transaction() {
        if (open) commit();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // False when the commit failed.
    bool commit() {
        open = false;
        if (db->transaction(false)) return true;
        ZTPrintStream::println("Partition schedules: the evaluation was not stored, its commit failed");
        return false;
    }

private:
    DataBase* db;
    bool open = true;
};

// What the running windows of partition k (a row with columns ident and SS)
// require at `now`, or NULL when none runs: the last running dated window in
// table order, else the last running weekly one.
Test runningType(const Date& now) {
    const Test dated = datedRunning(now.toString(Date::MM_DD_hh_mm), now.toString(Date::hh_mm_ss));
    const Test weekly = weeklyRunning(now.toString(Date::d_hh_mm_ss));
    Test t{"coalesce((SELECT x.type FROM tableTimeEx x WHERE x.ident=k.ident AND x.SS=k.SS AND x.type IS NOT NULL AND " +
               dated.text + " ORDER BY x.rowid DESC LIMIT 1), (SELECT w.type FROM tableTime w WHERE w.ident=k.ident "
               "AND w.SS=k.SS AND w.type IS NOT NULL AND " + weekly.text + " ORDER BY w.rowid DESC LIMIT 1))",
           dated.values};
    t.values.insert(t.values.end(), weekly.values.begin(), weekly.values.end());
    return t;
}

// One kind of window: its table and its running and idle tests.
struct WindowKind {
    const char* table;
    Test running;
    Test idle;
};

// Marks one table's windows: the idle ones 0, the deleted ones removed, the
// running ones 5; every partition of a window selected or removed is touched.
void markWindows(DataBase* db, const WindowKind& k, Touched* touched) {
    const std::string table(k.table);
    touched->add(db, statement("SELECT ident, SS FROM " + table + " WHERE state!=0 AND ", k.idle, " ORDER BY fromTime ASC;"));
    db->insertSQL(statement("UPDATE " + table + " SET state=0 WHERE ", k.idle, " AND state!=0 AND state!=3;"));
    touched->add(db, statement("SELECT ident, SS FROM " + table + " WHERE state!=5 AND ", k.running, ";"));
    touched->add(db, SQLStatement(("SELECT ident, SS FROM " + table + " WHERE state=3;").c_str(), {}));
    db->insertSQL(ZTString(("DELETE FROM " + table + " WHERE state=3;").c_str()));
    db->insertSQL(statement("UPDATE " + table + " SET state=5 WHERE ", k.running, " AND state!=5;"));
}

}  // namespace

void ZoneSchedule::onUpdateStateDef(ZoneEventsSink& sink, ZoneTable::InFlight* inFlight) {
    ZoneTable::InFlight own;
    ZoneTable table(db, inFlight ? inFlight : &own);
    bool committed = false;
    std::vector<SubscriberZoneFlags> flags;
    table.run(sink, ZONE_NOTICE_UPDATE, true, [&] {
        committed = evaluate(Date(ZTString("now")));
        // The boards follow only what is stored.
        if (committed) flags = TableSynoptic::markedZoneFlags(db, ZONE_REQUIRED);
        return table.markedRows(ZONE_REQUIRED);
    });
    if (committed) sink.applyZoneFlags(flags);
}

bool ZoneSchedule::evaluate(const Date& now) {
    const ZTString n6 = now.toString(Date::d_hh_mm_ss);
    const ZTString nd = now.toString(Date::MM_DD_hh_mm);
    const ZTString nt = now.toString(Date::hh_mm_ss);
    const ZTString n0 = now.toString(Date::YYYY_MM_DD_hh_mm_ss);

    std::lock_guard<DataBase> lock(*db);
    Transaction transaction(db);
    Touched touched;

    const char* expired = " WHERE toValid<='%s' AND toValid!='0000-00-00 00:00:00';";
    touched.add(db, SQLStatement((std::string("SELECT ident, SS FROM tableTimeEx") + expired).c_str(), {n0}));
    db->insertSQL(SQLStatement((std::string("DELETE FROM tableTimeEx") + expired).c_str(), {n0}));

    // Weekly windows first, then the dated ones, as the windows have always
    // been marked; the order no longer decides a partition's state.
    markWindows(db, {"tableTime", weeklyRunning(n6), weeklyIdle(n6)}, &touched);
    const Test dated = datedRunning(nd, nt);
    markWindows(db, {"tableTimeEx", dated, negate(dated)}, &touched);

    // Every touched partition re-evaluated by one statement.
    if (!touched.empty()) {
        Test required = runningType(now);
        required.values.push_back(ZTString(touched.json().c_str()));
        // Materialised, so that each partition's windows are read once.
        setRequired(SQLStatement(("WITH r AS MATERIALIZED (SELECT k.ident AS ident, k.SS AS SS, coalesce(" +
                                  required.text +
                                  ", 4) AS required FROM (SELECT json_extract(value, '$[0]') AS ident, "
                                  "json_extract(value, '$[1]') AS SS FROM json_each('%s')) k) "
                                  "UPDATE tableZone SET stateZoneDef=r.required, state=5 FROM r WHERE "
                                  "tableZone.ident=r.ident AND tableZone.SS=r.SS AND tableZone.stateZoneDef!=16 AND "
                                  "tableZone.stateZoneDef!=r.required;")
                                     .c_str(),
                                 required.values));
    }
    return transaction.commit();
}

bool ZoneSchedule::requiredNow(int ident, const ZTString& SS, const Date& now, int* required, bool* running) {
    const Test type = runningType(now);
    DataBase::Params values = type.values;
    values.push_back(ident);
    values.push_back(SS);
    QueryRows rows(db, SQLStatement(("SELECT " + type.text + " FROM (SELECT %d AS ident, '%s' AS SS) k;").c_str(),
                                    values));
    if (rows.failed() || rows.size() != 1) return false;
    const bool any = rows.text(0, 0).length() > 0;
    if (running) *running = any;
    *required = 4;
    if (any && !rows.integer(0, 0, required)) return false;
    return true;
}

void ZoneSchedule::setRequired(const SQLStatement& update) {
    const ZTString error = db->insertSQL(update);
    if (error.length() > 0) ZTPrintStream::println("schedule: required states not set: %s", error.cstr());
}
