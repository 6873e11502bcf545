// The line side survives a crash without losing an acknowledged report: the
// real server on a card chain played by a pseudo-terminal, killed with
// SIGKILL in the middle of a burst of reports and started again.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "support/FakeSerialDevice.h"
#include "support/ServerProcess.h"

namespace orva::test {
namespace {

constexpr int kReports = 200;
constexpr int kKillAfter = 80;  // acknowledged reports before the kill

// Report i of card 3: a Contact ID record whose zone is i.
std::string report(int i) {
    char zone[8];
    std::snprintf(zone, sizeof zone, "%03d", i);
    return std::string("\x03") + "d2" + "01011200" "05AB" "1" "130" "01" + zone;
}

// The card chain: card 3 answers its identification and sends its reports
// one by one, each again every 40 ms until the line acknowledges it. The line's wait for
// a quiet moment before it acknowledges is much shorter than that period, so a
// loaded machine does not keep it from ever finding one.
class Chain {
public:
    explicit Chain(FakeSerialDevice* dev) : dev(dev) {}

    // Serves for one slice; true when the current report was acknowledged.
    bool serve(int current) {
        if (identified) dev->send(report(current));
        pending += dev->readFor(40);
        if (pending.find("\x03RNG") != std::string::npos) {
            dev->send("\x03r5");
            identified = true;
            pending.clear();
            return false;
        }
        if (pending.find("\x03!") != std::string::npos) {
            pending.clear();
            return true;
        }
        if (pending.size() > 4096) pending.erase(0, pending.size() - 16);
        return false;
    }
    // A new server identifies the card again before it gets reports.
    void restart() {
        identified = false;
        pending.clear();
    }

private:
    FakeSerialDevice* dev;
    std::string pending;
    bool identified = false;
};

TEST(LineCrash, AcknowledgedReportsSurviveAKillAndEveryReportIsStored) {
    FakeSerialDevice dev;
    TestInstallation::Options options;
    options.settings = {{"serial", "COM2 = " + dev.slavePath()},
                        {"timing", "chain_pass_pause = 5"},
                        {"timing", "chain_quiet_pause = 20"},
                        {"timing", "line_idle_pause = 20"},
                        {"timing", "line_ack_settle = 10"},
                        {"timing", "line_ack_poll = 5"},
                        {"timing", "line_ack_drain = 5"},
                        {"timing", "chain_read_poll = 10"},
                        {"timing", "tray_blink = 1"},
                        {"timing", "probe_pause = 50"},
                        {"timing", "found_pause = 10"}};
    TestInstallation inst(options);
    inst.exec("INSERT INTO config (name, value, kind, serial, beeper, ring, version, time, count, failure, filtr) "
              "VALUES ('card', '3', '1', 'COM2', 'false', '1', '', 0, 0, 0, 0)");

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
