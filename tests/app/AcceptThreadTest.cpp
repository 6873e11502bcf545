/*
 * Checks AcceptThread, which accepts connections on a CTCP socket in its own thread and hands each
 * accepted socket and peer address to a handler, counting accepts and failures. One test queues
 * clients from several loopback source addresses before the thread starts and expects each within
 * a second. The other uses a socket that never listens and bounds the retries.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AcceptThread.h"
#include "support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections from one address and from another, waiting before a loop
// starts: each is handed over at once, the pace of an address being the
// handler's.
TEST(AcceptThread, EveryConnectionIsHandedOverAtOnce) {
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"};
    CTCP listener;
    const int port = orva::test::listenOnFreePort(listener);
    ASSERT_NE(port, 0);
    std::mutex m;
    std::vector<std::pair<std::string, Clock::time_point>> handed;
    // A pause of 0; the handler records the peer's source address and arrival time, then closes
    // the socket.
    AcceptThread t(&listener, 0, "AcceptConnect false", [&](SOCKET s, sockaddr_in peer) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> g(m);
        handed.emplace_back(text, Clock::now());
        close(s);
        return true;
    });
    std::vector<int> clients;
    for (const std::string& source : sources) clients.push_back(orva::test::connectLoopback(port, source));
    const Clock::time_point began = Clock::now();
    EXPECT_TRUE(t.threadStart(false));
    // Waits up to 10 s until every queued client has been accepted.
    while (t.accepted() < static_cast<int>(sources.size()) && Clock::now() - began < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t.threadStop(5);
    ::close(listener.getSocket());
    for (int fd : clients) close(fd);
    ASSERT_EQ(handed.size(), sources.size());
    for (const auto& [source, at] : handed) EXPECT_LT(at - began, std::chrono::seconds(1)) << source;
}

TEST(AcceptThread, FailingAcceptTriesOncePerPause) {
    CTCP broken;  // a socket that never listens: every accept fails
    ASSERT_TRUE(broken.CreateSocket());
    // A 200 ms pause over 700 ms allows about four tries; 1 to 5 leaves room for timing.
    AcceptThread t(&broken, 200, "Nie poolczyl sie prawidlowo DUV", [](SOCKET s, sockaddr_in) {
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
