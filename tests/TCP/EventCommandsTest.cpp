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
        // Ids start at 1001 so that the per-case cleanup "DELETE FROM Zdarzenie WHERE id > 1000"
        // removes only rows added here. nextId lives in the fixture, so cases that rebuild k
        // within one test still get distinct ids.
        const int id = nextId++;
        cidEvent e(ZTString("0Ad21503221500A1113001005"), false);
        e.setId(id);
        e.setKind(kind);
        e.setServe(obsl);
        e.setWhoReceive(ZTString(kto.c_str()));
        e.setSystemTime(Date(t0() + offset));
        // insertSQL returns an error text that is empty on success. Expecting "" makes a failed
        // store fail the test instead of registering an event that has no row behind it.
        EXPECT_EQ(db.insertSQL(e.getSQL_Insert()).str(), "");
        // The event is registered only after its row exists, so row() and registered() both find
        // it.
        k->getTableEvent()->addEvent(&e);
        return id;
    }
    // Offsets count from one hour before evtest::kNowSec(). An offset of 3600 lands on that
    // instant, and 7200 lands an hour after it.
    static int64_t t0() { return evtest::kNowSec() - 3600; }

    // obsl and kto of the stored row.
    std::string row(int64_t id) {
        // An empty result gives "none", so a missing row is told apart from a row with an empty
        // kto, which reads as "16/".
        const auto rows = tdb->query("SELECT obsl, kto FROM Zdarzenie WHERE id = ?", {std::to_string(id)});
        return rows.empty() ? "none" : rows[0][0] + "/" + rows[0][1];
    }
    // obsl and kto of the registered event, "gone" when it left.
    std::string registered(int id) {
        TableEvent* t = k->getTableEvent();
        // std::lock_guard needs TableEvent to offer lock() and unlock(). Holding it keeps the
        // array unchanged while it is scanned.
        std::lock_guard<TableEvent> hold(*t);
        // This is a linear scan, and the first event with a matching id answers.
        for (int i = 0; i < t->getArrayEvent()->size(); ++i) {
            Event* e = static_cast<Event*>(t->getArrayEvent()->get(i));
            if (e->getId() == id) return std::to_string(e->getServe()) + "/" + e->getWhoReceive().str();
        }
        return "gone";
    }
    // Sets the asker's three counters. In TheLeastLoadedOperatorGetsTheWork, (2, 1, 0) reads back
    // as a total() of 3, and after one hand-out it reads 4.
    static void setTotals(CClient* c, int alarm, int failure = 0, int zone = 0) {
        c->getQueueEvent()->setAlarm(alarm);
        c->getQueueEvent()->setFailure(failure);
        c->getQueueEvent()->setZone(zone);
    }
    // READY's work with an acknowledged "READY".
    EventCommands::Handout ready(CClient* asker) {
        // handOut already changes the row, the register and the counters. announce is called only
        // for a real hand-out, standing in for the workstation's "#OK". Without it no NEW notice
        // is sent.
        const EventCommands::Handout h = EventCommands::handOut(asker);
        if (h.handed) EventCommands::announce(asker, h);
        return h;
    }

    // Must stay above 1000; see the cleanup in ActionsFromAWorkstation.
    int nextId = 1001;
};

TEST_F(EventCommandsTest, FirstAskerWithoutBit2GetsTheNewAlarmAndEveryoneItsNotice) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1", 1);
    CClient* other = k->addClient("other", 2);
    // No queue is current before the first READY, and the first asker becomes current (checked
    // below).
    ASSERT_EQ(k->getQueueEvent(), nullptr);

    const EventCommands::Handout h = ready(oper);
    ASSERT_TRUE(h.handed);
    EXPECT_EQ(h.id, id);
    EXPECT_EQ(k->getQueueEvent(), oper->getQueueEvent());
    // The hand-out raises obsl from 16 to 17 and records the asker's login, in the stored row and
    // in the register alike.
    EXPECT_EQ(row(id), "17/oper1");
    EXPECT_EQ(registered(id), "17/oper1");
    EXPECT_EQ(oper->getQueueEvent()->getAlarm(), 1);
    EXPECT_EQ(oper->getLicznik(), 1);
    // The register's count of events not yet handed out drops from 1 to 0.
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 0);
    // Every workstation gets the NEW notice, including the one that took the event.
    for (CClient* c : {oper, other}) {
        const auto notices = TestKontener::drain(c);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].name, "EVENT");
        EXPECT_EQ(notices[0].kind, "NEW");
        EXPECT_EQ(notices[0].eventId(), id);
        EXPECT_EQ(notices[0].obsl(), 17);
        EXPECT_NE(notices[0].text.find("||oper1||"), std::string::npos);
        // The notice text ends with the "$$" record terminator.
        EXPECT_EQ(notices[0].text.substr(notices[0].text.size() - 2), "$$");
    }
    // Nothing left: the next asker is answered "IDLE".
    EXPECT_FALSE(ready(oper).handed);
}

TEST_F(EventCommandsTest, TheLeastLoadedOperatorGetsTheWork) {
    // Three events mean a count of 3. Two are handed out below, so the count ends at 1.
    for (int i = 0; i < 3; ++i) addEvent(KIND_ALARM, 16);
    CClient* a = k->addClient("A");
    CClient* b = k->addClient("B");
    setTotals(a, 2, 1);
    setTotals(b, 1);
    k->setQueueEvent(a->getQueueEvent());

    EXPECT_TRUE(ready(a).handed);  // A is current
    EXPECT_EQ(a->getQueueEvent()->total(), 4);
    EXPECT_TRUE(ready(b).handed);  // 1 < 4: B becomes current
    EXPECT_EQ(k->getQueueEvent(), b->getQueueEvent());
    EXPECT_EQ(b->getQueueEvent()->total(), 2);
    EXPECT_FALSE(ready(a).handed);  // 4 is not less than 2
    EXPECT_EQ(a->getQueueEvent()->total(), 4);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
}

TEST_F(EventCommandsTest, HandOutChoiceTable) {
    struct Case {
        const char* name;
        // Each listed obsl becomes one event, in this order.
        std::vector<int> obsl;  // registered events, in list order
        // -1 keeps the count that addEvent produced. Any other value overwrites it, so the count
        // and the events can disagree on purpose.
        int count;              // the register's count; -1 as added
        int askerTotal, currentTotal;
        bool askerCurrent;
        // An index into obsl, or -1 when the asker must be answered "IDLE".
        int handed;  // position of the event handed out, -1 "IDLE"
        int obslAfter;
        bool askerBecomesCurrent;
    };
    const Case cases[] = {
        {"equal totals: not current, IDLE", {16}, -1, 2, 2, false, -1, 0, false},
        {"lower total becomes current even without work", {17}, -1, 1, 2, false, -1, 0, true},
        {"count 0 does not look at the events", {16}, 0, 0, 0, true, -1, 0, true},
        {"the only new event behind handed ones", {17, 1, 16}, -1, 0, 0, true, 2, 17, true},
        {"a failure awaiting its restore: 0 -> 1", {0}, -1, 0, 0, true, 0, 1, true},
        {"a failure whose restore came: 16 -> 17", {16}, -1, 0, 0, true, 0, 17, true},
        {"every event handed: IDLE", {17, 1}, 5, 0, 0, true, -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh container, so the current queue and the register do not carry
        // over. The database is shared, and nextId keeps the ids apart.
        k = std::make_unique<TestKontener>(&db);
        std::vector<int> ids;
        // Events whose obsl has low bits 1 (17, 1) are alarms already taken by "someone"; the rest
        // are failures with no taker. In the case {17, 1, 16}, only the third event is untaken, so
        // it is handed out and its obsl goes from 16 to 17.
        for (int obsl : c.obsl) ids.push_back(addEvent((obsl & 15) == 1 ? KIND_ALARM : KIND_FAILURE, obsl,
                                                       (obsl & 15) == 1 ? "someone" : ""));
        // The case "count 0" still holds an untaken event, yet the answer is IDLE. The case "every
        // event handed" sets count 5 over two taken events and also gets IDLE. A nonzero count
        // alone is therefore not enough for a hand-out.
        if (c.count >= 0) k->getTableEvent()->setNoSendCount(c.count);
        CClient* asker = k->addClient("asker");
        CClient* other = k->addClient("other");
        setTotals(asker, c.askerTotal);
        setTotals(other, c.currentTotal);
        k->setQueueEvent(c.askerCurrent ? asker->getQueueEvent() : other->getQueueEvent());
        // Read after any override, so the count checks below are relative to what the case set.
        const int countBefore = k->getTableEvent()->getNoSendCount();

        const EventCommands::Handout h = ready(asker);
        // In the case "lower total becomes current even without work", the asker's total of 1 is
        // below the current queue's 2. The asker takes over while still being answered IDLE.
        EXPECT_EQ(k->getQueueEvent() == asker->getQueueEvent(), c.askerBecomesCurrent);
        // Only the other workstation is drained. A hand-out must still have reached it, and an
        // IDLE must have sent it nothing.
        const auto notices = TestKontener::drain(other);
        if (c.handed < 0) {
            EXPECT_FALSE(h.handed);
            EXPECT_EQ(asker->getQueueEvent()->total(), c.askerTotal);
            EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore);
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_TRUE(h.handed);
        EXPECT_EQ(h.id, ids[c.handed]);
        EXPECT_EQ(row(h.id), std::to_string(c.obslAfter) + "/asker");
        // A hand-out adds exactly one to the asker's total.
        EXPECT_EQ(asker->getQueueEvent()->total(), c.askerTotal + 1);
        EXPECT_EQ(k->getTableEvent()->getNoSendCount(), countBefore - 1);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].eventId(), h.id);
    }
}

TEST_F(EventCommandsTest, ReadyNotAcknowledgedLeavesEverythingAsBefore) {
    const int id = addEvent(KIND_ALARM, 16, "", 0);
    CClient* oper = k->addClient("oper1");
    setTotals(oper, 1);
    k->setQueueEvent(oper->getQueueEvent());
    // The ninth column of the full row is kept to show that withdraw restores more than obsl and
    // kto.
    const std::string rowBefore = tdb->query("SELECT * FROM Zdarzenie WHERE id = ?", {std::to_string(id)})[0][8];

    // handOut is called without announce, as when the workstation never acknowledges "READY". The
    // row is already changed at this point.
    const EventCommands::Handout h = EventCommands::handOut(oper);
    ASSERT_TRUE(h.handed);
    EXPECT_EQ(row(id), "17/oper1");
    EventCommands::withdraw(oper, h);

    EXPECT_EQ(row(id), "16/");
    EXPECT_EQ(tdb->query("SELECT * FROM Zdarzenie WHERE id = ?", {std::to_string(id)})[0][8], rowBefore);
    EXPECT_EQ(registered(id), "16/");
    // withdraw returns the alarm counter to the 1 set before the hand-out, and licznik back to 0.
    EXPECT_EQ(oper->getQueueEvent()->getAlarm(), 1);
    EXPECT_EQ(oper->getLicznik(), 0);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
    // announce was never called, so no notice exists.
    EXPECT_TRUE(TestKontener::drain(oper).empty());
    // It stays available: the next READY hands it out.
    EXPECT_TRUE(ready(oper).handed);
    EXPECT_EQ(row(id), "17/oper1");
}

TEST_F(EventCommandsTest, AHandOutThatCannotBeStoredIsNone) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1");
    // The trigger aborts every UPDATE on Zdarzenie, so storing the hand-out fails. The assertions
    // that follow expect nothing to have changed in memory either.
    tdb->exec("CREATE TRIGGER refuse BEFORE UPDATE ON Zdarzenie BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    EXPECT_FALSE(ready(oper).handed);
    EXPECT_EQ(row(id), "16/");
    EXPECT_EQ(registered(id), "16/");
    EXPECT_EQ(oper->getQueueEvent()->total(), 0);
    EXPECT_EQ(oper->getLicznik(), 0);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
    EXPECT_TRUE(TestKontener::drain(oper).empty());

    // With the trigger gone the same event is handed out, showing the failed attempt left it
    // available.
    tdb->exec("DROP TRIGGER refuse");
    EXPECT_TRUE(ready(oper).handed);
}

TEST_F(EventCommandsTest, AnActionBetweenHandOutAndAcknowledgementStands) {
    const int id = addEvent(KIND_ALARM, 16);
    CClient* oper = k->addClient("oper1");
    CClient* boss = k->addClient("boss", 1);

    // Handled by another workstation before "READY" was answered: no NEW
    // notice afterwards, and no undo if the answer is "IDLE".
    const EventCommands::Handout h = EventCommands::handOut(oper);
    ASSERT_TRUE(h.handed);
    // The braces fill the same fields parseAction returns (valid, action, id, limit). Handling the
    // event raises its obsl to 18 and takes it out of the register.
    EventCommands::applyAction(k.get(), ZTString("boss"), {true, ACTION_HANDLED, id, 0});
    // Drops the notices the action itself sent, so the next check sees only what announce and
    // withdraw add.
    TestKontener::drain(oper);
    EventCommands::announce(oper, h);
    EventCommands::withdraw(oper, h);
    EXPECT_TRUE(TestKontener::drain(oper).empty());
    EXPECT_EQ(row(id), "18/oper1");
    EXPECT_EQ(registered(id), "gone");
    // The total is back to 0 although licznik stays at 1, the count from the hand-out.
    EXPECT_EQ(oper->getQueueEvent()->total(), 0);
    EXPECT_EQ(oper->getLicznik(), 1);
    (void)boss;
}

TEST_F(EventCommandsTest, TablePages) {
    for (int n : {0, 1, 50, 51, 120}) {
        SCOPED_TRACE(n);
        const std::vector<std::string> texts = k->fillRegister(n);
        const std::vector<std::string> pages = EventCommands::tablePages(k->getTableEvent());
        // Pages hold up to 50 records each: 0 gives 0 pages, 1 and 50 give 1, 51 gives 2, and 120
        // gives 3. With no records there is no page at all.
        ASSERT_EQ(pages.size(), static_cast<size_t>((n + 49) / 50));
        for (size_t p = 0; p < pages.size(); ++p) {
            std::string expected;
            for (size_t i = p * 50; i < texts.size() && i < (p + 1) * 50; ++i) expected += texts[i];
            // Each page joins its records' texts and ends with one "$$".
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
    // Seconds from Date::getTime, with 0 meaning no limit.
    long limit;
};

TEST_F(EventCommandsTest, ActionArguments) {
    // The limit is built from the same text as the third argument, so the parsed value must equal
    // it.
    const long limit = Date(2024, 5, 6, 6, 30, 0).getTime();
    // A fourth text drops the limit back to 0. Fewer than two texts give an invalid result with
    // action 0 and id -1.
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
    // Each of these throws NumberFormatException: a non-digit code, a trailing letter, one past
    // INT64_MAX, one below INT64_MIN, and a leading space.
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
        // The fresh container starts with an empty register, but the shared database still holds
        // earlier cases' rows and reactions. Both are cleared so that the Reakcje check sees only
        // this case's reaction.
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
            // Keeps only the obsl part of the register entry, or "-" when the event left the
            // register.
            after += (after.empty() ? "" : " ") + (r == "gone" ? "-" : r.substr(0, r.find('/')));
        }
        EXPECT_EQ(after, c.after);
        if (c.args[0] == "4" && c.args.size() == 2 && c.args[1] == "id:0") {
            EXPECT_EQ(tdb->scalar("SELECT typ || '/' || kto FROM Reakcje WHERE id = ?", {std::to_string(ids[0])}),
                      "4/oper1");
            // After handling, the row reads obsl 18 with an empty kto, because this event had no
            // taker.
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
        // Notices are taken in the order they were sent, each with its text unchanged.
        EXPECT_EQ(f->text, queued[i].text);
    }
    // Once the list is empty, takeNotice gives no value.
    EXPECT_FALSE(EventCommands::takeNotice(oper).has_value());
}

TEST_F(EventCommandsTest, OwnNoticeReachesEveryWorkstationTheSenderToo) {
    CClient* sender = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    // A client with an empty login receives the broadcast too.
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
    // With fewer than three texts nothing is sent.
    EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 2);
    EXPECT_TRUE(TestKontener::drain(sender).empty());
    const ZTString bad[] = {ZTString("CARD"), ZTString("three"), ZTString("x")};
    // A kind that is not a number throws before anything reaches any workstation.
    EXPECT_THROW(EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), bad, 3), NumberFormatException);
    EXPECT_TRUE(TestKontener::drain(other).empty());
}

// One operator's own notices, however many, take at most a quarter of each
// workstation's notice list, his own included, and end no connection; the
// server's own notices still reach every workstation.
TEST_F(EventCommandsTest, OneOperatorsNoticesTakeAShareAndEndNoConnection) {
    const ZTString args[] = {ZTString("CHAT"), ZTString("3"), ZTString("##x||$$")};
    // The size of one such notice. A limit of eight of them makes a quarter equal to two notices.
    const int64_t each = CClient::noticeBytes(rt_baseObject(args[0], 3, args[2]));
    orva::test::ScopedLimit limit("max_notice_bytes", 8 * each, 16 << 20);
    CClient* sender = k->addClient("oper1");
    CClient* other = k->addClient("oper2");
    // Of these 20 notices, each workstation is expected to keep only the first two.
    for (int i = 0; i < 20; ++i) EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), args, 3);
    rt_event own(RT_NEW, ZTString("##own||$$"));
    k->sendToAll(&own);
    for (CClient* to : {sender, other}) {
        EXPECT_FALSE(to->isMarkedForEnding());
        const auto n = TestKontener::drain(to);
        ASSERT_EQ(n.size(), 3u);
        // The server's own notice still arrives after the two kept CHAT notices.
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
    // Starts the once-a-minute log afresh, so the first refusal below writes a line.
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
    // The table holds seven refusals, but only the first one wrote a line.
    ASSERT_EQ(refusals().size(), 1u);
    EXPECT_NE(refusals()[0].find("notice IDLE of kind 3 not broadcast"), std::string::npos) << refusals()[0];
    // Moves the clock past the minute, so the next refusal writes a line.
    orva::Clock::advanceMs(61000);
    const ZTString again[] = {ZTString("ERROR"), ZTString("3"), ZTString("x")};
    EventCommands::sendOwnNotice(k.get(), ZTString("oper1"), again, 3);
    ASSERT_EQ(refusals().size(), 2u);
    // The six refusals held back plus this new one make seven.
    EXPECT_NE(refusals()[1].find("(7 since the last line)"), std::string::npos) << refusals()[1];
}

}  // namespace
