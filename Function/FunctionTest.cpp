#include "Function/FunctionTest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <strings.h>

#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "Event/Event.h"
#include "Event/reactionEvent.h"
#include "Event/testEvent.h"
#include "Function/Decoder.h"
#include "Function/Guarded.h"
#include "Function/MinuteTime.h"
#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "TCP/rt_notices.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

// stateTest: 1 in order, 2 window open, 3 missed, 4 waiting for the first
// test of a time-of-day row, 5 test outside its window. state: 0 nothing to
// report, 3 changed, 2 to be removed. type: 1 periodic, 2 time of day, 3 any
// report. Times are minutes since the epoch. A time-of-day row's counterDef
// is n * 1440 + m: every n days at minute m of the day (counterDef / 1440 and
// counterDef - counterDef / 1440 * 1440 in the statements), and its counter
// a local midnight. Its window is centred on the wall-clock time m of the
// local day n calendar days after counter, which orva_local_day computes, so
// it stays at m through daylight-saving changes; every other row's window is
// centred counterDef minutes after counter.
namespace {

constexpr int IN_ORDER = 1, OPEN = 2, MISSED = 3, WAITING = 4, IRREGULAR = 5;  // stateTest
constexpr int QUIET = 0, REMOVE = 2, CHANGED = 3;                          // state
constexpr int PERIODIC = 1, TIME_OF_DAY = 2, ANY_REPORT = 3;               // type

// A row whose window can pass at all; rows that fail it are left alone as
// inactive rows are: they would be missed again every minute, or stay open
// for good and hide every test outside its window. Every statement that
// opens, checks or marks rows goes through supervised() below.
constexpr const char* kValidRow = "((type=2 AND counterDef>=1440) OR (type!=2 AND counterDef>0))";

// The statement `head` limited to the rows that can be supervised: `where`
// is the rest of its condition, and `tail` follows it.
SQLStatement supervised(const std::string& head, const std::string& where, DataBase::Params values,
                        const std::string& tail = ";") {
    return SQLStatement((head + " WHERE " + kValidRow + " AND " + where + tail).c_str(), std::move(values));
}

#define DAYS "(counterDef/1440)"
#define MINUTE_OF_DAY "(counterDef-counterDef/1440*1440)"
// The centre of a row's window.
#define CENTRE "(CASE WHEN type=2 THEN orva_local_day(counter, " DAYS ", " MINUTE_OF_DAY ") ELSE counter+counterDef END)"
// A time-of-day row's midnight of the day its window's centre falls on.
#define CENTRE_DAY "orva_local_day(counter, " DAYS ")"
// The columns a marking statement hands back for the failure of each row.
#define MARKED " RETURNING ident, type, counterDef, tolerance, stateTest;"

// A window holds the minutes from its centre less the tolerance up to, not
// including, its centre plus the tolerance: at that minute the minute pass
// marks it missed. A test's minute (%d) is judged against that alone.
#define HOLDS "%d>=" CENTRE "-tolerance AND %d<" CENTRE "+tolerance"
// A supervised row whose window has passed by minute %d.
constexpr const char* kPassed = "active='true' AND " CENTRE "+tolerance<=%d";
// The midnight n days before the day of a time-of-day row's next window
// still to come (one whose end lies after minute T; M is today's midnight):
// yesterday's, which may reach past midnight, today's or tomorrow's.
#define NEXT_TO_COME                                                                                       \
    "CASE WHEN orva_local_day(%d, -1, " MINUTE_OF_DAY ")+tolerance>%d THEN orva_local_day(%d, -1-" DAYS ") " \
    "WHEN orva_local_day(%d, 0, " MINUTE_OF_DAY ")+tolerance>%d THEN orva_local_day(%d, -" DAYS ") "         \
    "ELSE orva_local_day(%d, 1-" DAYS ") END"

// supervised() limited further to the rows whose window has not passed by
// minute T: a row whose miss could not be stored yet keeps its window as it
// is until a minute pass stores the miss.
SQLStatement unpassed(const std::string& head, const std::string& where, DataBase::Params values, int64_t T,
                      const std::string& tail = ";") {
    values.push_back(T);
    return supervised(head, "(" + where + ") AND NOT (" + kPassed + ")", std::move(values), tail);
}

// The formats the per-event pass looks at: two-character codes, Contact ID.
bool supervisedFormat(int format) { return format == 0 || format == 1; }

// The window part of a failure text, "dd hh:mm".
ZTString windowText(int counterDef) {
    return ZTString::format("%.2d %.2d:%.2d", counterDef / 1440, counterDef % 1440 / 60, counterDef % 60);
}

ZTString typeText(int type) {
    switch (type) {
    case PERIODIC: return CFile::getText(91);
    case TIME_OF_DAY: return CFile::getText(92);
    case ANY_REPORT: return CFile::getText(93);
    default: return ZTString("BLAD typ testu");
    }
}

void run(DataBase* db, const SQLStatement& statement) {
    const ZTString error = db->insertSQL(statement);
    if (error.length() > 0) ZTPrintStream::println("FunctionTest: %s", error.cstr());
}

// Whether failures need an operator: configuration row tableTest, "true"
// in any case; a missing row counts as "true".
bool failuresNeedOperator(DataBase* db) {
    QueryRows row(db, "SELECT value FROM config WHERE name='tableTest';");
    if (row.failed() || row.size() == 0) {
        ZTPrintStream::println("FunctionTest: no configuration row tableTest, failures need an operator");
        return true;
    }
    return strcasecmp(row.text(0, 0).cstr(), "true") == 0;
}

}  // namespace

FunctionTest::FunctionTest(CKontener* k, DataBase* db) : kontener(k), baza(db) {}

FunctionTest::~FunctionTest() = default;

void FunctionTest::onUpdateState(Event* e) {
    if (e == nullptr || e->getIdent() == 0 || !supervisedFormat(e->getFormat())) return;
    const MinuteTime t = MinuteTime::current();
    Decoder road(kontener);
    // The station's windows that have passed are marked missed first, each
    // with its failure, as the minute pass would mark them: a report then
    // never hides a miss that the minute pass has not marked yet, and a test
    // is judged by the windows that hold its own minute alone.
    Stored stored;
    Failures missed = missedRows(t, e->getIdent());
    storeEach(road, missed, &stored);
    Failures failures;
    ZTString text;
    {
        std::lock_guard<Critical> hold(critical);
        const Marked marked = resetStation(e->getIdent(), e->getKind() == 6, t);
        failures = createEvent(marked.get());
        text = takeNotice();
    }
    dispatch(stored);
    raise(failures);
    broadcast(text);
}

FunctionTest::Marked FunctionTest::resetStation(int i, bool testTransmission, const MinuteTime& t) {
    const int64_t T = t.now, M = t.midnight;
    Marked marked;
    if (!testTransmission) {
        run(baza, unpassed("UPDATE tableTest SET stateTest='%d', state='%d', counter= CASE WHEN type=%d THEN (%d) "
                           "WHEN type=%d THEN %d ELSE 0 END",
                           "ident='%d' AND (type='%d' OR type='%d') AND active='true'",
                           {IN_ORDER, CHANGED, PERIODIC, T, ANY_REPORT, T, i, PERIODIC, ANY_REPORT}, T));
        return marked;
    }
    // A waiting time-of-day row opens when the test comes within its window
    // on today, yesterday or tomorrow (a window may straddle midnight), and
    // counts from the midnight n days before that window's day.
    const std::string within = "%d-orva_local_day(%d, %d, " MINUTE_OF_DAY ") BETWEEN -tolerance AND tolerance-1";
    run(baza, supervised("UPDATE tableTest SET stateTest='%d',counter=CASE WHEN " + within +
                             " THEN orva_local_day(%d, -" DAYS ") WHEN " + within +
                             " THEN orva_local_day(%d, -1-" DAYS ") ELSE orva_local_day(%d, 1-" DAYS ") END",
                         "ident='%d' AND type='%d' AND stateTest='%d' AND (" + within + " OR " + within + " OR " +
                             within + ")",
                         {OPEN, T, M, 0, M, T, M, -1, M, M, i, TIME_OF_DAY, WAITING, T, M, 0, T, M, -1, T, M, 1}));
    // A window that holds the test's minute opens now, when the minute pass
    // (which may be running late) has not opened it yet.
    run(baza, supervised("UPDATE tableTest SET stateTest='%d', state='%d'",
                         "ident='%d' AND active='true' AND stateTest!='%d' AND " HOLDS, {OPEN, CHANGED, i, OPEN, T, T}));
    QueryRows open(baza, unpassed("SELECT * FROM tableTest", "ident='%d' AND stateTest='%d'", {i, OPEN}, T));
    if (open.size() > 0) {
        // Every time-of-day row counts on from the day its window was on,
        // so its next window is always n days after this one.
        run(baza, unpassed("UPDATE tableTest SET stateTest='%d', state='%d', counter= CASE WHEN type=%d THEN "
                           "(%d) WHEN type=%d THEN " CENTRE_DAY " WHEN type=%d THEN %d ELSE 0 END",
                           "ident='%d' AND ( stateTest='%d' OR (type='%d' OR type='%d')) AND active='true'",
                           {IN_ORDER, CHANGED, PERIODIC, T, TIME_OF_DAY, ANY_REPORT, T, i, OPEN, ANY_REPORT,
                            PERIODIC},
                           T, ";\n"));
        return marked;
    }
    // No open window: the periodic and time-of-day rows are irregular (the
    // periodic ones count from now), the any-report rows in order.
    marked = std::make_unique<QueryRows>(
        baza, unpassed("UPDATE tableTest SET stateTest='%d', state='%d', counter=CASE WHEN type=%d THEN %d ELSE "
                       "counter END",
                       "ident='%d' AND (type='%d' OR type='%d') AND stateTest!='%d' AND stateTest!='%d' AND "
                       "active='true'",
                       {IRREGULAR, CHANGED, PERIODIC, T, i, PERIODIC, TIME_OF_DAY, OPEN, WAITING}, T, MARKED));
    run(baza, unpassed("UPDATE tableTest SET stateTest='%d', state='%d', counter=%d",
                       "ident='%d' AND stateTest!='%d' AND (type='%d' OR type='%d') AND active='true'",
                       {IN_ORDER, CHANGED, T, i, IRREGULAR, PERIODIC, ANY_REPORT}, T));
    return marked;
}

void FunctionTest::onUpdateStateDef() {
    const MinuteTime t = MinuteTime::current();
    Decoder road(kontener);
    Stored stored;
    storeRetries(road, &stored);
    {
        std::lock_guard<Critical> hold(critical);
        logInvalidRows();
        run(baza, supervised("UPDATE tableTest SET stateTest='%d', state='%d'",
                             "active='true' AND abs(%d-" CENTRE ")<=tolerance AND stateTest!='%d'",
                             {OPEN, CHANGED, t.now, OPEN}));
    }
    // A window that ends this very minute was opened just above and is
    // missed at once. The failures are stored without this object's lock,
    // so a receiver line's report waits for one store at most: each goes
    // with its row's mark as the row was read, and a report that reached the
    // row first (its own pass marks a passed window missed before anything
    // else) leaves this one nothing to store.
    Failures missed = missedRows(t, 0);
    if (beforeMissedStores) beforeMissedStores();
    storeEach(road, missed, &stored);
    ZTString text;
    {
        std::lock_guard<Critical> hold(critical);
        text = takeNotice();
    }
    // The marked rows go out before their failures and again after them,
    // as the workstations have always been sent them.
    broadcast(text);
    dispatch(stored);
    broadcast(text);
}

FunctionTest::Failures FunctionTest::missedRows(const MinuteTime& t, int station) {
    const int64_t T = t.now, M = t.midnight;
    // A periodic or any-report row then counts on from its window's end; a
    // time-of-day row from the day its window was on, or, when it was missed
    // for longer (the server was down), from its next window still to come:
    // one failure for the whole gap.
    std::string where = kPassed;
    DataBase::Params values{MISSED, T};
    if (station != 0) {
        // A row waiting for its first test is opened by a test on whichever
        // day it comes; the minute pass alone marks it missed.
        where += " AND ident='%d' AND stateTest!='%d'";
        values.push_back(station);
        values.push_back(WAITING);
    }
    const QueryRows missed(
        baza, supervised("SELECT ident, type, counterDef, tolerance, %d, rowid, counter FROM tableTest", where,
                         std::move(values)));
    return createEvent(&missed, [&](int r) {
        int64_t rowid = 0;
        missed.integer(r, 5, &rowid);
        return supervised("UPDATE tableTest SET stateTest='%d', state='%d', counter=CASE WHEN type=%d THEN "
                          "max(" CENTRE_DAY ", " NEXT_TO_COME ") ELSE %d-tolerance END",
                          std::string("rowid=%d AND counter='%s' AND ") + kPassed,
                          {MISSED, CHANGED, TIME_OF_DAY, M, T, M, M, T, M, M, T, rowid, missed.text(r, 6), T})
            .changingARow();
    });
}

void FunctionTest::storeEach(Decoder& road, Failures& failures, Stored* stored) {
    for (Failure& f : failures) {
        if (store(road, f.event.get(), f.cause)) stored->push_back(std::move(f.event));
    }
    failures.clear();
}

bool FunctionTest::store(Decoder& road, Event* e, const SQLStatement& cause) {
    bool stored = false;
    guarded("FunctionTest", "createEvent", [&] { stored = road.store({{e, cause}}); });
    return stored;
}

void FunctionTest::storeRetries(Decoder& road, Stored* stored) {
    std::deque<std::unique_ptr<Event>> waiting;
    {
        std::lock_guard<Critical> hold(critical);
        waiting.swap(retries);
        retrying = waiting.size();
    }
    if (waiting.empty()) return;
    std::deque<std::unique_ptr<Event>> refused;
    for (auto& e : waiting) {
        if (store(road, e.get(), SQLStatement())) stored->push_back(std::move(e));
        else refused.push_back(std::move(e));
    }
    // Still first in line, before any that waits since.
    std::lock_guard<Critical> hold(critical);
    retrying = 0;
    retries.insert(retries.begin(), std::make_move_iterator(refused.begin()), std::make_move_iterator(refused.end()));
}

size_t FunctionTest::retriesWaiting() {
    std::lock_guard<Critical> hold(critical);
    return retries.size();
}

void FunctionTest::logInvalidRows() {
    QueryRows n(baza, (std::string("SELECT count(*) FROM tableTest WHERE active='true' AND NOT ") + kValidRow + ";").c_str());
    int count = 0;
    if (n.integer(0, 0, &count) && count > 0)
        ZTPrintStream::println("FunctionTest: %d active rows with a period that never passes are not supervised",
                               count);
}

FunctionTest::Failures FunctionTest::createEvent(const QueryRows* marked,
                                                 const std::function<SQLStatement(int)>& cause) {
    Failures failures;
    if (marked == nullptr || marked->size() == 0) return failures;
    struct Row {
        int index = 0, ident = 0, type = 0, counterDef = 0, tolerance = 0, stateTest = 0;
    };
    std::vector<Row> rows(static_cast<size_t>(marked->size()));
    for (int r = 0; r < marked->size(); ++r) {
        Row& row = rows[static_cast<size_t>(r)];
        row.index = r;
        marked->integer(r, 0, &row.ident);
        marked->integer(r, 1, &row.type);
        marked->integer(r, 2, &row.counterDef);
        marked->integer(r, 3, &row.tolerance);
        marked->integer(r, 4, &row.stateTest);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.counterDef < b.counterDef; });
    const bool needOperator = failuresNeedOperator(baza);
    for (const Row& row : rows) {
        const ZTString what = CFile::getText(row.stateTest == MISSED ? 1 : 2);
        const ZTString text = ZTString::format("%s - %s [%s +/- %d]", what.cstr(), typeText(row.type).cstr(),
                                               windowText(row.counterDef).cstr(), row.tolerance);
        auto event = std::make_unique<testEvent>(row.ident, text);
        if (!needOperator) {
            event->setServe(18);
            reactionEvent reaction;
            reaction.setControlTest();
            event->setReaction(reaction);
        }
        failures.push_back({std::move(event), cause ? cause(row.index) : SQLStatement()});
    }
    return failures;
}

void FunctionTest::raise(Failures& failures) {
    Decoder road(kontener);
    for (Failure& f : failures) {
        if (store(road, f.event.get(), f.cause)) {
            road.dispatch(f.event.get());
            continue;
        }
        // Its row is marked already and no later pass would raise it.
        std::lock_guard<Critical> hold(critical);
        const int64_t room = orva::Settings::get().limit("irregular_test_retries");
        const size_t waiting = retries.size() + retrying;
        if (static_cast<int64_t>(waiting) >= room) {
            ZTPrintStream::println("FunctionTest: %d failures wait for a store already: the failure of station %d "
                                   "is not kept: %s",
                                   static_cast<int>(waiting), f.event->getIdent(), f.event->getText().cstr());
            continue;
        }
        ZTPrintStream::println("FunctionTest: the failure of station %d waits for the next minute pass",
                               f.event->getIdent());
        retries.push_back(std::move(f.event));
    }
    failures.clear();
}

void FunctionTest::dispatch(Stored& stored) {
    Decoder road(kontener);
    for (auto& event : stored) road.dispatch(event.get());
    stored.clear();
}

void FunctionTest::sendRT() {
    ZTString text;
    {
        std::lock_guard<Critical> hold(critical);
        text = readRT();
    }
    broadcast(text);
}

ZTString FunctionTest::takeNotice() {
    // Under one hold, so that no mark stored by another pass meanwhile is
    // cleared without being read.
    std::lock_guard<DataBase> hold(*baza);
    const ZTString text = readRT();
    clearMarks();
    return text;
}

ZTString FunctionTest::readRT() {
    QueryRows rows(baza, SQLStatement("SELECT * FROM tableTest WHERE state!='%d' OR rt!='';", {QUIET}));
    DataBase::ResultStruct r = rows.result();
    return rows.failed() ? getRT(nullptr) : getRT(&r);
}

void FunctionTest::broadcast(const ZTString& text) {
    ZTPrintStream::println("TEST: %s", text.cstr());
    if (kontener == nullptr) return;
    rt_test notice(3, text);
    kontener->sendToAll(&notice);
}

ZTString FunctionTest::getRT(DataBase::ResultStruct* rows) {
    if (rows == nullptr || rows->nRow <= 0 || rows->nColumn < 9 || DataBase::isErrorResult(*rows))
        return ZTString("#PUSTO");
    std::string text;
    for (int r = 1; r <= rows->nRow; ++r) {
        char** row = rows->result + static_cast<size_t>(r) * rows->nColumn;
        auto cell = [&](int c) { return row[c] ? row[c] : ""; };
        auto number = [&](int c) { return std::atoi(cell(c)); };
        text += "##" + std::to_string(number(0)) + "||" + std::to_string(number(1)) + "||" + cell(2);
        text += ZTString::format("||%d||%d||%d||%d||%d||", number(3), number(4), number(5), number(6), number(7))
                    .str();
        if (*cell(8)) text += std::string("##") + cell(8);
    }
    return ZTString(text + "$$");
}

void FunctionTest::clearMarks() {
    run(baza, SQLStatement("DELETE FROM tableTest WHERE state='%d';", {REMOVE}));
    run(baza, SQLStatement("UPDATE tableTest SET state='%d', rt='' WHERE state!='%d' OR rt!='';", {QUIET, QUIET}));
}
