/*
 * Forks a child that runs the body with standard output and error sent to files in a temporary
 * directory. The parent polls every 5 ms until the deadline, kills a child that outlives it, and
 * returns its exit code or signal with both files' contents.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/TestEnv.h"

namespace orva::test {

ChildResult runInChild(const std::function<void()>& body, int timeoutMs) {
    TempDir dir;
    const std::string outFile = dir.file("out.txt"), errFile = dir.file("err.txt");
    // Flushing first keeps buffered parent output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int code = kChildReturned;
        try {
            body();
        } catch (...) {
            code = kChildRaised;
        }
        std::fflush(nullptr);
        // _exit skips the atexit handlers and static destructors of the parent's copied state.
        _exit(code);
    }
    ChildResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        // The reaped status then reports SIGKILL as the ending signal.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    return result;
}

}  // namespace orva::test
