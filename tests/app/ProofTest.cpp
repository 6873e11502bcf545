// The whole centre on its smallest scale: a fresh installation, the real
// server, and an operator's workstation that logs in, takes the waiting
// alarm, handles it, and sees the register empty; then the refusals of the
// login, each on a connection of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/NoticeCheck.h"
#include "support/WorkstationClient.h"

using orva::test::ServerProcess;
using orva::test::TestInstallation;
using orva::test::WorkstationClient;

namespace {

const char* const kReady = "Server ready";

using orva::test::recordField;

using Notice = orva::test::CheckedNotice;
std::optional<Notice> check(WorkstationClient& ws) { return orva::test::checkNotice(ws); }

std::string rowCount(TestInstallation& inst) { return inst.scalar("SELECT count(*) FROM Zdarzenie;"); }

TEST(Proof, AnAlarmReachesAnOperatorAndIsHandled) {
    TestInstallation inst;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
    inst.exec("INSERT INTO Zdarzenie (linia, kiedy, ident, kind, text, obsl, cid, systemTime) "
              "VALUES (1, '2026-01-02 03:04:05', 4660, 1, 'alarm', 16, 1, '2026-01-02 03:04:05');");
    const std::string alarmId = inst.scalar("SELECT max(id) FROM Zdarzenie;");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();

    WorkstationClient ws({.port = inst.port()});
    ws.connect();
    const std::vector<std::string> keys = ws.exchangeKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[2], "#OK");
    EXPECT_EQ(ws.login("oper1", "pw-1"), (std::vector<std::string>{"LOG", "4", "#OK", "#OK"}));

    // Its own login among the notices.
    bool sawLogin = false;
    for (int i = 0; i < 20; ++i) {
        const std::optional<Notice> n = check(ws);
        if (!n) break;
        if (n->name == "EVENT" && n->kind == "NEW" && recordField(n->text, 5) == "20" && recordField(n->text, 9) == "oper1")
            sawLogin = true;
    }
    EXPECT_TRUE(sawLogin);

    // READY: acknowledged "READY", then "#OK"; the alarm comes as a NEW notice.
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("#OK"), "READY");
    EXPECT_EQ(ws.receive(), "#OK");
    std::optional<Notice> n = check(ws);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "EVENT");
    EXPECT_EQ(n->kind, "NEW");
    EXPECT_EQ(recordField(n->text, 0), alarmId);
    EXPECT_EQ(recordField(n->text, 9), "oper1");
    EXPECT_EQ(recordField(n->text, 7), "17");

    // Handled: "ACTION_EVENT", three acknowledgements of the list, "#OK".
    EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
    ws.sendArgs({"4", alarmId});
    EXPECT_EQ(ws.receive(), "#OK");
    n = check(ws);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->kind, "UPDATE");
    EXPECT_EQ(recordField(n->text, 0), alarmId);
    EXPECT_EQ(recordField(n->text, 7), "18");
    EXPECT_EQ(inst.scalar("SELECT obsl || '/' || kto FROM Zdarzenie WHERE id = ?;", {alarmId}), "18/oper1");
    EXPECT_EQ(inst.scalar("SELECT typ || '/' || kto FROM Reakcje WHERE id = ?;", {alarmId}), "4/oper1");

    // The register no longer lists it.
    EXPECT_EQ(ws.request("TABLE"), "TABLE");
    ws.send("list");
    for (std::string page = ws.receiveAndAnswer("#OK"); page != "#PUSTO"; page = ws.receiveAndAnswer("#OK"))
        EXPECT_EQ(page.find("##" + alarmId + "||"), std::string::npos) << page;
    EXPECT_EQ(ws.receive(), "#OK");

    // The refusals, each on a new connection that the server then ends.
    struct Refusal {
        const char* name;
        std::string login, password, version, source, verdict;
        bool addsRow;
    };
    const Refusal refusals[] = {
        {"old version", "oper1", "pw-1", "1.1.0.7", "", "#ERR6", false},
        {"address not accepted", "oper1", "pw-1", WorkstationClient::kVersion, "127.0.0.9", "#ERR5", false},
        {"logged in already", "oper1", "pw-1", WorkstationClient::kVersion, "", "#ERR4", false},
        {"wrong password", "oper2", "wrong", WorkstationClient::kVersion, "", "#ERR1", true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string before = rowCount(inst);
        const std::string badLogins = inst.scalar("SELECT count(*) FROM Zdarzenie WHERE kind = 8;");
        WorkstationClient other({.port = inst.port(), .sourceAddress = r.source});
        EXPECT_EQ(other.open(r.login, r.password, r.version), r.verdict);
        EXPECT_TRUE(other.waitClosed(10000));
        if (r.addsRow) {
            EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE kind = 8;"),
                      std::to_string(std::stoi(badLogins) + 1));
        } else {
            EXPECT_EQ(rowCount(inst), before);
        }
    }
}

}  // namespace
