/*
 * Starts the tray program as a child process and watches it on a thread of its own until it ends.
 * programBesideServer() looks for the program next to the running executable. start() spawns it
 * with a clean signal setup, passing the base directory and the server's process id, and then
 * starts the thread. threadMain polls waitpid until the child ends or the thread is stopped. pid_
 * is written before the thread starts and only read after that.
 */
#include "app/TrayProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "IO/ZTPrintStream.h"

extern char** environ;

namespace orva {

namespace {

// Each poll sleeps this long, so a stop request is noticed within about 200 ms.
constexpr int64_t kWaitSliceMs = 200;

}  // namespace

std::string TrayProcess::programBesideServer() {
    char self[PATH_MAX];
    // readlink adds no terminator; the length n builds the string, and one byte is kept back.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<size_t>(n));
    // Keeps everything up to and including the last slash: "/opt/orva/server" gives
    // "/opt/orva/orva-tray".
    path = path.substr(0, path.rfind('/') + 1) + "orva-tray";
    // Empty when the file is missing or not executable, and the caller then starts no tray.
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool TrayProcess::start(const std::string& program, const std::string& baseDir) {
    // The server's process id travels to the child as text, its third argument.
    const std::string parent = std::to_string(getpid());
    const char* argv[] = {program.c_str(), baseDir.c_str(), parent.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The server blocks its stop signals in every thread and ignores
    // SIGPIPE; the tray takes its own.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default in the
    // child.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, program.c_str(), nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        pid_ = -1;
        ZTPrintStream::println("Tray %s could not be started: %s", program.c_str(), std::strerror(rc));
        return false;
    }
    ZTPrintStream::println("Tray started, process %d", static_cast<int>(pid_));
    // Returns false while the child already runs; its end is then not logged.
    if (!threadStart(false)) {
        ZTPrintStream::println("Tray: no thread to wait for process %d", static_cast<int>(pid_));
        return false;
    }
    return true;
}

int TrayProcess::threadMain(void*) {
    while (!isStopped()) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs, its pid once it has ended, and -1
        // on an error.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            if (WIFEXITED(status))
                ZTPrintStream::println("Tray ended with exit code %d; the server serves on without it",
                                       WEXITSTATUS(status));
            else
                ZTPrintStream::println("Tray ended by signal %d; the server serves on without it",
                                       WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return 0;
        }
        // An error, for example when no such child exists, ends the wait without a log line.
        if (done < 0) return 0;
        threadSleep(kWaitSliceMs);
    }
    return 0;
}

}  // namespace orva
