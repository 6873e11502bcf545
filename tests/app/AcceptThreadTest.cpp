#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/AcceptThread.h"
#include "support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listener on a free port; its port.
int listenOnAFreePort(CTCP* listener) {
    if (listener->InitSocket(0) == 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener->getSocket(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Two connections waiting before the loop starts, and the moments the loop
// handed them over; `served` is what the handler answers.
std::vector<Clock::time_point> twoConnectionsTaken(int64_t delayMs, bool served) {
    CTCP listener;
    const int port = listenOnAFreePort(&listener);
    EXPECT_NE(port, 0);
    std::mutex m;
    std::vector<Clock::time_point> times;
    AcceptThread t(&listener, delayMs, 0, "AcceptConnect false", [&](SOCKET s, sockaddr_in) {
        std::lock_guard<std::mutex> g(m);
        times.push_back(Clock::now());
        close(s);
        return served;
    });
    int c1 = orva::test::connectLoopback(port);
    int c2 = orva::test::connectLoopback(port);
    EXPECT_TRUE(t.threadStart(false));
    while (t.accepted() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t.threadStop(5);
    close(c1);
    close(c2);
    return times;
}

TEST(AcceptThread, WorkstationsAreTakenOnePerDelay) {
    const std::vector<Clock::time_point> times = twoConnectionsTaken(300, true);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(300));
}

// A connection the handler closes at once (over a cap) does not wait out
// the delay: the loop drains a flood instead of queueing it.
TEST(AcceptThread, RefusedConnectionsCostNoDelay) {
    const std::vector<Clock::time_point> times = twoConnectionsTaken(2000, false);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_LT(times[1] - times[0], std::chrono::milliseconds(1500));
}

TEST(AcceptThread, FailingAcceptTriesOncePerPause) {
    CTCP broken;  // a socket that never listens: every accept fails
    ASSERT_TRUE(broken.CreateSocket());
    AcceptThread t(&broken, 0, 200, "Nie poolczyl sie prawidlowo DUV", [](SOCKET s, sockaddr_in) {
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
