// The event and notice commands as a workstation meets them: real sessions
// on loopback, the test workstation on the other end, a container over a
// database made from the installation's scripts.
#include <gtest/gtest.h>

#include <chrono>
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
    std::string text(const char* sql, int id) {
        QueryRows r(&db, SQLStatement(sql, {id}));
        return r.size() ? r.text(0, 0).str() : std::string("none");
    }
    // obsl, kto and kiedyobsl of the stored row.
    std::string row(int id) {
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
    const int stored = road.get();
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
