// Whoever reads the server's standard output cannot hold up an alarm: the
// real server, whose output and error go into a pipe that nobody reads any
// more, stores and acknowledges a burst of reports from a card chain played
// by a pseudo-terminal and lets workstations log in; once the pipe is read
// again, one line says how much console text was dropped meanwhile.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/StdoutWatch.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

constexpr int kPipeBytes = 8192;  // two pages
constexpr int kReportsWhileStuck = 50;
constexpr int kWorkstations = 5;

using Clock = std::chrono::steady_clock;

int droppedLines(const std::string& output) {
    const std::regex line("Console: [0-9]+ bytes of output dropped\n");
    return static_cast<int>(std::distance(std::sregex_iterator(output.begin(), output.end(), line),
                                          std::sregex_iterator()));
}

TEST(StuckConsole, APipeNobodyReadsHoldsUpNoReportAndNoLogin) {
    FakeSerialDevice dev;
    // A small console queue, so that the burst overruns it.
    auto installation = chainInstallation(dev, {{"limits", "console_queue_bytes = 16384"}});
    TestInstallation& inst = *installation;
    for (int i = 1; i <= kWorkstations; ++i)
        inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, 2)",
                  {"op" + std::to_string(i), "pw-" + std::to_string(i)});
    ServerProcess server(inst, {}, "", "", kPipeBytes);
    ASSERT_TRUE(server.waitFor("Server ready")) << server.output();

    FakeCardChain chain(&dev);
    int current = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (current == 0 && Clock::now() < deadline)
        if (chain.serve(current)) ++current;
    ASSERT_EQ(current, 1) << server.output();
    const int droppedBefore = droppedLines(server.output());

    // Nobody reads from here on: the reports' own lines fill the pipe.
    server.pauseOutput();
    auto full = [&] { return server.outputPipeFull() && server.unreadOutput() > kPipeBytes / 2; };
    deadline = Clock::now() + std::chrono::seconds(30);
    while (!full() && Clock::now() < deadline)
        if (chain.serve(current)) ++current;
    ASSERT_TRUE(full()) << server.unreadOutput();

    const int firstWhileStuck = current;
    int loggedIn = 0;
    deadline = Clock::now() + std::chrono::seconds(60);
    while (current < firstWhileStuck + kReportsWhileStuck && Clock::now() < deadline) {
        if (!chain.serve(current)) continue;
        ++current;
        // A workstation logs in after every tenth report.
        if ((current - firstWhileStuck) % (kReportsWhileStuck / kWorkstations) == 0 && loggedIn < kWorkstations) {
            ++loggedIn;
            WorkstationClient ws({.port = inst.port()});
            EXPECT_EQ(ws.open("op" + std::to_string(loggedIn), "pw-" + std::to_string(loggedIn)), "#OK") << loggedIn;
        }
    }
    EXPECT_EQ(current, firstWhileStuck + kReportsWhileStuck);
    EXPECT_EQ(loggedIn, kWorkstations);
    EXPECT_TRUE(full());  // still nobody read

    // Read again: the console catches up and says what it dropped.
    server.resumeOutput();
    deadline = Clock::now() + std::chrono::seconds(20);
    while (droppedLines(server.output()) == droppedBefore && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(droppedLines(server.output()), droppedBefore);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    for (int i = 0; i < current; ++i) {
        char zone[16];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
}

// The settings' warnings are queued by the console's writer like anything
// else the server writes: with standard output and error one pipe that is
// full and unread from the start, or whose reader is gone, the server serves
// all the same (a report is acknowledged) and SIGTERM ends it with exit code
// 0. The control is a settings file the server has nothing to warn about;
// with a pipe that is read, each warning is written once.
TEST(StuckConsole, AConsoleStuckFromTheStartHoldsUpNeitherTheStartNorTheStop) {
    const struct {
        const char* name;
        bool warned;  // mode 0644 and a retired name
        ServerProcess::Output output;
    } cases[] = {
        {"warnings, a full pipe nobody reads", true, ServerProcess::Output::FullUnread},
        {"warnings, a pipe whose reader is gone", true, ServerProcess::Output::ReaderGone},
        {"no warning, a full pipe nobody reads", false, ServerProcess::Output::FullUnread},
        {"no warning, a pipe whose reader is gone", false, ServerProcess::Output::ReaderGone},
        {"warnings, a pipe that is read", true, ServerProcess::Output::Collected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialDevice dev;
        std::vector<std::pair<std::string, std::string>> extra;
        if (c.warned) extra.emplace_back("keys", "update = retired");
        auto inst = chainInstallation(dev, extra);
        if (c.warned) {
            ASSERT_EQ(chmod(inst->configPath().c_str(), 0644), 0);
        }
        ServerProcess server(*inst, {}, "", "", 0, c.output);
        FakeCardChain chain(&dev);
        EXPECT_TRUE(chain.serveUntilAcknowledged(0, std::chrono::seconds(60)));
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(std::chrono::seconds(30)), 0);
        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='000'"), "1");
        if (c.output == ServerProcess::Output::Collected) {
            // The warnings go to the error stream and the log to the
            // standard one, each drained by the console's writer as its
            // reader takes it: which the merged output shows first is not
            // fixed, so each warning is looked for as a whole line, once.
            const std::string out = "\n" + server.output();
            EXPECT_EQ(StdoutWatch::occurrences(out, "\nwarning: settings file " + inst->configPath() +
                                                        " is readable by group or others"),
                      1)
                << out;
            EXPECT_EQ(StdoutWatch::occurrences(out, "[keys] update"), 1) << out;
            EXPECT_EQ(StdoutWatch::occurrences(out, "\nDescriptor limit "), 1) << out;
        }
    }
}

}  // namespace
}  // namespace orva::test
