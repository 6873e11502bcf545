// ORVA CLOSEDOWN against the real server: a logged-in operator stops the
// centre in order, and the stop is recorded with his login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

using orva::test::ServerProcess;
using orva::test::TestInstallation;
using orva::test::WorkstationClient;

namespace {

// The newest event is the close naming `login`, and row `server` says the
// run ended in order.
void expectClosedBy(TestInstallation& inst, const std::string& login) {
    const std::vector<std::vector<std::string>> last =
        inst.query("SELECT kind, obsl, text FROM Zdarzenie ORDER BY id DESC LIMIT 1;");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0][0], "8");
    EXPECT_EQ(last[0][1], "18");
    const std::string& text = last[0][2];
    const std::string tail = ": " + login;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "1");
}

TEST(CloseDown, ALoggedInOperatorStopsTheServerInOrder) {
    TestInstallation inst;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2);");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("Server ready")) << server.output();

    WorkstationClient ws({.port = inst.port()});
    ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
    EXPECT_EQ(ws.request("ORVA"), "ORVA");
    ws.sendArgs({"CLOSEDOWN"});
    // Nothing is sent; the connection ends with the process.
    EXPECT_TRUE(ws.waitClosed(20000));
    EXPECT_EQ(server.wait(), 1) << server.output();

    expectClosedBy(inst, "oper1");
}

// An orderly stop while an operator runs statements that each run to their
// limit, longer than the end waits for the database: the one running when
// the stop begins is cut, no later one starts, and the close event is
// stored.
TEST(CloseDown, AStopDuringAnOperatorsLongStatementsStoresTheCloseEvent) {
    enum class By { Shell, CloseDown };
    for (By by : {By::Shell, By::CloseDown}) {
        SCOPED_TRACE(by == By::Shell ? "orvactl exit" : "CLOSEDOWN");
        TestInstallation inst({.settings = {{"timing", "operator_sql_limit = 6000"}}});
        inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
        ServerProcess server(inst);
        ASSERT_TRUE(server.waitFor("Server ready")) << server.output();
        ASSERT_TRUE(server.waitFor("Control socket ")) << server.output();
        WorkstationClient stopper({.port = inst.port()});
        if (by == By::CloseDown) {
            ASSERT_EQ(stopper.open("oper2", "pw-2"), "#OK");
        }

        // One statement after the other until the server goes.
        WorkstationClient busy({.port = inst.port(), .timeoutMs = 30000});
        ASSERT_EQ(busy.open("oper1", "pw-1"), "#OK");
        std::atomic<int> statements{0};
        std::thread operatorLoop([&] {
            try {
                for (;;) {
                    if (busy.request("SELECT") != "SELECT") return;
                    busy.send("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c;");
                    ++statements;
                    busy.receivePacked();
                }
            } catch (std::exception&) {
                // The server has gone.
            }
        });
        while (statements.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        if (by == By::Shell) {
            std::string out;
            EXPECT_EQ(orva::test::runProgram({ServerProcess::buildProgram("orvactl"), "exit", "oper2"},
                                             {"ORVA2_CONFIG=" + inst.configPath()}, &out, "pw-2\n", inst.dir()),
                      0)
                << out;
        } else {
            EXPECT_EQ(stopper.request("ORVA"), "ORVA");
            stopper.sendArgs({"CLOSEDOWN"});
        }
        EXPECT_EQ(server.wait(std::chrono::seconds(60)), 1) << server.output();
        operatorLoop.join();
        expectClosedBy(inst, "oper2");
    }
}

}  // namespace
