// The event and notice commands as a workstation meets them: real sessions
// on loopback, the test workstation on the other end, a container over a
// database made from the installation's scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Card/OrvaComm.h"
#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "Function/QueueEvent.h"
#include "Function/TableEvent.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "DataBase/QueryRows.h"
#include "support/NoticeCheck.h"
#include "support/ScopedTiming.h"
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
    // An alarm of station 161 (zone `zone`) through the event road, which
    // stores and registers it as waiting; its id.
    int64_t roadAlarm(int zone) {
        char record[40];
        std::snprintf(record, sizeof record, "0Ad21503221500A1113001%03d", zone % 1000);
        cidEvent e{ZTString(record), false};
        Decoder(k.get()).decode(&e, false);
        return e.getId();
    }
    // READY as a workstation that acknowledges it: the id of the event that
    // became `login`'s (read from its notices, which go to *seen), -1 for
    // "IDLE", -2 for a hand-out that no notice told of.
    int64_t takeWork(WorkstationClient& ws, const std::string& login,
                     std::vector<orva::test::CheckedNotice>* seen = nullptr) {
        ws.send("READY");
        const std::string answer = ws.receive();
        if (answer == "IDLE") return -1;
        EXPECT_EQ(answer, "READY");
        ws.send("#OK");
        EXPECT_EQ(ws.receive(), "#OK");
        int64_t mine = -2;
        while (const auto n = check(ws)) {
            if (seen) seen->push_back(*n);
            if (n->kind == "NEW" && orva::test::recordField(n->text, 9) == login &&
                (std::stoi("0" + orva::test::recordField(n->text, 7)) & 15) == 1)
                mine = std::stoll(orva::test::recordField(n->text, 0));
        }
        return mine;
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
        // The session's end still tells the register its operator left: the
        // next round's register is made only once it has ended.
        EXPECT_TRUE(orva::test::eventually([] { return CClient::liveSessions() == 0; }));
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

// A number followed by a zero byte is no whole number either, in the code as
// in the id: the connection ends and nothing is applied.
TEST_F(EventDialogue, ActionEventNumberWithAZeroByteEndsTheConnection) {
    const int id = addAlarm();
    const std::string withZero[][2] = {{"4", std::to_string(id) + std::string(1, '\0')},
                                       {std::string("4\0", 2), std::to_string(id)}};
    for (const auto& args : withZero) {
        WorkstationClient& ws = loggedIn("oper1", "secret");
        EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
        ws.sendArgs({args[0], args[1]});
        EXPECT_TRUE(ws.waitClosed(5000));
        EXPECT_EQ(row(id).substr(0, 3), "16/");
        EXPECT_TRUE(orva::test::eventually([] { return CClient::liveSessions() == 0; }));
    }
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

// An operator who is logged in and never asks holds nothing back: the one
// who asks gets each alarm at his first READY after its store.
TEST_F(EventDialogue, AnOperatorWhoDoesNotAskHoldsNothingBack) {
    addStation(0xA1, 1);
    WorkstationClient& reader = loggedIn("oper1", "secret");  // first in, only reads his notices
    WorkstationClient& asker = loggedIn("oper2", "pass2");
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(takeWork(asker, "oper2"), -1);
        const int64_t id = roadAlarm(i);
        while (check(reader)) {
        }
        EXPECT_EQ(takeWork(asker, "oper2"), id);
        EXPECT_EQ(row(id).substr(0, 9), "17/oper2/");
    }
}

// Of two operators who ask, the less loaded one gets the alarm; the other is
// answered "IDLE" while the less loaded one's READY is recent.
TEST_F(EventDialogue, TheLessLoadedOfTwoAskersGetsTheAlarm) {
    addStation(0xA1, 1);
    std::optional<orva::test::ScopedTiming> window;
    window.emplace("handout_ready_window", 60000);
    WorkstationClient& busy = loggedIn("oper1", "secret");
    WorkstationClient& light = loggedIn("oper2", "pass2");
    for (int i = 0; i < 2; ++i) {
        const int64_t id = roadAlarm(i);
        EXPECT_EQ(takeWork(busy, "oper1"), id);  // his load: 2
    }
    EXPECT_EQ(takeWork(light, "oper2"), -1);  // nothing waits; asked all the same
    const int64_t first = roadAlarm(2);
    EXPECT_EQ(takeWork(busy, "oper1"), -1);
    EXPECT_EQ(row(first).substr(0, 3), "16/");
    EXPECT_EQ(takeWork(light, "oper2"), first);
    // Once the less loaded one's READY is older than the window, the other
    // gets the next alarm.
    const int64_t second = roadAlarm(3);
    window.emplace("handout_ready_window", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(takeWork(busy, "oper1"), second);
}

// An operator without the hand-out right gets nothing; a handler gets the
// alarms at his first READY.
TEST_F(EventDialogue, AnOperatorWithoutTheRightGetsNothing) {
    addStation(0xA1, 1);
    const int64_t first = roadAlarm(1);
    const int64_t second = roadAlarm(2);
    WorkstationClient& viewer = loggedIn("viewer", "view");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(viewer.request("READY"), "IDLE");
    EXPECT_EQ(row(first).substr(0, 4), "16//");
    EXPECT_FALSE(check(viewer).has_value());
    WorkstationClient& oper = loggedIn("oper1", "secret");
    EXPECT_EQ(takeWork(oper, "oper1"), first);
    EXPECT_EQ(takeWork(oper, "oper1"), second);
}

// A receiver line whose acknowledgement runs `during` first, while the
// stored report waits for it.
class AcknowledgingLine : public OrvaComm {
public:
    explicit AcknowledgingLine(std::function<void()> during)
        : OrvaComm(ZTString("---"), nullptr), during(std::move(during)) {}
    bool confirmToCard(int) override {
        during();
        return true;
    }

private:
    std::function<void()> during;
};

// A handler who asks as soon as an alarm is stored, while its receiver is
// still being acknowledged, or at once in answer to its NEW notice, is handed
// it; and the alarm's own NEW notice still comes before the news that it was
// taken.
TEST_F(EventDialogue, AReadyRightAfterTheStoreOrInAnswerToNewIsHandedTheAlarm) {
    addStation(0xA1, 1);
    WorkstationClient& oper = loggedIn("oper1", "secret");
    const std::thread::id road = std::this_thread::get_id();

    // READY while the road acknowledges its receiver.
    {
        int64_t during = 0;
        std::vector<orva::test::CheckedNotice> seen;
        AcknowledgingLine line([&] { during = takeWork(oper, "oper1", &seen); });
        cidEvent e{ZTString("0Ad21503221500A1113001001"), false};
        Decoder(k.get(), &line).decode(&e, false);
        EXPECT_EQ(during, e.getId());
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].kind, "NEW");
        EXPECT_EQ(orva::test::recordField(seen[0].text, 0), std::to_string(e.getId()));
        EXPECT_EQ(orva::test::recordField(seen[0].text, 7), "16");
        EXPECT_EQ(orva::test::recordField(seen[1].text, 7), "17");
        // The road sent its notice already: none follows that shows the
        // alarm waiting again.
        while (const auto n = check(oper))
            EXPECT_FALSE(n->name == "EVENT" && orva::test::recordField(n->text, 0) == std::to_string(e.getId()))
                << n->kind << " " << n->text;
        EXPECT_EQ(row(e.getId()).substr(0, 9), "17/oper1/");
    }

    // READY in answer to the NEW notice, as soon as it can be fetched: at
    // the road's next look at the register at the latest, and after the
    // road has ended.
    {
        std::optional<int64_t> answered;
        const auto answerNew = [&] {
            if (answered) return;
            if (const auto n = check(oper); n && n->kind == "NEW") answered = takeWork(oper, "oper1");
        };
        k->onRegisterWanted = [&] {
            if (std::this_thread::get_id() == road) answerNew();
        };
        const int64_t id = roadAlarm(2);
        answerNew();
        k->onRegisterWanted = nullptr;
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(*answered, id);
        EXPECT_EQ(row(id).substr(0, 9), "17/oper1/");
    }
}

// A taker who leaves (his link dropped after his acknowledgement, a log-off,
// silence until his session ends): a grace after his session's end his alarm
// waits again and a handler who asks gets it; if he logs in again within the
// grace he finds it his.
TEST_F(EventDialogue, TheAlarmOfATakerWhoLeftWaitsAgainAfterTheGrace) {
    addStation(0xA1, 1);
    orva::test::ScopedTiming quick("client_slice", 50);  // a silent session ends after 21 slices
    enum Leave { kDrop, kLogOff, kSilence };
    const struct {
        const char* name;
        Leave leave;
    } ways[] = {{"drop", kDrop}, {"log-off", kLogOff}, {"silence", kSilence}};
    int zone = 0;
    for (const auto& way : ways) {
        for (const bool backInTime : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (backInTime ? ", back within the grace" : ", gone"));
            orva::test::ScopedTiming grace("handout_taker_grace", backInTime ? 600000 : 300);
            WorkstationClient& taker = loggedIn("oper1", "secret");
            const int64_t id = roadAlarm(++zone);
            ASSERT_EQ(takeWork(taker, "oper1"), id);
            if (way.leave == kDrop) {
                taker.close();
            } else if (way.leave == kLogOff) {
                EXPECT_EQ(taker.request("LOGOFF"), "LOGOFF");
            } else {
                EXPECT_TRUE(taker.waitClosed(10000));
            }
            ASSERT_TRUE(orva::test::eventually([&] { return listed() == 0; }));
            if (backInTime) {
                WorkstationClient& again = loggedIn("oper1", "secret");
                WorkstationClient& other = loggedIn("oper2", "pass2");
                EXPECT_EQ(takeWork(other, "oper2"), -1);
                EXPECT_EQ(row(id).substr(0, 9), "17/oper1/");
                // His again: he handles it.
                EXPECT_EQ(again.request("ACTION_EVENT"), "ACTION_EVENT");
                again.sendArgs({"4", std::to_string(id)});
                EXPECT_EQ(again.receive(), "#OK");
                EXPECT_EQ(row(id).substr(0, 9), "18/oper1/");
            } else {
                WorkstationClient& other = loggedIn("oper2", "pass2");
                std::vector<orva::test::CheckedNotice> seen;
                int64_t got = -1;
                EXPECT_TRUE(orva::test::eventually([&] { return (got = takeWork(other, "oper2", &seen)) != -1; }));
                EXPECT_EQ(got, id);
                // The notice of the alarm waiting again came first.
                ASSERT_GE(seen.size(), 2u);
                EXPECT_EQ(seen[0].kind, "NEW");
                EXPECT_EQ(orva::test::recordField(seen[0].text, 0), std::to_string(id));
                EXPECT_EQ(orva::test::recordField(seen[0].text, 7), "16");
                EXPECT_EQ(orva::test::recordField(seen[0].text, 9), "");
                // He handles it: an alarm of his left taken would wait again
                // a grace after this round ends and, being older, be handed
                // out before the next round's alarm.
                EXPECT_EQ(other.request("ACTION_EVENT"), "ACTION_EVENT");
                other.sendArgs({"4", std::to_string(id)});
                EXPECT_EQ(other.receive(), "#OK");
                EXPECT_EQ(row(id).substr(0, 9), "18/oper2/");
            }
            for (auto& c : clients) c->close();
            ASSERT_TRUE(orva::test::eventually([] { return CClient::liveSessions() == 0; }));
        }
    }
}

// A handler's view of the register: the ids of the events TABLE lists as
// taken by `login` and not handled.
std::vector<int64_t> takenBy(WorkstationClient& ws, const std::string& login) {
    std::vector<int64_t> ids;
    EXPECT_EQ(ws.request("TABLE"), "TABLE");
    ws.send("x");
    for (std::string page = ws.receiveAndAnswer("#OK"); page != "#PUSTO"; page = ws.receiveAndAnswer("#OK")) {
        for (size_t at = page.find("##"); at != std::string::npos; at = page.find("##", at + 2)) {
            const std::string record = page.substr(at);
            if (orva::test::recordField(record, 9) == login &&
                (std::stoi("0" + orva::test::recordField(record, 7)) & 15) == 1)
                ids.push_back(std::stoll(orva::test::recordField(record, 0)));
        }
    }
    EXPECT_EQ(ws.receive(), "#OK");
    return ids;
}

// Under churn (handlers whose links drop before and after they acknowledge,
// who log off or fall silent and come back sooner or later than the grace,
// and two without the hand-out right who ask all the same) every alarm is
// handed out and handled exactly once, and never to one without the right.
TEST_F(EventDialogue, ThreadedUnderChurnEveryAlarmIsHandledOnce) {
    addStation(0xA1, 1);
    orva::test::ScopedTiming grace("handout_taker_grace", 200);
    orva::test::ScopedTiming quick("client_slice", 40);  // silence ends a session after 21 slices
    orva::test::ScopedLimit places("max_pending_per_address", 32);
    orva::test::ScopedTiming backOff("db_backoff_step", 1);
    constexpr int kHandlers = 8, kWithRight = 6, kAlarms = 300;
    for (int i = 0; i < kHandlers; ++i) addOperator("h" + std::to_string(i), "pw", i < kWithRight ? 2 : 0);

    std::atomic<bool> done{false};
    std::mutex guard;
    std::map<int64_t, std::string> handledBy;
    std::vector<std::string> faults;
    const auto fault = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(guard);
        faults.push_back(what);
    };
    const auto handle = [&](WorkstationClient& ws, const std::string& login, int64_t id) {
        EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
        ws.sendArgs({"4", std::to_string(id)});
        EXPECT_EQ(ws.receive(), "#OK");
        std::lock_guard<std::mutex> hold(guard);
        if (!handledBy.emplace(id, login).second) faults.push_back(login + " handled " + std::to_string(id) + " again");
    };
    const auto handler = [&](int i) {
        const std::string login = "h" + std::to_string(i);
        std::mt19937 random(static_cast<unsigned>(i) + 1);
        while (!done.load()) {
            WorkstationClient ws({.port = port, .timeoutMs = 5000});
            try {
                if (ws.open(login, "pw") != "#OK") {  // his last session has not ended yet
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                std::vector<int64_t> mine = takenBy(ws, login);  // his still, back within the grace
                while (!done.load()) {
                    for (int64_t id : mine) handle(ws, login, id);
                    mine.clear();
                    const unsigned dice = random() % 100;
                    ws.send("READY");
                    const std::string answer = ws.receive();
                    if (answer == "IDLE") {
                        while (check(ws)) {
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    if (i >= kWithRight) fault(login + " without the right was handed an event");
                    if (dice < 3) break;  // the link drops before the acknowledgement
                    ws.send("#OK");
                    EXPECT_EQ(ws.receive(), "#OK");
                    if (dice < 6) break;  // after it: the event is his, not handled
                    while (const auto n = check(ws))
                        if (n->kind == "NEW" && orva::test::recordField(n->text, 9) == login &&
                            (std::stoi("0" + orva::test::recordField(n->text, 7)) & 15) == 1)
                            mine.push_back(std::stoll(orva::test::recordField(n->text, 0)));
                    if (dice < 9) {
                        EXPECT_EQ(ws.request("LOGOFF"), "LOGOFF");
                        break;
                    }
                    if (dice < 12) {
                        ws.waitClosed(5000);  // silent until the server ends the session
                        break;
                    }
                }
            } catch (const WorkstationClient::Error&) {
                // The server ended the link under him (a slow moment); he comes back.
            }
            ws.close();
            // Back sooner or later than the grace.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        }
    };
    std::vector<std::thread> handlers;
    for (int i = 0; i < kHandlers; ++i) handlers.emplace_back(handler, i);
    std::vector<int64_t> alarms;
    for (int i = 0; i < kAlarms; ++i) {
        alarms.push_back(roadAlarm(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const bool allHandled = orva::test::eventually(
        [&] {
            std::lock_guard<std::mutex> hold(guard);
            return handledBy.size() >= static_cast<size_t>(kAlarms);
        },
        120000);
    done.store(true);
    for (std::thread& t : handlers) t.join();
    // Every session has ended before the shortened settings are put back.
    EXPECT_TRUE(orva::test::eventually([] { return CClient::liveSessions() == 0; }, 10000));

    EXPECT_TRUE(allHandled);
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (int64_t id : alarms) {
        SCOPED_TRACE(id);
        ASSERT_EQ(handledBy.count(id), 1u);
        EXPECT_EQ(row(id).substr(0, 4 + handledBy[id].size()), "18/" + handledBy[id] + "/");
        EXPECT_EQ(text("SELECT count(*) FROM Reakcje WHERE typ = 4 AND id = %d;", id), "1");
    }
    EXPECT_EQ(handledBy.size(), alarms.size());
}

}  // namespace
