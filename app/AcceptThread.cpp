#include "app/AcceptThread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Settings.h"

namespace {

// How long one wait for a connection lasts before the stop flag is looked at.
constexpr int kSliceMs = 200;

}  // namespace

AcceptThread* AcceptThread::workstations(CTCP* listener, Handler handler) {
    const int64_t delay = orva::Settings::get().timingMs("accept_delay");
    return new AcceptThread(listener, delay, delay, "AcceptConnect false", std::move(handler));
}

AcceptThread* AcceptThread::pictureDevices(CTCP* listener, Handler handler) {
    return new AcceptThread(listener, 0, orva::Settings::get().timingMs("duv_accept_pause"),
                            "Nie poolczyl sie prawidlowo DUV", std::move(handler));
}

AcceptThread::AcceptThread(CTCP* listener, int64_t paceMs, int64_t failurePauseMs, std::string failureLine,
                           Handler handler)
    : listener_(listener),
      paceMs_(paceMs),
      failurePauseMs_(failurePauseMs),
      failureLine_(std::move(failureLine)),
      handler_(std::move(handler)) {}

AcceptThread::~AcceptThread() { endThread(); }

bool AcceptThread::waitReadable() {
    while (!isStopped()) {
        pollfd p{listener_->getSocket(), POLLIN, 0};
        int r = poll(&p, 1, kSliceMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the accept report the failure
    }
    return false;
}

int64_t AcceptThread::startFor(uint32_t address, int64_t now) {
    if (paceMs_ <= 0) return now;
    // Addresses whose pace has run out are forgotten, so the map holds only
    // those with a session started within the last delay (or due later).
    for (auto it = lastStarts_.begin(); it != lastStarts_.end();)
        it = it->second + paceMs_ <= now ? lastStarts_.erase(it) : std::next(it);
    auto it = lastStarts_.find(address);
    return it == lastStarts_.end() ? now : std::max(now, it->second + paceMs_);
}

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
        const int64_t start = startFor(peer.sin_addr.s_addr, orva::Clock::ticksMs());
        if (handler_(s, peer, start) && paceMs_ > 0) lastStarts_[peer.sin_addr.s_addr] = start;
    }
    return 0;
}
