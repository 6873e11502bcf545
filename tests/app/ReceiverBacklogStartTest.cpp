// A polled Visonic receiver with reports waiting when the server starts: the
// real server on the receiver played by a pseudo-terminal, which answers
// every "?" with its next report until none is left. The start's test of the
// receiver ends at its first report, so the listeners open while the backlog
// is still being read and an operator gets in at once; every report is then
// stored once and acknowledged once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/FakeSerialDevice.h"
#include "support/ReceiverModels.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

std::string visonicReport(int account) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04X 3C\r", account);
    return std::string(26, 'x') + tail;
}

TEST(ReceiverBacklogStart, TheListenersOpenWhileAPolledVisonicReceiversBacklogIsRead) {
    constexpr int kWaiting = 20;
    FakeSerialDevice dev;
    TestInstallation::Options options;
    options.settings = {{"serial", "COM2 = " + dev.slavePath()},  {"timing", "visonic_pass_pause = 20"},
                        {"timing", "visonic_quiet_pause = 50"},    {"timing", "probe_pause = 50"},
                        {"timing", "found_pause = 10"},            {"timing", "tray_blink = 1"},
                        {"timing", "line_ack_settle = 10"},        {"timing", "line_ack_poll = 5"},
                        {"timing", "line_ack_drain = 5"}};
    TestInstallation inst(options);
    inst.exec("INSERT INTO config (name, value, kind, serial, beeper, ring, version, time, count, failure, filtr) "
              "VALUES ('card', '0', '9', 'COM2', 'false', '1', '', 0, 0, 0, 0)");
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2)");
    ReceiverModel receiver(dev, ReceiverModel::visonicPolled());
    for (int i = 0; i < kWaiting; ++i) receiver.report(visonicReport(0x3000 + i));
    receiver.start();

    const auto started = ModelClock::now();
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("Server ready", std::chrono::seconds(60))) << server.output();
    const auto ready = ModelClock::now();
    WorkstationClient ws({.port = inst.port()});
    EXPECT_EQ(ws.open("oper1", "pw-1"), "#OK");
    ws.close();
    int acknowledgedBeforeReady = 0;
    for (const auto& r : receiver.reports()) acknowledgedBeforeReady += r.acks > 0 && r.acknowledged <= ready;
    EXPECT_LE(acknowledgedBeforeReady, kWaiting / 4);

    EXPECT_TRUE(receiver.waitDone(60000)) << server.output();
    const auto seconds = [&](ModelClock::time_point t) { return std::chrono::duration<double>(t - started).count(); };
    std::printf("the listeners opened %.1f s after the start with %d of %d reports acknowledged; the last at %.1f s\n",
                seconds(ready), acknowledgedBeforeReady, kWaiting, seconds(ModelClock::now()));
    receiver.stop();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.output();
    const auto reports = receiver.reports();
    for (int i = 0; i < kWaiting; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[static_cast<size_t>(i)].acks, 1);
        EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE ident=?", {std::to_string(0x3000 + i)}), "1");
    }
    EXPECT_EQ(receiver.strayAcks(), 0);
}

}  // namespace
}  // namespace orva::test
