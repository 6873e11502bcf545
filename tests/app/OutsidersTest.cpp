// Outsiders against the real server on its two ports: connections from a few
// dozen addresses that trickle their first frames and never log in, from a
// new address each time, or from the operator's own address, while
// operators and picture devices log in, and those logged in before the
// flood keep working. Every cap is at its default.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/DuvDevice.h"
#include "support/FakeCardChain.h"
#include "support/Loopback.h"
#include "support/ServerProcess.h"
#include "support/Tricklers.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPictureDevicePort = 3010;
const char* const kReady = "Server ready";
// The floods are made over this time, one connection after another, so that
// each connect reaches the server at once whatever its listener's backlog.
constexpr int kSpreadMs = 3000;

// `count` sources, `each` connections apiece, from 127.0.0.10 up.
std::vector<std::string> sources(int count, int each) {
    std::vector<std::string> out;
    for (int i = 0; i < count * each; ++i) out.push_back("127.0.0." + std::to_string(10 + i / each));
    return out;
}

// An installation at the default pace with operators op0, op1, ... (password
// "pw") and `extra` statements run on it.
constexpr int kPaceMs = 5000;  // accept_delay's default
std::unique_ptr<TestInstallation> operatorsInstallation(int operators, const std::vector<std::string>& extra = {}) {
    auto inst = std::make_unique<TestInstallation>(
        TestInstallation::Options{.settings = {{"timing", "accept_delay = " + std::to_string(kPaceMs)}}});
    for (const std::string& sql : extra) inst->exec(sql);
    for (int i = 0; i < operators; ++i)
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, 'pw', 2);", {"op" + std::to_string(i)});
    return inst;
}

WorkstationClient::Options from(int port, const std::string& source) {
    WorkstationClient::Options o;
    o.port = port;
    o.sourceAddress = source;
    o.timeoutMs = 20000;
    return o;
}

// Workstation port, the default pace and caps: 60 addresses trickle two
// first frames each; after 10 s five operators from another address log in
// one after another, each within one pace (the pace of their address) and a
// margin; an operator logged in before the flood is served throughout.
TEST(Outsiders, SixtyTricklingAddressesKeepNoOperatorOut) {
    auto installation = operatorsInstallation(6);
    TestInstallation& inst = *installation;
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();
    // Operators log in from the addresses the server accepts without a row
    // of IPAccept.
    WorkstationClient resident(from(inst.port(), "127.0.0.8"));
    ASSERT_EQ(resident.open("op5", "pw"), "#OK");
    std::atomic<bool> done{false};
    std::atomic<int> polls{0}, badPolls{0};
    std::thread poller([&] {
        while (!done.load()) {
            try {
                if (resident.request("POLL") != "IDLE") ++badPolls;
            } catch (std::exception&) {
                ++badPolls;
            }
            ++polls;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    const std::string firstFrame = WorkstationClient({.port = inst.port()}).wire("PUBLIC_KEY");
    Tricklers flood(inst.port(), sources(60, 2), firstFrame, false, kSpreadMs);
    // No first frame trickled at a byte a second is whole within its limit
    // of 10 s: each is closed before its session could start.
    EXPECT_TRUE(server.waitFor("CClient: no whole first frame from 127.0.0.", std::chrono::seconds(20)));

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Clock::time_point t0 = Clock::now();
        WorkstationClient ws(from(inst.port(), "127.0.0.7"));
        EXPECT_EQ(ws.open("op" + std::to_string(i), "pw"), "#OK");
        const auto took = Clock::now() - t0;
        std::printf("operator login %d: %.0f ms\n", i, std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, std::chrono::milliseconds(kPaceMs + 2000));
        EXPECT_EQ(ws.request("LOGOFF"), "LOGOFF");
    }
    done = true;
    poller.join();
    EXPECT_GT(polls.load(), 10);
    EXPECT_EQ(badPolls.load(), 0);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// Picture-device port, every cap at its default: 20 addresses hold four
// trickling logins each, made again at once when closed, more than the
// places there are. A device from another address logs in and reports its
// input 20 times, 2 s apart; a device logged in before the flood is never
// closed to make room.
TEST(Outsiders, TwentyTricklingAddressesKeepNoDeviceOut) {
    TestInstallation inst;
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES ('18979', 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (18979, (SELECT max(abonent_id) FROM Abonent), 1)");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES "
              "('CAM00001', 18979, 'cam1', 'pw1'), ('CAM00002', 18979, 'cam2', 'pw2')");
    inst.exec("INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) "
              "VALUES ('CAM00001', '3', '1', '130', '01', '005', 'true')");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();
    DuvDevice resident(kPictureDevicePort, "127.0.0.251");
    ASSERT_EQ(resident.login("CAM00002", "cam2", "pw2").back(), "#OK");

    Tricklers flood(kPictureDevicePort, sources(20, 4), plainFrame("LOGDUV1.00"), true, kSpreadMs);
    // In full swing: every place held, and long enough for the oldest to be
    // taken.
    const Clock::time_point floodStart = Clock::now();
    while (Clock::now() - floodStart < std::chrono::seconds(4)) {
        EXPECT_EQ(resident.request("KAL"), "#OK");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_GE(flood.open(), 64);

    int reported = 0;
    for (int i = 0; i < 20; ++i) {
        const Clock::time_point t0 = Clock::now();
        try {
            DuvDevice device(kPictureDevicePort, "127.0.0.250");
            if (device.login("CAM00001", "cam1", "pw1").back() == "#OK" && device.input("CAM00001", 5, 3) == "#OK" &&
                device.logout() == "#OK")
                ++reported;
        } catch (std::exception& e) {
            std::printf("device attempt %d: %s\n", i, e.what());
        }
        std::printf("device attempt %d: %.0f ms\n", i,
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        EXPECT_EQ(resident.request("KAL"), "#OK") << i;
        std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
    }
    EXPECT_GE(reported, 19);
    EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE ident = 18979 AND CCC = '005'"),
              std::to_string(reported));
    EXPECT_EQ(resident.logout(), "#OK");
    std::printf("tricklers closed by the server: %d\n", flood.closed());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// Outside addresses, two connections each, that trickle their first frames
// and connect again the moment a connection is closed or its place taken,
// on either port and every cap at its default. After 12 s of it, ten single
// logins, each from a fresh address and without a retry, one every 3 s:
// nearly all are in within 2 s, and a session logged in before the flood is
// never closed.
struct Churn {
    const char* name;
    bool devices;
    int addresses;
};

class ChurningOutsiders : public ::testing::TestWithParam<Churn> {};

TEST_P(ChurningOutsiders, KeepNoNewcomerOut) {
    const Churn& c = GetParam();
    constexpr int kTries = 10;
    // The newcomers' addresses, 127.0.2.x, are let in by a row of IPAccept.
    auto installation = operatorsInstallation(kTries + 1, {"INSERT INTO IPAccept (a, b, c, d) VALUES ('127', '0', '2', '*')"});
    TestInstallation& inst = *installation;
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES ('18979', 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (18979, (SELECT max(abonent_id) FROM Abonent), 1)");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES "
              "('CAM00001', 18979, 'cam1', 'pw1'), ('CAM00002', 18979, 'cam2', 'pw2')");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();

    // The session logged in before the flood, asked something every second.
    WorkstationClient resident(from(inst.port(), "127.0.0.8"));
    std::unique_ptr<DuvDevice> residentDevice;
    if (c.devices) {
        residentDevice = std::make_unique<DuvDevice>(kPictureDevicePort, "127.0.0.251");
        ASSERT_EQ(residentDevice->login("CAM00002", "cam2", "pw2").back(), "#OK");
    } else {
        ASSERT_EQ(resident.open("op" + std::to_string(kTries), "pw"), "#OK");
    }
    std::atomic<bool> done{false};
    std::atomic<int> polls{0}, badPolls{0};
    std::thread poller([&] {
        while (!done.load()) {
            try {
                const bool good = c.devices ? residentDevice->request("KAL") == "#OK" : resident.request("POLL") == "IDLE";
                if (!good) ++badPolls;
            } catch (std::exception&) {
                ++badPolls;
            }
            ++polls;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    const int port = c.devices ? kPictureDevicePort : inst.port();
    const std::string firstFrame =
        c.devices ? plainFrame("LOGDUV1.00") : WorkstationClient({.port = inst.port()}).wire("PUBLIC_KEY");
    auto flood = std::make_unique<Tricklers>(port, sources(c.addresses, 2), firstFrame, true, kSpreadMs);
    std::this_thread::sleep_for(std::chrono::seconds(12));

    int inTime = 0;
    for (int i = 0; i < kTries; ++i) {
        const Clock::time_point t0 = Clock::now();
        const std::string source = "127.0.2." + std::to_string(1 + i);
        bool in = false;
        try {
            if (c.devices) {
                DuvDevice device(kPictureDevicePort, source);
                in = device.login("CAM00001", "cam1", "pw1").back() == "#OK";
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (in) {
                    EXPECT_EQ(device.logout(), "#OK") << i;
                }
                in = in && ms < 2000;
                std::printf("device login %d: %.0f ms\n", i, ms);
            } else {
                WorkstationClient ws(from(inst.port(), source));
                in = ws.open("op" + std::to_string(i), "pw") == "#OK";
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (in) {
                    EXPECT_EQ(ws.request("LOGOFF"), "LOGOFF") << i;
                }
                in = in && ms < 2000;
                std::printf("operator login %d: %.0f ms\n", i, ms);
            }
        } catch (std::exception& e) {
            std::printf("login %d: %s\n", i, e.what());
        }
        if (in) ++inTime;
        std::this_thread::sleep_until(t0 + std::chrono::seconds(3));
    }
    EXPECT_GE(inTime, kTries - 1);
    done = true;
    poller.join();
    EXPECT_GT(polls.load(), 20);
    EXPECT_EQ(badPolls.load(), 0);
    std::printf("outsiders closed by the server: %d\n", flood->closed());
    flood.reset();  // the orderly stop need not wait for sessions still being made
    if (c.devices) {
        EXPECT_EQ(residentDevice->logout(), "#OK");
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outsiders, ChurningOutsiders,
                         ::testing::Values(Churn{"SixtyAtTheWorkstationPort", false, 60},
                                           Churn{"TwoHundredAtTheWorkstationPort", false, 200},
                                           Churn{"SixtyAtThePictureDevicePort", true, 60},
                                           Churn{"TwoHundredAtThePictureDevicePort", true, 200}),
                         [](const ::testing::TestParamInfo<Churn>& info) { return std::string(info.param.name); });

// A login as a workstation or device makes it: tried again 0.5 s after each
// try began while it is not in. `once` makes one try, waiting at most the
// given ms, and says whether it got in.
struct In {
    double ms;  // until it was in; -1 when it was not within the bound
    int tries;
};
In inWithin(std::chrono::seconds bound, const std::function<bool(int waitMs)>& once) {
    const Clock::time_point t0 = Clock::now();
    int tries = 0;
    for (Clock::time_point at = t0; Clock::now() - t0 < bound; at += std::chrono::milliseconds(500)) {
        std::this_thread::sleep_until(at);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - (Clock::now() - t0));
        ++tries;
        try {
            if (once(static_cast<int>(std::max<int64_t>(1, left.count()))))
                return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), tries};
        } catch (std::exception&) {
        }
    }
    return {-1, tries};
}

// One operator login from 127.0.0.1 within `bound` (inWithin), logged off again.
In operatorWithin(int port, const std::string& login, std::chrono::seconds bound) {
    return inWithin(bound, [&](int waitMs) {
        WorkstationClient::Options o = from(port, "127.0.0.1");
        o.timeoutMs = waitMs;
        WorkstationClient ws(o);
        if (ws.open(login, "pw") != "#OK") return false;
        ws.request("LOGOFF");
        return true;
    });
}

// Outsiders against operator logins one after another from 127.0.0.1 at the
// default pace, each tried again every 0.5 s: each must be in within the
// row's bound, and once his address is known at his first try, his place
// never taken while he waits for his turn. The row ends as soon as its
// logins are in.
struct Crowd {
    const char* name;
    enum Kind {
        Trickling,    // 60 addresses, two connections each, trickling first frames
        Fresh,        // a new address each time, silent
        OneAddress,   // four silent connections from 127.0.0.1, made again when closed
        WrongFrames,  // from 127.0.0.1, each a whole first frame of 16 random bytes
        Squat,        // Squatters at the default pace, holding 0.3 s past a turn
    } kind;
    int perSecond;        // Fresh, WrongFrames: connections a second; 0 as fast as the server closes them
    bool loggedInBefore;  // 127.0.0.1 logged in once before the flood: a known address
    int boundS;
    int logins = 5;
    // The server's descriptor limit (0: the system's): one small enough for
    // a flood at the highest rate to fill the way in.
    int descriptors = 0;
    // Before the flood, a picture device's credentials used to log in from
    // this many addresses, 127.0.0.10 up.
    int deviceAddresses = 0;
    // Squat: addresses from 127.0.0.10 up, and connections of each.
    int squatAddresses = 0, squatEach = 0;
};

// The squatters' addresses, or the device's: `count` from 127.0.0.10 up.
std::vector<std::string> addressesFrom10(int count) { return sources(count, 1); }

// Station 18979 and its picture device CAM00001 (login cam1, password pw1).
const std::vector<std::string> kCamera = {
    "INSERT INTO Abonent (number, active, imie) VALUES ('18979', 'true', 'sub')",
    "INSERT INTO Stacje (ident, abonent_id, typ) VALUES (18979, (SELECT max(abonent_id) FROM Abonent), 1)",
    "INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', 18979, 'cam1', 'pw1')"};

// The server on `inst`, under a limit of `descriptors` open descriptors
// (0: the system's); null when no limit can be set (the test skips).
std::unique_ptr<ServerProcess> startServer(const TestInstallation& inst, int descriptors) {
    return descriptors > 0 ? ServerProcess::withDescriptorLimit(inst, descriptors) : std::make_unique<ServerProcess>(inst);
}

class OperatorsAmongOutsiders : public ::testing::TestWithParam<Crowd> {};

TEST_P(OperatorsAmongOutsiders, EachLogsInWithinItsBound) {
    const Crowd& c = GetParam();
    auto installation = operatorsInstallation(c.logins + 1, kCamera);
    TestInstallation& inst = *installation;
    std::unique_ptr<ServerProcess> server = startServer(inst, c.descriptors);
    if (!server) GTEST_SKIP() << "no prlimit";
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    if (c.loggedInBefore) {
        ASSERT_GE(operatorWithin(inst.port(), "op" + std::to_string(c.logins), std::chrono::seconds(10)).ms, 0);
    }
    for (const std::string& source : addressesFrom10(c.deviceAddresses)) {
        DuvDevice device(kPictureDevicePort, source);
        ASSERT_EQ(device.login("CAM00001", "cam1", "pw1").back(), "#OK") << source;
        EXPECT_EQ(device.logout(), "#OK");
    }

    std::unique_ptr<Tricklers> tricklers;
    std::unique_ptr<ConnectionFlood> flood;
    std::unique_ptr<Squatters> squatters;
    std::function<bool()> inFullSwing;
    switch (c.kind) {
    case Crowd::Trickling:
        tricklers = std::make_unique<Tricklers>(inst.port(), sources(60, 2),
                                                WorkstationClient({.port = inst.port()}).wire("PUBLIC_KEY"), true,
                                                kSpreadMs);
        inFullSwing = [&] { return tricklers->closed() > 0; };
        break;
    case Crowd::Fresh:
        // Under a small descriptor limit more than the way in holds, so that
        // each newcomer makes room.
        flood = std::make_unique<ConnectionFlood>(ConnectionFlood::Options{
            .port = inst.port(), .perSecond = c.perSecond, .concurrent = c.descriptors > 0 ? c.descriptors : 200});
        inFullSwing = [&] { return flood->closed() > 0; };
        break;
    case Crowd::OneAddress:
        // Silent, and connecting again whenever one is closed.
        tricklers = std::make_unique<Tricklers>(inst.port(), std::vector<std::string>(4, "127.0.0.1"), "");
        inFullSwing = [&] { return tricklers->open() >= 4; };
        break;
    case Crowd::WrongFrames:
        flood = std::make_unique<ConnectionFlood>(ConnectionFlood::Options{
            .port = inst.port(), .perSecond = c.perSecond, .source = "127.0.0.1", .frame = [] {
                static std::mt19937 random(78);
                std::string bytes(16, '\0');
                for (char& b : bytes) b = static_cast<char>(random());
                return plainFrame(bytes);
            }});
        inFullSwing = [&] { return flood->closed() >= 2; };
        break;
    case Crowd::Squat:
        squatters = std::make_unique<Squatters>(inst.port(), addressesFrom10(c.squatAddresses), c.squatEach, kPaceMs, 300);
        // Every address's first turn has passed.
        inFullSwing = [&] { return squatters->made() >= c.squatAddresses * (c.squatEach + 1); };
        break;
    }
    const Clock::time_point floodStart = Clock::now();
    while (!inFullSwing() && Clock::now() - floodStart < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(inFullSwing());

    for (int i = 0; i < c.logins; ++i) {
        const In in = operatorWithin(inst.port(), "op" + std::to_string(i), std::chrono::seconds(c.boundS));
        std::printf("operator login %d: %.0f ms, %d tries\n", i, in.ms, in.tries);
        ASSERT_GE(in.ms, 0) << "login " << i << " not in within " << c.boundS << " s";
        // Known from his first login on: his place is never taken by the
        // flood (the neighbour on his own address is not a flood of others).
        if (c.kind != Crowd::OneAddress && (c.loggedInBefore || i > 0)) {
            ASSERT_EQ(in.tries, 1) << "login " << i;
        }
    }
    if (flood) std::printf("outsiders made %d, closed %d\n", flood->made(), flood->closed());
    tricklers.reset();  // the orderly stop need not wait for sessions still being made
    flood.reset();
    squatters.reset();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, OperatorsAmongOutsiders,
    ::testing::Values(
        Crowd{"SixtyTricklingAddressesKnownOperator", Crowd::Trickling, 0, true, 10},
        Crowd{"ThirtyFreshAddressesASecondKnownOperator", Crowd::Fresh, 30, true, 10},
        Crowd{"FreshAddressesAtTheHighestRateKnownOperator", Crowd::Fresh, 0, true, 10, 5, 1024},
        Crowd{"ThirtyFreshAddressesASecondNewOperator", Crowd::Fresh, 30, false, 60},
        Crowd{"AnOutsiderBehindTheOperatorsAddress", Crowd::OneAddress, 0, false, 30},
        Crowd{"WrongFirstFramesFromTheKnownOperatorsAddress", Crowd::WrongFrames, 10, true, 10, 6},
        Crowd{"TwelveSquattingAddressesNewOperators", Crowd::Squat, 0, false, 10, 6, 0, 0, 12, 3},
        Crowd{"ADevicesCredentialsFromElevenAddressesThenTheirSquatKnownOperator", Crowd::Squat, 0, true, 10, 3, 0,
              11, 11, 3}),
    [](const ::testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

// Picture-device port: a device logged in before a flood from fresh
// addresses at the highest rate gets in again, ten times of ten, each within
// 10 s tried every 0.5 s, and each at its first try.
TEST(Outsiders, FreshAddressesAtTheHighestRateKeepNoKnownDeviceOut) {
    TestInstallation inst;
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES ('18979', 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (18979, (SELECT max(abonent_id) FROM Abonent), 1)");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', 18979, 'cam1', 'pw1')");
    // A descriptor limit under which the flood fills the way in.
    constexpr int kDescriptors = 1024;
    std::unique_ptr<ServerProcess> server = startServer(inst, kDescriptors);
    if (!server) GTEST_SKIP() << "no prlimit";
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    auto deviceWithin = [](std::chrono::seconds bound) {
        return inWithin(bound, [](int) {
            DuvDevice device(kPictureDevicePort, "127.0.0.250");
            return device.login("CAM00001", "cam1", "pw1").back() == "#OK" && device.logout() == "#OK";
        });
    };
    ASSERT_GE(deviceWithin(std::chrono::seconds(10)).ms, 0);
    auto flood = std::make_unique<ConnectionFlood>(
        ConnectionFlood::Options{.port = kPictureDevicePort, .concurrent = kDescriptors});
    const Clock::time_point floodStart = Clock::now();
    while (flood->closed() == 0 && Clock::now() - floodStart < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(flood->closed(), 0);
    int inTime = 0, atFirst = 0;
    for (int i = 0; i < 10; ++i) {
        const In in = deviceWithin(std::chrono::seconds(10));
        std::printf("device login %d: %.0f ms, %d tries\n", i, in.ms, in.tries);
        if (in.ms >= 0) ++inTime;
        if (in.ms >= 0 && in.tries == 1) ++atFirst;
    }
    EXPECT_EQ(inTime, 10);
    EXPECT_EQ(atFirst, 10);
    std::printf("fresh outsiders made %d, closed %d\n", flood->made(), flood->closed());
    flood.reset();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// A known operator whose opening is slow (connected, then his first frame
// `openingMs` later) against floods from a new address each time on both
// ports, under a small descriptor limit (soft and hard): each of four logins
// is in within 10 s, tried every 0.5 s. `hellos`: the picture-device flood
// sends "LOGDUV1.00" and stalls instead of keeping silent.
struct SlowOpening {
    const char* name;
    int descriptors;
    int openingMs;
    int workstationFloodPerSecond, deviceFloodPerSecond;
    bool hellos;
};

class AKnownOperatorsSlowOpening : public ::testing::TestWithParam<SlowOpening> {};

TEST_P(AKnownOperatorsSlowOpening, GetsInAmongFloods) {
    const SlowOpening& c = GetParam();
    auto installation = operatorsInstallation(5, kCamera);
    TestInstallation& inst = *installation;
    std::unique_ptr<ServerProcess> server = startServer(inst, c.descriptors);
    if (!server) GTEST_SKIP() << "no prlimit";
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    ASSERT_GE(operatorWithin(inst.port(), "op4", std::chrono::seconds(10)).ms, 0);  // his address known
    ConnectionFlood::Options devices{.port = kPictureDevicePort, .perSecond = c.deviceFloodPerSecond,
                                     .concurrent = c.descriptors};
    if (c.hellos) devices.frame = [] { return plainFrame("LOGDUV1.00"); };
    std::vector<std::unique_ptr<ConnectionFlood>> floods;
    floods.push_back(std::make_unique<ConnectionFlood>(devices));
    floods.push_back(std::make_unique<ConnectionFlood>(ConnectionFlood::Options{
        .port = inst.port(), .perSecond = c.workstationFloodPerSecond, .concurrent = c.descriptors}));
    const Clock::time_point floodStart = Clock::now();
    while ((floods[0]->closed() == 0 || floods[1]->closed() == 0) && Clock::now() - floodStart < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int in = 0;
    for (int i = 0; i < 4; ++i) {
        const In got = inWithin(std::chrono::seconds(10), [&](int waitMs) {
            WorkstationClient::Options o = from(inst.port(), "127.0.0.1");
            o.timeoutMs = waitMs;
            WorkstationClient ws(o);
            ws.connect();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.openingMs));
            ws.exchangeKeys();
            if (ws.login("op" + std::to_string(i), "pw").back() != "#OK") return false;
            ws.request("LOGOFF");
            return true;
        });
        std::printf("operator login %d: %.0f ms, %d tries\n", i, got.ms, got.tries);
        if (got.ms >= 0) ++in;
    }
    EXPECT_EQ(in, 4);
    std::printf("outsiders made %d and %d, closed %d and %d\n", floods[0]->made(), floods[1]->made(),
                floods[0]->closed(), floods[1]->closed());
    floods.clear();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, AKnownOperatorsSlowOpening,
    ::testing::Values(SlowOpening{"ThreeSecondsAmongFreshFloodsOfAThousandASecond", 1024, 3000, 1000, 1000, false},
                      SlowOpening{"AThirdOfASecondAmongStalledHellosUnderTwoHundredFiftySix", 256, 300, 20, 100, true}),
    [](const ::testing::TestParamInfo<SlowOpening>& info) { return std::string(info.param.name); });

// Squatters from 12 reused addresses at the default pace, after a restart of
// the server: the operator of 127.0.0.1, known before the restart and so no
// longer, logs in three times of three, each within 10 s tried every 0.5 s.
TEST(Outsiders, ASquatAfterARestartKeepsNoOperatorOut) {
    auto installation = operatorsInstallation(4);
    TestInstallation& inst = *installation;
    {
        ServerProcess before(inst);
        ASSERT_TRUE(before.waitFor(kReady)) << before.output();
        ASSERT_GE(operatorWithin(inst.port(), "op3", std::chrono::seconds(10)).ms, 0);
        before.signal(SIGTERM);
        ASSERT_EQ(before.wait(), 0);
    }
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();
    constexpr int kAddresses = 12, kEach = 3;
    auto squat = std::make_unique<Squatters>(inst.port(), addressesFrom10(kAddresses), kEach, kPaceMs, 300);
    const Clock::time_point start = Clock::now();
    while (squat->made() < kAddresses * (kEach + 1) && Clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) {
        const In in = operatorWithin(inst.port(), "op" + std::to_string(i), std::chrono::seconds(10));
        std::printf("operator login %d: %.0f ms, %d tries\n", i, in.ms, in.tries);
        EXPECT_GE(in.ms, 0) << "login " << i;
    }
    squat.reset();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// A silent flood from a new address each time at 400 a second: newcomers
// from addresses never seen before, operators on the workstation port and
// devices on the picture-device port, each get in within 10 s tried every
// 0.5 s. The newcomers come once the flood has gone on for 10 s (under a
// descriptor limit small enough, it has filled the way in by then).
struct Newcomers {
    const char* name;
    bool devices;
    int count;
    int descriptors;  // the server's limit; 0 the system's
};

class NewcomersAmongASilentFlood : public ::testing::TestWithParam<Newcomers> {};

TEST_P(NewcomersAmongASilentFlood, AllGetIn) {
    const Newcomers& c = GetParam();
    constexpr int kPerSecond = 400, kFloodSeconds = 10;
    // As many open at once as 400 a second for 10 s takes, when the server
    // keeps them all.
    constexpr int kOpenAtOnce = kPerSecond * kFloodSeconds;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < static_cast<rlim_t>(kOpenAtOnce + 256)) GTEST_SKIP() << "the test may open too few descriptors";
    std::vector<std::string> rows = kCamera;
    rows.push_back("INSERT INTO IPAccept (a, b, c, d) VALUES ('127', '0', '2', '*')");
    auto installation = operatorsInstallation(c.count, rows);
    TestInstallation& inst = *installation;
    std::unique_ptr<ServerProcess> server = startServer(inst, c.descriptors);
    if (!server) GTEST_SKIP() << "no prlimit";
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    const int port = c.devices ? kPictureDevicePort : inst.port();
    auto flood = std::make_unique<ConnectionFlood>(
        ConnectionFlood::Options{.port = port, .perSecond = kPerSecond, .concurrent = kOpenAtOnce});
    const Clock::time_point start = Clock::now();
    auto inFullSwing = [&] { return flood->made() >= kOpenAtOnce && (c.descriptors == 0 || flood->closed() > 0); };
    while (!inFullSwing() && Clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(inFullSwing()) << "made " << flood->made() << ", closed " << flood->closed();
    int in = 0;
    for (int i = 0; i < c.count; ++i) {
        const std::string source = "127.0.2." + std::to_string(1 + i);
        const In got = inWithin(std::chrono::seconds(10), [&](int waitMs) {
            if (c.devices) {
                DuvDevice device(kPictureDevicePort, source);
                return device.login("CAM00001", "cam1", "pw1").back() == "#OK" && device.logout() == "#OK";
            }
            WorkstationClient::Options o = from(inst.port(), source);
            o.timeoutMs = waitMs;
            WorkstationClient ws(o);
            return ws.open("op" + std::to_string(i), "pw") == "#OK" && ws.request("LOGOFF") == "LOGOFF";
        });
        std::printf("newcomer %d: %.0f ms, %d tries\n", i, got.ms, got.tries);
        if (got.ms >= 0) ++in;
    }
    EXPECT_EQ(in, c.count);
    std::printf("outsiders made %d, closed %d\n", flood->made(), flood->closed());
    flood.reset();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outsiders, NewcomersAmongASilentFlood,
                         ::testing::Values(Newcomers{"OperatorsAtTheWorkstationPort", false, 3, 0},
                                           Newcomers{"DevicesAtThePictureDevicePort", true, 5, 0},
                                           Newcomers{"OperatorsWhenTheFloodFillsTheWayIn", false, 3, 1024},
                                           Newcomers{"DevicesWhenTheFloodFillsTheWayIn", true, 5, 1024}),
                         [](const ::testing::TestParamInfo<Newcomers>& info) { return std::string(info.param.name); });

// Floods from a new address each time at the highest rate on both ports at
// once, under a descriptor limit they fill: a card chain's reports are each
// acknowledged within a second of their first sending.
TEST(Outsiders, ReportsAreAcknowledgedWithinASecondUnderTheHighestFlood) {
    constexpr int kDescriptors = 1024;
    constexpr int kReports = 15;
    FakeSerialDevice dev;
    auto installation = chainInstallation(dev);
    TestInstallation& inst = *installation;
    std::unique_ptr<ServerProcess> server = startServer(inst, kDescriptors);
    if (!server) GTEST_SKIP() << "no prlimit";
    ASSERT_TRUE(server->waitFor(kReady)) << server->output();
    FakeCardChain chain(&dev);
    const Clock::time_point start = Clock::now();
    while (!chain.isIdentified() && Clock::now() - start < std::chrono::seconds(60)) chain.serve(0, false);
    ASSERT_TRUE(chain.isIdentified());
    std::vector<std::unique_ptr<ConnectionFlood>> floods;
    for (int port : {inst.port(), kPictureDevicePort})
        floods.push_back(std::make_unique<ConnectionFlood>(
            ConnectionFlood::Options{.port = port, .concurrent = kDescriptors / 2 + 100}));
    const Clock::time_point floodStart = Clock::now();
    while ((floods[0]->closed() == 0 || floods[1]->closed() == 0) &&
           Clock::now() - floodStart < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(floods[0]->closed(), 0);
    ASSERT_GT(floods[1]->closed(), 0);
    const int made0 = floods[0]->made() + floods[1]->made();
    double slowestMs = 0;
    for (int i = 0; i < kReports; ++i) {
        const Clock::time_point sent = Clock::now();
        ASSERT_TRUE(chain.serveUntilAcknowledged(i, std::chrono::seconds(30))) << i;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        slowestMs = std::max(slowestMs, ms);
        EXPECT_LT(ms, 1000) << "report " << i;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    std::printf("slowest acknowledgement %.0f ms; outsiders %.0f a second\n", slowestMs,
                (floods[0]->made() + floods[1]->made() - made0) / seconds);
    for (int i = 0; i < kReports; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(inst.scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
    floods.clear();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

}  // namespace
}  // namespace orva::test
