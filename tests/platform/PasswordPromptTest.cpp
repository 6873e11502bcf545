// The tools' password prompt: the first line of a pipe, and on a terminal
// (a pseudo-terminal here) the prompt, no echo, and the settings put back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/PasswordPrompt.h"

namespace {

// Returns whatever the descriptor has ready: it waits up to waitMs for the first bytes, then stops
// as soon as nothing more is ready at once, or on end of file or a read error.
std::string drain(int fd, int waitMs) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // Only the first poll may wait, so draining does not stall on a quiet descriptor.
        waitMs = 0;
    }
    return got;
}

// Each case gives the piped input, whether readPassword should report a line, and the password it
// should leave. "secret1\r\nsecond line\n" gives "secret1" with the carriage return gone; empty
// input gives false and still clears "untouched" to "".
TEST(PasswordPrompt, PipeGivesItsFirstLineAndLeavesTheRest) {
    struct Case {
        const char* input;
        bool any;
        const char* password;
    } cases[] = {
        {"secret1\r\nsecond line\n", true, "secret1"},
        {"only\n", true, "only"},
        {"no line end", true, "no line end"},
        {"\n", true, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        int in[2], prompt[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(prompt), 0);
        const std::string input = c.input;
        ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // With the write end closed, input without a line end ("no line end", "") ends at end of
        // file instead of leaving the read waiting.
        close(in[1]);
        std::string password = "untouched";
        EXPECT_EQ(orva::readPassword(in[0], prompt[1], &password), c.any);
        EXPECT_EQ(password, c.password);
        // What must remain unread is everything after the first '\n'; with no '\n' the whole input
        // is taken.
        const size_t lf = input.find('\n');
        EXPECT_EQ(drain(in[0], 0), lf == std::string::npos ? "" : input.substr(lf + 1));
        EXPECT_EQ(drain(prompt[0], 0), "");  // no prompt when nobody sees it
        for (int fd : {in[0], prompt[0], prompt[1]}) close(fd);
    }
}

TEST(PasswordPromptThreaded, TerminalShowsThePromptAndNoEcho) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // With ECHONL off, a '\n' that later shows on the master cannot come from echo settings the
    // test itself made.
    before.c_lflag |= ECHO | ICANON;
    before.c_lflag &= ~static_cast<tcflag_t>(ECHONL);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    int prompt[2];
    ASSERT_EQ(pipe(prompt), 0);

    // Acts as the user: it reads the prompt pipe until it has 10 bytes, the length of "Password:
    // ", waiting up to 10 s for each piece.
    std::thread user([&] {
        char buf[32];
        std::string shown;
        pollfd p{prompt[0], POLLIN, 0};
        while (shown.size() < 10 && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(prompt[0], buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(shown, "Password: ");
        // Typed once echo is off (the change flushes what came before).
        termios now{};
        // Waits at most about 10000 polls of 1 ms for echo to go off.
        for (int i = 0; i < 10000 && tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string typed = "pass word\n";
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    });
    std::string password;
    EXPECT_TRUE(orva::readPassword(slave, prompt[1], &password));
    user.join();
    EXPECT_EQ(password, "pass word");
    // Gathers what the terminal echoed, waiting up to 200 ms for its first bytes.
    const std::string echoed = drain(master, 200);
    EXPECT_EQ(echoed.find("pass"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find('\n'), std::string::npos) << "the line end still shows";
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // The whole local-mode word must come back as it was, ECHONL included.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    for (int fd : {slave, master, prompt[0], prompt[1]}) close(fd);
}

// The user presses Ctrl-C (or the program is killed) at the prompt: the
// program ends as it would have, and the terminal echoes again. The prompt
// runs in a child whose controlling terminal is the pseudo-terminal, so the
// typed interrupt character raises the signal as it does for a user.
TEST(PasswordPrompt, EndingSignalAtThePromptPutsTheEchoBack) {
    // Each case is one signal that ends a program, sent by typing or by kill().
    struct Case {
        const char* what;
        int signal;
        bool typed;  // the interrupt character on the terminal, else kill()
    } cases[] = {{"Ctrl-C", SIGINT, true}, {"kill", SIGTERM, false}, {"hang-up", SIGHUP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string name = ptsname(master);
        const int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        termios before{};
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        // ISIG must be on for the typed interrupt character to raise SIGINT.
        before.c_lflag |= ECHO | ICANON | ISIG;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

        const pid_t child = fork();
        // The child leaves the test's session with setsid so the pseudo-terminal can become its
        // controlling terminal; if that fails it exits with 2, which the signal check below then
        // reports.
        if (child == 0) {
            setsid();
            const int tty = open(name.c_str(), O_RDWR);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(2);
            std::string password;
            // If readPassword returned, the child would exit with 0 and fail the check that it
            // died by the signal.
            orva::readPassword(tty, tty, &password);
            _exit(0);
        }
        ASSERT_GT(child, 0);
        // Echo goes off once the prompt waits for the line.
        termios now{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every millisecond for up to 10 s until the child's prompt has turned echo off.
        while (tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(now.c_lflag & ECHO);
        if (c.typed) {
            // The interrupt character is the one in the saved settings, whatever it is.
            const char interrupt = static_cast<char>(before.c_cc[VINTR]);
            ASSERT_EQ(write(master, &interrupt, 1), 1);
        } else {
            ASSERT_EQ(kill(child, c.signal), 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must end by that very signal, not exit normally after it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_TRUE(after.c_lflag & ECHO);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        for (int fd : {slave, master}) close(fd);
    }
}

}  // namespace
