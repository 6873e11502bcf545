// TCP listener and frames over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "IO/CTCP.h"
#include "Util/CException.h"
#include "Util/Thread.h"
#include "platform/Notice.h"
#include "platform/Quit.h"
#include "platform/Settings.h"
#include "support/Loopback.h"
#include "support/ScopedTiming.h"
#include "support/StdoutWatch.h"
#include "support/TestPorts.h"

using orva::test::bytes;
using orva::test::LoopbackPair;
using orva::test::plainFrame;
using orva::test::readExact;
using orva::test::StdoutWatch;
using orva::test::str;
using orva::test::writeAll;

namespace {

// Receives one frame and returns the exception message, or "" when it came through.
std::string recFailure(CTCP& tcp, int s, int sliceMs, ByteArray* out = nullptr) {
    ByteArray local;
    try {
        tcp.RecData(s, out ? out : &local, sliceMs);
        return "";
    } catch (CException& ex) {
        return ex.getMessage().str();
    }
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

const char* const kDisconnected = "Socket Error: disconected client";
const char* const kUnnormal = "Client send unnormal data";

}  // namespace

TEST(CTCP, FramesCrossBothWaysPlainThenKeyedThenPlainAgain) {
    LoopbackPair link;
    CTCP server, client;
    ByteArray in;

    ByteArray ok = bytes("#OK");
    EXPECT_EQ(server.SendData(link.server(), &ok), 7);
    EXPECT_EQ(readExact(link.client(), 7), std::string("\x03\0\0\0#OK", 7));

    const ZTString key(orva::Settings::get().keyLink);
    ASSERT_EQ(key.str(), "0123456789abcdef0123456789abcdef");
    server.setEnigma(key);
    client.setEnigma(key);

    // The keyed frame on the wire, and the caller's bytes left plain so the
    // same array can be sent again to give the same frame.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(server.SendData(link.server(), &ok), 7);
        EXPECT_EQ(readExact(link.client(), 7), std::string("\x03\0\0\0\x5E\xF2\xC3", 7));
        EXPECT_EQ(str(ok), "#OK");
    }

    const std::string longText = "LOG 1.1.0.8 with more than one cipher block in it: 0123456789";
    for (const std::string& text : {std::string("#OK"), std::string(), longText}) {
        ByteArray out = bytes(text);
        ASSERT_EQ(client.SendData(link.client(), &out), static_cast<int>(text.size()) + 4);
        ASSERT_EQ(server.RecData(link.server(), &in, 1000), 1);
        EXPECT_EQ(str(in), text);
        ASSERT_EQ(server.SendData(link.server(), &out), static_cast<int>(text.size()) + 4);
        ASSERT_EQ(client.RecData(link.client(), &in, 1000), 1);
        EXPECT_EQ(str(in), text);
    }

    server.setEnigma("");
    client.setEnigma("");
    EXPECT_EQ(server.SendData(link.server(), &ok), 7);
    EXPECT_EQ(readExact(link.client(), 7), std::string("\x03\0\0\0#OK", 7));
}

TEST(CTCP, ReceivedLengthIsLimitedTo8192) {
    struct Case {
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {{0, true}, {8192, true}, {8193, false}, {0x80000000u, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        LoopbackPair link;
        std::string frame;
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(c.length >> (8 * i)));
        if (c.accepted) frame += std::string(c.length, 'x');
        ASSERT_TRUE(writeAll(link.client(), frame));
        CTCP tcp;
        ByteArray in = bytes("old content");
        std::string failure = recFailure(tcp, link.server(), 1000, &in);
        if (c.accepted) {
            EXPECT_EQ(failure, "") << c.length;
            EXPECT_EQ(str(in), std::string(c.length, 'x'));
        } else {
            EXPECT_EQ(failure, kUnnormal) << c.length;
        }
    }
}

TEST(CTCP, TwentyOneQuietSlicesEndTheFrame) {
    LoopbackPair link;
    CTCP tcp;
    ASSERT_TRUE(writeAll(link.client(), std::string("\x05\0", 2)));  // half a length, then silence
    testing::internal::CaptureStdout();
    std::string failure = recFailure(tcp, link.server(), 5);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, kDisconnected);
    EXPECT_EQ(StdoutWatch::occurrences(log, "timeOut: "), 21);
}

TEST(CTCP, PeerThatClosesEndsTheFrameWithoutWaitingForSlices) {
    LoopbackPair link;
    CTCP tcp;
    ASSERT_TRUE(writeAll(link.client(), plainFrame("#OK") + std::string("\x09\0\0\0ab", 6)));
    link.closeClient();
    ByteArray in;
    ASSERT_EQ(tcp.RecData(link.server(), &in, 60000), 1);  // what came before the close is still served
    EXPECT_EQ(str(in), "#OK");

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    std::string failure = recFailure(tcp, link.server(), 60000);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, kDisconnected);
    EXPECT_EQ(StdoutWatch::occurrences(log, "timeOut_1: "), 1);
    EXPECT_LT(took, std::chrono::seconds(30));  // far below a single slice
}

// A peer that goes away while frames are being sent must not kill the
// process with SIGPIPE: the send fails and reports -1.
TEST(CTCP, SendToAPeerThatHasGoneReportsFailureWithoutASignal) {
    LoopbackPair link;
    link.closeClient();
    CTCP tcp;
    ByteArray big(8192);
    testing::internal::CaptureStdout();
    int result = 0;
    for (int i = 0; i < 200 && result != -1; ++i) result = tcp.SendData(link.server(), &big);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("b\xEF\xBF\xBD\xEF\xBF\xBD" "d funkcji send()"), std::string::npos);
}

// A workstation that stops reading: the frame cannot leave, and after the
// send limit the sending thread gets -1 (a lost connection, shut down so the
// peer sees the end too) and goes on with its next piece of work.
class StuckPeerSender : public Thread {
public:
    StuckPeerSender(int stuck, int healthy) : stuck_(stuck), healthy_(healthy) {}
    ~StuckPeerSender() override { threadStop(5); }
    int threadMain(void*) override {
        ByteArray big(4 * 1024 * 1024);
        const auto t0 = std::chrono::steady_clock::now();
        result = tcp_.SendData(stuck_, &big);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        ByteArray next = bytes("#OK");
        nextResult = tcp_.SendData(healthy_, &next);
        return 0;
    }
    std::atomic<int> result{0}, nextResult{0};
    std::atomic<int64_t> tookMs{-1};

private:
    CTCP tcp_;
    int stuck_, healthy_;
};

TEST(CTCPThreaded, APeerThatNeverReadsFailsTheSendAtTheSendLimit) {
    orva::test::ScopedTiming limit(CTCP::kSendLimitSetting, 300);
    LoopbackPair stuck, healthy;
    // Small buffers on both sides, so a few megabytes cannot all be taken in.
    const int small = 16 * 1024;
    setsockopt(stuck.server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(stuck.client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    testing::internal::CaptureStdout();
    {
        StuckPeerSender sender(stuck.server(), healthy.server());
        ASSERT_TRUE(sender.threadStart(false));
        // The thread went on: its next frame arrives on the other connection.
        EXPECT_EQ(readExact(healthy.client(), 7, 20000), plainFrame("#OK"));
        sender.threadStop(5);
        EXPECT_EQ(sender.result.load(), -1);
        EXPECT_GE(sender.tookMs.load(), 250);
        EXPECT_LT(sender.tookMs.load(), 10000);
        EXPECT_EQ(sender.nextResult.load(), 7);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("within 300 ms; connection lost"), std::string::npos) << log;
    EXPECT_NE(log.find("b\xEF\xBF\xBD\xEF\xBF\xBD" "d funkcji send()"), std::string::npos);
    // The connection is shut down: the peer, reading what got through, meets its end.
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(stuck.client(), buf, sizeof buf, 0);
    } while (n > 0);
    EXPECT_EQ(n, 0);
}

// A connection waiting for its next frame ends at once when its thread is
// stopped, instead of sitting out its slices.
class FrameWaiter : public Thread {
public:
    explicit FrameWaiter(int s) : s_(s) {}
    ~FrameWaiter() override { threadStop(5); }
    int threadMain(void*) override {
        started = true;
        ByteArray in;
        try {
            tcp_.RecData(s_, &in, 60000);
            failure = "no exception";
        } catch (CException& ex) {
            failure = ex.getMessage().str();
        }
        return 0;
    }
    std::atomic<bool> started{false};
    std::string failure;

private:
    CTCP tcp_;
    int s_;
};

TEST(CTCPThreaded, StoppingAThreadEndsItsWaitForAFrame) {
    LoopbackPair link;
    FrameWaiter waiter(link.server());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(waiter.threadStart(false));
    while (!waiter.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside its first slice
    const auto t0 = std::chrono::steady_clock::now();
    waiter.threadStop(1);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(took, 10000);  // far below the slice, with seconds for a loaded machine
    EXPECT_EQ(waiter.failure, "Socket Error: disconected client");
    EXPECT_NE(log.find("CTCP::recvtimeout stopped"), std::string::npos) << log;
}

TEST(CTCP, ListenerAcceptsAConnectionWithItsPeerAddress) {
    CTCP listener;
    const int s = listener.InitSocket(0);
    ASSERT_GT(s, 2);
    EXPECT_EQ(listener.getSocket(), s);
    EXPECT_EQ(listener.getSockAddr_In().sin_family, AF_INET);
    EXPECT_EQ(listener.getSockAddr_In().sin_addr.s_addr, htonl(INADDR_ANY));

    const int c = orva::test::connectLoopback(portOf(s));
    ASSERT_GE(c, 0);
    SOCKET accepted = INVALID_SOCKET;
    sockaddr_in peer{};
    ASSERT_EQ(listener.AcceptConnect(&accepted, &peer), 1);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(peer.sin_port), portOf(c));

    // A connection's CTCP copied from the listener frames on the accepted socket.
    CTCP conn;
    conn.setSocket(listener.getSocket());
    conn.setSockAddr_In(listener.getSockAddr_In());
    ASSERT_TRUE(writeAll(c, plainFrame("PUBLIC_KEY")));
    ByteArray in;
    ASSERT_EQ(conn.RecData(accepted, &in, 1000), 1);
    EXPECT_EQ(str(in), "PUBLIC_KEY");
    ::close(accepted);
    ::close(c);
    ::close(s);
}

// After a quick restart the port must bind again although the connection the
// previous listener served still lingers in TIME_WAIT.
TEST(CTCP, RestartBindsThePortAgainWhileOldConnectionsLinger) {
    // A reserved port: between the two listeners no other process takes it.
    const int port = orva::test::reservePort();
    CTCP first;
    const int s = first.InitSocket(port);
    ASSERT_GT(s, 0);
    const int c = orva::test::connectLoopback(port);
    SOCKET accepted = INVALID_SOCKET;
    sockaddr_in peer{};
    ASSERT_EQ(first.AcceptConnect(&accepted, &peer), 1);
    ::close(accepted);  // the server side closes first and keeps TIME_WAIT
    EXPECT_EQ(readExact(c, 1, 2000), "");
    ::close(c);
    ::close(s);

    CTCP second;
    const int again = second.InitSocket(port);
    EXPECT_GT(again, 0);
    if (again > 0) ::close(again);
}

TEST(CTCP, BusyPortOnTheMainThreadLogsAndPostsQuit) {
    CTCP first;
    const int s = first.InitSocket(0);
    ASSERT_GT(s, 0);
    const int port = portOf(s);
    ASSERT_TRUE(orva::onMainThread());
    orva::clearQuit();

    CTCP second;
    testing::internal::CaptureStdout();
    EXPECT_EQ(second.InitSocket(port), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("CTCP::BindSocket(" + std::to_string(port) +
                       ") nie powiod\xEF\xBF\xBDo si\xEF\xBF\xBD. Najprawdopodopodobniej port jest juz "
                       "u\xEF\xBF\xBDywany"),
              std::string::npos)
        << log;
    int code = -1;
    EXPECT_TRUE(orva::quitRequested(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(second.getSocket(), INVALID_SOCKET);
    orva::clearQuit();
    ::close(s);
}

TEST(CTCP, GetIPResolvesNamesToDottedAddresses) {
    CTCP tcp;
    EXPECT_EQ(tcp.getIP("localhost").str(), "127.0.0.1");
    EXPECT_EQ(tcp.getIP("127.0.0.1").str(), "127.0.0.1");
    EXPECT_EQ(tcp.getIP("a..b").str(), "ERROR");  // not a valid name: refused before any lookup
    // This computer: its own address, never a loopback one (or "ERROR" when it has none).
    const std::string self = tcp.getIP("").str();
    in_addr parsed{};
    if (self != "ERROR") {
        ASSERT_EQ(inet_pton(AF_INET, self.c_str(), &parsed), 1) << self;
        EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << self;
    }
}

// A bind failure on any other thread than the main one is only logged: it
// must not stop the program.
TEST(CTCPThreaded, BusyPortOffTheMainThreadOnlyLogs) {
    CTCP first;
    const int s = first.InitSocket(0);
    ASSERT_GT(s, 0);
    orva::clearQuit();
    int result = -1;
    std::thread other([&] {
        CTCP second;
        result = second.InitSocket(portOf(s));
    });
    other.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(orva::quitRequested());
    ::close(s);
}

// Length and payload arriving in pieces, with pauses well inside a slice,
// make one frame.
TEST(CTCPThreaded, PiecesArrivingWithShortPausesAreReassembled) {
    LoopbackPair link;
    const std::string payload(3000, 'p');
    const std::string frame = plainFrame(payload);
    std::thread sender([&] {
        const size_t cuts[] = {1, 3, 4, 5, 1000, 2999, frame.size()};
        size_t from = 0;
        for (size_t to : cuts) {
            writeAll(link.client(), frame.substr(from, to - from));
            from = to;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    CTCP tcp;
    ByteArray in;
    testing::internal::CaptureStdout();
    std::string failure = recFailure(tcp, link.server(), 5000, &in);
    std::string log = testing::internal::GetCapturedStdout();
    sender.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(str(in), payload);
    EXPECT_EQ(StdoutWatch::occurrences(log, "timeOut"), 0);
}

// The failures that would have been modal boxes are notices that never wait.
TEST(CTCP, AcceptAndListenFailuresShowTheirNotices) {
    orva::captureNotices(true);
    orva::takeNotices();
    CTCP none;  // no listening socket
    SOCKET s = 123;
    EXPECT_EQ(none.AcceptConnect(&s, nullptr), -1);
    EXPECT_EQ(s, 123);
    EXPECT_FALSE(none.ListenSocket(1));
    auto notices = orva::takeNotices();
    orva::captureNotices(false);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].title, "B\xEF\xBF\xBD\xEF\xBF\xBD" "D");
    EXPECT_EQ(notices[0].text, "CTCP::AcceptConnect()\nINVALID_SOCKET");
    EXPECT_EQ(notices[1].title, "B\xEF\xBF\xBD\xEF\xBF\xBD" "D");
    EXPECT_EQ(notices[1].text, "B\xEF\xBF\xBD\xEF\xBF\xBD" "d odczytu na sockecie.");
}
