// Event ids past the 32-bit range: an operator's row at 2147483647 and one at
// 2^40, stored through INSERTEVENT while the real server runs, and after each
// a report from a card chain on a pseudo-terminal. The report takes the next
// id, is acknowledged, handed out by READY and handled by ACTION_EVENT.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeCardChain.h"
#include "support/NoticeCheck.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

const char* const kReady = "Server ready";

// The first notice queued for the workstation that `wanted` accepts, waiting
// for it up to 20 s; the notices before it are passed over.
template <typename Wanted>
std::optional<CheckedNotice> firstNotice(WorkstationClient& ws, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<CheckedNotice> n = checkNotice(ws);
        if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else if (n->name == "EVENT" && wanted(*n)) return n;
    }
    return std::nullopt;
}

// The EVENT notice of that kind about that id.
std::optional<CheckedNotice> eventNotice(WorkstationClient& ws, const std::string& kind, const std::string& id) {
    return firstNotice(ws, [&](const CheckedNotice& n) { return n.kind == kind && recordField(n.text, 0) == id; });
}

// READY until the event with that id is handed to the operator, whose NEW
// notice names the event each hand-out gave him: the register may hold
// others before it (the card's failure at start, before the chain answered).
// The notice of that event's hand-out, or none.
std::optional<CheckedNotice> handOut(WorkstationClient& ws, const std::string& login, const std::string& id) {
    for (int i = 0; i < 5; ++i) {
        ws.send("READY");
        if (ws.receive() != "READY") return std::nullopt;  // "IDLE": nothing left to hand out
        ws.send("#OK");
        if (ws.receive() != "#OK") return std::nullopt;
        std::optional<CheckedNotice> handed = firstNotice(ws, [&](const CheckedNotice& n) {
            return n.kind == "NEW" && recordField(n.text, 9) == login && (std::stoi(recordField(n.text, 7)) & 15) == 1;
        });
        if (!handed || recordField(handed->text, 0) == id) return handed;
    }
    return std::nullopt;
}

TEST(EventIds, ReportsAboveA32BitIdAreStoredAcknowledgedHandedOutAndHandled) {
    FakeSerialDevice dev;
    auto installation = chainInstallation(dev);
    TestInstallation& inst = *installation;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2);");
    // The card's station (account 05AB), so that its alarm is registered.
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES (1451, 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (1451, (SELECT max(abonent_id) FROM Abonent), 1)");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();
    WorkstationClient ws({.port = inst.port()});
    ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");

    FakeCardChain chain(&dev);
    const int64_t highs[] = {2147483647LL, int64_t{1} << 40};
    for (int report = 0; report < 2; ++report) {
        const std::string high = std::to_string(highs[report]);
        SCOPED_TRACE(high);
        // An operator's row at the id.
        EXPECT_EQ(ws.request("INSERTEVENT"), "INSERTEVENT");
        EXPECT_EQ(ws.request("INSERT INTO Zdarzenie (id, linia, kiedy, ident, kind, text, obsl, systemTime) VALUES (" +
                             high + ", 1, '2026-01-02 03:04:05', 4660, 8, 'by hand', 18, '2026-01-02 03:04:05');"),
                  "#OK");
        EXPECT_TRUE(eventNotice(ws, "NEW", high).has_value());

        // The card sends its report again every 40 ms until it is acknowledged.
        bool acknowledged = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!acknowledged && std::chrono::steady_clock::now() < deadline) acknowledged = chain.serve(report);
        ASSERT_TRUE(acknowledged) << server.output();
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", report);
        const std::vector<std::vector<std::string>> rows =
            inst.query("SELECT id FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone});
        ASSERT_EQ(rows.size(), 1u);
        const std::string id = rows[0][0];
        EXPECT_GT(std::stoll(id), highs[report]);
        // The next id: the highest stored before it, plus one.
        EXPECT_EQ(inst.scalar("SELECT max(id) + 1 FROM Zdarzenie WHERE id < ?", {id}), id);
        std::optional<CheckedNotice> n = eventNotice(ws, "NEW", id);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(recordField(n->text, 7), "16");

        // READY hands it out.
        n = handOut(ws, "oper1", id);
        ASSERT_TRUE(n.has_value()) << server.output();
        EXPECT_EQ(recordField(n->text, 7), "17");
        EXPECT_EQ(inst.scalar("SELECT obsl || '/' || kto FROM Zdarzenie WHERE id = ?", {id}), "17/oper1");

        // ACTION_EVENT 4 with its id handles it.
        EXPECT_EQ(ws.request("ACTION_EVENT"), "ACTION_EVENT");
        ws.sendArgs({"4", id});
        EXPECT_EQ(ws.receive(), "#OK");
        n = eventNotice(ws, "UPDATE", id);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(recordField(n->text, 7), "18");
        EXPECT_EQ(inst.scalar("SELECT obsl || '/' || kto FROM Zdarzenie WHERE id = ?", {id}), "18/oper1");
        EXPECT_EQ(inst.scalar("SELECT typ || '/' || kto FROM Reakcje WHERE id = ?", {id}), "4/oper1");
    }
    EXPECT_TRUE(server.running()) << server.output();
}

}  // namespace
}  // namespace orva::test
