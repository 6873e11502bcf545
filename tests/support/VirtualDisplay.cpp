/*
 * Provides an X display for a test: it reuses the DISPLAY already set when asked to, or else
 * spawns Xvfb and learns the display number it picked. Xvfb writes the number, ended by a newline,
 * to descriptor 9, the write end of a pipe that the parent reads with a 20-second limit. stop
 * kills and reaps only a server this object started, since pid_ stays -1 when DISPLAY was reused.
 */
#include "support/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

namespace orva::test {

bool VirtualDisplay::start(std::string* why, bool reuseSet, bool setEnvironment) {
    const char* display = std::getenv("DISPLAY");
    if (reuseSet && display && *display) {
        name_ = display;
        return true;
    }
    int fds[2];
    // Both ends are close-on-exec; dup2 gives the child a copy on descriptor 9 without that flag,
    // so only that copy survives into Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 9);
    // Xvfb's standard output and error are sent to /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end, so a read gets end of file once Xvfb exits without writing.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        *why = "no display set and Xvfb cannot be started";
        return false;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // Polls 100 ms at a time, so the 20-second deadline is checked often even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char c[16];
        const ssize_t n = read(fds[0], c, sizeof c);
        // End of file or a read error means Xvfb will write no more, so the loop stops waiting.
        if (n <= 0) break;
        number.append(c, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        *why = "Xvfb did not report its display";
        // Kills the Xvfb that did not report, so no process is left behind.
        stop();
        return false;
    }
    // For example, "99\n" read from the pipe gives the name ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
    if (setEnvironment) setenv("DISPLAY", name_.c_str(), 1);
    return true;
}

void VirtualDisplay::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace orva::test
