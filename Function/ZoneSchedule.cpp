#include "Function/ZoneSchedule.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DataBase/SQLStatement.h"
#include "DataBase/QueryRows.h"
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

// The partitions that one evaluation touched, each once, in the order met.
class Touched {
public:
    void add(DataBase* db, const SQLStatement& windows) {
        QueryRows rows(db, windows);
        for (int i = 0; i < rows.size(); ++i) {
            int ident = 0;
            if (!rows.integer(i, 0, &ident)) continue;
            std::pair<int, std::string> key(ident, rows.text(i, 1).str());
            if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
        }
    }
    const std::vector<std::pair<int, std::string>>& all() const { return list; }

private:
    std::vector<std::pair<int, std::string>> list;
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
        if (!db->transaction(false))
            ZTPrintStream::println("Partition schedules: the evaluation was not stored, its commit failed");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    DataBase* db;
};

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

// The type of the last window of the partition that passes `running`, in
// table order; false when none does or the query failed (*failed tells).
bool lastRunningType(DataBase* db, const char* table, const Test& running, int ident, const ZTString& SS,
                     int* type, bool* failed) {
    QueryRows rows(db, statement(std::string("SELECT type FROM ") + table + " WHERE ident=%d AND SS='%s' AND ",
                                 running, " ORDER BY rowid;", {ident, SS}));
    if (rows.failed()) *failed = true;
    for (int i = rows.size() - 1; i >= 0; --i)
        if (rows.integer(i, 0, type)) return true;
    return false;
}

}  // namespace

void ZoneSchedule::onUpdateStateDef(ZoneEventsSink& sink) {
    ZoneTable table(db);
    table.run(sink, ZONE_NOTICE_UPDATE, true, [&] {
        evaluate(Date(ZTString("now")));
        return table.markedRows(ZONE_REQUIRED);
    });
}

void ZoneSchedule::evaluate(const Date& now) {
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

    for (const auto& [ident, SS] : touched.all()) refreshZoneDef(ident, ZTString(SS), now);
}

bool ZoneSchedule::requiredNow(int ident, const ZTString& SS, const Date& now, int* required, bool* running) {
    bool failed = false;
    if (running) *running = true;
    const Test dated = datedRunning(now.toString(Date::MM_DD_hh_mm), now.toString(Date::hh_mm_ss));
    if (lastRunningType(db, "tableTimeEx", dated, ident, SS, required, &failed)) return true;
    if (lastRunningType(db, "tableTime", weeklyRunning(now.toString(Date::d_hh_mm_ss)), ident, SS, required, &failed))
        return !failed;
    if (running) *running = false;
    *required = 4;
    return !failed;
}

void ZoneSchedule::setRequired(int ident, const ZTString& SS, int required) {
    db->insertSQL(SQLStatement("UPDATE tableZone SET stateZoneDef=%d, state=5 WHERE ident=%d AND SS='%s' "
                               "AND stateZoneDef!=%d AND stateZoneDef!=16;",
                               {required, ident, SS, required}));
}

void ZoneSchedule::refreshZoneDef(int ident, const ZTString& SS, const Date& now) {
    int required = 4;
    if (requiredNow(ident, SS, now, &required)) setRequired(ident, SS, required);
    else ZTPrintStream::println("schedule: windows of %d/%s unreadable, required state kept", ident, SS.cstr());
}
