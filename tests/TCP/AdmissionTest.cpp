// The way in of both listeners (TCP/Admission.h): real connections on
// loopback from several 127/8 addresses, a real accept loop handing them to
// a running Admission, and a door of the test's own whose opening is the
// frame "OPEN" and whose sessions are only counted. The set's bound comes
// from the descriptor limit the test gives: half of a limit under 512.
#include "TCP/Admission.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IO/CTCP.h"
#include "app/AcceptThread.h"
#include "platform/Clock.h"
#include "support/Loopback.h"

namespace {

using orva::test::connectLoopback;
using orva::test::plainFrame;
using orva::test::writeAll;
using Clock = std::chrono::steady_clock;

template <typename F>
bool eventually(F done, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

uint32_t ipv4(const std::string& address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    return a.s_addr;
}

// What the server sent before it closed the connection, once it has closed
// it within `ms`; "open" when it has not.
std::string endOf(int fd, int ms = 3000) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left < 0) return "open";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return got;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
}

bool stillOpen(int fd) { return endOf(fd, 0) == "open"; }

class AdmissionThreaded : public ::testing::Test {
protected:
    // A way in of one door under `descriptorLimit`, its listener and accept loop.
    void start(int64_t descriptorLimit) {
        admission = std::make_unique<Admission>(descriptorLimit);
        Admission::Door door;
        door.who = "test";
        door.opens = [](const std::string& payload, std::string* answer) {
            if (payload == "OPEN") return true;
            if (payload != "QUIET") *answer = CTCP().frame("NO");
            return false;
        };
        door.limitMs = limitMs;
        door.paceMs = paceMs;
        door.places = &places;
        door.start = [this](int socket, const sockaddr_in& peer, int64_t, int64_t firstFrameMs) {
            std::lock_guard<std::mutex> hold(mutex);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            started.push_back({socket, text, Clock::now(), firstFrameMs});
            return true;
        };
        door.sessions = [this] { return sessions.load(); };
        admission->addDoor(door);
        ASSERT_TRUE(admission->threadStart(false));
        port = orva::test::listenOnFreePort(listener);
        ASSERT_NE(port, 0);
        acceptor = std::make_unique<AcceptThread>(&listener, 0, "AcceptConnect false", [this](SOCKET s, sockaddr_in peer) {
            admission->admit(0, s, peer);
            return true;
        });
        ASSERT_TRUE(acceptor->threadStart(false));
    }
    void TearDown() override {
        if (acceptor) acceptor->threadStop(5);
        acceptor.reset();
        admission.reset();
        for (const Started& s : started) ::close(s.socket);
        for (int fd : clients) ::close(fd);
        if (port) ::close(listener.getSocket());
    }

    // A connection from `source`, once the way in has taken it into its
    // set; with `frame`, which it sends at once.
    int connect(const std::string& source, const std::string& frame = "") {
        const uint64_t before = admission->taken();
        const int fd = connectLoopback(port, source);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        EXPECT_TRUE(eventually([&] { return admission->taken() > before; }));
        if (!frame.empty()) {
            EXPECT_TRUE(writeAll(fd, frame));
        }
        return fd;
    }
    size_t startedCount() {
        std::lock_guard<std::mutex> hold(mutex);
        return started.size();
    }
    bool startedFrom(size_t count, const std::string& source) {
        return eventually([&] {
            std::lock_guard<std::mutex> hold(mutex);
            return started.size() >= count && started[count - 1].source == source;
        });
    }

    struct Started {
        int socket;
        std::string source;
        Clock::time_point at;
        int64_t firstFrameMs;  // what its peer took over its first frame
    };
    KnownAddresses known;
    PendingPeers places{"test", known};
    // The door's timings, when a test starts the way in.
    int64_t limitMs = 10000;
    int64_t paceMs = 0;
    std::atomic<int> sessions{0};
    std::unique_ptr<Admission> admission;
    CTCP listener;
    int port = 0;
    std::unique_ptr<AcceptThread> acceptor;
    std::mutex mutex;
    std::vector<Started> started;
    std::vector<int> clients;
};

// The set full: which connection goes for a newcomer. Each row's
// connections come one after another, silent unless they open (and wait
// for their address's turn: its first session started before the row, the
// pace is a minute); the set holds as many as the row has.
TEST_F(AdmissionThreaded, TheOneToGoWhenTheSetIsFull) {
    struct Held {
        const char* source;
        bool opens = false;
        bool known = false;  // its address known on the port when it comes
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        const char* newcomer;
        int gone;  // the index in `held` of the one closed
    } cases[] = {
        {"an address flooding gives way to itself first", {{"127.0.3.1"}, {"127.0.3.2"}, {"127.0.3.1"}, {"127.0.3.1"}},
         "127.0.3.9", 0},
        {"a new address each time: the oldest", {{"127.0.3.1"}, {"127.0.3.2"}, {"127.0.3.3"}, {"127.0.3.4"}},
         "127.0.3.9", 0},
        {"the newcomer's own address, its oldest", {{"127.0.3.1"}, {"127.0.3.2"}, {"127.0.3.2"}, {"127.0.3.3"}},
         "127.0.3.2", 1},
        {"a silent one before one waiting for its turn",
         {{"127.0.3.1", true}, {"127.0.3.2"}, {"127.0.3.3"}, {"127.0.3.3"}}, "127.0.3.9", 2},
        {"none silent: the oldest of the address holding the most",
         {{"127.0.3.1", true}, {"127.0.3.2", true}, {"127.0.3.2", true}, {"127.0.3.1", true}, {"127.0.3.2", true}},
         "127.0.3.9", 1},
        {"a stranger's silent one before a known address's, older and more",
         {{"127.0.3.5", false, true}, {"127.0.3.5", false, true}, {"127.0.3.3"}}, "127.0.3.9", 2},
        {"a stranger's waiting one before a known address's silent one",
         {{"127.0.3.5", false, true}, {"127.0.3.1", true}, {"127.0.3.6", false, true}}, "127.0.3.9", 1},
        {"only known: the oldest of the known address holding the most",
         {{"127.0.3.5", false, true}, {"127.0.3.6", false, true}, {"127.0.3.6", false, true}}, "127.0.3.9", 1},
        {"a known address flooding gives way to itself",
         {{"127.0.3.5", false, true}, {"127.0.3.6", false, true}, {"127.0.3.5", false, true}, {"127.0.3.5", false, true}},
         "127.0.3.5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        started.clear();
        clients.clear();
        paceMs = 60000;
        start(2 * static_cast<int64_t>(c.held.size()));
        ASSERT_EQ(admission->bound(), static_cast<int64_t>(c.held.size()));
        // Each address that opens has had its session: the next waits.
        for (const char* source : {"127.0.3.1", "127.0.3.2"}) {
            const size_t before = startedCount();
            connect(source, plainFrame("OPEN"));
            ASSERT_TRUE(startedFrom(before + 1, source));
        }
        const size_t first = startedCount();
        known.reset();
        std::vector<int> fds;
        for (const Held& h : c.held) {
            if (h.known) known.remember(ipv4(h.source));
            const size_t shown = admission->shown();
            fds.push_back(connect(h.source, h.opens ? plainFrame("OPEN") : ""));
            if (h.opens) {
                EXPECT_TRUE(eventually([&] { return admission->shown() == shown + 1; }));
            }
        }
        const int newcomer = connect(c.newcomer);
        EXPECT_EQ(endOf(fds[static_cast<size_t>(c.gone)]), "");
        for (size_t i = 0; i < fds.size(); ++i) {
            if (static_cast<int>(i) != c.gone) {
                EXPECT_TRUE(stillOpen(fds[i])) << i;
            }
        }
        EXPECT_TRUE(stillOpen(newcomer));
        EXPECT_EQ(admission->held(), c.held.size());
        EXPECT_EQ(startedCount(), first);
    }
}

// A flood from a new address each time cannot keep a newcomer from its
// first frame: with the set full of the flood, the newcomer stays until as
// many have come after it as the set holds, and its opening then starts
// its session; one that keeps silent that long goes.
TEST_F(AdmissionThreaded, EachNewcomerHasAsLongAsTheSetTakesToFill) {
    constexpr int kBound = 20;
    start(2 * kBound);
    int next = 1;
    auto flood = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) connect("127.1." + std::to_string(next / 250) + "." + std::to_string(next % 250 + 1));
    };
    flood(kBound);
    const int late = connect("127.0.4.1");
    const int silent = connect("127.0.4.2");
    flood(kBound - 2);
    EXPECT_TRUE(stillOpen(late));
    ASSERT_TRUE(writeAll(late, plainFrame("OPEN")));
    EXPECT_TRUE(startedFrom(1, "127.0.4.1"));
    flood(2);
    EXPECT_EQ(endOf(silent), "");
    EXPECT_EQ(admission->held(), static_cast<size_t>(kBound));
}

// The first frame decides: the opening starts a session (told how long its
// peer took over it), any other whole frame gets the door's answer and is
// closed, and so is a connection that ends, or does not get its frame whole
// in time, without one. Each of those is a loss of its address.
TEST_F(AdmissionThreaded, TheFirstFrameDecides) {
    limitMs = 400;
    start(1 << 16);
    struct Case {
        const char* name;
        const char* source;
        std::function<void(int fd)> send;
        bool starts;
        std::string answer;  // what the server sent before closing
        int losses;
    } cases[] = {
        {"the opening", "127.0.5.1", [](int fd) { writeAll(fd, plainFrame("OPEN")); }, true, "", 0},
        {"the opening in pieces", "127.0.5.2",
         [](int fd) {
             const std::string f = plainFrame("OPEN");
             for (size_t i = 0; i < f.size(); i += 3) {
                 writeAll(fd, f.substr(i, 3));
                 std::this_thread::sleep_for(std::chrono::milliseconds(30));
             }
         },
         true, "", 0},
        {"the opening and more at once", "127.0.5.3",
         [](int fd) { writeAll(fd, plainFrame("OPEN") + plainFrame("NEXT")); }, true, "", 0},
        {"another frame", "127.0.5.4", [](int fd) { writeAll(fd, plainFrame("OPEN ")); }, false, plainFrame("NO"), 1},
        {"another frame the door does not answer", "127.0.5.5", [](int fd) { writeAll(fd, plainFrame("QUIET")); },
         false, "", 1},
        {"a length past the largest frame", "127.0.5.6",
         [](int fd) { writeAll(fd, std::string("\x01\x20\0\0", 4) + "OPEN"); }, false, "", 1},
        {"a frame begun, then the end", "127.0.5.7",
         [](int fd) {
             writeAll(fd, plainFrame("OPEN").substr(0, 5));
             ::shutdown(fd, SHUT_WR);
         },
         false, "", 1},
        {"silent past the limit", "127.0.5.8", [](int) {}, false, "", 1},
        {"trickling past the limit", "127.0.5.9",
         [](int fd) {
             const std::string f = plainFrame(std::string(100, 'O'));
             for (size_t i = 0; i < 8; ++i) {
                 writeAll(fd, f.substr(i, 1));
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         },
         false, "", 1},
        {"silent, then the end", "127.0.5.10", [](int fd) { ::shutdown(fd, SHUT_WR); }, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = startedCount();
        const int fd = connect(c.source);
        c.send(fd);
        if (c.starts) {
            ASSERT_TRUE(startedFrom(before + 1, c.source));
            std::lock_guard<std::mutex> hold(mutex);
            // The pieces came over 60 ms at least; the others at once.
            const int64_t took = started.back().firstFrameMs;
            if (std::string(c.name) == "the opening in pieces") {
                EXPECT_GE(took, 60);
            } else {
                EXPECT_LT(took, 1000);
            }
        } else {
            EXPECT_EQ(endOf(fd), c.answer);
            EXPECT_EQ(startedCount(), before);
        }
        EXPECT_TRUE(eventually([&] { return places.losses(ipv4(c.source)) == c.losses; })) << places.losses(ipv4(c.source));
    }
    EXPECT_EQ(admission->held(), 0u);
}

// The turns of one address: its sessions start one pace apart, in the order
// their openings came, while another address starts at once. What does not
// open spends no turn: a wrong frame, a silent connection that goes, an
// opening whose peer goes before its turn.
TEST_F(AdmissionThreaded, OnlyASessionThatStartsSpendsATurn) {
    constexpr int kPaceMs = 1500;
    paceMs = kPaceMs;
    start(1 << 16);
    connect("127.0.6.1", plainFrame("OPEN"));
    ASSERT_TRUE(startedFrom(1, "127.0.6.1"));
    const int gone = connect("127.0.6.1", plainFrame("OPEN"));
    ASSERT_TRUE(eventually([&] { return admission->shown() == 1; }));
    const int second = connect("127.0.6.1", plainFrame("OPEN"));
    ASSERT_TRUE(eventually([&] { return admission->shown() == 2; }));
    connect("127.0.6.2", plainFrame("OPEN"));
    EXPECT_TRUE(startedFrom(2, "127.0.6.2"));
    ::shutdown(gone, SHUT_RDWR);
    connect("127.0.6.1", plainFrame("WRONG"));
    ::shutdown(connect("127.0.6.1"), SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return admission->held() == 1; }));
    ASSERT_TRUE(startedFrom(3, "127.0.6.1"));
    std::lock_guard<std::mutex> hold(mutex);
    const auto apart = started[2].at - started[0].at;
    EXPECT_GE(apart, std::chrono::milliseconds(kPaceMs - 50));
    EXPECT_LT(apart, std::chrono::milliseconds(kPaceMs + 1000));
    EXPECT_TRUE(stillOpen(second));
}

// A connection waiting for its turn that goes before it comes (it makes
// room for a newcomer, or its peer hangs up at any moment around the turn)
// leaves the way in working: the next of its address starts at its turn.
TEST_F(AdmissionThreaded, AWaitingConnectionThatGoesBeforeItsTurnEndsNothing) {
    constexpr int kPaceMs = 300;
    paceMs = kPaceMs;
    start(2);  // the set holds one
    connect("127.0.9.1", plainFrame("OPEN"));
    ASSERT_TRUE(startedFrom(1, "127.0.9.1"));
    const int waiting = connect("127.0.9.1", plainFrame("OPEN"));
    ASSERT_TRUE(eventually([&] { return admission->shown() == 1; }));
    const int newcomer = connect("127.0.9.2");  // the set full: the waiting one makes room
    EXPECT_EQ(endOf(waiting), "");
    EXPECT_EQ(admission->shown(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs + 200));  // its turn has passed
    ::close(newcomer);
    connect("127.0.9.1", plainFrame("OPEN"));
    EXPECT_TRUE(startedFrom(2, "127.0.9.1"));
}

TEST_F(AdmissionThreaded, AHangUpAroundItsTurnEndsNothing) {
    constexpr int kPaceMs = 150;
    paceMs = kPaceMs;
    start(1 << 16);
    int tries = 0;
    // The hang-up from 40 ms before the turn to 40 ms after it, 5 ms apart.
    for (int offsetMs = -40; offsetMs <= 40; offsetMs += 5, ++tries) {
        SCOPED_TRACE(offsetMs);
        const std::string source = "127.0.10." + std::to_string(1 + tries);
        const size_t before = startedCount();
        connect(source, plainFrame("OPEN"));
        ASSERT_TRUE(startedFrom(before + 1, source));
        Clock::time_point turn;
        {
            std::lock_guard<std::mutex> hold(mutex);
            turn = started.back().at + std::chrono::milliseconds(kPaceMs);
        }
        const int second = connect(source, plainFrame("OPEN"));
        std::this_thread::sleep_until(turn + std::chrono::milliseconds(offsetMs));
        ::shutdown(second, SHUT_RDWR);
        // Whether its session started or it went, the next of the address
        // gets its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs + 20));
        const size_t now = startedCount();
        connect(source, plainFrame("OPEN"));
        ASSERT_TRUE(startedFrom(now + 1, source));
    }
}

// The turns' bookkeeping: connections of a paced address leave before their
// turns in every order, one at each pass, the turns coming in between. No
// turn goes to one that has left, none twice, those that stay get theirs in
// the order they came, and no empty queue is left.
TEST(AdmissionTurns, EveryLeaveBeforeItsTurn) {
    constexpr int64_t kPace = 100;
    constexpr uint32_t kAddress = 7, kOther = 8;
    const std::vector<uint64_t> queued = {1, 2, 3, 4};
    for (int64_t pace : {int64_t{0}, kPace}) {
        // Every order in which any of the four leave, each leave coming at one
        // of the passes (20 ms apart, the turns every pace).
        for (unsigned mask = 0; mask < (1u << queued.size()); ++mask) {
            std::vector<uint64_t> leaving;
            for (size_t i = 0; i < queued.size(); ++i)
                if (mask & (1u << i)) leaving.push_back(queued[i]);
            std::sort(leaving.begin(), leaving.end());
            do {
                SCOPED_TRACE(::testing::Message() << "pace " << pace << ", mask " << mask);
                Admission::Turns turns(pace);
                turns.started(kAddress, 0);
                for (uint64_t serial : queued) turns.add(kAddress, serial);
                turns.add(kOther, 9);
                std::vector<uint64_t> got, left;
                int64_t now = 0;
                auto pass = [&] {
                    std::vector<uint64_t> due;
                    const int64_t next = turns.due(now, 1000, &due);
                    EXPECT_GE(next, 0);
                    for (uint64_t serial : due) {
                        if (serial == 9) continue;
                        EXPECT_EQ(std::count(left.begin(), left.end(), serial), 0) << serial;
                        EXPECT_EQ(std::count(got.begin(), got.end(), serial), 0) << serial;
                        got.push_back(serial);
                        turns.started(kAddress, now);
                    }
                    if (pace > 0) {
                        EXPECT_LE(std::count_if(due.begin(), due.end(), [](uint64_t s) { return s != 9; }), 1);
                    }
                    EXPECT_EQ(turns.queues() == 0, turns.waiting() == 0);
                };
                for (uint64_t serial : leaving) {
                    pass();
                    now += 20 + (serial % 2) * 30;  // some leave just past a turn, some before it
                    if (std::count(got.begin(), got.end(), serial) == 0) left.push_back(serial);
                    turns.remove(kAddress, serial);
                    EXPECT_EQ(turns.queues() == 0, turns.waiting() == 0);
                }
                for (int i = 0; i < 8 && turns.waiting() > 0; ++i, now += kPace) pass();
                EXPECT_EQ(turns.waiting(), 0u);
                EXPECT_EQ(turns.queues(), 0u);
                EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
                for (uint64_t serial : queued)
                    EXPECT_EQ(std::count(got.begin(), got.end(), serial) + std::count(left.begin(), left.end(), serial),
                              1)
                        << serial;
            } while (std::next_permutation(leaving.begin(), leaving.end()));
        }
    }
}

// A connection waiting for its turn holds no place a newcomer that opens
// needs: with the set full of silent connections and it, each newcomer
// takes a silent one's place, and one that opens starts at once.
TEST_F(AdmissionThreaded, AConnectionWaitingForItsTurnHoldsNoPlace) {
    paceMs = 60000;
    start(8);
    connect("127.0.7.1", plainFrame("OPEN"));
    ASSERT_TRUE(startedFrom(1, "127.0.7.1"));
    const int waiting = connect("127.0.7.1", plainFrame("OPEN"));
    ASSERT_TRUE(eventually([&] { return admission->shown() == 1; }));
    for (int i = 0; i < 10; ++i) connect("127.0.7." + std::to_string(10 + i));
    EXPECT_EQ(admission->held(), 4u);
    connect("127.0.7.2", plainFrame("OPEN"));
    EXPECT_TRUE(startedFrom(2, "127.0.7.2"));
    EXPECT_TRUE(stillOpen(waiting));
    EXPECT_EQ(admission->shown(), 1u);
}

// The set's bound: the descriptor limit less the reserve (at most half the
// limit) and two for each session running; never below one.
TEST_F(AdmissionThreaded, TheSetIsBoundBelowTheDescriptorLimit) {
    struct Case {
        int64_t limit;
        int sessions;
        int64_t bound;
    } cases[] = {{1048576, 0, 1048576 - Admission::kReserve},
                 {1048576, 100, 1048576 - Admission::kReserve - 200},
                 {256, 0, 128},
                 {256, 10, 108},
                 {4, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        sessions = c.sessions;
        Admission a(c.limit);
        Admission::Door door;
        door.sessions = [this] { return sessions.load(); };
        a.addDoor(door);
        EXPECT_EQ(a.bound(), c.bound);
    }
}

// The places fitted to a descriptor limit: lowered in proportion when the
// sessions' descriptors do not fit beside the reserve and the set's floor,
// never raised; the strangers' share of the device places.
TEST(AdmissionPlaces, FittedToTheDescriptorLimit) {
    struct Case {
        int64_t limit;
        Admission::Places asked, used;
        int64_t floor;
    } cases[] = {
        {1048576, {32, 64}, {32, 64, 64}, (1048576 - Admission::kReserve) / 4},
        {1024, {32, 64}, {32, 64, 64}, 192},
        {256, {32, 64}, {16, 32, 32}, 32},
        {256, {4, 8}, {4, 8, 8}, 32},
        {256, {40, 4}, {40, 4, 4}, 32},
        {64, {32, 64}, {3, 5, 5}, 16},
        {16, {32, 64}, {1, 1, 1}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const Admission::Places p = Admission::fit(c.limit, c.asked);
        EXPECT_EQ(p.workstations, c.used.workstations);
        EXPECT_EQ(p.devices, c.used.devices);
        EXPECT_EQ(p.strangerHellos, c.used.strangerHellos);
        EXPECT_EQ(Admission::floorFor(c.limit), c.floor);
        if (c.limit >= 256) {
            EXPECT_LE(Admission::reserveFor(c.limit) + Admission::floorFor(c.limit) + 2 * (p.workstations + p.devices),
                      c.limit);
        }
    }
}

// The end: every connection still held is closed, and one handed over
// later too.
TEST_F(AdmissionThreaded, ItsEndClosesEveryConnectionItHolds) {
    paceMs = 60000;
    start(1 << 16);
    connect("127.0.8.1", plainFrame("OPEN"));
    ASSERT_TRUE(startedFrom(1, "127.0.8.1"));
    const int waiting = connect("127.0.8.1", plainFrame("OPEN"));
    const int silent = connect("127.0.8.2");
    ASSERT_TRUE(eventually([&] { return admission->shown() == 1; }));
    acceptor->threadStop(5);
    admission->threadStop(5);
    EXPECT_EQ(endOf(waiting), "");
    EXPECT_EQ(endOf(silent), "");
    int late[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, late), 0);
    admission->admit(0, late[0], sockaddr_in{});
    EXPECT_EQ(endOf(late[1]), "");
    ::close(late[1]);
}

}  // namespace
