// ORVA CLOSEDOWN against the real server: a logged-in operator stops the
// centre in order, and the stop is recorded with his login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

using orva::test::ServerProcess;
using orva::test::TestInstallation;
using orva::test::WorkstationClient;

namespace {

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

    // The newest event is the close naming the operator.
    const std::vector<std::vector<std::string>> last =
        inst.query("SELECT kind, obsl, text FROM Zdarzenie ORDER BY id DESC LIMIT 1;");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0][0], "8");
    EXPECT_EQ(last[0][1], "18");
    const std::string& text = last[0][2];
    ASSERT_GE(text.size(), 7u);
    EXPECT_EQ(text.substr(text.size() - 7), ": oper1") << text;
    EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "1");
}

}  // namespace
