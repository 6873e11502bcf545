#include "TCP/PeerLimits.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include <string>
#include <utility>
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

sockaddr_in peerAt(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Whether the server's end of the pair was shut down: its peer reads the end.
bool ended(orva::test::LoopbackPair& pair) {
    pollfd p{pair.client(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(pair.client(), &byte, 1, MSG_DONTWAIT) == 0;
}

// A connection whose session starts now, counted.
void enterStarted(PendingPeers& peers, int socket, const char* address) {
    ASSERT_EQ(peers.enter(socket, peerAt(address), INT64_MAX, INT64_MAX), PendingPeers::Admission::Counted);
}

uint32_t ipv4(const char* address) { return peerAt(address).sin_addr.s_addr; }

// Connections from `held` entered one after another, `apartMs` apart, then
// a newcomer from `newcomer` with every place held: it gets `expected`, and
// only the one at `taken` (-1 none) ends.
void expectNewcomer(PendingPeers& peers, const std::vector<const char*>& held, int64_t apartMs, const char* newcomer,
                    PendingPeers::Admission expected, int taken) {
    std::vector<std::unique_ptr<orva::test::LoopbackPair>> pairs;
    for (const char* address : held) {
        pairs.push_back(std::make_unique<orva::test::LoopbackPair>());
        enterStarted(peers, pairs.back()->server(), address);
        orva::Clock::advanceMs(apartMs);
    }
    orva::test::LoopbackPair late;
    EXPECT_EQ(peers.enter(late.server(), peerAt(newcomer), static_cast<int64_t>(held.size()), 4), expected);
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(ended(*pairs[i]), static_cast<int>(i) == taken) << i;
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
        {"its address's cap: its oldest", {{"10.0.0.1", 5000}, {"10.0.0.1", 4000}, {"10.0.0.2", 9000}}, 10, 2,
         "10.0.0.1", Admission::Counted, 0},
        {"its address's cap: its oldest, however young", {{"10.0.0.1", 100}, {"10.0.0.1", 50}}, 10, 2, "10.0.0.1",
         Admission::Counted, 0},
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::Clock::setManual(1700000000000);
        KnownAddresses known;
        PendingPeers peers("test", known);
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
            enterStarted(peers, pairs[i]->server(), c.held[i].address);
        }
        orva::Clock::advanceMs(oldest - at);
        orva::test::LoopbackPair newcomer;
        EXPECT_EQ(peers.enter(newcomer.server(), peerAt(c.newcomer), c.total, c.perAddress), c.expected);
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

// Places taken from addresses that lost places within the last minute: a
// flood that connects again whenever it loses a place gives up its own
// places first, and even its youngest, to a newcomer from an address that
// lost none. History is made by taking connections of the given addresses
// before the case's connections are entered.
TEST(PendingPeersTest, AddressesThatLostPlacesLoseThemFirst) {
    using Admission = PendingPeers::Admission;
    struct Case {
        const char* name;
        std::vector<const char*> lost;  // one taking of each, oldest first
        int64_t lostAgoMs;               // how long before the case's connections
        std::vector<const char*> held;  // each 100 ms younger than the one before
        const char* newcomer;
        Admission expected;
        int taken;
    } cases[] = {
        {"a fresh newcomer takes the youngest of an address that lost one", {"10.0.0.1"}, 1000,
         {"10.0.0.2", "10.0.0.1"}, "10.0.0.9", Admission::Counted, 1},
        {"the address that lost most first, before the one holding most",
         {"10.0.0.1", "10.0.0.2", "10.0.0.2"}, 1000, {"10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.9",
         Admission::Counted, 2},
        {"of one address, the oldest", {"10.0.0.1"}, 1000, {"10.0.0.1", "10.0.0.1"}, "10.0.0.9",
         Admission::Counted, 0},
        {"a loss over a minute ago is forgotten", {"10.0.0.1"}, 61000, {"10.0.0.1"}, "10.0.0.9",
         Admission::NoPlace, -1},
        {"a newcomer that lost as often takes nothing", {"10.0.0.1", "10.0.0.2"}, 1000, {"10.0.0.2"}, "10.0.0.1",
         Admission::NoPlace, -1},
        {"a newcomer that lost less often takes", {"10.0.0.1", "10.0.0.2", "10.0.0.2"}, 1000, {"10.0.0.2"},
         "10.0.0.1", Admission::Counted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::Clock::setManual(1700000000000);
        KnownAddresses known;
        PendingPeers peers("test", known);
        // Connections made to be taken stand on sockets no process has.
        int fake = -2;
        for (const char* address : c.lost) {
            const int victim = fake--;
            enterStarted(peers, victim, address);
            orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
            const int taker = fake--;
            ASSERT_EQ(peers.enter(taker, peerAt("10.0.0.200"), 1, INT64_MAX), Admission::Counted);
            peers.leave(taker);
            ASSERT_EQ(peers.count(), 0);
        }
        orva::Clock::advanceMs(c.lostAgoMs);
        expectNewcomer(peers, c.held, 100, c.newcomer, c.expected, c.taken);
    }
    orva::Clock::setReal();
}

// A newcomer closed at once for want of a place has lost nothing: his next
// connection is as protected as any newcomer's.
TEST(PendingPeersTest, ARefusalCostsTheNewcomerNothing) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    PendingPeers peers("test", known);
    orva::test::LoopbackPair holder, turnedAway, again, newcomer;
    enterStarted(peers, holder.server(), "10.0.0.2");
    EXPECT_EQ(peers.enter(turnedAway.server(), peerAt("10.0.0.1"), 1, 4), Admission::NoPlace);
    peers.leave(holder.server());
    enterStarted(peers, again.server(), "10.0.0.1");
    EXPECT_EQ(peers.enter(newcomer.server(), peerAt("10.0.0.9"), 1, 4), Admission::NoPlace);
    EXPECT_FALSE(ended(again));
    EXPECT_EQ(peers.count(), 1);
    orva::Clock::setReal();
}

// Strangers past their share level among themselves as a full table does
// (an old place of theirs is taken, a young one is not), and a known
// address's newcomer is not counted against the share.
TEST(PendingPeersTest, StrangersPastTheirShareTakeAStrangersPlaceOrNone) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    known.remember(ipv4("10.0.0.7"));
    PendingPeers peers("test", known);
    peers.limitStrangers(2);
    orva::test::LoopbackPair old, young, taker, refused, knownOne;
    enterStarted(peers, old.server(), "10.0.0.1");
    orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
    enterStarted(peers, young.server(), "10.0.0.2");
    EXPECT_EQ(peers.enter(taker.server(), peerAt("10.0.0.3"), INT64_MAX, 4), Admission::Counted);
    EXPECT_TRUE(ended(old));
    peers.leave(old.server());
    EXPECT_EQ(peers.enter(refused.server(), peerAt("10.0.0.4"), INT64_MAX, 4), Admission::NoPlace);
    EXPECT_FALSE(ended(young));
    EXPECT_EQ(peers.enter(knownOne.server(), peerAt("10.0.0.7"), INT64_MAX, 4), Admission::Counted);
    EXPECT_EQ(peers.count(), 3);
    // A stranger that leaves frees its share.
    peers.leave(young.server());
    EXPECT_EQ(peers.enter(refused.server(), peerAt("10.0.0.4"), INT64_MAX, 4), Admission::Counted);
    orva::Clock::setReal();
}

// The losses are kept in a table of bounded size: past it the oldest are
// forgotten, and an address whose loss was forgotten keeps its young places.
TEST(PendingPeersTest, LossesKeptAreBounded) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    PendingPeers peers("test", known);
    // Connections made to be taken stand on sockets no process has.
    int fake = -2;
    // A connection of `address` entered and taken by a newcomer from an
    // address that lost none (after the youngest age, for a first loss).
    auto lose = [&](const char* address, bool first) {
        const int held = fake--;
        enterStarted(peers, held, address);
        if (first) orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
        const int taker = fake--;
        ASSERT_EQ(peers.enter(taker, peerAt("10.0.0.200"), 1, INT64_MAX), Admission::Counted);
        peers.leave(held);  // its session ends, as a taken one does
        peers.leave(taker);
        ASSERT_EQ(peers.count(), 0);
    };
    lose("10.0.0.1", true);
    lose("10.0.0.2", true);
    // Remembered: even its youngest connection is taken.
    lose("10.0.0.1", false);
    for (size_t i = 0; i < PendingPeers::kLossesKept; ++i) lose("10.0.0.2", false);
    // The table holds 10.0.0.2's alone: 10.0.0.1's losses are forgotten.
    enterStarted(peers, fake--, "10.0.0.1");
    EXPECT_EQ(peers.enter(fake--, peerAt("10.0.0.9"), 1, 4), Admission::NoPlace);
    orva::Clock::setReal();
}

// A taken place's session ends in its own time, its descriptor and thread
// held until then. While kMostClosing of them have not ended, a newcomer
// that would take a place is turned away, unless its address is known; the
// end of one lets the next in.
TEST(PendingPeersTest, TakenSessionsNotEndedYetBoundTheTaking) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    known.remember(ipv4("10.0.1.1"));
    PendingPeers peers("test", known);
    int fake = -2;
    std::vector<int> taken;
    // One place, held by a connection old enough to be taken.
    int holder = fake--;
    enterStarted(peers, holder, "10.0.0.1");
    for (size_t i = 0; i < PendingPeers::kMostClosing; ++i) {
        orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
        const int next = fake--;
        const std::string address = "10.0.2." + std::to_string(i + 1);  // a new one each time
        ASSERT_EQ(peers.enter(next, peerAt(address.c_str()), 1, INT64_MAX), Admission::Counted) << i;
        taken.push_back(holder);  // its session has not ended
        holder = next;
    }
    orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
    EXPECT_EQ(peers.enter(fake--, peerAt("10.0.0.3"), 1, INT64_MAX), Admission::NoPlace);
    const int knownNewcomer = fake--;
    EXPECT_EQ(peers.enter(knownNewcomer, peerAt("10.0.1.1"), 1, INT64_MAX), Admission::Counted);
    peers.leave(knownNewcomer);
    enterStarted(peers, fake--, "10.0.0.1");
    orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs);
    for (int socket : taken) peers.leave(socket);
    EXPECT_EQ(peers.enter(fake--, peerAt("10.0.0.3"), 1, INT64_MAX), Admission::Counted);
    orva::Clock::setReal();
}

// Known addresses, those logged in before: every place held, who takes
// which. Each case's connections are entered `apartMs` apart, oldest first,
// their first frames whole, the newest `apartMs` before the newcomer.
TEST(PendingPeersTest, KnownAddressesAreNeverTakenByOthersAndGetIn) {
    using Admission = PendingPeers::Admission;
    const char* const kKnown[] = {"10.0.1.1", "10.0.1.2"};
    struct Case {
        const char* name;
        std::vector<const char*> held;
        int64_t apartMs;
        const char* newcomer;
        Admission expected;
        int taken;
    } cases[] = {
        {"a known newcomer takes from a full table of young places of others",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 500, "10.0.1.1", Admission::Counted, 0},
        {"it takes one of another address before an older known one",
         {"10.0.1.2", "10.0.0.1", "10.0.0.1"}, 500, "10.0.1.1", Admission::Counted, 1},
        {"a newcomer not known never takes a known address's place, however old", {"10.0.1.2", "10.0.1.2"}, 5000,
         "10.0.0.9", Admission::NoPlace, -1},
        {"known addresses level among themselves: a young place is kept", {"10.0.1.2", "10.0.1.2"}, 500,
         "10.0.1.1", Admission::NoPlace, -1},
        {"known addresses level among themselves: an old place is taken", {"10.0.1.2", "10.0.1.2"}, 5000,
         "10.0.1.1", Admission::Counted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::Clock::setManual(1700000000000);
        KnownAddresses known;
        for (const char* address : kKnown) known.remember(ipv4(address));
        PendingPeers peers("test", known);
        expectNewcomer(peers, c.held, c.apartMs, c.newcomer, c.expected, c.taken);
    }
    orva::Clock::setReal();
}

// The table of known addresses keeps the most recent logins' addresses.
TEST(PendingPeersTest, KnownAddressesKeepTheMostRecent) {
    KnownAddresses known;
    for (uint32_t a = 1; a <= KnownAddresses::kKept; ++a) known.remember(a);
    known.remember(1);  // logged in again: the most recent now
    known.remember(KnownAddresses::kKept + 1);
    EXPECT_TRUE(known.knows(1));
    EXPECT_FALSE(known.knows(2));
    EXPECT_TRUE(known.knows(3));
    EXPECT_TRUE(known.knows(KnownAddresses::kKept + 1));
}

// A device id makes at most its last kPerDevice addresses known, wherever
// its credentials are used; other ids' addresses stay, and an address two
// ids logged in from stays known while either holds it.
TEST(PendingPeersTest, OneDeviceIdMakesAtMostItsLastFourAddressesKnown) {
    KnownAddresses known(KnownAddresses::kPerDevice);
    known.remember(100, "CAM00002");
    known.remember(7, "CAM00002");
    for (uint32_t a = 1; a <= 11; ++a) known.remember(a, "CAM00001");
    for (uint32_t a = 1; a <= 7; ++a) EXPECT_EQ(known.knows(a), a == 7) << a;
    for (uint32_t a = 8; a <= 11; ++a) EXPECT_TRUE(known.knows(a)) << a;
    EXPECT_TRUE(known.knows(100));
    known.remember(8, "CAM00001");  // again: its newest now, so 9 goes next
    known.remember(12, "CAM00001");
    EXPECT_TRUE(known.knows(8));
    EXPECT_FALSE(known.knows(9));
    EXPECT_TRUE(known.knows(12));
}

// Each port has its table: logins of picture devices from 4,100 addresses
// (one device id, and one each of 4,100 ids) never push the address of an
// operator's login out of the workstations' table, nor make any address
// known for the workstation port; the devices' own table keeps its bound.
TEST(PendingPeersTest, DeviceLoginsLeaveTheOperatorsAddressesKnown) {
    KnownAddresses::workstations().reset();
    KnownAddresses::devices().reset();
    PendingPeers workstations("CClient", KnownAddresses::workstations());
    PendingPeers devices("ThreadDuv", KnownAddresses::devices());
    auto logIn = [](PendingPeers& places, uint32_t address, const std::string& holder) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = address;
        ASSERT_EQ(places.enter(-2, peer, INT64_MAX, INT64_MAX), PendingPeers::Admission::Counted);
        places.leave(-2, true, holder);
    };
    const uint32_t operatorAddress = ipv4("127.0.0.1");
    logIn(workstations, operatorAddress, "");
    constexpr uint32_t kFrom = 0x0A000001;  // 10.0.0.1, in host order
    for (uint32_t i = 0; i < 4100; ++i) logIn(devices, htonl(kFrom + i), "CAM00001");
    for (uint32_t i = 0; i < 4100; ++i) logIn(devices, htonl(kFrom + i), "ID" + std::to_string(i));
    EXPECT_TRUE(KnownAddresses::workstations().knows(operatorAddress));
    EXPECT_FALSE(KnownAddresses::workstations().knows(htonl(kFrom + 4099)));
    EXPECT_FALSE(KnownAddresses::devices().knows(operatorAddress));
    EXPECT_FALSE(KnownAddresses::devices().knows(htonl(kFrom)));
    EXPECT_TRUE(KnownAddresses::devices().knows(htonl(kFrom + 4099)));
    EXPECT_EQ(KnownAddresses::devices().knowsEach({htonl(kFrom + 3), htonl(kFrom + 4), htonl(kFrom + 5)}),
              (std::vector<bool>{false, true, true}));
    KnownAddresses::workstations().reset();
    KnownAddresses::devices().reset();
}

// What the way in closed before or for a first frame counts as a loss of
// its address as a taken place does: its places lose their youth's
// protection to a newcomer from an address that lost less.
TEST(PendingPeersTest, LossesAtTheWayInCountAsLosses) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    PendingPeers peers("test", known);
    orva::test::LoopbackPair a, b, newcomer;
    enterStarted(peers, a.server(), "10.0.0.1");
    enterStarted(peers, b.server(), "10.0.0.2");
    orva::Clock::advanceMs(100);
    EXPECT_EQ(peers.enter(newcomer.server(), peerAt("10.0.0.9"), 2, 4), Admission::NoPlace);
    peers.lose(ipv4("10.0.0.2"));
    EXPECT_EQ(peers.enter(newcomer.server(), peerAt("10.0.0.9"), 2, 4), Admission::Counted);
    EXPECT_FALSE(ended(a));
    EXPECT_TRUE(ended(b));
    orva::Clock::setReal();
}

// A session's youth is its first 3 s less the time its peer took over its
// first frame: one that sent it at once is kept, one that dawdled over it
// for as long is not, and one between is kept for what is left.
TEST(PendingPeersTest, APeerSlowOverItsFirstFrameHasSpentItsYouth) {
    using Admission = PendingPeers::Admission;
    orva::Clock::setManual(1700000000000);
    KnownAddresses known;
    PendingPeers peers("test", known);
    orva::test::LoopbackPair prompt, slow, half, first, second;
    ASSERT_EQ(peers.enter(prompt.server(), peerAt("10.0.0.1"), 3, 4, 0), Admission::Counted);
    ASSERT_EQ(peers.enter(slow.server(), peerAt("10.0.0.2"), 3, 4, PendingPeers::kYoungestTakenMs), Admission::Counted);
    ASSERT_EQ(peers.enter(half.server(), peerAt("10.0.0.3"), 3, 4, 1000), Admission::Counted);
    EXPECT_EQ(peers.enter(first.server(), peerAt("10.0.0.9"), 3, 4), Admission::Counted);
    EXPECT_TRUE(ended(slow));
    EXPECT_FALSE(ended(prompt));
    EXPECT_FALSE(ended(half));
    peers.leave(first.server());
    orva::Clock::advanceMs(PendingPeers::kYoungestTakenMs - 1000 - 1);
    EXPECT_EQ(peers.enter(second.server(), peerAt("10.0.0.8"), 2, 4), Admission::NoPlace);
    orva::Clock::advanceMs(1);
    EXPECT_EQ(peers.enter(second.server(), peerAt("10.0.0.8"), 2, 4), Admission::Counted);
    EXPECT_TRUE(ended(half));
    EXPECT_FALSE(ended(prompt));
    orva::Clock::setReal();
}

}  // namespace
