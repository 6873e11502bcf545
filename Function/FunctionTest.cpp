#include "Function/FunctionTest.h"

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

// stateTest: 1 in order, 2 window open, 3 missed, 4 waiting for the first
// test of a time-of-day row, 5 test outside its window. state: 0 nothing to
// report, 3 changed, 2 to be removed. type: 1 periodic, 2 time of day, 3 any
// report. Times are minutes; a time-of-day row's counterDef is days * 1440 +
// the minute of the day (counterDef / 1440 * 1440 stands for the days,
// counterDef - counterDef / 1440 * 1440 for the minute).
namespace {

constexpr int IN_ORDER = 1, OPEN = 2, MISSED = 3, WAITING = 4, IRREGULAR = 5;  // stateTest
constexpr int QUIET = 0, REMOVE = 2, CHANGED = 3;                          // state
constexpr int PERIODIC = 1, TIME_OF_DAY = 2, ANY_REPORT = 3;               // type

// A row whose window can pass at all.
#define VALID_ROW "((type=2 AND counterDef>=1440) OR (type!=2 AND counterDef>0))"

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
    Failures failures;
    ZTString text;
    {
        std::lock_guard<Critical> hold(critical);
        resetStation(e->getIdent(), e->getKind() == 6, t);
        failures = collectFailures();
        text = readRT();
        refresh();
    }
    raise(failures);
    broadcast(text);
}

void FunctionTest::resetStation(int i, bool testTransmission, const MinuteTime& t) {
    const int64_t T = t.now, M = t.midnight;
    if (!testTransmission) {
        run(baza, SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d', counter= CASE WHEN type=%d THEN "
                               "(%d) WHEN type=%d THEN %d ELSE 0 END WHERE ident='%d' AND (type='%d' OR type='%d') "
                               "AND active='true' AND " VALID_ROW ";",
                               {IN_ORDER, CHANGED, PERIODIC, T, ANY_REPORT, T, i, PERIODIC, ANY_REPORT}));
        return;
    }
    // A waiting time-of-day row opens when the test comes within its minute
    // of the day.
    run(baza, SQLStatement("UPDATE tableTest SET stateTest='%d',counter=%d-(counterDef/1440*1440) WHERE ident='%d' "
                           "AND type='%d' AND stateTest='%d' AND %d>=counterDef-counterDef/1440*1440-tolerance AND "
                           "%d<=counterDef-counterDef/1440*1440+tolerance",
                           {OPEN, M, i, TIME_OF_DAY, WAITING, T - M, T - M}));
    QueryRows open(baza, SQLStatement("SELECT * FROM tableTest WHERE ident='%d' AND stateTest='%d'", {i, OPEN}));
    if (open.size() > 0) {
        run(baza, SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d', counter= CASE WHEN type=%d THEN "
                               "(%d) WHEN type=%d THEN %d WHEN type=%d THEN %d ELSE 0 END WHERE ident='%d' AND ( "
                               "stateTest='%d' OR (type='%d' OR type='%d')) AND active='true' AND " VALID_ROW ";\n",
                               {IN_ORDER, CHANGED, PERIODIC, T, TIME_OF_DAY, M, ANY_REPORT, T, i, OPEN, ANY_REPORT,
                                PERIODIC}));
        return;
    }
    SQLStatement none("UPDATE tableTest SET stateTest='%d', state='%d' WHERE ident='%d' AND type='%d' AND "
                      "stateTest!='%d' AND stateTest!='%d' AND active='true' AND " VALID_ROW ";",
                      {IRREGULAR, CHANGED, i, TIME_OF_DAY, OPEN, WAITING});
    none.append(SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d', counter=%d WHERE ident='%d' AND "
                             "type='%d' AND stateTest!='%d' AND stateTest!='%d' AND active='true' AND " VALID_ROW ";",
                             {IRREGULAR, CHANGED, T, i, PERIODIC, OPEN, WAITING}));
    none.append(SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d', counter=%d WHERE ident='%d' AND "
                             "stateTest!='%d' AND (type='%d' OR type='%d') AND active='true' AND " VALID_ROW ";",
                             {IN_ORDER, CHANGED, T, i, IRREGULAR, PERIODIC, ANY_REPORT}));
    run(baza, none);
}

void FunctionTest::onUpdateStateDef() {
    const MinuteTime t = MinuteTime::current();
    const int64_t T = t.now;
    ZTString before, after;
    Failures failures;
    {
        std::lock_guard<Critical> hold(critical);
        busy.store(true, std::memory_order_release);
        struct ClearBusy {
            std::atomic<bool>& flag;
            ~ClearBusy() { flag.store(false, std::memory_order_release); }
        } clearBusy{busy};
        logInvalidRows();
        run(baza, SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d' WHERE active='true' AND " VALID_ROW
                               " AND counter+counterDef-tolerance<=%d AND counter+counterDef+tolerance>=%d AND "
                               "stateTest!='%d';",
                               {OPEN, CHANGED, T, T, OPEN}));
        run(baza, SQLStatement("UPDATE tableTest SET stateTest='%d', state='%d', counter=%d-tolerance WHERE "
                               "active='true' AND " VALID_ROW " AND counter+counterDef+tolerance<=%d; ",
                               {MISSED, CHANGED, T, T}));
        before = readRT();
        failures = collectFailures();
        // A time-of-day row just missed waits for the same minute of a later
        // day, counted from today.
        run(baza, SQLStatement("UPDATE tableTest SET counter=%d WHERE stateTest='%d' AND state='%d' AND type='%d';",
                               {t.midnight, MISSED, CHANGED, TIME_OF_DAY}));
        busy.store(false, std::memory_order_release);
        after = readRT();
        refresh();
    }
    broadcast(before);
    raise(failures);
    broadcast(after);
}

void FunctionTest::logInvalidRows() {
    QueryRows n(baza, "SELECT count(*) FROM tableTest WHERE active='true' AND NOT " VALID_ROW ";");
    int count = 0;
    if (n.integer(0, 0, &count) && count > 0)
        ZTPrintStream::println("FunctionTest: %d active rows with a period that never passes are not supervised",
                               count);
}

void FunctionTest::createEvent() {
    Failures failures;
    {
        std::lock_guard<Critical> hold(critical);
        failures = collectFailures();
    }
    raise(failures);
}

FunctionTest::Failures FunctionTest::collectFailures() {
    const bool needOperator = failuresNeedOperator(baza);
    QueryRows rows(baza, SQLStatement("SELECT ident, type, counterDef, tolerance, stateTest FROM tableTest WHERE "
                                      "(stateTest='%d' OR stateTest='%d') AND state!='%d' ORDER BY counterDef;",
                                      {MISSED, IRREGULAR, QUIET}));
    Failures failures;
    for (int r = 0; r < rows.size(); ++r) {
        int ident = 0, type = 0, counterDef = 0, tolerance = 0, stateTest = 0;
        rows.integer(r, 0, &ident);
        rows.integer(r, 1, &type);
        rows.integer(r, 2, &counterDef);
        rows.integer(r, 3, &tolerance);
        rows.integer(r, 4, &stateTest);
        const ZTString what = CFile::getText(stateTest == MISSED ? 1 : 2);
        const ZTString text = ZTString::format("%s - %s [%s +/- %d]", what.cstr(), typeText(type).cstr(),
                                               windowText(counterDef).cstr(), tolerance);
        auto event = std::make_unique<testEvent>(ident, text);
        if (!needOperator) {
            event->setServe(18);
            reactionEvent reaction;
            reaction.setControlTest();
            event->setReaction(reaction);
        }
        failures.push_back(std::move(event));
    }
    return failures;
}

void FunctionTest::raise(Failures& failures) {
    for (auto& event : failures)
        guarded("FunctionTest", "createEvent", [&] { Decoder(kontener).decode(event.get(), false); });
    failures.clear();
}

void FunctionTest::sendRT() {
    ZTString text;
    {
        std::lock_guard<Critical> hold(critical);
        text = readRT();
    }
    broadcast(text);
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

void FunctionTest::refresh() {
    std::lock_guard<Critical> hold(critical);
    if (isBusy()) return;
    run(baza, SQLStatement("DELETE FROM tableTest WHERE state='%d';", {REMOVE}));
    run(baza, SQLStatement("UPDATE tableTest SET state='%d', rt='' WHERE state!='%d' OR rt!='';", {QUIET, QUIET}));
}
