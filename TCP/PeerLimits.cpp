#include "TCP/PeerLimits.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

namespace {

std::string addressText(uint32_t address) {
    in_addr a{address};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

PendingPeers::Admission PendingPeers::enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress) {
    const uint32_t address = peer.sin_addr.s_addr;
    const int64_t now = orva::Clock::ticksMs();
    bool took = false;
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = byAddress_.find(address);
        const int64_t mine = it == byAddress_.end() ? 0 : it->second;
        if (mine >= perAddress) return Admission::OverAddress;
        if (static_cast<int64_t>(held_.size()) >= total) {
            // A connection old enough, of an address that would still hold as
            // many as the newcomer's then does (any address, for one that
            // holds none); of the addresses holding the most of those, the
            // oldest connection.
            const int64_t least = mine == 0 ? 1 : mine + 2;
            auto oldest = held_.end();
            int64_t most = 0;
            for (auto h = held_.begin(); h != held_.end(); ++h) {
                const int64_t n = byAddress_[h->address];
                if (n < least || now - h->sinceMs < kYoungestTakenMs) continue;
                if (n > most || (n == most && h->sinceMs < oldest->sinceMs)) {
                    oldest = h;
                    most = n;
                }
            }
            if (oldest == held_.end()) return Admission::NoPlace;
            // Its session sees the link end at once and leaves as on any
            // lost link; the socket stays its owner's to close.
            ::shutdown(oldest->socket, SHUT_RDWR);
            took = true;
            taken = oldest->address;
            if (--byAddress_[taken] <= 0) byAddress_.erase(taken);
            held_.erase(oldest);
        }
        held_.push_back({socket, address, now});
        ++byAddress_[address];
    }
    int skipped = 0;
    if (took && takings_.due(&skipped))
        ZTPrintStream::println("%s: a connection from %s not logged in gave its place to %s (%d since the last line)",
                               who_, addressText(taken).c_str(), addressText(address).c_str(), skipped + 1);
    return Admission::Counted;
}

bool PendingPeers::admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* what) {
    if (enter(socket, peer, total, perAddress) == Admission::Counted) return true;
    refuse(socket, peer, what);
    return false;
}

void PendingPeers::refuse(int socket, const sockaddr_in& peer, const char* what) {
    ::close(socket);
    int skipped = 0;
    if (refusals_.due(&skipped))
        ZTPrintStream::println("%s; %s closed at once (%d since the last line)", what,
                               addressText(peer.sin_addr.s_addr).c_str(), skipped + 1);
}

void PendingPeers::leave(int socket) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto h = held_.begin(); h != held_.end(); ++h) {
        if (h->socket != socket) continue;
        if (--byAddress_[h->address] <= 0) byAddress_.erase(h->address);
        held_.erase(h);
        return;
    }
}

int64_t PendingPeers::count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int64_t>(held_.size());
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
