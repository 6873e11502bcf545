// orvactl as a child process against a control socket served here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/Shell.h"
#include "platform/Settings.h"
#include "support/ServerProcess.h"
#include "tests/app/ShellTestSupport.h"

namespace {

using shelltest::ServedShell;
using shelltest::T;

class OrvactlThreaded : public shelltest::TextsTest {
protected:

    void SetUp() override {
        conf = s.dir.file("orva2.conf");
        orva::test::writeFile(conf, "[paths]\ncontrol_socket = " + s.socketPath() + "\n");
        chmod(conf.c_str(), 0600);
    }

    // Runs orvactl with the arguments and standard input; its exit code,
    // what it said in *said (`out` when none is given).
    int run(const std::vector<std::string>& args, const std::string& input = "", std::string* said = nullptr) {
        std::vector<std::string> argv{orva::test::ServerProcess::buildProgram("orvactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!said) said = &out;
        said->clear();
        return orva::test::runProgram(argv, {"ORVA2_CONFIG=" + conf}, said, input);
    }

    ServedShell s;
    std::string conf;
    std::string out;
};

TEST_F(OrvactlThreaded, StatusAndAboutPrintTheReplies) {
    ASSERT_TRUE(s.start());
    int statusCode = -1, aboutCode = -1;
    std::string status, about;
    s.serveWhile([&] {
        statusCode = run({"status"});
        status = out;
        aboutCode = run({"about"});
        about = out;
    });
    EXPECT_EQ(statusCode, 0);
    EXPECT_EQ(status, T(601) + "\n" + T(607) + " 2024-05-06 07:08:09\n" + T(608) + " 192.0.2.7 : 3000\n" + T(609) +
                          " 2\n" + T(610) + " 41\n" + T(611) + " COM1, COM3\n" + T(612) + " 2\n");
    EXPECT_EQ(aboutCode, 0);
    EXPECT_EQ(about, T(600) + "\nv.1.1.2.1  dbv.1.0d\n");
}

TEST_F(OrvactlThreaded, ExitTakesThePasswordFromStandardInput) {
    ASSERT_TRUE(s.start());
    int wrongCode = -1, rightCode = -1;
    std::string wrong;
    const int loopCode = s.serveWhile([&] {
        wrongCode = run({"exit", "op1"}, "wrong\n");
        wrong = out;
        rightCode = run({"exit", "op1"}, "secret1\r\nignored second line\n");
    }, true);
    EXPECT_EQ(wrongCode, 1);
    EXPECT_EQ(wrong, T(622) + "\n");
    EXPECT_EQ(rightCode, 0);
    EXPECT_EQ(loopCode, 1);
    EXPECT_EQ(s.backend.takeCalls(),
              (std::vector<std::string>{"loginExists op1", "loginExists op1", "closeProgram op1"}));
}

TEST_F(OrvactlThreaded, BackupAddsTheExtensionAndAsksBeforeReplacing) {
    ASSERT_TRUE(s.start());
    const std::string name = s.dir.file("out");
    int first = -1, again = -1, forced = -1;
    s.serveWhile([&] {
        first = run({"backup", name});
        orva::test::writeFile(name + ".bak", "archive");  // as the server's backup leaves it
        again = run({"backup", name});
        forced = run({"backup", "-f", name});
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(s.backend.takeCalls(), (std::vector<std::string>{"backup " + name + ".bak", "backup " + name + ".bak"}));
}

TEST_F(OrvactlThreaded, RestoreRefusesAMissingFileAndEndsTheServerOtherwise) {
    ASSERT_TRUE(s.start());
    const std::string archive = s.dir.file("in.bak");
    int missing = -1, done = -1;
    const int loopCode = s.serveWhile([&] {
        missing = run({"restore", s.dir.file("none.bak")});
        orva::test::writeFile(archive, "archive");
        done = run({"restore", archive});
    }, true);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(loopCode, 1);
    EXPECT_EQ(s.backend.takeCalls(),
              (std::vector<std::string>{"checkRestore " + archive, "restore " + archive, "endAfterRestore"}));
}

// The reply limit is on silence: a restore that works longer than it is
// waited for as long as the server says it is still working, and orvactl
// exits 0 only when the archive is in place, 1 when the commit failed.
TEST_F(OrvactlThreaded, RestoreWaitsWhileTheServerWorksAndExitsByTheCommit) {
    for (const bool commitOk : {true, false}) {
        SCOPED_TRACE(commitOk);
        ServedShell served;  // a restore ends its server
        orva::test::writeFile(conf, "[paths]\ncontrol_socket = " + served.socketPath() +
                                        "\n[timing]\ncontrol_reply = 2000\n");
        ASSERT_TRUE(served.start());
        const std::string archive = served.dir.file("in.bak");
        orva::test::writeFile(archive, "archive");
        served.backend.commitOk = commitOk;
        served.backend.restoreWaitMs = commitOk ? 4500 : 0;
        int code = -1;
        EXPECT_EQ(served.serveWhile([&] { code = run({"restore", archive}); }, true), 1);
        EXPECT_EQ(code, commitOk ? 0 : 1) << out;
        EXPECT_EQ(out, commitOk ? "in place\n" : "cannot rename\n");
    }
}

// An exit asked while a restore is committed (its database closed) is
// refused because the server is ending, never as a wrong login.
TEST_F(OrvactlThreaded, AnExitDuringARestoreSaysTheServerIsEnding) {
    ASSERT_TRUE(s.start());
    const std::string archive = s.dir.file("in.bak");
    orva::test::writeFile(archive, "archive");
    s.backend.restoreWaitMs = 500;
    int restoreCode = -1, exitCode = -1;
    std::string restored;
    const int loopCode = s.serveWhile([&] {
        std::thread restore([&] { restoreCode = run({"restore", archive}, "", &restored); });
        while (!s.backend.called("restore " + archive)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        exitCode = run({"exit", "op1"}, "secret1\n");
        restore.join();
    }, true);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(out, std::string(orva::Shell::kEnding) + "\n");
    EXPECT_EQ(restoreCode, 0) << restored;
    EXPECT_EQ(loopCode, 1);
}

// Silent connections, eight held open and four made again as soon as the
// server cuts them, keep no request waiting behind them: the status is
// answered within one read time and an exit ends the server.
TEST_F(OrvactlThreaded, SilentConnectionsKeepNoRequestWaiting) {
    constexpr int64_t kReadMs = 2000;
    orva::Settings::get().setTimingMs("control_read", kReadMs);
    struct Restore {
        ~Restore() { orva::Settings::get().setTimingMs("control_read", 5000); }
    } restoreSetting;
    ASSERT_TRUE(s.start());
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    std::vector<int> held;
    std::vector<std::thread> reconnecting;
    int statusCode = -1, exitCode = -1;
    Clock::duration statusTook{}, exitTook{};
    const int loopCode = s.serveWhile([&] {
        for (int i = 0; i < 8; ++i) held.push_back(shelltest::connectTo(s.socketPath()));
        for (int i = 0; i < 4; ++i)
            reconnecting.emplace_back([&] {
                while (!done) {
                    const int fd = shelltest::connectTo(s.socketPath());
                    // Silent until the server cuts it.
                    pollfd p{fd, POLLIN, 0};
                    while (fd >= 0 && !done && poll(&p, 1, 20) == 0) {
                    }
                    if (fd >= 0) close(fd);
                }
            });
        const auto connected = Clock::now() + std::chrono::milliseconds(kReadMs);
        while (s.control.served() < 12 && Clock::now() < connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto asked = Clock::now();
        statusCode = run({"status"});
        statusTook = Clock::now() - asked;
        asked = Clock::now();
        exitCode = run({"exit", "op1"}, "secret1\n");
        while (!s.loop.ended(nullptr) && Clock::now() - asked < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exitTook = Clock::now() - asked;
        done = true;
        for (std::thread& t : reconnecting) t.join();
        for (const int fd : held) close(fd);
    }, true);
    EXPECT_EQ(statusCode, 0) << out;
    EXPECT_LT(statusTook, std::chrono::milliseconds(kReadMs + 2000));
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_LT(exitTook, std::chrono::seconds(10));
    EXPECT_EQ(loopCode, 1);
}

TEST_F(OrvactlThreaded, UsageAndNoServerExitWithTwo) {
    // No socket made: nobody answers.
    EXPECT_EQ(run({"status"}), 2);
    EXPECT_NE(out.find("no server"), std::string::npos) << out;
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"stat"}, {"exit"}, {"exit", "a", "b"}, {"backup"}, {"backup", "-x", "f"}, {"restore"}, {"status", "x"},
    };
    for (const auto& args : wrong) EXPECT_EQ(run(args), 2) << (args.empty() ? "" : args[0]);
}

}  // namespace
