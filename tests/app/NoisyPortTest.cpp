// Line noise that never stops while a line checks its cards (after a crash
// of the server, across a reload) makes the check find its port noisy
// ("Zasmiecony port"), which closes it. The real server on a card chain
// played by a pseudo-terminal, with the default line_reopen_pause: the port
// is opened again at the line's next pass, and the report the card then
// repeats, which nobody acknowledged, is acknowledged within seconds of the
// line's start or rebuild, stored once. (Cards' frames, however many, are
// no noise: the check reads them.)
// And a card whose traffic has line noise in it, through five orderly stops
// and starts, each right after a report was stored and not acknowledged.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using steady = std::chrono::steady_clock;

// Faster than serial_clear_step (50 ms): every clearing step of the check
// finds noise again.
constexpr int kBlastMs = 10;
constexpr int kRepeatMs = 200;
constexpr auto kWithin = std::chrono::seconds(10);

enum class Moment { StartAfterKill, Reload };

// Whether the server's output shows the text after `from`.
bool showsAfter(ServerProcess& server, size_t from, const std::string& text) {
    return server.output().find(text, from) != std::string::npos;
}

TEST(NoisyPort, APortClosedAsNoisyIsReadAgainAtTheNextPass) {
    const struct {
        const char* name;
        Moment moment;
    } cases[] = {
        {"start after kill -9", Moment::StartAfterKill},
        {"ORVA REST", Moment::Reload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialDevice dev;
        auto inst = chainInstallation(dev);
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2);");
        auto server = std::make_unique<ServerProcess>(*inst);
        FakeCardChain chain(&dev);
        ASSERT_TRUE(chain.serveUntilAcknowledged(0, std::chrono::seconds(60))) << server->output();

        // From here on the card repeats its next report, which nobody
        // acknowledges until the line is built again (or, across a reload,
        // the old line in its last pass).
        int current = 1;
        size_t from = 0;
        if (c.moment == Moment::StartAfterKill) {
            server->signal(SIGKILL);
            server->wait();
            chain.restart();
            server = std::make_unique<ServerProcess>(*inst);
        } else {
            ASSERT_TRUE(server->waitFor("Server ready", std::chrono::seconds(60))) << server->output();
            chain.restart();
            WorkstationClient ws({.port = inst->port()});
            ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
            ASSERT_EQ(ws.request("ORVA"), "ORVA");
            from = server->output().size();
            ws.sendArgs({"REST"});
            ws.close();
        }
        // The line's start (once the server says it builds its lines) or
        // rebuild (the request).
        std::optional<steady::time_point> built;
        if (c.moment == Moment::Reload) built = steady::now();

        // From the start or the request on (the console shows the check
        // only once it has run), the port babbles without a pause and the
        // card holds its report back, until the port is found noisy.
        const auto deadline = steady::now() + std::chrono::seconds(60);
        while (!showsAfter(*server, from, "Zasmiecony port") && steady::now() < deadline) {
            if (!built && showsAfter(*server, 0, "onInitOrva")) built = steady::now();
            chain.babble(kBlastMs);
        }
        ASSERT_TRUE(showsAfter(*server, from, "Zasmiecony port")) << server->output();
        ASSERT_TRUE(built.has_value());
        bool acknowledged = false;
        while (!acknowledged && steady::now() < *built + std::chrono::seconds(90))
            acknowledged = chain.repeat(current, kRepeatMs);
        ASSERT_TRUE(acknowledged) << server->output();
        const double seconds = std::chrono::duration<double>(steady::now() - *built).count();
        std::printf("%s: report %d acknowledged %.1f s after the line was built again\n", c.name, current, seconds);
        EXPECT_LE(seconds, std::chrono::duration<double>(kWithin).count()) << server->output();

        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
        for (int i = 0; i <= current; ++i) {
            char zone[8];
            std::snprintf(zone, sizeof zone, "%03d", i);
            EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
        }
    }
}

// One card's traffic with line noise between its frames about every 300 ms,
// and five rounds of SIGTERM and a new start. In each round two reports go
// through as usual; then the card sends a report twice (the line stores it)
// and right after it a copy damaged on the line (another frame of the card,
// so the acknowledgement is held back), and falls quiet: at the stop the
// report is stored and not acknowledged. After the start the card sends it
// again, as a card does with a report it has no acknowledgement for: that
// first copy is not stored again. Every report is stored once.
TEST(NoisyPort, StopsRightAfterAStoreDoubleNoReport) {
    FakeSerialDevice dev;
    auto inst = chainInstallation(dev);
    auto server = std::make_unique<ServerProcess>(*inst);
    FakeCardChain chain(&dev);
    chain.setNoise(300);
    int current = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(chain.serveUntilAcknowledged(current++, std::chrono::seconds(60))) << server->output();
        const size_t from = server->output().size();
        dev.send(FakeCardChain::report(current));
        dev.readFor(40);
        dev.send(FakeCardChain::report(current));
        dev.readFor(40);
        dev.send(FakeCardChain::report(900 + current));
        const auto deadline = steady::now() + std::chrono::seconds(20);
        while (!showsAfter(*server, from, "Potwierdzenie 3 pominiete") && steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(showsAfter(*server, from, "Potwierdzenie 3 pominiete")) << server->output();
        server->signal(SIGTERM);
        ASSERT_EQ(server->wait(), 0);
        chain.restart();
        server = std::make_unique<ServerProcess>(*inst);
        ASSERT_TRUE(chain.serveUntilAcknowledged(current++, std::chrono::seconds(60))) << server->output();
        EXPECT_NE(server->output().find("Unacknowledged reports read back: 1 (0 dropped)"), std::string::npos)
            << server->output();
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_GT(chain.noiseBytes(), 0);
    for (int i = 0; i < current; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
}

}  // namespace
}  // namespace orva::test
