// A reload or a search asked by a workstation that goes away or falls
// silent meanwhile: the real server on a card chain played by a pseudo-
// terminal. The line is rebuilt all the same, the card's next report is
// stored and acknowledged, and nothing counts as a failure of the line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using steady = std::chrono::steady_clock;

// Serves the chain until report `i` is acknowledged; false at the limit.
bool serveUntilAcknowledged(FakeCardChain& chain, int i, std::chrono::seconds limit) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline)
        if (chain.serve(i)) return true;
    return false;
}

// Serves the chain without reports until the server's output, after
// `from`, shows `first` and then `then`; false at the limit.
bool serveQuietlyUntil(FakeCardChain& chain, ServerProcess& server, size_t from, const std::string& first,
                       const std::string& then, std::chrono::seconds limit) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        chain.serve(1, false);
        const std::string out = server.output();
        const size_t at = out.find(first, from);
        if (at != std::string::npos && out.find(then, at) != std::string::npos) return true;
    }
    return false;
}

TEST(LineRebuild, AWorkstationThatGoesAwayOrFallsSilentCostsNoLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool staysSilent;
        // A search probes all sixteen addresses: the card found first keeps
        // its reports back until the new line runs, or they would be noise
        // to the probes of the others.
        bool search;
    } cases[] = {
        {"REST, the asker closes at once", {"REST"}, false, false},
        {"REST, the asker stays connected and silent", {"REST"}, true, false},
        {"TEST on the port, the asker closes at once", {"TEST", "COM2", "1", "0"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialDevice dev;
        auto inst = chainInstallation(dev);
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2);");
        ServerProcess server(*inst);
        FakeCardChain chain(&dev);
        ASSERT_TRUE(serveUntilAcknowledged(chain, 0, std::chrono::seconds(60))) << server.output();

        // The card waits for the new line's identification before it reports again.
        chain.restart();
        WorkstationClient ws({.port = inst->port()});
        ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
        ASSERT_EQ(ws.request("ORVA"), "ORVA");
        const size_t before = server.output().size();
        ws.sendArgs(c.args);
        const auto asked = steady::now();
        if (!c.staysSilent) ws.close();
        if (c.search) {
            ASSERT_TRUE(serveQuietlyUntil(chain, server, before, "findCards", "runProcess", std::chrono::seconds(90)))
                << server.output();
        }

        ASSERT_TRUE(serveUntilAcknowledged(chain, 1, std::chrono::seconds(90))) << server.output();
        const double seconds = std::chrono::duration<double>(steady::now() - asked).count();
        std::printf("%s: %.1f s from the request to the first acknowledgement\n", c.name, seconds);
        ws.close();
        server.signal(SIGTERM);
        server.wait();

        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='001'"), "1");
        // Neither the rebuild failed nor was the card reported missing.
        EXPECT_EQ(server.output().find("initOrva"), std::string::npos) << server.output();
        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND SS='04'"), "0");
    }
}

}  // namespace
}  // namespace orva::test
