#include "Function/ZoneSchedule.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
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
#include "Util/LocalDay.h"

namespace {

// A window test: a condition on the window's columns with its bound values.
struct Test {
    std::string text;
    DataBase::Params values;
};

Test operator+(Test a, const Test& b) {
    a.text += b.text;
    a.values.insert(a.values.end(), b.values.begin(), b.values.end());
    return a;
}
Test operator+(Test a, const std::string& b) {
    a.text += b;
    return a;
}
Test operator+(const std::string& a, const Test& b) { return Test{a, {}} + b; }

Test negate(const Test& t) { return "NOT " + t; }

// The clock as a window's texts in one layout see it: which of the times
// of the layout's period (the week of "d hh:mm:ss", the day of "hh:mm:ss",
// the year of "MM-DD hh:mm", all time for "YYYY-MM-DD hh:mm:ss") have come.
// Texts of one period order as their times do, so away from a change of
// the clock a time has come when its text is not after the text of now.
// Around a change the rule of orva::readingsCome holds, as it does for the
// test windows and reminders: a time the clock shows twice comes once, at
// its first occurrence (so a window inside the repeated hour does not
// start and end again), and a skipped one comes as far past the change as
// it lay past the start of the gap.
class WallNow {
public:
    WallNow(const orva::WallReadings& w, int layout) : layout(layout) {
        int64_t first = std::numeric_limits<int64_t>::min(), last = std::numeric_limits<int64_t>::max();
        const int64_t day = w.now - floorMod(w.now, 86400);
        if (layout == Date::d_hh_mm_ss) {
            first = day - (weekday(day) - 1) * 86400;
            last = first + 7 * 86400 - 1;
        } else if (layout == Date::hh_mm_ss) {
            first = day;
            last = day + 86400 - 1;
        } else if (layout == Date::MM_DD_hh_mm) {
            const struct tm f = fields(w.now);
            first = yearStart(f.tm_year);
            last = yearStart(f.tm_year + 1) - 1;
        }
        const int64_t step = layout == Date::MM_DD_hh_mm ? 60 : 1;
        if (w.upTo >= first) upTo = text(std::min(w.upTo, last));
        // The readings after a skipped gap, when they are not already
        // among those up to upTo.
        const int64_t from = std::max(w.alsoFrom, first), to = std::min(w.now, last);
        if (from <= to && from > w.upTo + step) {
            alsoAfter = text(from - step);
            alsoUpTo = text(to);
        }
    }

    // The time that column `col` holds has come.
    Test came(const std::string& col) const {
        if (alsoUpTo.empty()) return upTo.empty() ? Test{"0", {}} : Test{col + "<='%s'", {ZTString(upTo.c_str())}};
        const Test later{"(" + col + ">'%s' AND " + col + "<='%s')",
                         {ZTString(alsoAfter.c_str()), ZTString(alsoUpTo.c_str())}};
        if (upTo.empty()) return later;
        return Test{"(" + col + "<='%s' OR ", {ZTString(upTo.c_str())}} + later + ")";
    }
    // The time that column `col` holds is still to come.
    Test notYet(const std::string& col) const {
        if (alsoUpTo.empty() && !upTo.empty()) return Test{col + ">'%s'", {ZTString(upTo.c_str())}};
        return negate(came(col));
    }

private:
    static int64_t floorMod(int64_t a, int64_t b) { return (a % b + b) % b; }
    // 1 Monday .. 7 Sunday of a reading's day (1970-01-01 was a Thursday).
    static int64_t weekday(int64_t day) { return floorMod(day / 86400 + 3, 7) + 1; }
    static struct tm fields(int64_t reading) {
        const time_t t = static_cast<time_t>(reading);
        struct tm f{};
        gmtime_r(&t, &f);
        return f;
    }
    static int64_t yearStart(int tmYear) {
        struct tm f{};
        f.tm_year = tmYear;
        f.tm_mday = 1;
        return static_cast<int64_t>(timegm(&f));
    }
    std::string text(int64_t reading) const {
        const struct tm f = fields(reading);
        const int64_t day = reading - floorMod(reading, 86400);
        return orva::formatLayout(layout, f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec,
                                  static_cast<int>(weekday(day)));
    }

    int layout;
    std::string upTo;                // the texts up to this one have come ("": none)
    std::string alsoAfter, alsoUpTo;  // and those after the first up to the second
};

// The clock of one evaluation in the layouts of the windows' columns.
struct WindowClock {
    explicit WindowClock(int64_t t) : WindowClock(orva::readingsCome(t)) {}
    explicit WindowClock(const orva::WallReadings& w)
        : week(w, Date::d_hh_mm_ss), day(w, Date::hh_mm_ss), year(w, Date::MM_DD_hh_mm),
          ever(w, Date::YYYY_MM_DD_hh_mm_ss) {}
    WallNow week, day, year, ever;
};

// Between `from` and `to` (from included), or wrapping when `to` < `from`.
Test between(const char* from, const char* to, const WallNow& now) {
    const std::string f(from);
    const std::string t(to);
    return "((" + now.came(f) + " AND " + now.notYet(t) + ") OR (" + t + "<" + f + " AND (" + now.came(f) + " OR " +
           now.notYet(t) + ")))";
}

Test weeklyRunning(const WindowClock& now) { return between("fromTime", "toTime", now.week); }

// Neither running nor a window whose end equals its start.
Test weeklyIdle(const WindowClock& now) {
    const Test endCame = now.week.came("toTime"), startToCome = now.week.notYet("fromTime");
    return "((" + endCame + " AND toTime>fromTime) OR (" + startToCome + " AND toTime>fromTime) OR (" + endCame +
           " AND " + startToCome + " AND toTime<fromTime))";
}

Test datedRunning(const WindowClock& now) {
    return "(" + between("fromDate", "toDate", now.year) + " AND (" + between("fromTime", "toTime", now.day) +
           " OR (fromTime='00:00' AND toTime='00:00')))";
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
Test runningType(const WindowClock& now) {
    return "coalesce((SELECT x.type FROM tableTimeEx x WHERE x.ident=k.ident AND x.SS=k.SS AND x.type IS NOT NULL "
           "AND " +
           datedRunning(now) +
           " ORDER BY x.rowid DESC LIMIT 1), (SELECT w.type FROM tableTime w WHERE w.ident=k.ident AND w.SS=k.SS "
           "AND w.type IS NOT NULL AND " +
           weeklyRunning(now) + " ORDER BY w.rowid DESC LIMIT 1))";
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
    const WindowClock clock(now.getTime());

    std::lock_guard<DataBase> lock(*db);
    Transaction transaction(db);
    Touched touched;

    const Test expired = " WHERE " + clock.ever.came("toValid") + " AND toValid!='0000-00-00 00:00:00';";
    touched.add(db, SQLStatement(("SELECT ident, SS FROM tableTimeEx" + expired.text).c_str(), expired.values));
    db->insertSQL(SQLStatement(("DELETE FROM tableTimeEx" + expired.text).c_str(), expired.values));

    // Weekly windows first, then the dated ones, as the windows have always
    // been marked; the order no longer decides a partition's state.
    markWindows(db, {"tableTime", weeklyRunning(clock), weeklyIdle(clock)}, &touched);
    const Test dated = datedRunning(clock);
    markWindows(db, {"tableTimeEx", dated, negate(dated)}, &touched);

    // Every touched partition re-evaluated by one statement.
    if (!touched.empty()) {
        Test required = runningType(clock);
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
    const Test type = runningType(WindowClock(now.getTime()));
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
