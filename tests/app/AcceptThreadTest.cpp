#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AcceptThread.h"
#include "platform/Clock.h"
#include "support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection the loop handed over: when, and the start it was given.
struct Handed {
    std::string source;
    Clock::time_point at;
    int64_t startMs;
};

// Connections from `sources` (loopback addresses) waiting before a loop with
// the given pace starts, and what the loop handed over; `served` is what the
// handler answers.
std::vector<Handed> connectionsTaken(int64_t paceMs, const std::vector<std::string>& sources, bool served) {
    CTCP listener;
    const int port = orva::test::listenOnFreePort(listener);
    EXPECT_NE(port, 0);
    std::mutex m;
    std::vector<Handed> handed;
    AcceptThread t(&listener, paceMs, 0, "AcceptConnect false", [&](SOCKET s, sockaddr_in peer, int64_t start) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> g(m);
        handed.push_back({text, Clock::now(), start});
        close(s);
        return served;
    });
    std::vector<int> clients;
    for (const std::string& source : sources) clients.push_back(orva::test::connectLoopback(port, source));
    const Clock::time_point began = Clock::now();
    EXPECT_TRUE(t.threadStart(false));
    while (t.accepted() < static_cast<int>(sources.size()) && Clock::now() - began < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t.threadStop(5);
    ::close(listener.getSocket());
    for (int fd : clients) close(fd);
    for (const Handed& h : handed) EXPECT_LT(h.at - began, std::chrono::seconds(1)) << h.source;
    return handed;
}

// Every connection is taken at once; from one address each session starts
// one pace after the one before, from another address at once.
TEST(AcceptThread, PaceHoldsPerAddress) {
    const int64_t before = orva::Clock::ticksMs();
    const std::vector<Handed> handed =
        connectionsTaken(3000, {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"}, true);
    const int64_t after = orva::Clock::ticksMs();
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[1].startMs - handed[0].startMs, 3000);
    EXPECT_EQ(handed[3].startMs - handed[1].startMs, 3000);
    for (size_t i : {size_t{0}, size_t{2}}) {
        EXPECT_GE(handed[i].startMs, before) << i;
        EXPECT_LE(handed[i].startMs, after) << i;
    }
}

// A connection the handler closes at once (over a cap) sets no pace: the next
// one from its address starts at once.
TEST(AcceptThread, RefusedConnectionsSetNoPace) {
    const std::vector<Handed> handed = connectionsTaken(3000, {"127.0.0.2", "127.0.0.2"}, false);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_LT(handed[1].startMs - handed[0].startMs, 1000);
}

TEST(AcceptThread, FailingAcceptTriesOncePerPause) {
    CTCP broken;  // a socket that never listens: every accept fails
    ASSERT_TRUE(broken.CreateSocket());
    AcceptThread t(&broken, 0, 200, "Nie poolczyl sie prawidlowo DUV", [](SOCKET s, sockaddr_in, int64_t) {
        close(s);
        return true;
    });
    ASSERT_TRUE(t.threadStart(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    t.threadStop(5);
    EXPECT_GE(t.failures(), 1);
    EXPECT_LE(t.failures(), 5);
}

}  // namespace
