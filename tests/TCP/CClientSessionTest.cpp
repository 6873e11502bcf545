// The workstation session end to end: real accepted sockets on loopback, a
// container over a database made from the installation's scripts, and the
// independent test workstation on the other end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Event/EventTestSupport.h"
#include "DataBase/QueryRows.h"
#include "Event/systemEvent.h"
#include "Function/TableEvent.h"
#include "IO/CTCP.h"
#include "IO/RSA.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "app/AcceptThread.h"
#include "support/TestKontener.h"
#include "support/WorkstationClient.h"
#include "support/WorkstationSession.h"

using orva::test::ScopedLimit;
using orva::test::ScopedTiming;
using orva::test::TestKontener;
using orva::test::WorkstationClient;

namespace {

using Clock = std::chrono::steady_clock;
using orva::test::eventually;
using orva::test::SessionKontener;
class Session : public orva::test::WorkstationSessionTest {
protected:
    // The operators counted as gone (their sessions ended), in login order.
    std::string gone() {
        TableEvent* table = k->getTableEvent();
        std::lock_guard<TableEvent> hold(*table);
        std::string out;
        for (const auto& [login, since] : table->takersGoneBy(INT64_MAX))
            out += (out.empty() ? "" : " ") + login.str();
        return out;
    }
};

TEST_F(Session, LoginVerdicts) {
    ScopedTiming patient("client_slice", 1000, 1000);  // logged-in cases stay while later ones run
    tdb->exec("DELETE FROM IPAccept");
    struct Case {
        const char* name;
        const char* source;
        const char* login;
        const char* password;
        const char* version;
        const char* verdict;
        int loginRows, badRows;
    } cases[] = {
        {"good", "", "oper1", "secret", "1.1.0.8", "#OK", 1, 0},
        {"old version", "", "oper2", "pass2", "1.1.0.7", "#ERR6", 0, 0},
        {"version with zeros", "", "oper2", "pass2", "01.1.0.08", "#OK", 1, 0},
        {"address outside", "127.0.0.9", "viewer", "view", "1.1.0.8", "#ERR5", 0, 0},
        {"address in range", "127.0.0.8", "viewer", "view", "1.1.0.8", "#OK", 1, 0},
        {"login in use", "", "oper1", "secret", "1.1.0.8", "#ERR4", 0, 0},
        {"login in use, wrong password", "", "oper1", "nope", "1.1.0.8", "#ERR4", 0, 0},
        {"wrong password", "", "nobody", "x' OR '1'='1", "1.1.0.8", "#ERR1", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before20 = rows(20), before8 = rows(8);
        WorkstationClient& ws = client(c.source);
        ws.connect();
        const auto keyFrames = ws.exchangeKeys();
        ASSERT_EQ(keyFrames.size(), 3u);
        EXPECT_EQ(keyFrames[2], "#OK");
        const auto frames = ws.login(c.login, c.password, c.version);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0], "LOG");
        EXPECT_EQ(frames[1], "4");
        EXPECT_EQ(frames[2], "#OK");
        EXPECT_EQ(frames[3], c.verdict);
        EXPECT_TRUE(waitRows(20, before20 + c.loginRows));
        EXPECT_TRUE(waitRows(8, before8 + c.badRows));
        if (std::string(c.verdict) != "#OK") {
            EXPECT_TRUE(ws.waitClosed(3000));
        }
    }
    EXPECT_EQ(cell("SELECT kto FROM Zdarzenie WHERE kind=20 ORDER BY id LIMIT 1;"), "oper1");
    // A row of IPAccept admits the address.
    tdb->exec("INSERT INTO IPAccept (a, b, c, d) VALUES ('127', '0', '0', '*')");
    addOperator("late", "pw", 0);
    EXPECT_EQ(client("127.0.0.9").open("late", "pw"), "#OK");
}

TEST_F(Session, AnythingButTheProtocolFirstGetsErr3AndIsNeverListed) {
    const int before = rows(20) + rows(8) + rows(21);
    for (const char* first : {"SELECT", "public_key", "PUBLIC_KEY "}) {
        SCOPED_TRACE(first);
        WorkstationClient& ws = client();
        ws.connect();
        EXPECT_EQ(ws.request(first), "#ERR3");
        EXPECT_TRUE(ws.waitClosed(3000));
    }
    WorkstationClient& ws = client();
    ws.connect();
    ws.exchangeKeys();
    EXPECT_EQ(ws.request("SELECT"), "#ERR3");
    EXPECT_TRUE(ws.waitClosed(3000));
    EXPECT_TRUE(eventually([&] { return listed() == 0; }));
    EXPECT_EQ(rows(20) + rows(8) + rows(21), before);
}

TEST_F(Session, WithoutAnOpeningKeyNoPlainLinkIsOffered) {
    const std::string key = orva::Settings::get().keyLink;
    orva::Settings::get().keyLink.clear();
    WorkstationClient& ws = client();
    ws.connect();
    ws.send("PUBLIC_KEY");
    EXPECT_TRUE(ws.waitClosed(3000));
    EXPECT_TRUE(eventually([] { return CClient::liveSessions() == 0; }));
    orva::Settings::get().keyLink = key;
    EXPECT_EQ(listed(), 0);
}

TEST_F(Session, AStalledLoginHoldsNoNameAndATricklerIsDropped) {
    ScopedTiming limit("client_login_limit", 600, 180000);
    startAcceptor();
    WorkstationClient& staller = client();
    staller.connect();
    staller.exchangeKeys();
    EXPECT_EQ(staller.beginLogin("oper1").back(), "#OK");  // the password never comes
    EXPECT_EQ(client().open("oper1", "secret"), "#OK");

    WorkstationClient& trickler = client();
    trickler.connect();
    const std::string frame = trickler.wire(std::string(4000, 'P'));
    const auto start = Clock::now();
    EXPECT_FALSE(trickler.trickle(frame, 1, 20));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(rows(21), 0);
}

// Connections from many addresses that trickle their first frame are each
// closed once the first frame's limit from their start has passed, before
// the frame is whole: the slices are long enough that no quiet slice cuts
// them, and the login limit is far off. Operators log in meanwhile.
TEST_F(Session, ThreadedTricklingFirstFramesEndAtTheirLimit) {
    constexpr int kTricklers = 120;
    constexpr int kOperators = 10;
    ScopedTiming first("first_frame_limit", 3000, 10000);
    ScopedTiming patient("client_slice", 5000, 1000);
    ScopedLimit all("max_pending_workstations", kTricklers + kOperators, 32);
    ScopedLimit mine("max_pending_per_address", kOperators, 4);  // the operators share 127.0.0.1
    startAcceptor();
    for (int i = 0; i < kOperators; ++i) addOperator("op" + std::to_string(i), "pw", 2);
    std::vector<std::thread> threads;
    std::atomic<int> connected{0}, closedEarly{0};
    const int acceptedBefore = acceptor->accepted();
    for (int i = 0; i < kTricklers; ++i) {
        // One after another, each taken by the listener before the next:
        // its backlog is short, and a connect it drops waits a second.
        WorkstationClient& trickler = client("127.0.1." + std::to_string(1 + i / 2));
        try {
            trickler.connect();
            ++connected;
        } catch (std::exception&) {
            continue;
        }
        eventually([&] { return acceptor->accepted() >= acceptedBefore + connected.load(); });
        threads.emplace_back([&trickler, &closedEarly] {
            try {
                // "PUBLIC_KEY" a byte a second: 14 s for the whole frame,
                // which the server does not wait for.
                if (!trickler.trickle(trickler.wire("PUBLIC_KEY"), 1, 1000)) ++closedEarly;
            } catch (std::exception&) {
            }
        });
    }
    std::atomic<int> loggedIn{0};
    for (int i = 0; i < kOperators; ++i)
        threads.emplace_back([&, i] {
            try {
                WorkstationClient::Options o;
                o.port = port;
                o.timeoutMs = 20000;
                WorkstationClient ws(o);
                if (ws.open("op" + std::to_string(i), "pw") == "#OK" && ws.request("LOGOFF") == "LOGOFF") ++loggedIn;
            } catch (std::exception&) {
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(connected.load(), kTricklers);
    EXPECT_EQ(closedEarly.load(), connected.load());
    EXPECT_EQ(loggedIn.load(), kOperators);
    EXPECT_TRUE(eventually([] { return CClient::liveSessions() == 0; }));
}

// The pace that stays: two connections from one address at once start their
// sessions one accept_delay apart (the later one holding its place
// meanwhile); two from two addresses both start at once.
TEST_F(Session, SessionsOfOneAddressStartOneDelayApart) {
    constexpr int kDelayMs = 1500;
    ScopedTiming pace("accept_delay", kDelayMs, 5000);
    startAcceptor();
    // When each of the connections' key exchanges was answered, in ms from
    // their connects.
    auto answered = [&](const std::vector<std::string>& sources) {
        std::vector<WorkstationClient*> clients;
        for (const std::string& source : sources) clients.push_back(&client(source));
        const Clock::time_point t0 = Clock::now();
        for (WorkstationClient* ws : clients) ws->connect();
        std::vector<std::future<double>> times;
        for (WorkstationClient* ws : clients)
            times.push_back(std::async(std::launch::async, [ws, t0] {
                ws->exchangeKeys();
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            }));
        std::vector<double> ms;
        for (auto& t : times) ms.push_back(t.get());
        return ms;
    };
    const std::vector<double> one = answered({"127.0.0.7", "127.0.0.7"});
    const double apart = std::abs(one[1] - one[0]);
    EXPECT_GE(apart, kDelayMs - 200);
    EXPECT_LT(apart, kDelayMs + 1500);
    EXPECT_EQ(CClient::liveSessions(), 2);  // the later one waited without being closed

    const std::vector<double> two = answered({"127.0.0.8", "127.0.0.9"});
    EXPECT_LT(two[0], 1000);
    EXPECT_LT(two[1], 1000);
}

TEST_F(Session, WaitedSendDuringTheKeyExchange) {
    // "#ER" three times: the same frame four times.
    WorkstationClient& ws = client();
    ws.connect();
    ws.send("PUBLIC_KEY");
    const std::string e = ws.receive();
    const std::string wire = ws.lastWire();
    for (int i = 0; i < 3; ++i) {
        ws.send("#ER");
        EXPECT_EQ(ws.receive(), e);
        EXPECT_EQ(ws.lastWire(), wire);
    }
    ws.send(e);  // an echo acknowledges
    EXPECT_FALSE(ws.receive().empty());  // n

    // Past [limits] max_resends the link counts as lost.
    ScopedLimit resends("max_resends", 2, 10);
    WorkstationClient& stubborn = client();
    stubborn.connect();
    stubborn.send("PUBLIC_KEY");
    stubborn.receive();
    for (int i = 0; i < 2; ++i) {
        stubborn.send("#ER");
        stubborn.receive();
    }
    stubborn.send("#ER");
    EXPECT_TRUE(stubborn.waitClosed(3000));
}

TEST_F(Session, CommandLoop) {
    WorkstationClient& ws = client();
    ASSERT_EQ(ws.open("oper1", "secret"), "#OK");
    for (const char* word : {"NOSUCH", "", "select", "LOGOFF ", "REAL_TIME_DUVX"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ws.request(word), "IDLE");
    }
        EXPECT_EQ(ws.request("LOGOFF"), "LOGOFF");
    EXPECT_TRUE(ws.waitClosed(3000));
    ASSERT_TRUE(waitRows(21, 1));
    EXPECT_EQ(cell("SELECT kto FROM Zdarzenie WHERE kind=21;"), "oper1");
    EXPECT_FALSE(cell("SELECT kiedyobsl FROM Zdarzenie WHERE kind=21;").empty());
    EXPECT_TRUE(eventually([&] { return listed() == 0; }));
}

TEST_F(Session, SilenceInTheLoopIsABrokenConnection) {
    ScopedTiming quick("client_slice", 20, 1000);
    WorkstationClient& ws = client();
    ASSERT_EQ(ws.open("oper1", "secret"), "#OK");
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_TRUE(waitRows(21, 1));
}

TEST_F(Session, ReloginLoadsTheNewCountersAndAFailedOneEnds) {
    // Two alarms handed to oper2 and not handled.
    TableEvent* table = k->getTableEvent();
    for (int i = 0; i < 2; ++i) {
        auto* e = new systemEvent(255);
        e->setKind(1);
        e->setServe(1);
        e->setWhoReceive(ZTString("oper2"));
        table->getArrayEvent()->add(e);
    }
    WorkstationClient& ws = client();
    ASSERT_EQ(ws.open("oper1", "secret"), "#OK");
    ws.send("LOG");
    const auto frames = ws.login("oper2", "pass2");
    EXPECT_EQ(frames.back(), "#OK");
    EXPECT_TRUE(eventually([&] {
        ArrayList* list = k->getArrayClient();
        std::lock_guard<ArrayList> hold(*list);
        CClient* c = list->size() ? static_cast<CClient*>(list->get(0)) : nullptr;
        return c && c->getLogin().str() == "oper2" && c->getQueueEvent()->getAlarm() == 2;
    }));
    const int bad = rows(8);
    ws.send("LOG");
    EXPECT_EQ(ws.login("oper1", "wrong").back(), "#ERR1");
    EXPECT_TRUE(ws.waitClosed(3000));
    EXPECT_TRUE(waitRows(8, bad + 1)) << rows(8) << " " << bad;
    EXPECT_TRUE(eventually([&] { return listed() == 0; }));
    // oper1 since his connection logged in as oper2, oper2 since it ended.
    EXPECT_EQ(gone(), "oper1 oper2");
}

// Every way a session ends (a log-off, a dropped link, a login as another
// operator) starts the grace of its operator's events, unless another
// session of his lives; a login of his ends it.
TEST_F(Session, TheEndOfASessionStartsItsOperatorsGrace) {
    WorkstationClient& first = client();
    ASSERT_EQ(first.open("oper1", "secret"), "#OK");
    WorkstationClient& second = client();
    ASSERT_EQ(second.open("oper2", "pass2"), "#OK");
    WorkstationClient& third = client();
    ASSERT_EQ(third.open("viewer", "view"), "#OK");
    ASSERT_TRUE(eventually([&] { return listed() == 3; }));
    EXPECT_EQ(gone(), "");
    first.request("LOGOFF");
    EXPECT_TRUE(eventually([&] { return gone() == "oper1"; }));
    second.close();
    EXPECT_TRUE(eventually([&] { return gone() == "oper1 oper2"; }));
    WorkstationClient& again = client();
    ASSERT_EQ(again.open("oper1", "secret"), "#OK");
    EXPECT_TRUE(eventually([&] { return gone() == "oper2"; }));
    third.send("LOG");
    EXPECT_EQ(third.login("oper2", "pass2").back(), "#OK");
    EXPECT_TRUE(eventually([&] { return gone() == "viewer"; }));
}

TEST_F(Session, ASlowReaderIsDroppedWhileBroadcastsGoOn) {
    ScopedLimit cap("max_notice_bytes", 5 * CClient::noticeBytes(rt_event(RT_UPDATE, ZTString("##7||$$"))), 16 << 20);
    WorkstationClient& slow = client();
    ASSERT_EQ(slow.open("oper1", "secret"), "#OK");
    WorkstationClient& other = client();
    ASSERT_EQ(other.open("oper2", "pass2"), "#OK");
    ASSERT_TRUE(eventually([&] { return listed() == 2; }));
    rt_event notice(RT_UPDATE, ZTString("##7||$$"));
    for (int i = 0; i < 6; ++i) k->sendToAll(&notice);  // never waits on the workstations
    EXPECT_TRUE(slow.waitClosed(3000));
    EXPECT_TRUE(other.waitClosed(3000));  // both held 5: both marked
    EXPECT_TRUE(waitRows(21, 2));
    EXPECT_TRUE(eventually([&] { return listed() == 0; }));
}

// Sessions that have not logged in yet are capped: past the cap in all a
// newcomer whose opening has shown it is closed at once, past its address's
// cap it takes that address's oldest place; a login frees its place.
TEST_F(Session, ConnectionsNotLoggedInAreCapped) {
    struct Case {
        int64_t all;
        int64_t perAddress;
        bool overTakesTheOldest;
    } cases[] = {{32, 2, true}, {2, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.all);
        ScopedLimit all("max_pending_workstations", c.all, 32);
        ScopedLimit mine("max_pending_per_address", c.perAddress, 4);
        WorkstationClient& first = client();
        first.connect();
        EXPECT_EQ(first.exchangeKeys().back(), "#OK");
        WorkstationClient& second = client();
        second.connect();
        EXPECT_EQ(second.exchangeKeys().back(), "#OK");
        EXPECT_EQ(CClient::liveSessions(), 2);
        WorkstationClient& over = client();
        over.connect();
        over.send("PUBLIC_KEY");
        WorkstationClient& gone = c.overTakesTheOldest ? first : over;
        WorkstationClient& kept = c.overTakesTheOldest ? second : first;
        EXPECT_TRUE(gone.waitClosed(3000));
        // A login leaves the count: a new connection is served again.
        EXPECT_EQ(kept.login("oper1", "secret").back(), "#OK");
        WorkstationClient& next = client();
        EXPECT_EQ(next.open("oper2", "pass2"), "#OK");
        EXPECT_EQ(kept.request("LOGOFF"), "LOGOFF");
        EXPECT_EQ(next.request("LOGOFF"), "LOGOFF");
        (c.overTakesTheOldest ? over : second).close();
        EXPECT_TRUE(eventually([] { return CClient::liveSessions() == 0; }));
    }
}

TEST_F(Session, ThreadedTwentyClientsWhileBroadcasting) {
    ScopedLimit pending("max_pending_per_address", 32, 4);
    for (int i = 0; i < 20; ++i) addOperator("op" + std::to_string(i), "pw", 2);
    std::atomic<bool> done{false};
    std::thread broadcaster([&] {
        rt_event notice(RT_UPDATE, ZTString("##7||$$"));
        while (!done.load()) {
            k->sendToAll(&notice);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i) {
        workers.emplace_back([&, i] {
            try {
                WorkstationClient::Options o;
                o.port = port;
                WorkstationClient ws(o);
                if (ws.open("op" + std::to_string(i), "pw") != "#OK") return;
                for (int j = 0; j < 3; ++j)
                    if (ws.request("POLL") != "IDLE") return;
                if (ws.request("LOGOFF") == "LOGOFF") ++ok;
            } catch (std::exception&) {
            }
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    broadcaster.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_TRUE(waitRows(21, 20));
    EXPECT_TRUE(eventually([&] { return listed() == 0; }));
}

}  // namespace
