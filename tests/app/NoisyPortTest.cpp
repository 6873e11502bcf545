// Cards that keep repeating reports nobody acknowledged (after a crash of
// the server, across a reload) can make the check of a line find its port
// noisy ("Zasmiecony port"), which closes it. The real server on a card
// chain played by a pseudo-terminal, with the default line_reopen_pause:
// the port is opened again at the line's next pass, and the report is
// acknowledged within seconds of the line's start or rebuild, stored once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using steady = std::chrono::steady_clock;

// Faster than serial_clear_step (50 ms): every clearing step of the check
// finds the report again.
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
        // only once it has run), the card repeats its report without a pause
        // and answers nothing else, until the port is found noisy.
        const auto deadline = steady::now() + std::chrono::seconds(60);
        while (!showsAfter(*server, from, "Zasmiecony port") && steady::now() < deadline) {
            if (!built && showsAfter(*server, 0, "onInitOrva")) built = steady::now();
            if (chain.repeat(current, kBlastMs, false)) ++current;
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

}  // namespace
}  // namespace orva::test
