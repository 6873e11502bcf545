// The line side survives a crash without losing an acknowledged report: the
// real server on a card chain played by a pseudo-terminal, killed with
// SIGKILL in the middle of a burst of reports and started again.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"

namespace orva::test {
namespace {

constexpr int kReports = 200;
constexpr int kKillAfter = 80;  // acknowledged reports before the kill

using Chain = FakeCardChain;

TEST(LineCrash, AcknowledgedReportsSurviveAKillAndEveryReportIsStored) {
    FakeSerialDevice dev;
    auto installation = chainInstallation(dev);
    TestInstallation& inst = *installation;

    Chain chain(&dev);
    std::set<int> ackedBeforeKill;
    int atKill = -1;
    auto server = std::make_unique<ServerProcess>(inst);
    int current = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (current < kReports && std::chrono::steady_clock::now() < deadline) {
        if (!chain.serve(current)) continue;
        if (atKill < 0) ackedBeforeKill.insert(current);
        ++current;
        if (current == kKillAfter && atKill < 0) {
            // Mid-burst: the next report is already on its way.
            chain.serve(current);
            server->signal(SIGKILL);
            server->wait();
            atKill = current;
            chain.restart();
            server = std::make_unique<ServerProcess>(inst);
        }
    }
    ASSERT_EQ(current, kReports) << server->output();
    server->signal(SIGTERM);
    server->wait();

    int duplicates = 0;
    for (int i = 0; i < kReports; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        const int stored = std::stoi(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}));
        if (ackedBeforeKill.count(i)) {
            EXPECT_EQ(stored, 1) << "report " << i << " was acknowledged before the kill";
        } else {
            EXPECT_GE(stored, 1) << "report " << i << " is lost";
        }
        if (stored > 1) {
            ++duplicates;
            // Only the report the card was sending at the kill: stored, not
            // yet acknowledged, and sent again.
            EXPECT_EQ(i, atKill) << "report " << i << " stored " << stored << " times";
            EXPECT_EQ(stored, 2);
        }
    }
    EXPECT_LE(duplicates, 1);
    std::printf("reports stored twice after the kill: %d\n", duplicates);
}

}  // namespace
}  // namespace orva::test
