// The event and notice commands apart from the link: the hand-out of work
// and its undo, the pages of the register listing, service actions from a
// workstation, and taking and sending notices.
#include "TCP/EventCommands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Event/EventTestSupport.h"
#include "Event/cidEvent.h"
#include "Function/QueueEvent.h"
#include "Function/TableEvent.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "Util/CException.h"
#include "app/CKontener.h"
#include "support/KontenerDbTest.h"
#include "support/ProgramLog.h"
#include "support/ScopedTiming.h"
#include "support/TestKontener.h"

namespace {

using orva::test::TestKontener;

// A container on a fresh database with a register the tests fill.
class EventCommandsTest : public orva::test::KontenerDbTest {
protected:
    // A Contact ID event of station 161 (kind and obsl as given), stored and
    // registered; received `offset` seconds after an hour ago.
    int addEvent(int kind, int obsl, const std::string& kto = "", int offset = 0) {
        const int id = nextId++;
        cidEvent e(ZTString("0Ad21503221500A1113001005"), false);
        e.setId(id);
        e.setKind(kind);
        e.setServe(obsl);
        e.setWhoReceive(ZTString(kto.c_str()));
        if (!kto.empty()) e.setWhenReceive(Date(t0() + offset + 30));
        e.setSystemTime(Date(t0() + offset));
        EXPECT_EQ(db.insertSQL(e.getSQL_Insert()).str(), "");
        k->getTableEvent()->addEvent(&e);
        return id;
    }
    static int64_t t0() { return evtest::kNowSec() - 3600; }

    // obsl and kto of the stored row.
    std::string row(int64_t id) {
        const auto rows = tdb->query("SELECT obsl, kto FROM Zdarzenie WHERE id = ?", {std::to_string(id)});
        return rows.empty() ? "none" : rows[0][0] + "/" + rows[0][1];
    }
    // obsl, kto and kiedyobsl of the stored row.
    std::string fullRow(int64_t id) {
        return tdb->scalar("SELECT obsl || '/' || kto || '/' || kiedyobsl FROM Zdarzenie WHERE id = ?",
                           {std::to_string(id)});
    }
    // obsl and kto of the registered event, "gone" when it left.
    std::string registered(int id) {
        TableEvent* t = k->getTableEvent();
        std::lock_guard<TableEvent> hold(*t);
        for (int i = 0; i < t->getArrayEvent()->size(); ++i) {
            Event* e = static_cast<Event*>(t->getArrayEvent()->get(i));
            if (e->getId() == id) return std::to_string(e->getServe()) + "/" + e->getWhoReceive().str();
        }
        return "gone";
    }
    static void setTotals(CClient* c, int alarm, int failure = 0, int zone = 0) {
        c->getQueueEvent()->setAlarm(alarm);
        c->getQueueEvent()->setFailure(failure);
        c->getQueueEvent()->setZone(zone);
    }
    // READY's work with an acknowledged "READY": the id of the event that
    // became the asker's, -1 none.
    int64_t ready(CClient* asker) {
        const EventCommands::Handout h = EventCommands::handOut(asker);
        return h.handed && EventCommands::take(asker, h) ? h.id : -1;
    }
    // The lines of the program log that contain `part`.
    static std::vector<std::string> lines(const orva::test::ProgramLogCapture& log, const std::string& part) {
        std::vector<std::string> out;
        for (const std::string& r : log.records())
            if (r.find(part) != std::string::npos) out.push_back(r);
        return out;
    }

    int nextId = 1001;
};

TEST_F(EventCommandsTest, AnAskerWithoutTheRightGetsNothingAndAHandlerGetsTheAlarm) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* viewer = k->addClient("viewer", 1);
    CClient* oper = k->addClient("oper1", 2);

    EXPECT_FALSE(EventCommands::handOut(viewer).handed);
    EXPECT_EQ(row(id), "16/");
    EXPECT_EQ(viewer->getQueueEvent()->total(), 0);
    EXPECT_TRUE(TestKontener::drain(oper).empty());

    EXPECT_EQ(ready(oper), id);
    EXPECT_EQ(row(id), "17/oper1");
    EXPECT_EQ(registered(id), "17/oper1");
    EXPECT_EQ(oper->getQueueEvent()->getAlarm(), 1);
    EXPECT_EQ(oper->getLicznik(), 1);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 0);
    for (CClient* c : {oper, viewer}) {
        const auto notices = TestKontener::drain(c);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].name, "EVENT");
        EXPECT_EQ(notices[0].kind, "NEW");
        EXPECT_EQ(notices[0].eventId(), id);
        EXPECT_EQ(notices[0].obsl(), 17);
        EXPECT_NE(notices[0].text.find("||oper1||"), std::string::npos);
        EXPECT_EQ(notices[0].text.substr(notices[0].text.size() - 2), "$$");
    }
    // Nothing left: the next asker is answered "IDLE".
    EXPECT_EQ(ready(oper), -1);
}

// An operator who asks is served before a more loaded one only while his
// READY is recent; one who does not ask holds nobody back.
TEST_F(EventCommandsTest, TheLessLoadedAskerIsServedFirstWhileHisReadyIsRecent) {
    orva::test::ScopedTiming window("handout_ready_window", 3000);
    CClient* busy = k->addClient("busy");
    CClient* light = k->addClient("light");
    CClient* silent = k->addClient("silent");  // never asks
    setTotals(busy, 2);
    setTotals(light, 0);
    setTotals(silent, 0);

    EXPECT_EQ(ready(light), -1);  // nothing waits yet; his READY counts all the same
    const int first = addEvent(KIND_ALARM, 16);
    const int second = addEvent(KIND_ALARM, 16);
    EXPECT_EQ(ready(busy), -1);  // light asked within the window with 0 < 2
    EXPECT_EQ(ready(light), first);
    EXPECT_EQ(ready(busy), -1);  // 1 < 2 still
    orva::Clock::advanceMs(3001);
    // light has not asked for longer than the window; silent never did.
    EXPECT_EQ(ready(busy), second);
    EXPECT_EQ(busy->getQueueEvent()->total(), 3);
    EXPECT_EQ(light->getQueueEvent()->total(), 1);
}

// Who gets the next event when the asker asks now and one other operator
// may have asked before him.
TEST_F(EventCommandsTest, WhoGetsTheNextEvent) {
    orva::test::ScopedTiming window("handout_ready_window", 3000);
    constexpr int64_t kNever = -1;
    struct Case {
        const char* name;
        int askerRights, askerTotal;
        int otherRights, otherTotal;
        int64_t otherAskedMsAgo;  // kNever: he never asked
        bool otherLoggedIn;
        bool handed;
    };
    const Case cases[] = {
        {"the other never asked", 2, 5, 2, 0, kNever, true, true},
        {"a less loaded asker within the window", 2, 1, 2, 0, 2999, true, false},
        {"his ask just past the window", 2, 1, 2, 0, 3001, true, true},
        {"equal loads: no one waits for the other", 2, 2, 2, 2, 10, true, true},
        {"the other is more loaded", 2, 1, 6, 3, 10, true, true},
        {"a less loaded asker without the right", 2, 3, 1, 0, 10, true, true},
        {"a less loaded asker not logged in", 2, 3, 2, 0, 10, false, true},
        {"rights with other bits beside it", 7, 1, 2, 2, 10, true, true},
        {"an asker without the right", 5, 0, 2, 9, kNever, true, false},
        {"an asker without any rights", 0, 0, 2, 9, kNever, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k = std::make_unique<TestKontener>(&db);
        const int id = addEvent(KIND_ALARM, 16);
        CClient* asker = k->addClient("asker", c.askerRights);
        CClient* other = k->addClient(c.otherLoggedIn ? "other" : "", c.otherRights);
        setTotals(asker, c.askerTotal);
        setTotals(other, c.otherTotal);
        if (c.otherAskedMsAgo != kNever) other->setLastReady(orva::Clock::ticksMs() - c.otherAskedMsAgo);
        EXPECT_EQ(ready(asker), c.handed ? id : -1);
        EXPECT_EQ(row(id), c.handed ? "17/asker" : "16/");
        EXPECT_EQ(asker->getQueueEvent()->total(), c.askerTotal + (c.handed ? 1 : 0));
    }
}

TEST_F(EventCommandsTest, WhichEventIsHandedOut) {
    struct Case {
        const char* name;
        std::vector<int> obsl;  // registered events, in list order
        int count;              // the register's count; -1 as added
        int handed;             // position of the event handed out, -1 "IDLE"
        int obslAfter;
    };
    const Case cases[] = {
        {"count 0 does not look at the events", {16}, 0, -1, 0},
        {"the only new event behind handed ones", {17, 1, 16}, -1, 2, 17},
        {"a failure awaiting its restore: 0 -> 1", {0}, -1, 0, 1},
        {"a failure whose restore came: 16 -> 17", {16}, -1, 0, 17},
        {"every event handed: IDLE", {17, 1}, 5, -1, 0},
        {"handled ones are passed over", {18, 2, 0}, -1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k = std::make_unique<TestKontener>(&db);
        std::vector<int> ids;
        for (int obsl : c.obsl) ids.push_back(addEvent((obsl & 15) == 1 ? KIND_ALARM : KIND_FAILURE, obsl,
                                                       (obsl & 15) == 1 ? "someone" : ""));
        if (c.count >= 0) k->getTableEvent()->setNoSendCount(c.count);
        CClient* asker = k->addClient("asker");
        CClient* other = k->addClient("other");
        const int countBefore = k->getTableEvent()->getNoSendCount();

        const int64_t handed = ready(asker);
        const auto notices = TestKontener::drain(other);
        if (c.handed < 0) {
            EXPECT_EQ(handed, -1);
            EXPECT_EQ(asker->getQueueEvent()->total(), 0);
            EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore);
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(handed, ids[c.handed]);
        EXPECT_EQ(row(handed), std::to_string(c.obslAfter) + "/asker");
        EXPECT_EQ(asker->getQueueEvent()->total(), 1);
        EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore - 1);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].eventId(), handed);
    }
}

// Until the asker acknowledges "READY" the event is only reserved: stored,
// listed and counted as before, and handed to nobody else; a READY that is
// not acknowledged leaves it waiting.
TEST_F(EventCommandsTest, AReservedEventIsNobodysUntilTheAcknowledgement) {
    const int first = addEvent(KIND_ALARM, 16);
    const int second = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    setTotals(oper, 1);
    const std::string rowBefore = fullRow(first);
    const std::vector<std::string> tableBefore = EventCommands::tablePages(k->getTableEvent());

    const EventCommands::Handout h = EventCommands::handOut(oper);
    ASSERT_TRUE(h.handed);
    EXPECT_EQ(h.id, first);
    EXPECT_EQ(fullRow(first), rowBefore);
    EXPECT_EQ(registered(first), "16/");
    EXPECT_EQ(EventCommands::tablePages(k->getTableEvent()), tableBefore);
    EXPECT_EQ(oper->getQueueEvent()->getAlarm(), 1);
    EXPECT_EQ(oper->getLicznik(), 0);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 2);
    EXPECT_TRUE(TestKontener::drain(other).empty());
    // Another asker gets the next one, not the reserved one, though the
    // reservation counts in oper1's load (1 + 1 is not below 1 + 0).
    setTotals(other, 1);
    other->setLastReady(orva::Clock::ticksMs());
    EXPECT_EQ(ready(other), second);

    EventCommands::release(oper, h);
    EXPECT_EQ(fullRow(first), rowBefore);
    EXPECT_EQ(registered(first), "16/");
    EXPECT_EQ(oper->getQueueEvent()->getAlarm(), 1);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
    // It waits for the next asker.
    EXPECT_EQ(ready(oper), first);
    EXPECT_EQ(row(first), "17/oper1");
}

TEST_F(EventCommandsTest, AHandOutThatCannotBeStoredIsNoneAndIsLogged) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1");
    const std::string rowBefore = fullRow(id);
    orva::test::ProgramLogCapture log;
    tdb->exec("CREATE TRIGGER refuse BEFORE UPDATE ON Zdarzenie BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    const EventCommands::Handout h = EventCommands::handOut(oper);
    ASSERT_TRUE(h.handed);
    EXPECT_FALSE(EventCommands::take(oper, h));
    EXPECT_EQ(fullRow(id), rowBefore);
    EXPECT_EQ(registered(id), "16/");
    EXPECT_EQ(oper->getQueueEvent()->total(), 0);
    EXPECT_EQ(oper->getLicznik(), 0);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
    EXPECT_TRUE(TestKontener::drain(oper).empty());
    const auto said = lines(log, "not handed to oper1, it could not be stored");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("refused"), std::string::npos) << said[0];

    tdb->exec("DROP TRIGGER refuse");
    EXPECT_EQ(ready(oper), id);
}

TEST_F(EventCommandsTest, AnActionBeforeTheAcknowledgementStands) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1");
    k->addClient("boss", 1);

    // Handled by another workstation before "READY" was answered: it never
    // becomes oper1's, and no NEW notice follows.
    const EventCommands::Handout h = EventCommands::handOut(oper);
    ASSERT_TRUE(h.handed);
    EventCommands::applyAction(k.get(), ZTString("boss"), {true, ACTION_HANDLED, id, 0});
    TestKontener::drain(oper);
    EXPECT_FALSE(EventCommands::take(oper, h));
    EXPECT_TRUE(TestKontener::drain(oper).empty());
    EXPECT_EQ(row(id), "18/");
    EXPECT_EQ(registered(id), "gone");
    EXPECT_EQ(oper->getQueueEvent()->total(), 0);
    EXPECT_EQ(oper->getLicznik(), 0);
}

// The events an operator took and has not handled wait again once no session
// of his has been live for the grace: the row as before the hand-out, the
// NEW notice a waiting event gets, one log line each. A login within the
// grace keeps them his.
TEST_F(EventCommandsTest, TheEventsOfAnOperatorGoneForTheGraceWaitAgain) {
    orva::test::ScopedTiming grace("handout_taker_grace", 60000);
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "back within the grace" : "gone");
        k = std::make_unique<TestKontener>(&db);
        tdb->exec("DELETE FROM Zdarzenie WHERE id > 1000");
        const int alarm = addEvent(KIND_ALARM, 17, "gone");    // restore came
        const int failure = addEvent(KIND_FAILURE, 1, "gone");  // restore awaited
        const int handled = addEvent(KIND_ALARM, 2, "gone");
        const int others = addEvent(KIND_ALARM, 17, "stays");
        const std::string handledRow = fullRow(handled), othersRow = fullRow(others);
        CClient* watcher = k->addClient("watcher", 0);
        const int countBefore = k->getTableEvent()->getNoSendCount();
        orva::test::ProgramLogCapture log;

        k->takerLeft(ZTString("gone"));
        orva::Clock::advanceMs(59999);
        k->returnGoneTakers();
        EXPECT_EQ(row(alarm), "17/gone");
        CClient* again = back ? k->addClient("gone") : nullptr;
        if (again) k->getTableEvent()->takerBack(ZTString("gone"));  // as his login does
        orva::Clock::advanceMs(1);
        k->returnGoneTakers();

        if (back) {
            EXPECT_EQ(row(alarm), "17/gone");
            EXPECT_EQ(row(failure), "1/gone");
            EXPECT_TRUE(TestKontener::drain(watcher).empty());
            EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore);
            continue;
        }
        EXPECT_EQ(fullRow(alarm), "16//0000-00-00 00:00:00");
        EXPECT_EQ(fullRow(failure), "0//0000-00-00 00:00:00");
        EXPECT_EQ(registered(alarm), "16/");
        EXPECT_EQ(registered(failure), "0/");
        EXPECT_EQ(fullRow(handled), handledRow);
        EXPECT_EQ(fullRow(others), othersRow);
        EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore + 2);
        const auto notices = TestKontener::drain(watcher);
        ASSERT_EQ(notices.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(notices[i].name, "EVENT");
            EXPECT_EQ(notices[i].kind, "NEW");
            EXPECT_EQ(notices[i].eventId(), i == 0 ? alarm : failure);
            EXPECT_EQ(notices[i].obsl(), i == 0 ? 16 : 0);
            EXPECT_NE(notices[i].text.find("||0000-00-00 00:00:00||||"), std::string::npos) << notices[i].text;
        }
        const auto said = lines(log, "taken by gone waits again, no session of his for 60 s");
        EXPECT_EQ(said.size(), 2u);
        // Waiting like any other: the next asker gets it, and the operator
        // is forgotten.
        EXPECT_EQ(ready(k->addClient("oper1")), alarm);
        EXPECT_FALSE(k->getTableEvent()->anyTakerGone());
    }
}

// A live session of the operator, another than the one that ended, keeps
// his events his; the give-back whose store fails changes nothing and is
// done at a later call.
TEST_F(EventCommandsTest, TheGiveBackWaitsForAStoreAndSparesALiveOperator) {
    orva::test::ScopedTiming grace("handout_taker_grace", 0);
    const int alarm = addEvent(KIND_ALARM, 17, "anna");
    CClient* anna = k->addClient("anna");
    k->takerLeft(ZTString("anna"));  // an older session of hers ended; this one lives
    k->returnGoneTakers();
    EXPECT_EQ(row(alarm), "17/anna");
    EXPECT_FALSE(k->getTableEvent()->anyTakerGone());

    k->removeClient(anna);
    k->takerLeft(ZTString("anna"));
    orva::test::ProgramLogCapture log;
    tdb->exec("CREATE TRIGGER refuse BEFORE UPDATE ON Zdarzenie BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CClient* watcher = k->addClient("watcher", 0);
    k->returnGoneTakers();
    k->returnGoneTakers();
    EXPECT_EQ(row(alarm), "17/anna");
    EXPECT_EQ(registered(alarm), "17/anna");
    EXPECT_TRUE(TestKontener::drain(watcher).empty());
    EXPECT_EQ(lines(log, "could not be given back").size(), 1u);
    tdb->exec("DROP TRIGGER refuse");
    k->returnGoneTakers();
    EXPECT_EQ(row(alarm), "16/");
    EXPECT_EQ(TestKontener::drain(watcher).size(), 1u);
}

// At the start nobody is logged in: the events taken before the stop are
// counted from then, and wait again after the grace.
TEST_F(EventCommandsTest, EventsTakenBeforeAStopWaitAgainAGraceAfterTheStart) {
    orva::test::ScopedTiming grace("handout_taker_grace", 60000);
    const int alarm = addEvent(KIND_ALARM, 17, "before");
    const int waiting = addEvent(KIND_ALARM, 16);
    k->resetRegister();
    k->onInitEvent();
    EXPECT_EQ(registered(alarm), "17/before");
    EXPECT_TRUE(k->getTableEvent()->anyTakerGone());
    orva::Clock::advanceMs(59000);
    k->returnGoneTakers();
    EXPECT_EQ(row(alarm), "17/before");
    orva::Clock::advanceMs(1000);
    k->returnGoneTakers();
    EXPECT_EQ(fullRow(alarm), "16//0000-00-00 00:00:00");
    CClient* oper = k->addClient("oper1");
    EXPECT_EQ(ready(oper), alarm);
    EXPECT_EQ(ready(oper), waiting);
}

TEST_F(EventCommandsTest, TablePages) {
    for (int n : {0, 1, 50, 51, 120}) {
        SCOPED_TRACE(n);
        const std::vector<std::string> texts = k->fillRegister(n);
        const std::vector<std::string> pages = EventCommands::tablePages(k->getTableEvent());
        ASSERT_EQ(pages.size(), static_cast<size_t>((n + 49) / 50));
        for (size_t p = 0; p < pages.size(); ++p) {
            std::string expected;
            for (size_t i = p * 50; i < texts.size() && i < (p + 1) * 50; ++i) expected += texts[i];
            EXPECT_EQ(pages[p], expected + "$$");
        }
    }
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    bool valid;
    int action;
    int64_t id;
    long limit;
};

TEST_F(EventCommandsTest, ActionArguments) {
    const long limit = Date(2024, 5, 6, 6, 30, 0).getTime();
    const ParseCase cases[] = {
        {"action and id", {"4", "1234"}, true, 4, 1234, 0},
        {"no reference", {"128", "-1"}, true, 128, -1, 0},
        {"an id past 32 bits", {"4", "1099511627776"}, true, 4, int64_t{1} << 40, 0},
        {"the highest id", {"4", "9223372036854775807"}, true, 4, INT64_MAX, 0},
        {"with a time limit", {"16", "1234", "2024-05-06 06:30:00"}, true, 16, 1234, limit},
        {"four texts: no limit", {"16", "1234", "2024-05-06 06:30:00", "x"}, true, 16, 1234, 0},
        {"one text", {"4"}, false, 0, -1, 0},
        {"none", {}, false, 0, -1, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ZTString> args;
        for (const std::string& a : c.args) args.emplace_back(a.c_str());
        const auto r = EventCommands::parseAction(args.data(), static_cast<int>(args.size()));
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.limit, c.limit);
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"x", "1"}, {"4", "1x"}, {"4", "9223372036854775808"}, {"4", "-9223372036854775809"}, {"4", " 5"}}) {
        std::vector<ZTString> args;
        for (const std::string& a : bad) args.emplace_back(a.c_str());
        EXPECT_THROW(EventCommands::parseAction(args.data(), 2), NumberFormatException);
    }
}

TEST_F(EventCommandsTest, ActionsFromAWorkstation) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // {"id:N"} names the N-th event's id
        const char* after;              // obsl of the five events afterwards ("-" gone)
    };
    // Events: alarm 16 at 0 s, failure 0 at 60 s, failure 16 at 120 s,
    // alarm 16 at 7200 s (after the time limit), alarm 17 at 180 s.
    const Case cases[] = {
        {"4 with an id: handled", {"4", "id:0"}, "- 0 16 16 17"},
        {"128 with -1: every failure finished", {"128", "-1"}, "16 - - 16 17"},
        {"16 with an id and a date: only up to it", {"16", "id:0", "2024-05-06 06:30:00"}, "- 0 16 16 -"},
        {"16 with four texts: no limit", {"16", "id:0", "2024-05-06 06:30:00", "x"}, "- 0 16 - -"},
        {"an id not registered", {"4", "99999"}, "16 0 16 16 17"},
        {"one text", {"4"}, "16 0 16 16 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k = std::make_unique<TestKontener>(&db);
        tdb->exec("DELETE FROM Zdarzenie WHERE id > 1000");
        tdb->exec("DELETE FROM Reakcje");
        CClient* oper = k->addClient("oper1");
        const int ids[5] = {addEvent(KIND_ALARM, 16, "", 0), addEvent(KIND_FAILURE, 0, "", 60),
                            addEvent(KIND_FAILURE, 16, "", 120), addEvent(KIND_ALARM, 16, "", 7200),
                            addEvent(KIND_ALARM, 17, "oper1", 180)};
        std::vector<ZTString> args;
        for (const std::string& a : c.args)
            args.emplace_back(a.rfind("id:", 0) == 0 ? std::to_string(ids[std::stoi(a.substr(3))]).c_str()
                                                     : a.c_str());
        EventCommands::applyAction(k.get(), oper->getLogin(),
                                   EventCommands::parseAction(args.data(), static_cast<int>(args.size())));
        std::string after;
        for (int id : ids) {
            const std::string r = registered(id);
            after += (after.empty() ? "" : " ") + (r == "gone" ? "-" : r.substr(0, r.find('/')));
        }
        EXPECT_EQ(after, c.after);
        if (c.args[0] == "4" && c.args.size() == 2 && c.args[1] == "id:0") {
            EXPECT_EQ(tdb->scalar("SELECT typ || '/' || kto FROM Reakcje WHERE id = ?", {std::to_string(ids[0])}),
                      "4/oper1");
            EXPECT_EQ(row(ids[0]), "18/");
        }
    }
}

TEST_F(EventCommandsTest, NoticesAreTakenInOrderWithTheirKindText) {
    CClient* oper = k->addClient("oper1");
    const struct {
        int kind;
        const char* text;
    } queued[] = {{RT_NEW, "##1||$$"}, {RT_UPDATE, "##2||$$"}, {7, "##3||$$"}};
    for (const auto& q : queued) {
        rt_event n(q.kind, ZTString(q.text));
        k->sendToAll(&n);
    }
    const char* kinds[] = {"NEW", "UPDATE", "#ER"};
    for (int i = 0; i < 3; ++i) {
        const auto f = EventCommands::takeNotice(oper);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->name, "EVENT");
        EXPECT_EQ(f->kind, kinds[i]);
        EXPECT_EQ(f->text, queued[i].text);
    }
    EXPECT_FALSE(EventCommands::takeNotice(oper).has_value());
}

TEST_F(EventCommandsTest, OwnNoticeReachesEveryWorkstationTheSenderToo) {
    CClient* sender = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    CClient* fresh = k->addClient("");
    const ZTString args[] = {ZTString("CARD"), ZTString("3"), ZTString("##card||$$")};
    EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 3);
    for (CClient* c : {sender, other, fresh}) {
        const auto n = TestKontener::drain(c);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].name, "CARD");
        EXPECT_EQ(n[0].kind, "UPDATE");
        EXPECT_EQ(n[0].text, "##card||$$");
    }
    EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 2);
    EXPECT_TRUE(TestKontener::drain(sender).empty());
    const ZTString bad[] = {ZTString("CARD"), ZTString("three"), ZTString("x")};
    EXPECT_THROW(EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), bad, 3), NumberFormatException);
    EXPECT_TRUE(TestKontener::drain(other).empty());
}

// One operator's own notices, however many, take at most a quarter of each
// workstation's notice list, his own included, and end no connection; the
// server's own notices still reach every workstation.
TEST_F(EventCommandsTest, OneOperatorsNoticesTakeAShareAndEndNoConnection) {
    const ZTString args[] = {ZTString("CHAT"), ZTString("3"), ZTString("##x||$$")};
    const int64_t each = CClient::noticeBytes(rt_baseObject(args[0], 3, args[2]));
    orva::test::ScopedLimit limit("max_notice_bytes", 8 * each, 16 << 20);
    CClient* sender = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    for (int i = 0; i < 20; ++i) EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 3);
    rt_event own(RT_NEW, ZTString("##own||$$"));
    k->sendToAll(&own);
    for (CClient* to : {sender, other}) {
        EXPECT_FALSE(to->isMarkedForEnding());
        const auto n = TestKontener::drain(to);
        ASSERT_EQ(n.size(), 3u);
        EXPECT_EQ(n[0].name + n[1].name + n[2].name, "CHATCHATEVENT");
    }
}

// A workstation's notice whose name or kind text would be read as a session
// word by the workstation that checks it goes to nobody; one that only comes
// close, or carries such a word as its text, goes to all. The refusals are
// one log line a minute.
TEST_F(EventCommandsTest, OwnNoticeReadAsASessionWordGoesToNobody) {
    CClient* sender = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    const struct {
        const char* name;
        const char* kind;
        const char* text;
        bool broadcast;
    } cases[] = {
        {"IDLE", "3", "##x||$$", false},  {"#OK", "3", "##x||$$", false},   {"#ER", "1", "##x||$$", false},
        {"ERROR", "2", "##x||$$", false}, {"CARD", "0", "##x||$$", false},  {"CARD", "5", "##x||$$", false},
        {"CARD", "-1", "##x||$$", false}, {"idle", "3", "##x||$$", true},   {"IDLE ", "3", "##x||$$", true},
        {"#OK#", "3", "##x||$$", true},   {"plain", "4", "##x||$$", true},  {"NOTE", "1", "IDLE", true},
        {"NOTE", "1", "#ER", true},       {"NOTE", "1", "", true},
    };
    orva::test::ProgramLogCapture log;
    EventCommands::resetRefusedNoticeLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.kind + "/" + c.text);
        const ZTString args[] = {ZTString(c.name), ZTString(c.kind), ZTString(c.text)};
        EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 3);
        for (CClient* to : {sender, other}) {
            const auto n = TestKontener::drain(to);
            ASSERT_EQ(n.size(), c.broadcast ? 1u : 0u);
            if (!c.broadcast) continue;
            EXPECT_EQ(n[0].name, c.name);
            EXPECT_EQ(n[0].text, c.text);
        }
    }
    const auto refusals = [&log] {
        std::vector<std::string> out;
        for (const std::string& r : log.records())
            if (r.find("REAL_TIME SEND by oper1") != std::string::npos) out.push_back(r);
        return out;
    };
    ASSERT_EQ(refusals().size(), 1u);
    EXPECT_NE(refusals()[0].find("notice IDLE of kind 3 not broadcast"), std::string::npos) << refusals()[0];
    orva::Clock::advanceMs(61000);
    const ZTString again[] = {ZTString("ERROR"), ZTString("3"), ZTString("x")};
    EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), again, 3);
    ASSERT_EQ(refusals().size(), 2u);
    EXPECT_NE(refusals()[1].find("(7 since the last line)"), std::string::npos) << refusals()[1];
}

}  // namespace
