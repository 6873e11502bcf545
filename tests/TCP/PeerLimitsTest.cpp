#include "TCP/PeerLimits.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/Loopback.h"
#include "support/ProgramLog.h"
#include "support/ScopedTiming.h"

namespace {

// The lines of the log that count failed logins not stored.
std::vector<std::string> notStoredLines(const orva::test::ProgramLogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& r : log.records())
        if (r.find("not stored as events") != std::string::npos) out.push_back(r);
    return out;
}

class FailedLoginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        orva::Clock::setManual(1700000000000);
        FailedLogins::get().reset();
    }
    void TearDown() override {
        FailedLogins::get().reset();
        orva::Clock::setReal();
    }
};

// Bad logins from many addresses: besides the five per address, only so many
// a minute are stored in all, and the rest of the minute is one log line.
TEST_F(FailedLoginsTest, ManyAddressesStoreAtMostTheMinutesShare) {
    orva::test::ProgramLogCapture log;
    FailedLogins& failed = FailedLogins::get();
    int stored = 0;
    for (int round = 0; round < 6; ++round)
        for (int a = 0; a < 1000; ++a) stored += failed.fail("10.0." + std::to_string(a / 250) + "." + std::to_string(a % 250));
    EXPECT_EQ(stored, 30);
    orva::Clock::advanceMs(59000);
    failed.flush();
    EXPECT_TRUE(notStoredLines(log).empty());
    orva::Clock::advanceMs(2000);
    failed.flush();
    EXPECT_EQ(notStoredLines(log), (std::vector<std::string>{"5970 failed logins not stored as events\n"}));

    // A new minute stores again, up to the setting.
    orva::test::ScopedLimit fewer("bad_login_events_per_minute", 2, 30);
    EXPECT_TRUE(failed.fail("10.0.0.1"));
    EXPECT_TRUE(failed.fail("10.0.0.2"));
    EXPECT_FALSE(failed.fail("10.0.0.3"));
}

// Places of connections not logged in, when all are held: who may take one,
// and whose. Each connection is a real loopback pair, so a taken one is seen
// to end on its peer's side.
TEST(PendingPeersTest, WhoTakesAPlaceWhenAllAreHeld) {
    using Admission = PendingPeers::Admission;
    struct Held {
        const char* address;
        int64_t ageMs;
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        int64_t total;
        int64_t perAddress;
        const char* newcomer;
        Admission expected;
        int taken;  // the index in `held` of the connection taken, or -1
    } cases[] = {
        {"a free place", {{"10.0.0.1", 5000}}, 2, 4, "10.0.0.2", Admission::Counted, -1},
        {"its address's cap", {{"10.0.0.1", 5000}, {"10.0.0.1", 5000}}, 10, 2, "10.0.0.1", Admission::OverAddress, -1},
        {"an address with none takes the oldest of those holding the most",
         {{"10.0.0.1", 9000}, {"10.0.0.2", 4000}, {"10.0.0.2", 8000}, {"10.0.0.3", 7000}, {"10.0.0.3", 6000}},
         5, 4, "10.0.0.9", Admission::Counted, 2},
        {"never one younger than 3 s", {{"10.0.0.1", 2900}, {"10.0.0.1", 2000}}, 2, 4, "10.0.0.9", Admission::NoPlace, -1},
        {"those holding the most all younger: the oldest of the next",
         {{"10.0.0.1", 9000}, {"10.0.0.2", 8000}, {"10.0.0.2", 5000}, {"10.0.0.3", 2900}, {"10.0.0.3", 2000},
          {"10.0.0.3", 100}},
         6, 4, "10.0.0.9", Admission::Counted, 1},
        {"one fewer would only swap places",
         {{"10.0.0.1", 9000}, {"10.0.0.2", 8000}, {"10.0.0.2", 7000}}, 3, 4, "10.0.0.1", Admission::NoPlace, -1},
        {"two fewer levels them",
         {{"10.0.0.1", 9000}, {"10.0.0.2", 8000}, {"10.0.0.2", 7000}, {"10.0.0.2", 6000}}, 4, 4, "10.0.0.1",
         Admission::Counted, 1},
        {"equal counts", {{"10.0.0.1", 9000}, {"10.0.0.2", 8000}}, 2, 4, "10.0.0.2", Admission::NoPlace, -1},
        {"every place held by connections logged in", {}, 0, 4, "10.0.0.9", Admission::NoPlace, -1},
    };
    auto peer = [](const char* address) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    };
    // Whether the server's end of the pair was shut down: its peer reads the end.
    auto ended = [](orva::test::LoopbackPair& pair) {
        pollfd p{pair.client(), POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) == 1 && ::recv(pair.client(), &byte, 1, MSG_DONTWAIT) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::Clock::setManual(1700000000000);
        PendingPeers peers("test");
        std::vector<std::unique_ptr<orva::test::LoopbackPair>> pairs;
        int64_t oldest = 0;
        for (const Held& h : c.held) oldest = std::max(oldest, h.ageMs);
        // Entered oldest first, each at its age before the newcomer.
        std::vector<size_t> order(c.held.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c.held[a].ageMs > c.held[b].ageMs; });
        pairs.resize(c.held.size());
        int64_t at = 0;
        for (size_t i : order) {
            orva::Clock::advanceMs(oldest - c.held[i].ageMs - at);
            at = oldest - c.held[i].ageMs;
            pairs[i] = std::make_unique<orva::test::LoopbackPair>();
            ASSERT_EQ(peers.enter(pairs[i]->server(), peer(c.held[i].address), INT64_MAX, INT64_MAX),
                      Admission::Counted);
        }
        orva::Clock::advanceMs(oldest - at);
        orva::test::LoopbackPair newcomer;
        EXPECT_EQ(peers.enter(newcomer.server(), peer(c.newcomer), c.total, c.perAddress), c.expected);
        for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(ended(*pairs[i]), static_cast<int>(i) == c.taken) << i;
        const int64_t held = static_cast<int64_t>(c.held.size()) + (c.expected == Admission::Counted ? 1 : 0) -
                             (c.taken >= 0 ? 1 : 0);
        EXPECT_EQ(peers.count(), held);
        // The one taken has left already: its own leave changes nothing.
        if (c.taken >= 0) peers.leave(pairs[static_cast<size_t>(c.taken)]->server());
        EXPECT_EQ(peers.count(), held);
    }
    orva::Clock::setReal();
}

}  // namespace
