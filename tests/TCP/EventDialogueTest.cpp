// The event and notice commands as a workstation meets them: real sessions
// on loopback, the test workstation on the other end, a container over a
// database made from the installation's scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "Function/QueueEvent.h"
#include "Function/TableEvent.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "DataBase/QueryRows.h"
#include "support/NoticeCheck.h"
#include "support/WorkstationSession.h"

using orva::test::TestKontener;
using orva::test::WorkstationClient;

namespace {

class EventDialogue : public orva::test::WorkstationSessionTest {
protected:
    // A logged-in workstation whose notices so far are fetched and dropped.
    WorkstationClient& loggedIn(const std::string& login, const std::string& password) {
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open(login, password), "#OK");
        while (check(ws)) {
        }
        return ws;
    }
    // A Contact ID alarm (obsl 16) stored and registered, as the road leaves it.
    int addAlarm(int obsl = 16) {
        const int id = std::stoi(text("SELECT max(id) + %d FROM Zdarzenie;", 1));
        cidEvent e(ZTString("0Ad21503221500A1113001005"), false);
        e.setId(id);
        e.setKind(KIND_ALARM);
        e.setServe(obsl);
        EXPECT_EQ(db.insertSQL(e.getSQL_Insert()).str(), "");
        k->getTableEvent()->addEvent(&e);
        return id;
    }
    static std::optional<orva::test::CheckedNotice> check(WorkstationClient& ws) { return orva::test::checkNotice(ws); }
    // Read through the server's own connection, as the server's threads do.
    std::string text(const char* sql, int64_t id) {
        QueryRows r(&db, SQLStatement(sql, {id}));
        return r.size() ? r.text(0, 0).str() : std::string("none");
    }
    // obsl, kto and kiedyobsl of the stored row.
    std::string row(int64_t id) {
        return text("SELECT obsl || '/' || kto || '/' || kiedyobsl FROM Zdarzenie WHERE id=%d;", id);
    }
};

TEST_F(EventDialogue, ReadyHandsOutAndTheNoticeFollows) {
    const int id = addAlarm();
    WorkstationClient& ws = loggedIn("oper1", "secret");
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("#OK"), "READY");
    EXPECT_EQ(ws.receive(), "#OK");
    const auto n = check(ws);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "EVENT");
    EXPECT_EQ(n->kind, "NEW");
    EXPECT_EQ((TestKontener::Notice{"", "", n->text}).eventId(), id);
    EXPECT_EQ((TestKontener::Notice{"", "", n->text}).obsl(), 17);
    EXPECT_EQ(row(id).substr(0, 9), "17/oper1/");
    // Nothing more to hand out.
    EXPECT_EQ(ws.request("READY"), "IDLE");
}

TEST_F(EventDialogue, ReadyAnsweredIdleLeavesTheEventAvailable) {
    const int id = addAlarm();
    const std::string before = row(id);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("IDLE"), "READY");
    EXPECT_EQ(ws.receive(), "IDLE");
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), 1);
    EXPECT_FALSE(check(ws).has_value());
    // Another reply than an acknowledgement: the same.
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("WHAT"), "READY");
    EXPECT_EQ(ws.receive(), "IDLE");
    EXPECT_EQ(row(id), before);
}

TEST_F(EventDialogue, TablePages) {
    for (int n : {0, 50, 120}) {
        SCOPED_TRACE(n);
        const std::vector<std::string> texts = k->fillRegister(n);
        WorkstationClient& ws = loggedIn("oper1", "secret");
        EXPECT_EQ(ws.request("TABLE"), "TABLE");
        ws.send("x");
        for (int p = 0; p * 50 < n; ++p) {
            std::string expected;
            for (int i = p * 50; i < n && i < (p + 1) * 50; ++i) expected += texts[i];
            EXPECT_EQ(ws.receiveAndAnswer("#OK"), expected + "$$");
        }
        EXPECT_EQ(ws.receiveAndAnswer("#OK"), "#PUSTO");
        EXPECT_EQ(ws.receive(), "#OK");
        ws.send("LOGOFF");
        EXPECT_EQ(ws.receive(), "LOGOFF");
    }
}

TEST_F(EventDialogue, ActionEvent) {
    const int id = addAlarm();
    WorkstationClient& ws = loggedIn("oper1", "secret");
    EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
    ws.sendArgs({"4", std::to_string(id)});
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(row(id).substr(0, 3), "18/");
    EXPECT_EQ(text("SELECT typ || '/' || kto FROM Reakcje WHERE id=%d;", id), "4/oper1");

    // One text: acknowledged, nothing applied.
    const int other = addAlarm();
    EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
    ws.sendArgs({"4"});
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(row(other).substr(0, 3), "16/");

    // A code that is no number ends the connection.
    EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
    ws.sendArgs({"x", std::to_string(other)});
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_EQ(row(other).substr(0, 3), "16/");
}

TEST_F(EventDialogue, RealTimeFramesAndOrder) {
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    while (check(ws)) {  // oper2's login
    }
    for (const auto& [kind, text] : std::vector<std::pair<int, std::string>>{{1, "##a||$$"}, {3, "##b||$$"}, {7, "##c||$$"}}) {
        rt_event n(kind, ZTString(text.c_str()));
        k->sendToAll(&n);
    }
    // The first one frame by frame.
    EXPECT_EQ(ws.request("REAL_TIME"), "REAL_TIME");
    EXPECT_EQ(ws.request("CHECK"), "EVENT");
    EXPECT_EQ(ws.request("#OK"), "NEW");
    EXPECT_EQ(ws.request("#OK"), "1");
    EXPECT_EQ(ws.request("#OK"), "7");
    EXPECT_EQ(ws.request("#OK"), "00000000##a||$$");
    EXPECT_EQ(ws.request("#OK"), "#OK");
    const auto second = check(ws);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->kind, "UPDATE");
    EXPECT_EQ(second->text, "##b||$$");
    const auto third = check(ws);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->kind, "#ER");
    EXPECT_FALSE(check(ws).has_value());

    // SEND: every workstation, the sender too, gets the notice as sent.
    while (check(other)) {
    }
    EXPECT_EQ(ws.request("REAL_TIME"), "REAL_TIME");
    EXPECT_EQ(ws.request("SEND"), "#OK");
    ws.sendArgs({"CARD", "3", "##card||$$"});
    EXPECT_EQ(ws.receive(), "#OK");
    for (WorkstationClient* c : {&ws, &other}) {
        const auto n = check(*c);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->name, "CARD");
        EXPECT_EQ(n->kind, "UPDATE");
        EXPECT_EQ(n->text, "##card||$$");
    }
}

// INSERTEVENT: the stored row is announced, the one the statement stored
// even when its id is below the highest, and it is not registered.
TEST_F(EventDialogue, InsertEventAnnouncesTheRowItStored) {
    const int highest = addAlarm();
    ASSERT_GT(highest, 0);
    db.insertSQL(SQLStatement("INSERT INTO Zdarzenie(id, linia) VALUES(%d, 1);", {highest + 100}));
    const int registered = k->getTableEvent()->getNoSendCount();
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    while (check(ws)) {  // oper2's login
    }
    EXPECT_EQ(ws.request("INSERTEVENT"), "INSERTEVENT");
    const std::string id = std::to_string(highest + 50);
    EXPECT_EQ(ws.request("INSERT INTO Zdarzenie(id, linia, kiedy, ident, abonent_id, kind, text, obsl, kiedyobsl, kto, "
                         "cid, Q, XYZ, SS, CCC, grupa, ccctype, strefa, wejscie, systemTime) VALUES(" +
                         id +
                         ", 4, '2026-12-14 10:00:00', 4660, 7, 1, 'by hand', 18, '2026-12-14 10:01:00', 'oper1', "
                         "2, 'E', '130', '01', '005', '00', 5, 'Z', 'W', '2026-12-14 10:02:00');"),
              "#OK");
    const std::string expected = "##" + id +
                                 "||4||2026-12-14 10:00:00||4660||7||1||by hand||18||2026-12-14 10:01:00||oper1||2||E||"
                                 "130||01||005||00||5||Z||W||2026-12-14 10:02:00||$$";
    for (WorkstationClient* c : {&ws, &other}) {
        const auto n = check(*c);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->name, "EVENT");
        EXPECT_EQ(n->kind, "NEW");
        EXPECT_EQ(n->text, expected);
        EXPECT_FALSE(check(*c).has_value());
    }
    EXPECT_EQ(k->getTableEvent()->getNoSendCount(), registered);
    EXPECT_EQ(k->getTableEvent()->getArrayEvent()->size(), registered);
}

// What the workstation is answered, and that nothing is announced, when the
// statement fails, is refused or stores no row.
TEST_F(EventDialogue, InsertEventWithoutANewRowAnnouncesNothing) {
    const int existing = addAlarm();
    addAlarm();  // the last row id stored is no longer `existing`
    struct Case {
        std::string sql, reply;
    };
    const std::vector<Case> cases = {
        {"INSERT INTO Zdarzenie(nosuch) VALUES(1);", "##SQLITE3_ERROR||table Zdarzenie has no column named nosuch||$$"},
        {"INSERT INTO Zdarzenie(linia) VALUES(1); INSERT INTO Zdarzenie(linia) VALUES(2);",
         "##SQLITE3_ERROR||only one statement allowed||$$"},
        {"INSERT INTO Zdarzenie(id, linia) VALUES(" + std::to_string(existing) + ", 1);",
         "##SQLITE3_ERROR||UNIQUE constraint failed: Zdarzenie.id||$$"},
        // Stores nothing: the connection's last insert row id is still the
        // road's row, which must not be announced as this workstation's.
        {"INSERT OR IGNORE INTO Zdarzenie(id, linia) VALUES(" + std::to_string(existing) + ", 1);", "#OK"},
        {"UPDATE Zdarzenie SET linia=linia WHERE id=-5;", "#OK"},
        // A row of another table whose row id is an event's: that event is
        // not this workstation's and must not be announced as new.
        {"INSERT INTO Notatka(id, typ) VALUES(" + std::to_string(existing) + ", 2);", "#OK"},
    };
    WorkstationClient& ws = loggedIn("oper1", "secret");
    const std::string count = text("SELECT count(*) + %d FROM Zdarzenie;", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(ws.request("INSERTEVENT"), "INSERTEVENT");
        EXPECT_EQ(ws.request(c.sql), c.reply);
        EXPECT_FALSE(check(ws).has_value());
        EXPECT_EQ(text("SELECT count(*) + %d FROM Zdarzenie;", 0), count);
    }
}

// A stored row that does not read as an event: stored and acknowledged, but
// announced to nobody, and the connection goes on.
TEST_F(EventDialogue, InsertEventOfARowThatIsNoEvent) {
    WorkstationClient& ws = loggedIn("oper1", "secret");
    EXPECT_EQ(ws.request("INSERTEVENT"), "INSERTEVENT");
    EXPECT_EQ(ws.request("INSERT INTO Zdarzenie(id, linia) VALUES(9000, 'four');"), "#OK");
    EXPECT_FALSE(check(ws).has_value());
    EXPECT_EQ(text("SELECT linia FROM Zdarzenie WHERE id=%d;", 9000), "four");
}

// While the road stores alarms, each workstation event is announced with the
// row its own statement stored, never with one the road stored meanwhile.
TEST_F(EventDialogue, ThreadedInsertEventBesideTheRoad) {
    WorkstationClient& ws = loggedIn("oper1", "secret");
    std::atomic<bool> stop{false};
    auto road = std::async(std::launch::async, [&] {
        int n = 0;
        while (!stop.load()) {
            cidEvent e(ZTString("0Ad21503221500A1113001006"), false);
            Decoder(k.get()).decode(&e, false);
            ++n;
        }
        return n;
    });
    constexpr int kOwn = 20;
    for (int i = 0; i < kOwn; ++i) {
        EXPECT_EQ(ws.request("INSERTEVENT"), "INSERTEVENT");
        EXPECT_EQ(ws.request("INSERT INTO Zdarzenie(linia, kind, text) VALUES(9, 1, 'own-" + std::to_string(i) + "');"),
                  "#OK");
    }
    stop.store(true);
    EXPECT_GT(road.get(), 0);
    int own = 0;
    while (const auto n = check(ws)) {
        const std::string& t = n->text;
        const size_t at = t.find("||own-");
        if (at == std::string::npos) continue;
        const std::string name = t.substr(at + 2, t.find("||", at + 2) - at - 2);
        const int64_t id = (TestKontener::Notice{"", "", t}).eventId();
        EXPECT_EQ(cell(("SELECT text FROM Zdarzenie WHERE id=" + std::to_string(id) + ";").c_str()), name);
        ++own;
    }
    EXPECT_EQ(own, kOwn);
}

// While one workstation keeps "READY" unanswered, the road stores and
// broadcasts an alarm and another workstation's listing completes.
TEST_F(EventDialogue, ThreadedAStalledReadyHoldsUpNobody) {
    const int first = addAlarm();
    WorkstationClient& slow = loggedIn("oper1", "secret");
    WorkstationClient& fast = loggedIn("oper2", "pass2");
    slow.send("READY");
    EXPECT_EQ(slow.receive(), "READY");  // not answered yet

    auto road = std::async(std::launch::async, [this] {
        cidEvent e(ZTString("0Ad21503221500A1113001006"), false);
        Decoder(k.get()).decode(&e, false);
        return e.getId();
    });
    ASSERT_EQ(road.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const int64_t stored = road.get();
    EXPECT_EQ(text("SELECT count(*) FROM Zdarzenie WHERE id=%d;", stored), "1");
    const auto n = check(fast);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((TestKontener::Notice{"", "", n->text}).eventId(), stored);

    EXPECT_EQ(fast.request("TABLE"), "TABLE");
    fast.send("x");
    std::string page = fast.receiveAndAnswer("#OK");
    EXPECT_NE(page.find("##" + std::to_string(first) + "||"), std::string::npos);
    EXPECT_EQ(fast.receiveAndAnswer("#OK"), "#PUSTO");
    EXPECT_EQ(fast.receive(), "#OK");

    slow.send("#OK");
    EXPECT_EQ(slow.receive(), "#OK");
    EXPECT_EQ(row(first).substr(0, 9), "17/oper1/");
}

}  // namespace
