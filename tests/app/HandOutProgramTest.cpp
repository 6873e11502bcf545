// The hand-out on the real server across a stop: an event whose "READY" was
// never acknowledged is nobody's, before and after the stop; an event taken
// before the stop by an operator who does not come back waits again a grace
// after the start, without anyone asking first.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/NoticeCheck.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

TEST(HandOutProgram, AStopWhileReadyWaitsForItsAcknowledgementLeavesTheAlarmWaiting) {
    // A grace no run before the stop outlasts; half a second after it.
    TestInstallation inst({.settings = {{"timing", "handout_taker_grace = 600000"}}});
    const auto shortGrace = [&] {
        std::ifstream in(inst.configPath());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "handout_taker_grace = 600000";
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "handout_taker_grace = 500");
        std::ofstream(inst.configPath(), std::ios::trunc) << text;
    };
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
    inst.exec("INSERT INTO Zdarzenie (linia, kiedy, ident, kind, text, obsl, kiedyobsl, kto, cid, systemTime) VALUES "
              "(1, '2026-01-02 03:04:05', 4660, 1, 'waiting', 16, '0000-00-00 00:00:00', '', 1, '2026-01-02 03:04:05'), "
              "(1, '2026-01-02 03:04:06', 4660, 1, 'taken', 17, '2026-01-02 03:05:00', 'gone', 1, "
              "'2026-01-02 03:04:06');");
    const std::string waiting = inst.scalar("SELECT id FROM Zdarzenie WHERE text = 'waiting';");
    const std::string taken = inst.scalar("SELECT id FROM Zdarzenie WHERE text = 'taken';");
    const auto row = [&](const std::string& id) {
        return inst.scalar("SELECT obsl || '/' || kto || '/' || kiedyobsl FROM Zdarzenie WHERE id = ?;", {id});
    };
    const std::string waitingRow = row(waiting);
    {
        ServerProcess server(inst);
        ASSERT_TRUE(server.waitFor("Server ready")) << server.output();
        WorkstationClient ws({.port = inst.port()});
        ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
        ws.send("READY");
        ASSERT_EQ(ws.receive(), "READY");  // not acknowledged
        EXPECT_EQ(row(waiting), waitingRow);
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.output();
    }
    EXPECT_EQ(row(waiting), waitingRow);
    EXPECT_EQ(row(taken).substr(0, 8), "17/gone/");

    shortGrace();
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("Server ready")) << server.output();
    WorkstationClient ws({.port = inst.port()});
    ASSERT_EQ(ws.open("oper2", "pw-2"), "#OK");
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("#OK"), "READY");
    EXPECT_EQ(ws.receive(), "#OK");
    std::optional<CheckedNotice> n = checkNotice(ws);
    while (n && recordField(n->text, 0) != waiting) n = checkNotice(ws);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(recordField(n->text, 9), "oper2");
    EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
    ws.sendArgs({"4", waiting});
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(row(waiting).substr(0, 9), "18/oper2/");
    EXPECT_EQ(inst.scalar("SELECT count(*) || '/' || min(typ) || '/' || min(kto) FROM Reakcje WHERE id = ?;", {waiting}),
              "1/4/oper2");

    // 'gone' never logs in: half a second after the start his alarm waits
    // again, and every workstation is told so as of a new waiting alarm.
    std::optional<CheckedNotice> back;
    for (int i = 0; i < 200 && !back; ++i) {
        for (n = checkNotice(ws); n && !back; n = checkNotice(ws))
            if (n->kind == "NEW" && recordField(n->text, 0) == taken) back = n;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(back.has_value()) << server.output();
    EXPECT_EQ(recordField(back->text, 7), "16");
    EXPECT_EQ(recordField(back->text, 8), "0000-00-00 00:00:00");
    EXPECT_EQ(recordField(back->text, 9), "");
    EXPECT_EQ(row(taken), "16//0000-00-00 00:00:00");
    EXPECT_TRUE(server.waitFor("Hand-out: event " + taken + " taken by gone waits again")) << server.output();
    ws.send("READY");
    EXPECT_EQ(ws.receiveAndAnswer("#OK"), "READY");
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(row(taken).substr(0, 9), "17/oper2/");
}

}  // namespace
}  // namespace orva::test
