/*
 * Sends standard output into a pipe whose reader thread collects the text, counts the needle after
 * each read and runs the action once the count is reached. finish(), idempotent, restores standard
 * output and returns the text.
 */
#include "support/StdoutWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace orva::test {

StdoutWatch::StdoutWatch(std::string needle, int count, std::function<void()> action)
    : needle_(std::move(needle)), count_(count), action_(std::move(action)) {
    int fds[2];
    // Flushed first so text buffered before the watch reaches the real standard output.
    std::fflush(stdout);
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    savedStdout_ = ::dup(STDOUT_FILENO);
    ::dup2(writeEnd_, STDOUT_FILENO);
    reader_ = std::thread([this] { run(); });
}

StdoutWatch::~StdoutWatch() { finish(); }

int StdoutWatch::occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    // Matches do not overlap: "aa" counts once in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

void StdoutWatch::run() {
    char buf[4096];
    bool fired = false;
    for (;;) {
        ssize_t r = ::read(readEnd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        int seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(r));
            seen = occurrences(text_, needle_);
        }
        // The action runs outside the lock and only once.
        if (!fired && action_ && seen >= count_) {
            fired = true;
            action_();
        }
    }
}

std::string StdoutWatch::finish() {
    if (!finished_) {
        finished_ = true;
        // Flushed before restoring, so buffered text still reaches the pipe.
        std::fflush(stdout);
        ::dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
        ::close(writeEnd_);
        // Closing the last write end lets read() return 0, ending run().
        reader_.join();
        ::close(readEnd_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

}  // namespace orva::test
