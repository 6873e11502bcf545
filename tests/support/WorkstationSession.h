#pragma once
// Workstation sessions end to end for tests: a container over a database
// made from the installation's scripts, a listener on a free loopback port
// whose accept loop hands every connection to the way in (TCP/Admission.h)
// as the program does, and the independent test workstation
// (support/WorkstationClient.h) on the other end. Three operators exist: oper1/secret and oper2/pass2 with rights 2,
// viewer/view with rights 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataBase/QueryRows.h"
#include "Event/EventTestSupport.h"
#include "IO/CTCP.h"
#include "IO/RSA.h"
#include "TCP/Admission.h"
#include "TCP/CClient.h"
#include "TCP/PeerLimits.h"
#include "app/AcceptThread.h"
#include "support/Loopback.h"
#include "support/TestKontener.h"
#include "support/WorkstationClient.h"

namespace orva::test {

// One small key pair for every test: the exchange's arithmetic is the same.
inline RSA* testRsa() {
    static RSA* rsa = new RSA(40);
    return rsa;
}

class SessionKontener : public TestKontener {
public:
    explicit SessionKontener(DataBase* db) : TestKontener(db) { rsa = testRsa(); }
    ~SessionKontener() override { rsa = nullptr; }
    // Another key pair (not owned; it outlives the container).
    void useRsa(RSA* pair) { rsa = pair; }
};

template <typename F>
bool eventually(F done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class WorkstationSessionTest : public evtest::EventDbTest {
protected:
    void SetUp() override {
        EventDbTest::SetUp();
        orva::Clock::setReal();
        // Every session of a test comes from 127.0.0.1: no test inherits
        // another's failed logins.
        FailedLogins::get().reset();
        KnownAddresses::workstations().reset();
        KnownAddresses::devices().reset();
        k = std::make_unique<SessionKontener>(&db);
        port = listenOnFreePort(listener);
        ASSERT_NE(port, 0);
        startAcceptor();
        addOperator("oper1", "secret", 2);
        addOperator("oper2", "pass2", 2);
        addOperator("viewer", "view", 0);
    }
    void TearDown() override {
        acceptor->threadStop(5);
        acceptor.reset();
        admission.reset();
        clients.clear();
        {
            ArrayList* list = k->getArrayClient();
            std::lock_guard<ArrayList> hold(*list);
            for (int i = 0; i < list->size(); ++i) static_cast<CClient*>(list->get(i))->markForEnding();
        }
        EXPECT_TRUE(eventually([] { return CClient::liveSessions() == 0; }, 10000));
        ::Thread::joinEnded(true);
        ::close(listener.getSocket());
        k.reset();
        EventDbTest::TearDown();
    }

    // The way in and the accept loop, made again: they read their settings
    // (the first frame's limit, accept_delay for the pace and the pause after
    // a failed accept) when they are made.
    void startAcceptor() {
        if (acceptor) acceptor->threadStop(5);
        admission = startAdmission(CClient::door(k.get(), &listener));
        acceptor.reset(AcceptThread::workstations(&listener, [this](SOCKET s, sockaddr_in peer) {
            admission->admit(0, s, peer);
            return true;
        }));
        acceptor->threadStart(false);
    }
    // A way in of one door (its number 0) under this process's descriptor
    // limit, running.
    static std::unique_ptr<Admission> startAdmission(Admission::Door door) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        auto a = std::make_unique<Admission>(static_cast<int64_t>(r.rlim_cur));
        a->addDoor(std::move(door));
        a->threadStart(false);
        return a;
    }

    void addOperator(const std::string& login, const std::string& password, int upr) {
        tdb->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, ?)",
                  {login, password, std::to_string(upr)});
    }

    WorkstationClient& client(const std::string& source = "") {
        WorkstationClient::Options o;
        o.port = port;
        o.sourceAddress = source;
        o.timeoutMs = 5000;
        clients.push_back(std::make_unique<WorkstationClient>(o));
        return *clients.back();
    }

    // Read through the server's own connection, as the server's threads do.
    int rows(int kind) {
        QueryRows r(&db, SQLStatement("SELECT count(*) FROM Zdarzenie WHERE kind=%d;", {kind}));
        int n = -1;
        r.integer(0, 0, &n);
        return n;
    }
    std::string cell(const char* sql) {
        QueryRows r(&db, sql);
        return r.size() ? r.text(0, 0).str() : std::string();
    }
    bool waitRows(int kind, int n) {
        return eventually([&] { return rows(kind) == n; });
    }
    int listed() {
        ArrayList* list = k->getArrayClient();
        std::lock_guard<ArrayList> hold(*list);
        return list->size();
    }

    std::unique_ptr<SessionKontener> k;
    CTCP listener;
    int port = 0;
    std::unique_ptr<Admission> admission;
    std::unique_ptr<AcceptThread> acceptor;
    std::vector<std::unique_ptr<WorkstationClient>> clients;
    ScopedTiming acceptDelay{"accept_delay", 0, 5000};
    ScopedTiming slice{"client_slice", 200, 1000};
    ScopedTiming idle{"client_idle_pause", 20, 1000};
};

}  // namespace orva::test
