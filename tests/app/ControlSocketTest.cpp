// The control socket: who may make it and talk to it, and the requests it
// serves for the main thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>

#include "app/ControlClient.h"
#include "app/ControlProtocol.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Settings.h"
#include "support/ProgramLog.h"
#include "tests/app/ShellTestSupport.h"

namespace {

using shelltest::ask;
using shelltest::connectTo;
using shelltest::ServedShell;
using shelltest::T;

// Whether a server accepts connections on the socket file.
bool listening(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket file nobody listens on, as a killed server leaves it.
void makeStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

// Reads what the server sends on `fd` until it closes (at most 10 s).
std::string readToEnd(int fd) {
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

TEST(ControlSocket, PeerMustBeTheServersOwnUser) {
    const struct {
        uid_t server, peer;
        bool served;
    } cases[] = {{1000, 1000, true}, {0, 0, true}, {1000, 1001, false}, {1000, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(orva::ControlSocket::peerAllowed(c.server, c.peer), c.served) << c.server << "/" << c.peer;
}

// The asking side sends nothing to a listener of another user: in a folder
// others can write, someone else may hold the socket's name.
TEST(ControlSocket, ListenerMustBeOurOwnUserOrRoot) {
    const struct {
        uid_t self, listener;
        bool trusted;
    } cases[] = {{1000, 1000, true}, {1000, 0, true}, {0, 0, true}, {1000, 1001, false}, {0, 1000, false}};
    for (const auto& c : cases)
        EXPECT_EQ(orva::control::listenerTrusted(c.self, c.listener), c.trusted) << c.self << "/" << c.listener;
}

TEST(ControlSocket, IsOwnerOnlyBeforeTheFirstAccept) {
    ServedShell s;
    const mode_t old = umask(0);  // a permissive umask must not leak into the file
    std::string error;
    const bool opened = s.control.open(s.socketPath(), s.lock, &error);
    umask(old);
    ASSERT_TRUE(opened) << error;
    struct stat st {};
    ASSERT_EQ(lstat(s.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(s.control.served(), 0);
}

TEST(ControlSocket, OnlyTheLockHolderReplacesAStaleFile) {
    ServedShell s;
    makeStaleSocket(s.socketPath());
    ASSERT_NE(inodeOf(s.socketPath()), 0u);
    ASSERT_FALSE(listening(s.socketPath()));

    orva::InstanceLock notHeld;  // a second server that did not get the lock
    std::string error;
    EXPECT_FALSE(s.control.open(s.socketPath(), notHeld, &error));
    EXPECT_NE(inodeOf(s.socketPath()), 0u);
    EXPECT_FALSE(listening(s.socketPath()));

    ASSERT_TRUE(s.control.open(s.socketPath(), s.lock, &error)) << error;
    EXPECT_TRUE(listening(s.socketPath()));
}

TEST(ControlSocket, LeavesAFileThatIsNoSocketOrIsInUse) {
    ServedShell s;
    orva::test::writeFile(s.socketPath(), "keep me");
    std::string error;
    EXPECT_FALSE(s.control.open(s.socketPath(), s.lock, &error));
    EXPECT_EQ(orva::test::readFile(s.socketPath()), "keep me");

    ServedShell other;  // a live socket of another server at the same path
    ASSERT_TRUE(other.control.open(other.socketPath(), other.lock, &error)) << error;
    EXPECT_FALSE(s.control.open(other.socketPath(), s.lock, &error));
    EXPECT_NE(error.find("listens"), std::string::npos) << error;
}

TEST(ControlSocket, UnusablePathGivesANoticeAndNoSocket) {
    ServedShell s;
    orva::captureNotices(true);
    EXPECT_FALSE(s.control.start(s.dir.file("missing-dir/orvaserver.ctl"), s.lock));
    EXPECT_FALSE(s.control.start(std::string(200, 'x'), s.lock));
    const auto notices = orva::takeNotices();
    orva::captureNotices(false);
    EXPECT_EQ(notices.size(), 2u);
}

TEST(ControlProtocol, RequestsAndReplies) {
    using orva::control::Command;
    std::string bytes, error;
    EXPECT_TRUE(orva::control::encodeRequest({Command::Exit, {"op1", "pa ss"}}, &bytes, &error));
    EXPECT_EQ(bytes, "EXIT\nop1\npa ss\n");
    EXPECT_FALSE(orva::control::encodeRequest({Command::Exit, {"op1", "a\nSTATUS"}}, &bytes, &error));
    EXPECT_FALSE(orva::control::encodeRequest({Command::Backup, {"relative.bak"}}, &bytes, &error));
    EXPECT_FALSE(orva::control::encodeRequest({Command::Exit, {"op1"}}, &bytes, &error));
    EXPECT_TRUE(orva::control::validLine(std::string(1024, 'a')));
    EXPECT_FALSE(orva::control::validLine(std::string(1025, 'a')));
    EXPECT_FALSE(orva::control::validLine(std::string("a\0b", 3)));

    orva::ShellReply ok;
    ok.ok = true;
    ok.lines = {"a", "b\nc"};
    EXPECT_EQ(orva::control::encodeReply(ok), "OK\na\nb c\n");
    orva::control::Reply r;
    ASSERT_TRUE(orva::control::decodeReply("OK\na\nb c\n", &r));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b c"}));
    ASSERT_TRUE(orva::control::decodeReply("ERR no\n", &r));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lines, std::vector<std::string>{"no"});
    EXPECT_FALSE(orva::control::decodeReply("", &r));
    EXPECT_FALSE(orva::control::decodeReply("OK", &r));
}

class ControlSocketThreaded : public shelltest::TextsTest {
protected:
    void SetUp() override { orva::Settings::get().setTimingMs("control_read", 300); }
    void TearDown() override { orva::Settings::get().setTimingMs("control_read", 5000); }
};

TEST_F(ControlSocketThreaded, SameUserRequestsAreServed) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::string status, about;
    EXPECT_EQ(s.serveWhile([&] {
        status = ask(s.socketPath(), "STATUS\n");
        about = ask(s.socketPath(), "ABOUT\n");
    }),
              0);
    EXPECT_EQ(status, "OK\n" + T(601) + "\n" + T(607) + " 2024-05-06 07:08:09\n" + T(608) + " 192.0.2.7 : 3000\n" +
                          T(609) + " 2\n" + T(610) + " 41\n" + T(611) + " COM1, COM3\n" + T(612) + " 2\n");
    EXPECT_EQ(about, "OK\n" + T(600) + "\nv.1.1.2.1  dbv.1.0d\n");
    EXPECT_EQ(s.control.served(), 2);
}

TEST_F(ControlSocketThreaded, WrongPasswordIsRefusedThenTheRightOneStops) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::string wrong, right;
    const int code = s.serveWhile([&] {
        wrong = ask(s.socketPath(), "EXIT\nop1\nwrong\n");
        right = ask(s.socketPath(), "EXIT\nop1\nsecret1\n");
    }, true);
    EXPECT_EQ(wrong, "ERR " + T(622) + "\n");
    EXPECT_EQ(right, "OK\n");
    EXPECT_EQ(code, 1);  // the stop ran on the main loop after the reply
    EXPECT_EQ(s.backend.takeCalls(),
              (std::vector<std::string>{"loginExists op1", "loginExists op1", "closeProgram op1"}));
}

TEST_F(ControlSocketThreaded, BackupAndRestoreGoToTheBackend) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::string backup, badRestore, restore;
    const int code = s.serveWhile([&] {
        backup = ask(s.socketPath(), "BACKUP\n/srv/out.bak\n");
        s.backend.restoreOk = false;
        badRestore = ask(s.socketPath(), "RESTORE\n/srv/bad.bak\n");
        s.backend.restoreOk = true;
        restore = ask(s.socketPath(), "RESTORE\n/srv/good.bak\n");
    }, true);
    EXPECT_EQ(backup, "OK\n/srv/out.bak\n");
    EXPECT_EQ(badRestore, "ERR cannot read icon.dll\n");
    EXPECT_EQ(restore, "OK\nin place\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(s.backend.takeCalls(), (std::vector<std::string>{"backup /srv/out.bak", "checkRestore /srv/bad.bak",
                                                               "checkRestore /srv/good.bak", "restore /srv/good.bak",
                                                               "endAfterRestore"}));
}

// Past its commit point a restore ends the server even when its asker
// leaves during the commit and never reads the answer.
TEST_F(ControlSocketThreaded, ARestoreWhoseAskerLeavesDuringTheCommitStillEnds) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.restoreWaitMs = 500;
    const std::string commit = "restore /srv/good.bak";
    const int code = s.serveWhile([&] {
        const int fd = connectTo(s.socketPath());
        ASSERT_GE(fd, 0);
        const std::string request = "RESTORE\n/srv/good.bak\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The commit has begun: the asker goes.
        while (!s.backend.called(commit)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        close(fd);
    }, true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(s.backend.takeCalls(),
              (std::vector<std::string>{"checkRestore /srv/good.bak", commit, "endAfterRestore"}));
}

// Once a restore is committed, every request that would change files or
// end the server is refused at once, while the commit still runs, and none
// reaches the backend.
TEST_F(ControlSocketThreaded, PastACommitEveryChangingRequestIsRefusedAtOnce) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.restoreWaitMs = 1000;
    const std::string ending = "ERR " + std::string(orva::Shell::kEnding) + "\n";
    std::vector<std::string> replies;
    const int code = s.serveWhile([&] {
        std::string restored;
        std::thread first([&] { restored = ask(s.socketPath(), "RESTORE\n/srv/good.bak\n"); });
        while (!s.backend.called("restore /srv/good.bak")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (const char* request : {"BACKUP\n/srv/out.bak\n", "RESTORE\n/srv/other.bak\n", "EXIT\nop1\nsecret1\n"})
            replies.push_back(ask(s.socketPath(), request));
        // All answered while the commit still runs.
        EXPECT_FALSE(s.backend.called("endAfterRestore"));
        first.join();
        orva::control::Reply reply;
        EXPECT_TRUE(orva::control::decodeReply(restored, &reply) && reply.ok) << restored;
    }, true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(replies, std::vector<std::string>(3, ending));
    EXPECT_EQ(s.backend.takeCalls(),
              (std::vector<std::string>{"checkRestore /srv/good.bak", "restore /srv/good.bak", "endAfterRestore"}));
}

// STATUS and ABOUT asked while a restore is committed (the database closed)
// or behind an exit: a true answer or the ending's refusal, never what a
// closed database gives.
TEST_F(ControlSocketThreaded, StatusAndAboutBehindARestoreOrAnExitAreTrueOrRefused) {
    const std::string ending = "ERR " + std::string(orva::Shell::kEnding) + "\n";
    const std::string status = "OK\n" + T(601) + "\n" + T(607) + " 2024-05-06 07:08:09\n" + T(608) +
                               " 192.0.2.7 : 3000\n" + T(609) + " 2\n" + T(610) + " 41\n" + T(611) + " COM1, COM3\n" +
                               T(612) + " 2\n";
    const std::string about = "OK\n" + T(600) + "\nv.1.1.2.1  dbv.1.0d\n";
    for (const char* ender : {"RESTORE\n/srv/good.bak\n", "EXIT\nop1\nsecret1\n"}) {
        SCOPED_TRACE(ender);
        ServedShell s;
        ASSERT_TRUE(s.start());
        s.backend.restoreWaitMs = 500;
        std::string ended, statusReply, aboutReply;
        const int code = s.serveWhile([&] {
            std::thread first([&] { ended = ask(s.socketPath(), ender); });
            if (ender[0] == 'R') {
                // The commit is under way: both wait behind it.
                while (!s.backend.called("restore /srv/good.bak"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                first.join();  // answered: the stop follows
            }
            std::thread second([&] { statusReply = ask(s.socketPath(), "STATUS\n"); });
            aboutReply = ask(s.socketPath(), "ABOUT\n");
            second.join();
            if (first.joinable()) first.join();
        }, true);
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(ended.starts_with("OK\n")) << ended;
        EXPECT_TRUE(statusReply == status || statusReply == ending) << statusReply;
        EXPECT_TRUE(aboutReply == about || aboutReply == ending) << aboutReply;
    }
}

// An asker waits through silence no longer than control_reply, whose least
// value is 1000 ms: at that value a long backup, and the requests queued
// behind it on the main thread, are waited for to their answers.
TEST_F(ControlSocketThreaded, EveryAskerHearsTheServerUntilItsAnswer) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.backupWaitMs = 2500;
    constexpr int64_t kLeastReplyLimitMs = 1000;
    const auto asked = [&](orva::control::Request request, orva::control::Reply* reply) {
        std::string error;
        const orva::control::AskResult r =
            orva::control::request(s.socketPath(), std::move(request), kLeastReplyLimitMs, reply, &error);
        EXPECT_EQ(r, orva::control::AskResult::Answered) << error;
    };
    orva::control::Reply backup, status, about;
    EXPECT_EQ(s.serveWhile([&] {
        std::thread first([&] { asked({orva::control::Command::Backup, {"/srv/out.bak"}}, &backup); });
        while (!s.backend.called("backup /srv/out.bak")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Both wait on the main thread behind the backup.
        std::thread second([&] { asked({orva::control::Command::Status, {}}, &status); });
        asked({orva::control::Command::About, {}}, &about);
        second.join();
        first.join();
    }),
              0);
    EXPECT_TRUE(backup.ok);
    EXPECT_TRUE(status.ok);
    EXPECT_TRUE(about.ok);
}

// Many more askers than actions in hand, all behind a long backup, each
// waiting through silence no longer than the least control_reply: every one
// is taken at once and hears the server until its answer, a refusal among
// them.
TEST_F(ControlSocketThreaded, AskersPastThoseInHandHearTheServerUntilTheirAnswers) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.backupWaitMs = 2500;
    s.backend.restoreOk = false;
    constexpr int64_t kLeastReplyLimitMs = 1000;
    constexpr int kAskers = 20;
    using orva::control::Command;
    struct Asked {
        orva::control::Request request;
        orva::control::AskResult result = orva::control::AskResult::NoServer;
        orva::control::Reply reply;
        std::string error;
    };
    std::vector<Asked> asked(kAskers + 1);
    asked[0].request = {Command::Backup, {"/srv/out.bak"}};
    for (int i = 1; i <= kAskers; ++i)
        asked[i].request = i == kAskers / 2 ? orva::control::Request{Command::Restore, {"/srv/bad.bak"}}
                                            : orva::control::Request{i % 2 ? Command::Status : Command::About, {}};
    const auto ask = [&](Asked& a) {
        a.result = orva::control::request(s.socketPath(), a.request, kLeastReplyLimitMs, &a.reply, &a.error);
    };
    EXPECT_EQ(s.serveWhile([&] {
        std::thread first([&] { ask(asked[0]); });
        while (!s.backend.called("backup /srv/out.bak")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<std::thread> others;
        for (int i = 1; i <= kAskers; ++i) others.emplace_back([&, i] { ask(asked[i]); });
        for (std::thread& t : others) t.join();
        first.join();
    }),
              0);
    for (int i = 0; i <= kAskers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(asked[i].result, orva::control::AskResult::Answered) << asked[i].error;
        if (asked[i].request.command == Command::Restore) {
            EXPECT_FALSE(asked[i].reply.ok);
            EXPECT_EQ(asked[i].reply.lines, std::vector<std::string>{"cannot read icon.dll"});
        } else {
            EXPECT_TRUE(asked[i].reply.ok);
        }
    }
}

// The requests waiting for room in hand are at most [limits]
// max_control_waiting: one more is refused at once, and those taken are
// all answered once the backup ahead of them ends.
TEST_F(ControlSocketThreaded, WaitingPastTheLimitIsRefusedAtOnce) {
    orva::Settings::get().setLimit("max_control_waiting", 2);
    struct Restore {
        ~Restore() { orva::Settings::get().setLimit("max_control_waiting", 64); }
    } restoreLimit;
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.holdBackup = true;
    // Waits until the server has said on `fd` that its whole request was taken.
    const auto heard = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        return poll(&p, 1, 10000) == 1 && recv(fd, buf, sizeof buf, MSG_PEEK) > 0;
    };
    std::vector<int> taken;
    std::vector<std::string> replies;
    std::string refused;
    s.serveWhile([&] {
        // The backup and seven more in hand, two waiting.
        for (int i = 0; i < 10; ++i) {
            const int fd = connectTo(s.socketPath());
            ASSERT_GE(fd, 0);
            const std::string request = i == 0 ? "BACKUP\n/srv/out.bak\n" : "STATUS\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            taken.push_back(fd);
            if (i == 0)
                while (!s.backend.called("backup /srv/out.bak"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const int fd : taken) EXPECT_TRUE(heard(fd));
        refused = ask(s.socketPath(), "ABOUT\n");
        s.backend.holdBackup = false;
        for (const int fd : taken) {
            replies.push_back(readToEnd(fd));
            close(fd);
        }
    });
    EXPECT_EQ(refused, "ERR " + std::string(orva::ControlSocket::kTooManyWaiting) + "\n");
    ASSERT_EQ(replies.size(), 10u);
    const std::string keepAlive = orva::control::kKeepAlive;
    for (size_t i = 0; i < replies.size(); ++i) {
        while (replies[i].starts_with(keepAlive)) replies[i].erase(0, keepAlive.size());
        orva::control::Reply reply;
        EXPECT_TRUE(orva::control::decodeReply(replies[i], &reply) && reply.ok) << i << ": " << replies[i];
    }
}

TEST_F(ControlSocketThreaded, RaisedCommandIsRefusedAndTheServerServesOn) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.backend.statusFailure = "no row port";
    std::string failed, about;
    EXPECT_EQ(s.serveWhile([&] {
        failed = ask(s.socketPath(), "STATUS\n");
        about = ask(s.socketPath(), "ABOUT\n");
    }),
              0);
    EXPECT_EQ(failed, "ERR no row port\n");
    EXPECT_EQ(about, "OK\n" + T(600) + "\nv.1.1.2.1  dbv.1.0d\n");
}

TEST_F(ControlSocketThreaded, MalformedRequestsAreRefused) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    const struct {
        std::string request, reply;
    } cases[] = {
        {"HELLO\n", "ERR unknown request\n"},
        {"status\n", "ERR unknown request\n"},
        {"BACKUP\nrelative.bak\n", "ERR the path must be absolute\n"},
        {"EXIT\n" + std::string(1025, 'a') + "\nx\n", "ERR line too long\n"},
        {"EXIT\n" + std::string(5000, 'a'), "ERR line too long\n"},
        {"EXIT\nop\x01\nx\n", "ERR control characters in the request\n"},
        {"EXIT\nop1\n", "ERR request timed out\n"},  // the password never comes
    };
    std::vector<std::string> replies;
    s.serveWhile([&] {
        for (const auto& c : cases) replies.push_back(ask(s.socketPath(), c.request));
    });
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], cases[i].reply) << i;
    EXPECT_TRUE(s.backend.takeCalls().empty());
}

TEST_F(ControlSocketThreaded, SilentPeerDoesNotHoldTheMainLoop) {
    orva::Settings::get().setTimingMs("control_read", 5000);
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::atomic<bool> ran{false};
    const int code = s.serveWhile([&] {
        const int fd = connectTo(s.socketPath());
        ASSERT_GE(fd, 0);
        while (s.control.served() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The socket's thread now waits for this silent peer; the main loop still runs.
        std::atomic<bool> done{false};
        s.loop.post([&] {
            ran = true;
            done = true;
        });
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(fd);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ran);
}

TEST_F(ControlSocketThreaded, PasswordNeverReachesTheLog) {
    orva::test::ProgramLogCapture log;
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.serveWhile([&] { ask(s.socketPath(), "EXIT\nop1\nhunter2-x\n"); });
    bool sawRequest = false;
    for (const std::string& record : log.records()) {
        EXPECT_EQ(record.find("hunter2-x"), std::string::npos) << record;
        if (record.find("EXIT op1") != std::string::npos) sawRequest = true;
    }
    EXPECT_TRUE(sawRequest);
}

// A local flood of connections that never send closes one waiting
// connection for each new one past the 32 read at once; the log says so at
// most once a minute of the program clock, with how many since its last line.
TEST_F(ControlSocketThreaded, ClosingForANewConnectionIsLoggedOnceAMinute) {
    orva::Settings::get().setTimingMs("control_read", 60000);
    orva::Clock::setManual(1700000000000);
    orva::test::ProgramLogCapture log;
    std::vector<int> held;
    {
        ServedShell s;
        ASSERT_TRUE(s.start());
        auto connectUntilServed = [&](int served) {
            while (static_cast<int>(held.size()) < served) held.push_back(connectTo(s.socketPath()));
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (s.control.served() < served && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(s.control.served(), served);
        };
        connectUntilServed(32 + 10);
        orva::Clock::advanceMs(60000);
        connectUntilServed(32 + 11);
    }  // the thread has ended: every line it wrote is in the log
    orva::Clock::setReal();
    for (const int fd : held) close(fd);
    std::vector<std::string> lines;
    for (const std::string& record : log.records())
        if (record.find("the one waiting longest is closed") != std::string::npos) lines.push_back(record);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("32 connections still sending; the one waiting longest is closed (1 since the last line)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("(10 since the last line)"), std::string::npos) << lines[1];
}

TEST_F(ControlSocketThreaded, StopsWhileAPeerIsSilentAndRemovesItsFile) {
    orva::Settings::get().setTimingMs("control_read", 60000);
    auto s = std::make_unique<ServedShell>();
    ASSERT_TRUE(s->start());
    const std::string path = s->socketPath();
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    while (s->control.served() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.reset();  // stops the thread in the middle of the read
    EXPECT_EQ(inodeOf(path), 0u);
    close(fd);
}

// Once the main loop has ended nobody will run an action: every request is
// refused as the server is ending, and none reaches the backend.
TEST_F(ControlSocketThreaded, EndedLoopRefusesEveryRequestAsEnding) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    s.loop.end(0);  // the main thread is going away
    const std::string ending = "ERR " + std::string(orva::Shell::kEnding) + "\n";
    for (const char* request : {"STATUS\n", "ABOUT\n", "ICON\n", "EXIT\nop1\nsecret1\n", "BACKUP\n/srv/out.bak\n",
                                "RESTORE\n/srv/good.bak\n"})
        EXPECT_EQ(ask(s.socketPath(), request), ending) << request;
    EXPECT_TRUE(s.backend.takeCalls().empty());
}


// The end of the thread answers every connection made: requests handed to a
// main loop that never ran them, one still being sent, and one waiting its
// turn (past the eight actions handed on at once) all hear the ending's
// refusal; the socket file is gone, so a later asker
// finds no server.
TEST_F(ControlSocketThreaded, TheEndAnswersEveryConnectionMadeAndLeavesNoFile) {
    orva::Settings::get().setTimingMs("control_read", 60000);
    auto s = std::make_unique<ServedShell>();
    ASSERT_TRUE(s->start());
    const std::string path = s->socketPath();
    std::vector<int> fds;
    auto request = [&](const std::string& bytes) {
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    };
    // The loop does not run: eight whole requests stay handed on, not begun.
    for (int i = 0; i < 8; ++i) request(i % 2 ? "STATUS\n" : "BACKUP\n/srv/out.bak\n");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->control.served() < 8 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(s->control.served(), 8);
    request("EXIT\nop1\n");  // its password never sent
    request("ABOUT\n");
    s.reset();
    EXPECT_EQ(inodeOf(path), 0u);
    EXPECT_LT(connectTo(path), 0);
    const std::string ending = "ERR " + std::string(orva::Shell::kEnding) + "\n";
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_EQ(readToEnd(fds[i]), ending) << i;
        close(fds[i]);
    }
}

}  // namespace
