// An orderly end of the process that comes while a workstation's reload has
// the new card chain line test its cards: the real server on two cards (3
// and 5) played by a pseudo-terminal, each sending its report every 0.3 s
// until it is acknowledged. The end comes the
// moment the new line probes its first card (by SIGTERM, by the shell's
// exit, by a restore). A test cut short so says nothing about the cards: no
// card that is there is reported missing, and no card is sent an
// acknowledgement for a report that was not stored. After the next start
// every report a card saw acknowledged is stored exactly once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCards[] = {3, 5};

// Cards 3 and 5 on one bus. Each answers its identification whenever it is
// probed, and once identified sends its reports in turn, each every 0.3 s
// until the line acknowledges it (its address byte and "!"). Both read the
// one stream of what the line writes; a card takes any acknowledgement to
// its address for the report it is sending.
class TwoCardChain {
public:
    explicit TwoCardChain(FakeSerialDevice* dev) : dev(dev) {
        for (int address : kCards) cards[address];
    }

    // Report i of a card: a Contact ID record whose zone is i (stored as CCC).
    static std::string report(int address, int i) {
        std::string r = FakeCardChain::report(i);
        r[0] = static_cast<char>(address);
        return r;
    }

    // Serves for a slice of about 10 ms.
    void serve() {
        pending += dev->readFor(10);
        parse();
        const auto now = Clock::now();
        for (auto& [address, card] : cards) {
            if (!card.identified || now < card.nextSend) continue;
            dev->send(report(address, card.current));
            card.nextSend = now + kPeriod;
        }
    }
    // Serves until the condition holds (true) or the limit has passed.
    bool serveUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            serve();
        }
        return true;
    }

    // The reports a card has taken an acknowledgement for, in order.
    const std::vector<int>& acknowledged(int address) { return cards[address].acked; }
    int probes(int address) { return cards[address].probes; }

private:
    static constexpr std::chrono::milliseconds kPeriod{300};

    struct Card {
        bool identified = false;
        int current = 0;
        int probes = 0;
        std::vector<int> acked;
        Clock::time_point nextSend{};
    };

    // What the line wrote, command by command: the clock (8 bytes, which
    // may hold any byte), a probe, an acknowledgement; anything else is
    // skipped a byte at a time.
    void parse() {
        static const std::string clock("\0CLK", 4);
        size_t at = 0;
        while (at < pending.size()) {
            const size_t left = pending.size() - at;
            if (pending[at] == '\0') {
                const size_t head = std::min(left, clock.size());
                if (pending.compare(at, head, clock, 0, head) == 0) {
                    if (left < 8) break;  // the rest of a clock is still to come
                    at += 8;
                    continue;
                }
            }
            auto card = cards.find(static_cast<unsigned char>(pending[at]));
            if (card != cards.end()) {
                if (left < 2) break;
                if (pending[at + 1] == '!') {
                    card->second.acked.push_back(card->second.current++);
                    card->second.nextSend = Clock::now() + kPeriod;
                    at += 2;
                    continue;
                }
                if (left < 4 && pending.compare(at + 1, left - 1, "RNG", 0, left - 1) == 0) break;
                if (pending.compare(at + 1, 3, "RNG") == 0) {
                    ++card->second.probes;
                    dev->send(std::string(1, static_cast<char>(card->first)) + "r5");
                    card->second.identified = true;
                    at += 4;
                    continue;
                }
            }
            ++at;
        }
        pending.erase(0, at);
    }

    FakeSerialDevice* dev;
    std::string pending;
    std::map<int, Card> cards;
};

enum class StopBy { Signal, ShellExit, Restore };

struct StopCase {
    const char* name;
    StopBy by;
    int exitCode;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::string zoneOf(int report) {
    char zone[8];
    std::snprintf(zone, sizeof zone, "%03d", report % 1000);
    return zone;
}

class StopDuringCardSearch : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringCardSearch, NoCardIsReportedMissingAndEveryAcknowledgedReportIsStoredOnce) {
    const StopCase& c = GetParam();
    FakeSerialDevice dev;
    // The pause after a probe outlasts the time orvactl takes to ask for the
    // end, so every stop comes while the first card's probe is under way.
    auto inst = chainInstallation(dev, {{"timing", "probe_pause = 3000"}});
    inst->exec("INSERT INTO config (name, value, kind, serial, beeper, ring, version, time, count, failure, filtr) "
               "VALUES ('card', '5', '1', 'COM2', 'false', '1', '', 0, 0, 0, 0)");
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2)");
    TwoCardChain chain(&dev);

    // orvactl on a thread of its own while the test serves the chain.
    std::thread shell;
    std::atomic<int> shellCode{-1};
    std::string shellOut;
    auto orvactl = [&](std::vector<std::string> args, std::string input = "") {
        args.insert(args.begin(), ServerProcess::buildProgram("orvactl"));
        shell = std::thread([&, args, input] {
            shellCode = runProgram(args, {"ORVA2_CONFIG=" + inst->configPath()}, &shellOut, input, inst->dir());
        });
    };
    auto shellDone = [&] {
        if (!shell.joinable()) return true;
        shell.join();
        return shellCode == 0;
    };

    auto server = std::make_unique<ServerProcess>(*inst);
    auto reported = [&](size_t n) {
        for (int address : kCards)
            if (chain.acknowledged(address).size() < n) return false;
        return true;
    };
    ASSERT_TRUE(chain.serveUntil([&] { return reported(2); }, std::chrono::seconds(60))) << server->output();
    ASSERT_TRUE(chain.serveUntil([&] { return server->output().find("Control socket ") != std::string::npos; },
                                 std::chrono::seconds(60)))
        << server->output();
    if (c.by == StopBy::Restore) {
        orvactl({"backup", "good"});
        ASSERT_TRUE(chain.serveUntil([&] { return shellCode >= 0; }, std::chrono::seconds(60))) << server->output();
        ASSERT_TRUE(shellDone()) << shellOut;
        shellCode = -1;
    }

    // The reload; the stop the moment the new line probes its first card.
    WorkstationClient ws({.port = inst->port()});
    ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
    ASSERT_EQ(ws.request("ORVA"), "ORVA");
    const int probed = chain.probes(kCards[0]);
    ws.sendArgs({"REST"});
    ASSERT_TRUE(chain.serveUntil([&] { return chain.probes(kCards[0]) > probed; }, std::chrono::seconds(60)))
        << server->output();
    switch (c.by) {
        case StopBy::Signal: server->signal(SIGTERM); break;
        case StopBy::ShellExit: orvactl({"exit", "op1"}, "secret1\n"); break;
        case StopBy::Restore: orvactl({"restore", "good.bak"}); break;
    }
    ASSERT_TRUE(chain.serveUntil([&] { return !server->running(); }, std::chrono::seconds(60))) << server->output();
    EXPECT_EQ(server->wait(), c.exitCode) << server->output();
    EXPECT_TRUE(shellDone()) << shellOut;
    ws.close();
    std::map<int, size_t> ackedBefore;
    for (int address : kCards) ackedBefore[address] = chain.acknowledged(address).size();
    // After a restore the database is the archive's: the rows of the
    // server that ended are in the one it kept.
    const std::string newest = inst->scalar("SELECT COALESCE(MAX(id), 0) FROM Zdarzenie");

    // The next start takes what the cards still repeat.
    const std::string ended = server->output();
    server = std::make_unique<ServerProcess>(*inst);
    ASSERT_TRUE(chain.serveUntil(
        [&] {
            for (int address : kCards)
                if (chain.acknowledged(address).size() <= ackedBefore[address]) return false;
            return true;
        },
        std::chrono::seconds(60)))
        << server->output();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);

    std::unique_ptr<TempDir> keptDir;
    std::unique_ptr<TestDatabase> kept;
    if (c.by == StopBy::Restore) {
        keptDir = std::make_unique<TempDir>();
        ASSERT_EQ(link(inst->file(kBeforeRestoreFileName).c_str(), keptDir->file("ORVA.db").c_str()), 0);
        kept = std::make_unique<TestDatabase>(TestDatabase::Options{.dir = keptDir->path(), .existing = true});
    }
    auto stored = [&](const std::string& where, std::vector<std::string> params) {
        int n = 0;
        if (kept) n += std::stoi(kept->scalar("SELECT count(*) FROM Zdarzenie WHERE " + where, params));
        params.push_back(kept ? newest : "0");
        return n + std::stoi(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE " + where + " AND id > ?", params));
    };
    for (int address : kCards) {
        SCOPED_TRACE("card " + std::to_string(address));
        EXPECT_EQ(stored("linia=? AND SS='04'", {std::to_string(address)}), 0) << ended;
        for (int report : chain.acknowledged(address))
            EXPECT_EQ(stored("linia=? AND XYZ='130' AND CCC=?", {std::to_string(address), zoneOf(report)}), 1)
                << "report " << report << "\n"
                << ended;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringCardSearch,
                         ::testing::Values(StopCase{"StopSignal", StopBy::Signal, 0},
                                           StopCase{"ShellExit", StopBy::ShellExit, 1},
                                           StopCase{"Restore", StopBy::Restore, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orva::test
