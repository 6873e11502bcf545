// ORVA as a workstation meets it: the server's own subcommands (workstation
// count and users, the port probe, the clock, the generator interval, the
// model reload) and the refusals of malformed arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Function/FunctionTimer.h"
#include "Function/TableSynoptic.h"
#include "TCP/CClient.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/HeldPort.h"
#include "support/ServerProcess.h"
#include "support/WorkstationSession.h"

using orva::test::WorkstationClient;

namespace {

class OrvaCommand : public orva::test::WorkstationSessionTest {
protected:
    void TearDown() override {
        // allowSetTime is a process-wide setting that the SETTIME test switches on. Clearing it
        // before the base teardown means a case that fails part way cannot leave clock changes
        // allowed for later tests.
        orva::Settings::get().allowSetTime = false;
        WorkstationSessionTest::TearDown();
    }
    // Each call takes a fresh client from the base fixture and expects "#OK" from the login. The
    // defaults are the first operator, so a second login in the same test must pass other
    // credentials.
    WorkstationClient& loggedIn(const std::string& login = "oper1", const std::string& password = "secret") {
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open(login, password), "#OK");
        return ws;
    }
    // "ORVA" and its argument list; the caller reads the reply.
    static void orva(WorkstationClient& ws, const std::vector<std::string>& args) {
        // The server echoes "ORVA" before reading the argument list. EXPECT_EQ does not stop the
        // test, so the arguments are still sent if the echo differs.
        EXPECT_EQ(ws.request("ORVA"), "ORVA");
        ws.sendArgs(args);
    }
    // Nothing more was sent: the next word's answer comes first.
    static void expectSilence(WorkstationClient& ws) { EXPECT_EQ(ws.request("NO_SUCH_WORD"), "IDLE"); }
};

TEST_F(OrvaCommand, InfoCountsTheConnectedWorkstations) {
    WorkstationClient& ws = loggedIn();
    loggedIn("oper2", "pass2");
    orva(ws, {"INFO"});
    // Two logged-in workstations are open, so the count in the reply is 2. The whole reply string
    // is compared.
    EXPECT_EQ(ws.receive(), "##2/100||$$");
}

TEST_F(OrvaCommand, UserListsLoggedInConnectionsOnly) {
    WorkstationClient& ws = loggedIn();
    // This client only connects and exchanges keys and never logs in. Waiting until listed()
    // reports 2 proves the server has registered it before USER is asked, so a single row shows it
    // was filtered out rather than not yet seen.
    WorkstationClient& keyed = client();
    keyed.connect();
    ASSERT_EQ(keyed.exchangeKeys().size(), 3u);
    ASSERT_TRUE(orva::test::eventually([&] { return listed() == 2; }));
    orva(ws, {"USER"});
    const std::string text = ws.receive();
    // rfind at offset 0 checks that the reply starts with "##". A second "##" found from offset 2
    // would begin another row.
    EXPECT_EQ(text.rfind("##", 0), 0u) << text;
    EXPECT_EQ(text.find("##", 2), std::string::npos) << text;  // one row
    EXPECT_NE(text.find("||oper1||"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "||$$") << text;
}

TEST_F(OrvaCommand, PortTestProbesWithoutTouchingTheServer) {
    WorkstationClient& ws = loggedIn();
    // The spare port has no listener, so the server's probe answers OK. The listener's own port
    // answers ER, as do 0, 70000 (above 65535) and -1.
    const int spare = orva::test::TestInstallation::freePort();
    const struct {
        std::string port;
        const char* reply;
    } cases[] = {
        {std::to_string(port), "##ER||$$"},  // the workstation listener itself
        {std::to_string(spare), "##OK||$$"},
        {"0", "##ER||$$"},
        {"70000", "##ER||$$"},
        {"-1", "##ER||$$"},
    };
    for (const auto& c : cases) {
        orva(ws, {"PORT", "TEST", c.port});
        EXPECT_EQ(ws.receive(), c.reply) << c.port;
    }
    // Binding the spare port again after the probes shows the server released it.
    EXPECT_GE(orva::test::HeldPort(spare).fd, 0);  // free again
    // The listener still serves.
    EXPECT_EQ(client().open("oper2", "pass2"), "#OK");
    // Another word than TEST: nothing.
    orva(ws, {"PORT", "OPEN", std::to_string(spare)});
    expectSilence(ws);
}

TEST_F(OrvaCommand, SetTimeSetsTheClockOnlyToARealLocalTimeAndOnlyWhenAllowed) {
    WorkstationClient& ws = loggedIn();
    const struct {
        const char* text;
        bool allowed;
        bool set;
    } cases[] = {
        {"2024-02-29 10:11:12", true, true},
        {"2023-02-29 10:11:12", true, false},
        {"2024-1-2 3:04:05", true, false},
        {"2024-02-29 10:11:12 ", true, false},
        {"2024-02-29T10:11:12", true, false},
        {"2024-13-01 10:11:12", true, false},
        {"2024-02-29 24:00:00", true, false},
        {"+024-02-29 10:11:12", true, false},
        {"2024-02-29 10:11:12", false, false},
    };
    // Every case starts from this fixed manual instant, so an untouched clock reads back exactly
    // "2021-06-07 08:09:10".
    const int64_t start = Date(ZTString("2021-06-07 08:09:10")).getTime();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.allowed ? "" : " (not allowed)"));
        orva::Settings::get().allowSetTime = c.allowed;
        // setManual is given milliseconds, hence the factor of 1000 on the seconds value.
        orva::Clock::setManual(start * 1000, false);
        orva(ws, {"SETTIME", c.text});
        // Nothing came before the next answer (a probe that does not pause,
        // as the answer to an unknown word does, on the standing clock).
        orva(ws, {"INFO"});
        EXPECT_EQ(ws.receive(), "##1/100||$$");
        // The clock is read while still manual. setReal runs before the expectation so that a
        // failing case does not leave the clock standing.
        const std::string now = Date(orva::Clock::wallSec()).toString(Date::YYYY_MM_DD_hh_mm_ss).str();
        orva::Clock::setReal();
        EXPECT_EQ(now, c.set ? "2024-02-29 10:11:12" : "2021-06-07 08:09:10");
    }
}

TEST_F(OrvaCommand, GeneratorStoresTheIntervalAndSynopticReloadsSilently) {
    WorkstationClient& ws = loggedIn();
    orva(ws, {"GENERATOR", "25", "-"});
    expectSilence(ws);
    // INTERWAL_GENERATOR is a process-wide atomic. It is stored back to 0 below so other tests
    // start from that value.
    EXPECT_EQ(FunctionTimer::INTERWAL_GENERATOR.load(), 25);
    // A list holding only the number is ignored as a whole, so the stored 25 survives.
    orva(ws, {"GENERATOR", "30"});  // too few texts
    expectSilence(ws);
    EXPECT_EQ(FunctionTimer::INTERWAL_GENERATOR.load(), 25);
    FunctionTimer::INTERWAL_GENERATOR.store(0);

    // The config row is changed directly in the test database. The synoptic table stays null until
    // SYNOPTIC is sent, and afterwards it holds one table.
    tdb->exec("UPDATE config SET value='1' WHERE name='synoptic'");
    ASSERT_EQ(k->getTableSynoptic(), nullptr);
    orva(ws, {"SYNOPTIC"});
    expectSilence(ws);
    ASSERT_NE(k->getTableSynoptic(), nullptr);
    EXPECT_EQ(k->getTableSynoptic()->getCountTable(), 1);
}

TEST_F(OrvaCommand, CommSendsTheSerialPortListPacked) {
    WorkstationClient& ws = loggedIn();
    orva(ws, {"COMM"});
    // The packed reply must unpack to exactly one text, equal to the server's serial port list.
    EXPECT_EQ(ws.receivePacked(), std::vector<std::string>{k->getAllSerialComm().str()});
}

TEST_F(OrvaCommand, UnknownSubcommandsAndShortListsSendNothing) {
    WorkstationClient& ws = loggedIn();
    // The cases are an unknown word, an empty list, PORT TEST without a port, and SETTIME without
    // a time. Each is answered by silence.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"REBOOT"}, std::vector<std::string>{},
                                                 std::vector<std::string>{"PORT", "TEST"},
                                                 std::vector<std::string>{"SETTIME"}}) {
        orva(ws, args);
        expectSilence(ws);
    }
}

TEST_F(OrvaCommand, ANumberThatIsNotDecimalEndsTheConnection) {
    WorkstationClient& ws = loggedIn();
    // Unlike out-of-range ports, which get "##ER||$$", a port with a non-decimal character makes
    // the server close the connection within 5000 ms.
    orva(ws, {"PORT", "TEST", "80a"});
    EXPECT_TRUE(ws.waitClosed(5000));
}

TEST_F(OrvaCommand, OrvaBeforeTheLoginIsRefusedAndDropped) {
    WorkstationClient& ws = client();
    ws.connect();
    // Keys are exchanged but no login follows. ORVA then gets "#ERR3" instead of its echo, and the
    // connection is closed.
    ASSERT_EQ(ws.exchangeKeys().size(), 3u);
    EXPECT_EQ(ws.request("ORVA"), "#ERR3");
    EXPECT_TRUE(ws.waitClosed(5000));
}

}  // namespace
