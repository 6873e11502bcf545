// Peers without credentials against the real server: a flood of idle and
// trickling connections on the picture-device port while a card chain
// reports and operators work, and one operator's SQL that would hold the
// database or blow up the server's memory. The server runs with its
// descriptor limit, soft and hard, lowered to 256, so that a flood the test
// can afford would exhaust it if nothing bounded it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "support/DuvDevice.h"
#include "support/FakeCardChain.h"
#include "support/Loopback.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

constexpr int kPictureDevicePort = 3010;
constexpr int kFlood = 300;
constexpr int kReports = 20;
const char* const kReady = "Server ready";
const char* const kPrlimit = "/usr/bin/prlimit";

// The real server under a descriptor limit of 256, soft and hard.
std::unique_ptr<ServerProcess> startLimited(const TestInstallation& inst) {
    return ServerProcess::withDescriptorLimit(inst, 256);
}

int openDescriptors(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::unique_ptr<WorkstationClient> loggedIn(int port, const std::string& login, const std::string& password) {
    auto ws = std::make_unique<WorkstationClient>(WorkstationClient::Options{.port = port});
    EXPECT_EQ(ws->open(login, password), "#OK") << login;
    return ws;
}

TEST(Flood, IdleAndTricklingDeviceConnectionsStopNoAlarmAndNoOperator) {
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
    FakeSerialDevice dev;
    auto installation = chainInstallation(dev);
    TestInstallation& inst = *installation;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', 1, 'cam1', 'pw1');");
    auto server = startLimited(inst);
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    EXPECT_NE(server->output().find("Descriptor limit 256"), std::string::npos) << server->output();

    auto firstOwned = loggedIn(inst.port(), "oper1", "pw-1");
    WorkstationClient& first = *firstOwned;

    std::atomic<bool> done{false};
    std::atomic<int> maxDescriptors{0};
    std::atomic<int> polls{0}, badPolls{0};
    // The operator polls at his usual pace.
    std::thread poller([&] {
        while (!done.load()) {
            try {
                if (first.request("POLL") != "IDLE") ++badPolls;
            } catch (std::exception&) {
                ++badPolls;
            }
            ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // The flood: connections that stay silent and connections that trickle
    // a well-formed opening frame a byte at a time, never finishing a login.
    // A connect that finds the listener's backlog full waits for its SYN to
    // be sent again: many connect at once, as a flood does.
    std::vector<int> flood;
    {
        std::mutex m;
        const auto connectUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::thread> connecting;
        for (int t = 0; t < 20; ++t)
            connecting.emplace_back([&] {
                for (int i = 0; i < kFlood / 20 && std::chrono::steady_clock::now() < connectUntil; ++i) {
                    const int fd = connectLoopback(kPictureDevicePort);
                    std::lock_guard<std::mutex> hold(m);
                    if (fd >= 0) flood.push_back(fd);
                }
            });
        for (auto& t : connecting) t.join();
    }
    EXPECT_EQ(static_cast<int>(flood.size()), kFlood);
    std::printf("%zu flood connections made\n", flood.size());

    std::thread trickler([&] {
        const std::string hello = std::string("\x0a\x00\x00\x00", 4) + "LOGDUV1.00";
        for (size_t step = 0; !done.load(); ++step) {
            for (size_t i = 0; i < flood.size(); i += 2)
                ::send(flood[i], hello.data() + step % hello.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            int n = openDescriptors(server->pid());
            for (int m = maxDescriptors.load(); n > m && !maxDescriptors.compare_exchange_weak(m, n);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    });

    // The chain reports meanwhile: each report stored and acknowledged.
    FakeCardChain chain(&dev);
    int current = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (current < kReports && std::chrono::steady_clock::now() < deadline)
        if (chain.serve(current)) ++current;
    done = true;
    poller.join();
    trickler.join();
    ASSERT_EQ(current, kReports) << server->output();
    for (int i = 0; i < kReports; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(badPolls.load(), 0);
    // Connections waiting for their first frames hold a descriptor each,
    // and each session a socket and its thread's stop descriptor: the way
    // in keeps them all under the limit less its reserve, whatever the flood.
    EXPECT_LT(maxDescriptors.load(), 200);
    // The flood, from one address, gives way to itself when the way in is
    // full.
    EXPECT_NE(server->output().find("ThreadDuv: a connection from 127.0.0.1 without a first frame gave its place to "
                                    "127.0.0.1"),
              std::string::npos);

    // Operators still get in and stay.
    auto secondOwned = loggedIn(inst.port(), "oper2", "pw-2");
    WorkstationClient& second = *secondOwned;
    EXPECT_EQ(first.request("POLL"), "IDLE");
    EXPECT_EQ(second.request("POLL"), "IDLE");

    // The flood goes; the server serves devices as before.
    for (int fd : flood) ::close(fd);
    bool deviceIn = false;
    for (int attempt = 0; attempt < 50 && !deviceIn; ++attempt) {
        try {
            DuvDevice device(kPictureDevicePort);
            deviceIn = device.login("CAM00001", "cam1", "pw1").back() == "#OK" && device.logout() == "#OK";
        } catch (std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(deviceIn) << server->output();
    EXPECT_EQ(first.request("POLL"), "IDLE");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// An operator's SQL takes its bounded share: a huge value is refused without
// the memory, a text of many statements is cut at its time limit and the
// database is free right after.
TEST(Flood, OperatorSqlIsBoundedInMemoryAndTime) {
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
    TestInstallation inst({.settings = {{"timing", "operator_sql_limit = 500"}}});
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
    auto server = startLimited(inst);
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    auto wsOwned = loggedIn(inst.port(), "oper1", "pw-1");
    WorkstationClient& ws = *wsOwned;
    // The accept path says what it does, as it always has.
    const std::string out = server->output();
    const size_t accepted = out.find("New Client\n");
    ASSERT_NE(accepted, std::string::npos) << out;
    EXPECT_NE(out.find("Uruchamianie procesu komunikacji\n", accepted), std::string::npos);

    const long before = statusKb(server->pid(), "VmHWM");
    EXPECT_EQ(ws.request("SELECT"), "SELECT");
    ws.send("SELECT zeroblob(100000000);");
    const std::vector<std::string> pages = ws.receivePacked();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find("SQLITE3_ERROR"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find("too big"), std::string::npos) << pages[0];
    EXPECT_LT(statusKb(server->pid(), "VmHWM") - before, 32 * 1024);

    std::string text;
    for (int i = 0; i < 200000; ++i) text += "UPDATE config SET kind=kind WHERE 0;";
    EXPECT_EQ(ws.request("INSERT"), "INSERT");
    ws.sendUpload(text, 8000);
    const auto sent = std::chrono::steady_clock::now();
    ws.send("#NORES");
    EXPECT_EQ(ws.receive(30000), "##SQLITE3_ERROR||interrupted||$$");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500 + 2000));
    // The database is free: another operator's statement runs at once.
    auto otherOwned = loggedIn(inst.port(), "oper2", "pw-2");
    WorkstationClient& other = *otherOwned;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(other.request("UPDATE"), "UPDATE");
    EXPECT_EQ(other.request("UPDATE config SET kind=kind WHERE 0;"), "#OK");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

}  // namespace
}  // namespace orva::test
