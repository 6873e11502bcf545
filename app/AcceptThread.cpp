/*
 * Runs an accept loop on its own thread: threadMain waits in 200 ms poll slices through
 * waitReadable, then accepts one connection and passes the socket and peer to the handler. A
 * failed accept is counted, its line is written to the console, and the loop pauses before trying
 * again. The two factories differ only in the pause setting and the failure line.
 */
#include "app/AcceptThread.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "platform/Console.h"
#include "platform/Settings.h"

namespace {

// How long one wait for a connection lasts before the stop flag is looked at.
constexpr int kSliceMs = 200;

}  // namespace

AcceptThread* AcceptThread::workstations(CTCP* listener, Handler handler) {
    const int64_t delay = orva::Settings::get().timingMs("accept_delay");
    return new AcceptThread(listener, delay, "AcceptConnect false", std::move(handler));
}

AcceptThread* AcceptThread::pictureDevices(CTCP* listener, Handler handler) {
    return new AcceptThread(listener, orva::Settings::get().timingMs("duv_accept_pause"),
                            "Nie poolczyl sie prawidlowo DUV", std::move(handler));
}

AcceptThread::AcceptThread(CTCP* listener, int64_t failurePauseMs, std::string failureLine, Handler handler)
    : listener_(listener),
      failurePauseMs_(failurePauseMs),
      failureLine_(std::move(failureLine)),
      handler_(std::move(handler)) {}

AcceptThread::~AcceptThread() { endThread(); }

// True when a connection waits, or when poll fails with something other than EINTR, so
// AcceptConnect reports that error. False only once the thread is stopped.
bool AcceptThread::waitReadable() {
    while (!isStopped()) {
        pollfd p{listener_->getSocket(), POLLIN, 0};
        int r = poll(&p, 1, kSliceMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the accept report the failure
    }
    return false;
}

// The handler's result is ignored. A failure pause that threadSleep cuts short with false ends the
// loop.
int AcceptThread::threadMain(void*) {
    while (!isStopped()) {
        if (!waitReadable()) break;
        SOCKET s = INVALID_SOCKET;
        sockaddr_in peer{};
        if (listener_->AcceptConnect(&s, &peer) == -1) {
            failures_.fetch_add(1);
            orva::consoleWrite(orva::ConsoleStream::Out, failureLine_ + "\n");
            if (failurePauseMs_ > 0 && !threadSleep(failurePauseMs_)) break;
            continue;
        }
        accepted_.fetch_add(1);
        handler_(s, peer);
    }
    return 0;
}
