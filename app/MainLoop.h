#pragma once
// The main thread's loop, the stand-in for the hidden window's message loop.
//
// The main thread waits on a queue of commands (the shell's actions run
// here, one at a time) and on the stop signals. SIGTERM, SIGINT and SIGHUP
// are blocked in every thread (blockStopSignals runs before the first thread
// starts) and taken from a signal descriptor here, so they end the loop as
// the window's destruction does: run() returns 0. A counted quit request
// (platform/Quit) or end() returns its code.
#include <deque>
#include <functional>
#include <mutex>

namespace orva {

class MainLoop {
public:
    // Blocks SIGTERM, SIGINT and SIGHUP for the calling thread and every
    // thread it starts afterwards.
    static void blockStopSignals();

    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Queues a command for the main thread (any thread may post).
    void post(std::function<void()> command);
    // Queues a command that runs before the other queued ones, and even
    // inside a long command under way, at its next step (runUrgent): an
    // exit check must be able to stop a backup.
    void postUrgent(std::function<void()> command);
    // Queues a command that ends the process: from now on stopPending() is
    // true, so a long command under way gives up at its next step, and the
    // stop runs after it.
    void postStop(std::function<void()> command);
    // Says that such a command will follow (a request passed its commit
    // point): stopPending() is true from now on.
    void stopComing();
    // Runs the urgent commands queued so far: called by a long command on
    // the main thread between its steps.
    void runUrgent();
    // Ends the loop with the code (any thread).
    void end(int code);
    // Runs until a stop signal, end() or a quit request; the exit code.
    int run();
    // Runs the commands queued so far; true when the loop should go on
    // (for a front-end that runs its own loop and watches wakeFd()).
    bool runPending();
    // Readable whenever commands wait or the loop should end.
    int wakeFd() const { return eventFd_; }
    // Readable when a stop signal is pending.
    int signalFd() const { return signalFd_; }
    // Whether the loop was asked to end, and with which code.
    bool ended(int* code) const;
    // Whether a stop signal waits to be read, a stop command is queued, or
    // the loop was asked to end: a long command on the main thread looks at
    // it to give up early.
    bool stopPending() const;
    // Whether a stop signal waits to be read.
    bool signalPending() const;

private:
    void wake();
    // The first command of the queue, none when it is empty or the loop ended.
    std::function<void()> take(std::deque<std::function<void()>>& queue);

    int eventFd_ = -1;
    int signalFd_ = -1;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::deque<std::function<void()>> urgent_;
    bool stopQueued_ = false;
    bool ended_ = false;
    int code_ = 0;
};

}  // namespace orva
