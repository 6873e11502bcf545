#include "TCP/PeerLimits.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr int64_t kMinuteMs = 60000;

}  // namespace

FailedLogins& FailedLogins::get() {
    static FailedLogins instance;
    return instance;
}

bool FailedLogins::fail(const std::string& address) {
    const int64_t now = orva::Clock::wallMs();
    const int64_t storedInAll = orva::Settings::get().limit("bad_login_events_per_minute");
    std::lock_guard<std::mutex> hold(mutex_);
    flushLocked(now);
    Minute& m = minutes_[address];
    if (m.failures == 0) m.startMs = now;
    if (all_.failures == 0 && notStored_ == 0) all_.startMs = now;
    if (++m.failures <= kStoredPerMinute && all_.failures < storedInAll) {
        ++all_.failures;
        return true;
    }
    ++notStored_;
    return false;
}

void FailedLogins::flush() {
    std::lock_guard<std::mutex> hold(mutex_);
    flushLocked(orva::Clock::wallMs());
}

namespace {

// Whether the minute that began at `start` is over (a clock set back ends it too).
bool minuteOver(int64_t start, int64_t now) { return now - start >= kMinuteMs || now < start; }

}  // namespace

void FailedLogins::flushLocked(int64_t now) {
    if ((all_.failures > 0 || notStored_ > 0) && minuteOver(all_.startMs, now)) {
        if (notStored_ > 0) ZTPrintStream::println("%d failed logins not stored as events", notStored_);
        all_ = Minute();
        notStored_ = 0;
    }
    for (auto it = minutes_.begin(); it != minutes_.end();) {
        const Minute& m = it->second;
        if (!minuteOver(m.startMs, now)) {
            ++it;
            continue;
        }
        if (m.failures > kStoredPerMinute)
            ZTPrintStream::println("%d more failed logins from %s", m.failures - kStoredPerMinute, it->first.c_str());
        it = minutes_.erase(it);
    }
}

void FailedLogins::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    minutes_.clear();
    all_ = Minute();
    notStored_ = 0;
}

bool PendingPeers::enter(uint32_t address, int64_t total, int64_t perAddress) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = byAddress_.find(address);
    const int64_t mine = it == byAddress_.end() ? 0 : it->second;
    if (all_ >= total || mine >= perAddress) return false;
    ++byAddress_[address];
    ++all_;
    return true;
}

bool PendingPeers::admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* what) {
    if (enter(peer.sin_addr.s_addr, total, perAddress)) return true;
    ::close(socket);
    int skipped = 0;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (refusals_.due(&skipped))
        ZTPrintStream::println("%s; %s closed at once (%d since the last line)", what, text, skipped + 1);
    return false;
}

void PendingPeers::leave(uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    if (--it->second <= 0) byAddress_.erase(it);
    --all_;
}

bool OncePerMinute::due(int* skipped) {
    const int64_t now = orva::Clock::ticksMs();
    std::lock_guard<std::mutex> hold(mutex_);
    if (lastMs_ != INT64_MIN && now - lastMs_ < kMinuteMs) {
        ++skipped_;
        return false;
    }
    lastMs_ = now;
    if (skipped) *skipped = skipped_;
    skipped_ = 0;
    return true;
}
