// The container's event services: broadcast, look-up of a connection,
// service actions on the register, loading of the register and the synoptic
// model's publication. (The give-back of the events of operators gone for
// the hand-out's grace is tried with the hand-out, tests/TCP/EventCommandsTest.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Event/EventTestSupport.h"
#include "Event/cidEvent.h"
#include "Event/timeEvent.h"
#include "Function/QueueEvent.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "app/CKontener.h"
#include "support/ProgramLog.h"
#include "support/KontenerDbTest.h"
#include "support/TestKontener.h"

namespace {

using orva::test::TestKontener;

using KontenerEvents = orva::test::KontenerDbTest;

// For a notice of n bytes the limit is 5n/2 with integer division. For n = 40 that is 100, so two
// queued notices (80 bytes) fit and a third (120 bytes) does not.
TEST_F(KontenerEvents, SendToAllQueuesACopyForEveryConnectionAndNeverWaits) {
    // Room for two of these notices, not three.
    orva::test::ScopedLimit limit("max_notice_bytes", 5 * CClient::noticeBytes(rt_zone(RT_NEW, ZTString("##1||$$"))) / 2,
                                  16 << 20);
    CClient* a = k->addClient("anna");
    CClient* full = k->addClient("bob");
    CClient* fresh = k->addClient("");  // listed before its login: gets notices too
    rt_zone first(RT_NEW, ZTString("##1||$$"));
    // Each connection gets two notices. a and fresh are drained afterwards but bob is not, so only
    // bob's list is then full.
    k->sendToAll(&first);
    k->sendToAll(&first);
    TestKontener::drain(a);
    TestKontener::drain(fresh);

    // bob's list is full: the others still get the notice, bob is marked.
    rt_event notice(RT_UPDATE, ZTString("##7||$$"));
    // The third notice does not fit bob's list. bob is marked for ending and his list stays at the
    // two notices, not growing past the limit.
    k->sendToAll(&notice);
    EXPECT_TRUE(full->isMarkedForEnding());
    EXPECT_FALSE(a->isMarkedForEnding());
    EXPECT_EQ(full->getArrayRT()->size(), 2);
    for (CClient* c : {a, fresh}) {
        const auto got = TestKontener::drain(c);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "EVENT");
        EXPECT_EQ(got[0].kind, "UPDATE");
        EXPECT_EQ(got[0].text, "##7||$$");
    }
    // The caller's notice stays its own.
    EXPECT_EQ(notice.getText().str(), "##7||$$");
    // A null notice is passed as well; the test only needs the call to return.
    k->sendToAll(nullptr);
}

TEST_F(KontenerEvents, GetClientMatchesLoggedInConnectionsOnly) {
    CClient* idle = k->addClient("");
    CClient* anna = k->addClient("anna");
    // This is a second connection with the same login; getClient returns the one added first.
    k->addClient("anna");
    EXPECT_EQ(k->getClient(ZTString("anna")), anna);
    EXPECT_EQ(k->getClient(ZTString("bob")), nullptr);
    // Neither an empty nor a default login matches the connection that has not logged in, even
    // though its login reads as empty.
    EXPECT_EQ(k->getClient(ZTString("")), nullptr);
    EXPECT_EQ(k->getClient(ZTString()), nullptr);
    EXPECT_FALSE(idle->isLoggedIn());
    EXPECT_EQ(idle->getLogin().str(), "");
}

// The fixed register of the service action table: station 161 with two
// alarms (A1 handed to anna, restore received; A2 new) and a failure handed
// to anna awaiting its restore (F1); station 162 with a failure handed to
// carl, who is not connected (F2), and an off-schedule event (Z1).
class ServeActions : public KontenerEvents {
protected:
    void SetUp() override {
        KontenerEvents::SetUp();
        // Besides the fixture's container, the test adds anna, who is logged in, and one
        // connection that has not logged in.
        anna = k->addClient("anna");
        idle = k->addClient("");
    }

    // Events are placed at offsets in seconds from one hour before evtest::kNowSec().
    static int64_t t0() { return evtest::kNowSec() - 3600; }

    // This builds a fresh event by name, owned by the caller, or returns nullptr for an unknown
    // name. Z1 is a timeEvent of station 162; the rest are cidEvents built from their record
    // string, with id, kind, obsl, receiver and time set on top. The two restore events have id 0
    // and serve only as references for actions, never as stored events.
    Event* make(const std::string& name) {
        const struct {
            const char* name;
            const char* record;
            int id, kind, obsl;
            const char* kto;
            int offset;
        } all[] = {
            {"A1", "0Ad21503221500A1113001005", 101, 1, 17, "anna", 0},
            {"A2", "0Ad21503221500A1113001006", 102, 1, 16, "", 60},
            {"F1", "0Ad21503221500A1130000000", 103, 4, 1, "anna", 120},
            {"F2", "0Ad21503221500A2130000000", 104, 4, 1, "carl", 180},
            {"restoreA1", "0Ad21503221500A1313001005", 0, 5, 18, "", 0},
            {"restoreF1", "0Ad21503221500A1330000000", 0, 5, 18, "", 0},
        };
        if (name == "Z1") {
            Event* z = new timeEvent(162, 10, ZTString("01"), ZTString("off schedule"));
            z->setId(105);
            z->setSystemTime(Date(t0() + 240));
            return z;
        }
        for (const auto& d : all) {
            if (name != d.name) continue;
            Event* e = new cidEvent(ZTString(d.record), false);
            e->setId(d.id);
            e->setKind(d.kind);
            e->setServe(d.obsl);
            e->setWhoReceive(ZTString(d.kto));
            e->setSystemTime(Date(t0() + d.offset));
            return e;
        }
        return nullptr;
    }

    // A fresh register of the five events, stored as they stand.
    void fill() {
        // Each call clears the register, the stored events above id 100 and every reaction, so
        // each table case starts from the same state.
        k->resetRegister();
        tdb->exec("DELETE FROM Zdarzenie WHERE id > 100");
        tdb->exec("DELETE FROM Reakcje");
        for (const char* name : names) {
            Event* e = make(name);
            ASSERT_EQ(db.insertSQL(e->getSQL_Insert()).str(), "");
            // e is freed right after this call, so the register must keep its own event.
            k->getTableEvent()->addEvent(e);
            delete e;
        }
        // Anna's counters are zeroed and then rebuilt from the register while it is locked; Table
        // asserts they come to one alarm and one failure.
        anna->getQueueEvent()->setAlarm(0);
        anna->getQueueEvent()->setFailure(0);
        k->getTableEvent()->lock();
        anna->getQueueEvent()->update(k->getTableEvent(), ZTString("anna"));
        k->getTableEvent()->unlock();
        // The idle connection's counters are set by hand, and must stay at one each whatever the
        // action.
        idle->getQueueEvent()->setAlarm(1);
        idle->getQueueEvent()->setFailure(1);
        // This drops the notices of the set-up, so a case sees only those of its own actions.
        TestKontener::drain(anna);
    }

    // Ids 101 to 105 are A1, A2, F1, F2 and Z1 in that order; any other id prints as its number.
    std::string nameOf(int64_t id) { return id >= 101 && id <= 105 ? names[id - 101] : std::to_string(id); }

    // This returns the names of the register's events in list order, read while the register is
    // locked.
    std::string registeredNames() {
        std::string out;
        TableEvent* t = k->getTableEvent();
        t->lock();
        for (int i = 0; i < t->getArrayEvent()->size(); ++i)
            out += (out.empty() ? "" : " ") + nameOf(static_cast<Event*>(t->getArrayEvent()->get(i))->getId());
        t->unlock();
        return out;
    }

    static constexpr const char* names[5] = {"A1", "A2", "F1", "F2", "Z1"};
    CClient* anna = nullptr;
    CClient* idle = nullptr;
};

// Each step is one call of updateTableEvent: an action code, the name of the reference event, a
// time limit and an operator.
struct ActionStep {
    int action;
    const char* ref;  // "" none
    int64_t time;     // offset to t0, or 0 for no limit
    const char* who;
};

struct ServeCase {
    const char* name;
    std::vector<ActionStep> steps;
    int obsl[5];                    // stored, A1 A2 F1 F2 Z1
    const char* registered;         // what stays, in list order
    const char* reactions[5];       // "type/who ..." per event
    const char* updates;            // UPDATE notices "name:obsl ..."
    int annaAlarm, annaFailure;     // anna's counters afterwards (1 and 1 before)
};

constexpr int64_t kNoLimit = 0;
// kBeforeAll becomes t0() - 1, one second before A1, the earliest event.
constexpr int64_t kBeforeAll = -1;

TEST_F(ServeActions, Table) {
    const char* all = "A1 A2 F1 F2 Z1";
    // In "256 up to a time" the limit is t0 + 30: A1 at t0 falls inside and is served, while A2 at
    // t0 + 60 falls outside and stays. Codes 3 and 1024, and codes 1 or 2 with no reference,
    // change nothing.
    const std::vector<ServeCase> cases = {
        {"1 same station and kind", {{1, "A1", kNoLimit, "anna"}}, {18, 18, 1, 1, 16}, "F1 F2 Z1",
         {"7/anna", "7/anna", "", "", ""}, "A1:18 A2:18", 0, 1},
        {"2 the pair of a restore", {{2, "restoreA1", kNoLimit, "bob"}}, {18, 16, 1, 1, 16}, "A2 F1 F2 Z1",
         {"7/bob", "", "", "", ""}, "A1:18", 0, 1},
        {"4 only the reference event", {{4, "A2", kNoLimit, "bob"}}, {17, 18, 1, 1, 16}, "A1 F1 F2 Z1",
         {"", "4/bob", "", "", ""}, "A2:18", 1, 1},
        {"8 records no reaction", {{8, "A1", kNoLimit, "anna"}}, {18, 16, 1, 1, 16}, "A2 F1 F2 Z1",
         {"", "", "", "", ""}, "A1:18", 0, 1},
        {"16 handled failure stays until its restore",
         {{16, "F1", kNoLimit, "anna"}, {64, "restoreF1", kNoLimit, ""}}, {17, 16, 18, 1, 16}, "A1 A2 F2 Z1",
         {"", "", "6/anna 3/", "", ""}, "F1:2 F1:18", 1, 0},
        {"32 the pair, handled", {{32, "restoreF1", kNoLimit, "anna"}}, {17, 16, 2, 1, 16}, all,
         {"", "", "6/anna", "", ""}, "F1:2", 1, 0},
        {"64 a restore awaited", {{64, "restoreF1", kNoLimit, ""}}, {17, 16, 17, 1, 16}, all,
         {"", "", "3/", "", ""}, "F1:17", 1, 1},
        {"64 a restore already received", {{64, "restoreA1", kNoLimit, ""}}, {17, 16, 1, 1, 16}, all,
         {"", "", "", "", ""}, "", 1, 1},
        {"128 without reference", {{128, "", kNoLimit, "anna"}}, {17, 16, 18, 18, 16}, "A1 A2 Z1",
         {"", "", "7/anna", "7/anna", ""}, "F1:18 F2:18", 1, 0},
        {"256 without reference", {{256, "", kNoLimit, "anna"}}, {18, 18, 1, 1, 16}, "F1 F2 Z1",
         {"6/anna", "6/anna", "", "", ""}, "A1:18 A2:18", 0, 1},
        {"512 without reference", {{512, "", kNoLimit, "anna"}}, {17, 16, 1, 1, 18}, "A1 A2 F1 F2",
         {"", "", "", "", ""}, "Z1:18", 1, 1},
        {"256 up to a time", {{256, "", 30, "anna"}}, {18, 16, 1, 1, 16}, "A2 F1 F2 Z1",
         {"6/anna", "", "", "", ""}, "A1:18", 0, 1},
        {"256 before every event", {{256, "", kBeforeAll, "anna"}}, {17, 16, 1, 1, 16}, all, {"", "", "", "", ""},
         "", 1, 1},
        {"3", {{3, "A1", kNoLimit, "anna"}}, {17, 16, 1, 1, 16}, all, {"", "", "", "", ""}, "", 1, 1},
        {"1024", {{1024, "A1", kNoLimit, "anna"}}, {17, 16, 1, 1, 16}, all, {"", "", "", "", ""}, "", 1, 1},
        {"1 without reference", {{1, "", kNoLimit, "anna"}}, {17, 16, 1, 1, 16}, all, {"", "", "", "", ""}, "", 1,
         1},
        {"2 without reference", {{2, "", kNoLimit, "anna"}}, {17, 16, 1, 1, 16}, all, {"", "", "", "", ""}, "", 1,
         1},
    };
    for (const ServeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill();
        ASSERT_EQ(anna->getQueueEvent()->getAlarm(), 1);
        ASSERT_EQ(anna->getQueueEvent()->getFailure(), 1);
        for (const ActionStep& s : c.steps) {
            std::unique_ptr<Event> ref(*s.ref ? make(s.ref) : nullptr);
            // kNoLimit passes 0; every other offset becomes an absolute time counted from t0.
            const long time = s.time == kNoLimit ? 0 : static_cast<long>(t0() + s.time);
            k->updateTableEvent(ref.get(), s.action, time, ZTString(s.who));
        }
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(names[i]);
            const std::string id = std::to_string(101 + i);
            EXPECT_EQ(tdb->scalar("SELECT obsl FROM Zdarzenie WHERE id=?", {id}), std::to_string(c.obsl[i]));
            std::string reactions;
            // Reactions are read in insertion order as type/operator, so an empty operator leaves
            // "type/".
            for (const auto& row : tdb->query("SELECT typ, kto FROM Reakcje WHERE id=? ORDER BY rowid", {id}))
                reactions += (reactions.empty() ? "" : " ") + row[0] + "/" + row[1];
            EXPECT_EQ(reactions, c.reactions[i]);
        }
        EXPECT_EQ(registeredNames(), c.registered);
        std::string updates;
        for (const auto& n : TestKontener::drain(anna)) {
            EXPECT_EQ(n.name, "EVENT");
            EXPECT_EQ(n.kind, "UPDATE");
            // Anna's notices are listed as name:obsl in arrival order.
            updates += (updates.empty() ? "" : " ") + nameOf(n.eventId()) + ":" + std::to_string(n.obsl());
        }
        EXPECT_EQ(updates, c.updates);
        EXPECT_EQ(anna->getQueueEvent()->getAlarm(), c.annaAlarm);
        EXPECT_EQ(anna->getQueueEvent()->getFailure(), c.annaFailure);
        // Events of nobody (A2) and of carl, who is gone, touch no one's counters.
        EXPECT_EQ(idle->getQueueEvent()->getAlarm(), 1);
        EXPECT_EQ(idle->getQueueEvent()->getFailure(), 1);
        // No action may leave a transaction open.
        EXPECT_EQ(db.getCountTransaction(), 0);
    }
}

TEST_F(ServeActions, WithoutReferenceNothingIsTakenOrStored) {
    fill();
    // Another thread holds the register: an action that needs a reference
    // and has none returns at once, without waiting for it.
    std::promise<void> held, release;
    // The holder keeps the register locked until released; held tells the main thread the lock is
    // taken.
    std::thread holder([&] {
        k->getTableEvent()->lock();
        held.set_value();
        release.get_future().wait();
        k->getTableEvent()->unlock();
    });
    held.get_future().wait();
    auto call = std::async(std::launch::async, [&] { k->updateTableEvent(nullptr, 2, 0, ZTString("anna")); });
    // A call that waited for the lock could only finish after release, so it would not be ready
    // within ten seconds.
    const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The register is released whatever the outcome, so the holder and a still-waiting call can
    // both end before join.
    release.set_value();
    holder.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(registeredNames(), "A1 A2 F1 F2 Z1");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje"), "0");
}

TEST_F(ServeActions, AFailedStoreStoresNoneOfTheChanges) {
    fill();
    // SQLite aborts any reaction insert for A2 (id 102).
    tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Reakcje WHEN NEW.id = 102 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Action 256 serves every alarm, A1 and A2 as in the table. With A2's reaction refused, A1's
    // change and reaction must be rolled back with it.
    k->updateTableEvent(nullptr, 256, 0, ZTString("anna"));
    EXPECT_EQ(tdb->scalar("SELECT obsl FROM Zdarzenie WHERE id=101"), "17");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje"), "0");
    // No database lock is left held.
    EXPECT_EQ(db.getCountLock(), 0);
}

TEST_F(ServeActions, AFailedStoreLeavesWhatOperatorsSeeAsItWas) {
    fill();
    // The trigger refuses any update of F1's stored state (id 103).
    tdb->exec("CREATE TRIGGER refuse BEFORE UPDATE ON Zdarzenie WHEN NEW.id = 103 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto registeredObsl = [&] {
        std::string out;
        TableEvent* t = k->getTableEvent();
        // TableEvent has lock and unlock, so lock_guard can hold it for the scope.
        std::lock_guard<TableEvent> hold(*t);
        for (int i = 0; i < t->getArrayEvent()->size(); ++i)
            out += std::to_string(static_cast<Event*>(t->getArrayEvent()->get(i))->getServe()) + " ";
        return out;
    };
    const std::string before = registeredObsl();
    {
        orva::test::ProgramLogCapture log;
        k->updateTableEvent(nullptr, ACTION_ALL_FAILURES, 0, ZTString("anna"));
        int lines = 0;
        // The failed store must be logged exactly once, as action 128.
        for (const std::string& line : log.records()) lines += line.find("action 128 not stored") != std::string::npos;
        EXPECT_EQ(lines, 1);
    }
    EXPECT_EQ(registeredNames(), "A1 A2 F1 F2 Z1");
    // The in-memory obsl of each event is unchanged, not only the set of events that remain.
    EXPECT_EQ(registeredObsl(), before);
    EXPECT_EQ(anna->getQueueEvent()->getFailure(), 1);
    EXPECT_TRUE(TestKontener::drain(anna).empty());
    EXPECT_EQ(tdb->scalar("SELECT group_concat(obsl) FROM (SELECT obsl FROM Zdarzenie WHERE id IN (103, 104) ORDER BY id)"),
              "1,1");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje"), "0");

    // The same action once the write can succeed.
    tdb->exec("DROP TRIGGER refuse");
    // With the trigger gone, the same call gives the table's 128 outcome: F1 and F2 leave the
    // register, anna's failure count drops to 0, and two notices arrive.
    k->updateTableEvent(nullptr, ACTION_ALL_FAILURES, 0, ZTString("anna"));
    EXPECT_EQ(registeredNames(), "A1 A2 Z1");
    EXPECT_EQ(anna->getQueueEvent()->getFailure(), 0);
    EXPECT_EQ(TestKontener::drain(anna).size(), 2u);
    EXPECT_EQ(tdb->scalar("SELECT group_concat(obsl) FROM (SELECT obsl FROM Zdarzenie WHERE id IN (103, 104) ORDER BY id)"),
              "18,18");
}

TEST_F(KontenerEvents, OnInitEventLoadsUnfinishedEventsInIdOrder) {
    orva::test::ProgramLogCapture log;
    // Stored out of id order; format 12 has no event class.
    const int64_t far = int64_t{1} << 40;
    const struct {
        int64_t id;
        int obsl, cid;
    } rows[] = {{205, 17, 1}, {201, 0, 1},    {206, 18, 1},        {203, 2, 0}, {202, 1, 10},
                {204, 16, 13}, {207, 16, 12}, {2147483648, 16, 1}, {far, 0, 1}};
    // The event table starts empty, so only these rows can load.
    tdb->exec("DELETE FROM Zdarzenie");
    for (const auto& r : rows)
        tdb->exec("INSERT INTO Zdarzenie (id, ident, kind, obsl, cid) VALUES (?, 161, 4, ?, ?)",
                  {std::to_string(r.id), std::to_string(r.obsl), std::to_string(r.cid)});
    k->onInitEvent();

    std::vector<std::pair<int64_t, int>> got;
    TableEvent* t = k->getTableEvent();
    for (int i = 0; i < t->getArrayEvent()->size(); ++i) {
        Event* e = static_cast<Event*>(t->getArrayEvent()->get(i));
        got.emplace_back(e->getId(), e->getServe());
    }
    // 206, stored with obsl 18, is not loaded, and 207 of format 12 builds no event; the other
    // seven come back sorted by id.
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int>>{
                       {201, 0}, {202, 1}, {203, 2}, {204, 16}, {205, 17}, {2147483648, 16}, {far, 0}}));
    EXPECT_EQ(t->getNoSendCount(), 4);  // obsl 0 and 16
    bool skipLogged = false, sizeLogged = false;
    for (const std::string& line : log.records()) {
        skipLogged |= line.find("row 6 builds no event") != std::string::npos;
        // The load logs the size of the register it built.
        sizeLogged |= line.find("inInitEvent arrayEvent->size() = 7") != std::string::npos;
    }
    EXPECT_TRUE(skipLogged);
    EXPECT_TRUE(sizeLogged);
    // The container frees the register and its clones (the sanitizer build checks it).
}

TEST_F(KontenerEvents, AReaderKeepsTheSynopticModelItTookWhileItIsReplaced) {
    // There is no synoptic model until one is set.
    EXPECT_EQ(k->getTableSynoptic(), nullptr);
    auto first = std::make_shared<TableSynoptic>(&db);
    std::weak_ptr<TableSynoptic> watch = first;
    k->setTableSynoptic(first);
    // The container now holds the only reference, and watch shows when the model is freed.
    first.reset();
    std::shared_ptr<TableSynoptic> reader = k->getTableSynoptic();
    k->setTableSynoptic(std::make_shared<TableSynoptic>(&db));
    // Replaced in the container, the first model still lives because the reader holds it.
    EXPECT_FALSE(watch.expired());
    EXPECT_NE(k->getTableSynoptic(), reader);
    reader.reset();
    // With the reader gone the first model is freed, so the container kept no reference to it
    // after the replacement.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
