#include "Util/ZTSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "IO/ZTPrintStream.h"
#include "Util/Thread.h"
#include "platform/Settings.h"

extern char** environ;

namespace {

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits until the child has ended (without reaping it), the time is up or
// the calling Thread is being stopped. True when it ended. This is a
// real-time bound on a real process, so it does not follow the program's
// settable clock.
bool waitForExit(pid_t pid, int64_t timeoutMs) {
    const int stopFd = Thread::currentStopFd();
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const int pidfd = openPidFd(pid);
    bool ended = false;
    for (;;) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (Thread::currentStopped()) break;
        if (pidfd >= 0) {
            pollfd p[2] = {{pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int rc = ::poll(p, 2, left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0);
            if (rc > 0 && (p[0].revents & POLLIN)) {
                ended = true;
                break;
            }
            if (rc > 0) continue;  // the stop: seen at the top
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {  // cannot poll: fall back to checking the child below
                siginfo_t si{};
                ended = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        si.si_pid == pid;
                if (ended || left <= 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (left <= 0) break;  // rc == 0: time is up
        } else {
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                si.si_pid == pid) {
                ended = true;
                break;
            }
            if (left <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 5)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return ended;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

bool ZTSystem::runAndWait(const ZTString& program, const ZTString& args) {
    return runAndWait(program, args, Environment());
}

bool ZTSystem::runAndWait(const ZTString& program, const ZTString& args, const Environment& extra) {
    const char* path = program.c_str();
    if (path == nullptr || *path == '\0') {
        ZTPrintStream::println("ZTSystem::runAndWait() no program given");
        return false;
    }

    // The argument travels as one element of the argument vector: nothing in
    // it is split or interpreted, whatever blanks or quotes it holds.
    char* argv[3] = {const_cast<char*>(path), nullptr, nullptr};
    if (args.length() > 0) argv[1] = const_cast<char*>(args.c_str());

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing of ours beyond standard output and error reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Its own process group, so that a time-out also ends what it started;
    // default signal handling and an empty mask whatever this process set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Our environment with the extra variables put in place.
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& v) {
            return entry.size() > v.first.size() && entry.compare(0, v.first.size(), v.first) == 0 &&
                   entry[v.first.size()] == '=';
        });
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& v : extra) envText.push_back(v.first + "=" + v.second);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path, &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ZTPrintStream::println("ZTSystem::runAndWait() cannot start %s: error %d", path, rc);
        return false;
    }

    const int64_t timeoutMs = orva::Settings::get().timingMs("process_wait");
    if (!waitForExit(pid, timeoutMs)) {
        // The child is not reaped yet, so its group id cannot have been reused.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
        if (Thread::currentStopped())
            ZTPrintStream::println("ZTSystem::runAndWait() %s was killed: the caller is being stopped", path);
        else
            ZTPrintStream::println("ZTSystem::runAndWait() %s did not end within %d ms and was killed", path,
                                   static_cast<int>(timeoutMs));
        return false;
    }
    reap(pid);
    return true;
}
