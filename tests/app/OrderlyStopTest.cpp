// An orderly end of the process lets the receiver line finish the
// acknowledgement of what it stored: the real server on a card chain played
// by a pseudo-terminal, whose card sends each report again every 40 ms until
// it is acknowledged, is stopped again and again in the middle of a burst
// (by SIGTERM, by SIGHUP as when its terminal closes, or by the shell's
// exit) and started again. Every report is stored exactly once.
//
// One stop comes between a store and its acknowledgement: the card sends
// the report twice (the line stores it then) and holds back its next
// repetition, which the line waits for before it acknowledges, until the
// server has said it stored the report; the stop comes then, and the card
// repeats the report once the server has begun to end. The other stops come at points
// drawn from a seed that the test prints (ORVA_STOP_SEED sets it).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/StdoutWatch.h"

namespace orva::test {
namespace {

constexpr int kReports = 24;
constexpr int kHeldReport = 2;
constexpr int kDrawnStops = 4;
// The event road's line once an event is stored, before its acknowledgement.
constexpr const char* kStored = "Zapisano w bazie";
// The first line of the end of the process.
constexpr const char* kStopping = "Stop: receiver lines";

using Clock = std::chrono::steady_clock;

enum class StopBy { Signal, ShellExit };

struct StopCase {
    const char* name;
    StopBy by;
    int signal;  // the stop signal (StopBy::Signal)
    int exitCode;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

unsigned stopSeed() {
    if (const char* given = std::getenv("ORVA_STOP_SEED")) return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

int storedSoFar(ServerProcess& server) { return StdoutWatch::occurrences(server.output(), kStored); }

class OrderlyStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(OrderlyStop, EveryReportIsStoredExactlyOnce) {
    const StopCase& c = GetParam();
    FakeSerialDevice dev;
    // The line waits up to 1 s (its longest) for the card's repetition
    // before it acknowledges, so the held report is still waiting when the
    // stop comes.
    auto installation = chainInstallation(dev, {{"timing", "line_ack_poll = 10"}});
    TestInstallation& inst = *installation;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");

    const unsigned seed = stopSeed();
    std::printf("stop points drawn from seed %u (ORVA_STOP_SEED)\n", seed);
    RecordProperty("stop_seed", std::to_string(seed));
    std::mt19937 draw(seed);
    // Report index -> ms after its first send.
    std::map<int, int> drawnStops;
    while (static_cast<int>(drawnStops.size()) < kDrawnStops)
        drawnStops.emplace(std::uniform_int_distribution<int>(kHeldReport + 1, kReports - 2)(draw),
                           std::uniform_int_distribution<int>(0, 150)(draw));

    FakeCardChain chain(&dev);
    auto server = std::make_unique<ServerProcess>(inst);
    std::thread shellExit;
    int shellCode = -1;
    int stops = 0;
    bool stopping = false;
    // A signal needs a process that has begun its start-up (before that it
    // would end any program); the shell's exit needs the control socket,
    // made at the end of start-up.
    auto canStop = [&] {
        return server->output().find(c.by == StopBy::Signal ? "Descriptor limit " : "Control socket ") !=
               std::string::npos;
    };
    auto stop = [&] {
        ++stops;
        stopping = true;
        if (c.by == StopBy::Signal) {
            server->signal(c.signal);
            return;
        }
        shellExit = std::thread([&] {
            std::string out;
            shellCode = runProgram({ServerProcess::buildProgram("orvactl"), "exit", "op1"},
                                   {"ORVA2_CONFIG=" + inst.configPath()}, &out, "secret1\n", inst.dir());
        });
    };

    int current = 0;
    bool held = false;
    int firstSent = -1;
    // Drawn stops not yet made; one that falls while another stop is under
    // way comes once the next server runs.
    std::multiset<Clock::time_point> stopsDue;
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while ((current < kReports || stopping || !stopsDue.empty()) && Clock::now() < deadline) {
        if (stopping && !server->running()) {
            EXPECT_EQ(server->wait(), c.exitCode) << server->output();
            if (shellExit.joinable()) {
                shellExit.join();
                EXPECT_EQ(shellCode, 0);
            }
            stopping = false;
            server = std::make_unique<ServerProcess>(inst);
            chain.restart();
            continue;
        }
        if (!stopping && !stopsDue.empty() && Clock::now() >= *stopsDue.begin() && canStop()) {
            stopsDue.erase(stopsDue.begin());
            stop();
        }
        if (!stopping && !held && current == kHeldReport && chain.isIdentified() && canStop()) {
            held = true;
            const int before = storedSoFar(*server);
            // The line stores a report once it has come twice (the first
            // copy only arms its repeat check) and acknowledges it once it
            // has come again. So one copy at a time, each only after the
            // line has said what it made of the one before, until it stores.
            const std::string data = FakeCardChain::report(current).substr(3);
            auto made = [&](const char* what) { return StdoutWatch::occurrences(server->output(), data + " : " + what); };
            const int eventsBefore = made("#EVENT");
            const auto limit = Clock::now() + std::chrono::seconds(10);
            bool acked = false;
            while (made("#EVENT") == eventsBefore && Clock::now() < limit && !acked) {
                const int armed = made("#ERR");
                acked = chain.serve(current);
                const auto copyLimit = Clock::now() + std::chrono::seconds(2);
                while (made("#ERR") == armed && made("#EVENT") == eventsBefore && Clock::now() < copyLimit && !acked)
                    acked = chain.serve(current, false);
            }
            while (storedSoFar(*server) == before && Clock::now() < limit && !acked) acked = chain.serve(current, false);
            ASSERT_FALSE(acked) << "acknowledged without a repetition";
            ASSERT_GT(storedSoFar(*server), before) << server->output();
            stop();
            // The repetition only once the server has begun to end.
            while (server->running() && server->output().find(kStopping) == std::string::npos &&
                   Clock::now() < limit && !acked)
                acked = chain.serve(current, false);
            ASSERT_FALSE(acked) << "acknowledged without a repetition";
        }
        // A drawn stop is due from its report's first send, also when that
        // comes while another stop is under way (the line may acknowledge
        // it then): it is made once the next server runs.
        if (current != firstSent && chain.isIdentified()) {
            firstSent = current;
            const auto drawn = drawnStops.find(current);
            if (drawn != drawnStops.end()) stopsDue.insert(Clock::now() + std::chrono::milliseconds(drawn->second));
        }
        // The held report goes out only in the held way above.
        if (chain.serve(current, current < kReports && (current != kHeldReport || held))) ++current;
    }
    ASSERT_EQ(current, kReports) << server->output();
    ASSERT_TRUE(server->waitFor("Server ready")) << server->output();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    if (shellExit.joinable()) shellExit.join();
    EXPECT_EQ(stops, 1 + kDrawnStops);

    std::map<std::string, int> stored;
    for (const auto& row : inst.query("SELECT CCC, count(*) FROM Zdarzenie WHERE linia=3 GROUP BY CCC"))
        stored[row[0]] = std::stoi(row[1]);
    for (int i = 0; i < kReports; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(stored[zone], 1) << "report " << i << " (seed " << seed << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, OrderlyStop,
                         ::testing::Values(StopCase{"StopSignal", StopBy::Signal, SIGTERM, 0},
                                           // The terminal of a server run in the foreground closes.
                                           StopCase{"HangupSignal", StopBy::Signal, SIGHUP, 0},
                                           StopCase{"ShellExit", StopBy::ShellExit, 0, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orva::test
