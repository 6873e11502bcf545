/*
 * Runs commands posted from other threads on the main thread, and turns stop signals and quit
 * requests into the loop's end. post() and postUrgent() queue a command under the mutex and write
 * the eventfd to wake the poll in run(). runPending() drains the eventfd and the signalfd, then
 * runs every urgent command before each ordinary one. A signalfd reads only signals that are
 * blocked, so blockStopSignals() must take effect before any thread starts; threads created later
 * inherit that mask. After end(), take() hands out nothing more.
 */
#include "app/MainLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/Quit.h"

namespace orva {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The terminal of a server run in the foreground closing.
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void MainLoop::blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

MainLoop::MainLoop() {
    // Non-blocking, so the drain loops in runPending() stop once the descriptor is empty.
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t set = stopSignals();
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    setQuitListener([this](int code) { end(code); });
}

MainLoop::~MainLoop() {
    // Cleared first, so a late quit cannot call end() on a loop that is being destroyed.
    setQuitListener({});
    if (eventFd_ >= 0) close(eventFd_);
    if (signalFd_ >= 0) close(signalFd_);
}

void MainLoop::wake() {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(eventFd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void MainLoop::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(command));
    }
    wake();
}

void MainLoop::postUrgent(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        urgent_.push_back(std::move(command));
    }
    wake();
}

void MainLoop::postStop(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(command));
        // Set under the same lock as the push, so stopPending() is true as soon as the command is
        // queued.
        stopQueued_ = true;
    }
    wake();
}

void MainLoop::stopComing() {
    std::lock_guard<std::mutex> g(mutex_);
    stopQueued_ = true;
}

std::function<void()> MainLoop::take(std::deque<std::function<void()>>& queue) {
    std::lock_guard<std::mutex> g(mutex_);
    // Once the loop has ended, queued commands are dropped and never run.
    if (ended_ || queue.empty()) return {};
    std::function<void()> command = std::move(queue.front());
    queue.pop_front();
    return command;
}

void MainLoop::runUrgent() {
    while (std::function<void()> command = take(urgent_)) command();
}

void MainLoop::end(int code) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Only the first code is kept: end(1) followed by end(0) still returns 1.
        if (!ended_) {
            ended_ = true;
            code_ = code;
        }
    }
    wake();
}

bool MainLoop::ended(int* code) const {
    std::lock_guard<std::mutex> g(mutex_);
    if (code) *code = code_;
    return ended_;
}

bool MainLoop::stopPending() const {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (ended_ || stopQueued_) return true;
    }
    // Only peeks at the signalfd; the signal stays for runPending() to read.
    return signalPending();
}

bool MainLoop::signalPending() const {
    pollfd p{signalFd_, POLLIN, 0};
    return signalFd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool MainLoop::runPending() {
    uint64_t count;
    while (read(eventFd_, &count, sizeof count) > 0) {
    }
    signalfd_siginfo info;
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) end(0);
    int code;
    if (quitRequested(&code)) {
        clearQuit();
        end(code);
    }
    for (;;) {
        // Urgent commands that an ordinary command posted run before the next ordinary one.
        runUrgent();
        std::function<void()> command = take(queue_);
        if (!command) break;
        command();
    }
    return !ended(nullptr);
}

int MainLoop::run() {
    while (runPending()) {
        pollfd fds[2] = {{eventFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        // Any poll error other than EINTR leaves the loop; the code stays 0 if end() never ran.
        if (r < 0 && errno != EINTR) break;
    }
    int code = 0;
    ended(&code);
    return code;
}

}  // namespace orva
