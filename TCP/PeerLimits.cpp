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

std::string peerAddressText(uint32_t address) {
    in_addr a{address};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

KnownAddresses& KnownAddresses::workstations() {
    static KnownAddresses instance;
    return instance;
}

KnownAddresses& KnownAddresses::devices() {
    static KnownAddresses instance(kPerDevice);
    return instance;
}

void KnownAddresses::forget(Entry entry) {
    auto it = stamps_.find(entry);
    if (it == stamps_.end()) return;
    order_.erase(it->second);
    auto holder = ofHolder_.find(entry.first);
    holder->second.erase(it->second);
    if (holder->second.empty()) ofHolder_.erase(holder);
    if (--holders_[entry.second] <= 0) holders_.erase(entry.second);
    stamps_.erase(it);
}

void KnownAddresses::remember(uint32_t address, const std::string& holder) {
    std::lock_guard<std::mutex> hold(mutex_);
    const Entry entry{holder, address};
    forget(entry);  // logged in again: the most recent now
    const uint64_t stamp = next_++;
    stamps_[entry] = stamp;
    order_[stamp] = entry;
    std::set<uint64_t>& own = ofHolder_[holder];
    own.insert(stamp);
    ++holders_[address];
    if (perHolder_ > 0 && own.size() > perHolder_) forget(order_.at(*own.begin()));
    if (stamps_.size() > kKept) forget(order_.begin()->second);
}

bool KnownAddresses::knows(uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    return holders_.count(address) != 0;
}

std::vector<bool> KnownAddresses::knowsEach(const std::vector<uint32_t>& addresses) {
    std::vector<bool> out;
    out.reserve(addresses.size());
    std::lock_guard<std::mutex> hold(mutex_);
    for (uint32_t a : addresses) out.push_back(holders_.count(a) != 0);
    return out;
}

void KnownAddresses::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    stamps_.clear();
    order_.clear();
    ofHolder_.clear();
    holders_.clear();
}

int PendingPeers::lossesOf(uint32_t address) const {
    auto it = lossCounts_.find(address);
    return it == lossCounts_.end() ? 0 : it->second;
}

void PendingPeers::dropOldestLoss() {
    const uint32_t address = losses_.front().address;
    losses_.pop_front();
    if (--lossCounts_[address] <= 0) lossCounts_.erase(address);
}

void PendingPeers::rememberLoss(uint32_t address, int64_t now) {
    if (losses_.size() >= kLossesKept) dropOldestLoss();
    losses_.push_back({address, now});
    ++lossCounts_[address];
}

void PendingPeers::forgetLosses(int64_t now) {
    while (!losses_.empty() &&
           (now - losses_.front().atMs >= kLossesRememberedMs || now < losses_.front().atMs))
        dropOldestLoss();
}

PendingPeers::HeldList::iterator PendingPeers::ownPlaceToTake(uint32_t address) {
    return std::find_if(held_.begin(), held_.end(), [address](const Held& h) { return h.address == address; });
}

PendingPeers::HeldList::iterator PendingPeers::placeToTake(uint32_t address, int64_t mine, int64_t now) {
    const int mineLost = lossesOf(address);
    const int64_t least = mine == 0 ? 1 : mine + 2;
    // Which are known, the newcomer last, under one hold of the table: a
    // flood brings thousands of newcomers a second to a full table.
    std::vector<uint32_t> addresses;
    addresses.reserve(held_.size() + 1);
    for (const Held& h : held_) addresses.push_back(h.address);
    addresses.push_back(address);
    const std::vector<bool> known = known_.knowsEach(addresses);
    // Of the connections of known addresses or of the others, those that may
    // be taken (all, unless `levelled`): of the address with the most
    // losses, then of the address holding the most, then the oldest (held_
    // is oldest first).
    auto best = [&](bool ofKnown, bool levelled) {
        auto chosen = held_.end();
        int chosenLost = -1;
        int64_t most = 0;
        for (auto h = held_.begin(); h != held_.end(); ++h) {
            if (known[static_cast<size_t>(h - held_.begin())] != ofKnown) continue;
            const int lost = lossesOf(h->address);
            const int64_t n = byAddress_[h->address];
            if (levelled && (n < least || (lost != 0 && lost <= mineLost))) continue;
            if (levelled && lost == 0 && now < h->youngUntilMs) continue;
            if (chosen != held_.end() && (lost != chosenLost ? lost < chosenLost : n <= most)) continue;
            chosen = h;
            chosenLost = lost;
            most = n;
        }
        return chosen;
    };
    if (!known.back()) return best(false, true);
    // A known newcomer takes any place of an address not known; only when
    // none is held does it level with the known addresses.
    auto chosen = best(false, false);
    return chosen != held_.end() ? chosen : best(true, true);
}

PendingPeers::Admission PendingPeers::enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress,
                                            int64_t firstFrameMs) {
    const uint32_t address = peer.sin_addr.s_addr;
    const int64_t now = orva::Clock::ticksMs();
    bool took = false;
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = byAddress_.find(address);
        const int64_t mine = it == byAddress_.end() ? 0 : it->second;
        auto chosen = held_.end();
        const bool known = known_.knows(address);
        // Strangers past their share level among themselves, as a full
        // table does (placeToTake gives a stranger only a stranger's place).
        const bool full = static_cast<int64_t>(held_.size()) >= total || (!known && strangers_ >= mostStrangers_);
        const bool mustTake = (mine > 0 && mine >= perAddress) || full;
        // A taken place's descriptor and thread last until its session has
        // ended: past kMostClosing of them, a newcomer from an address that
        // is not known is turned away instead, so a flood cannot pile up
        // connections faster than a loaded server ends them.
        if (mustTake && closing_.size() >= kMostClosing && !known) return Admission::NoPlace;
        if (mine > 0 && mine >= perAddress) {
            // One device behind a router cannot keep the others behind it out.
            chosen = ownPlaceToTake(address);
        } else if (full) {
            forgetLosses(now);
            chosen = placeToTake(address, mine, now);
            // Turned away for want of a place: its next connection is
            // protected as any newcomer's.
            if (chosen == held_.end()) return Admission::NoPlace;
        }
        if (chosen != held_.end()) {
            // Its session sees the link end at once and leaves as on any
            // lost link; the socket stays its owner's to close.
            ::shutdown(chosen->socket, SHUT_RDWR);
            closing_.insert(chosen->socket);
            took = true;
            taken = chosen->address;
            if (--byAddress_[taken] <= 0) byAddress_.erase(taken);
            if (!chosen->known) --strangers_;
            held_.erase(chosen);
            rememberLoss(taken, now);
        }
        held_.push_back({socket, address, now + kYoungestTakenMs - std::max<int64_t>(0, firstFrameMs), known});
        ++byAddress_[address];
        if (!known) ++strangers_;
    }
    int skipped = 0;
    if (took && takingLines_.due(&skipped))
        ZTPrintStream::println("%s: a connection from %s not logged in gave its place to %s (%d since the last line)",
                               who_, peerAddressText(taken).c_str(), peerAddressText(address).c_str(), skipped + 1);
    return Admission::Counted;
}

bool PendingPeers::admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress,
                         const char* noPlace, int64_t firstFrameMs) {
    if (enter(socket, peer, total, perAddress, firstFrameMs) == Admission::Counted) return true;
    refuse(socket, peer, noPlace);
    return false;
}

void PendingPeers::refuse(int socket, const sockaddr_in& peer, const char* what) {
    ::close(socket);
    int skipped = 0;
    if (refusals_.due(&skipped))
        ZTPrintStream::println("%s; %s closed at once (%d since the last line)", what,
                               peerAddressText(peer.sin_addr.s_addr).c_str(), skipped + 1);
}

void PendingPeers::leave(int socket, bool loggedIn, const std::string& holder) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closing_.erase(socket) != 0) return;  // its place was taken
    for (auto h = held_.begin(); h != held_.end(); ++h) {
        if (h->socket != socket) continue;
        if (loggedIn) known_.remember(h->address, holder);
        if (--byAddress_[h->address] <= 0) byAddress_.erase(h->address);
        if (!h->known) --strangers_;
        held_.erase(h);
        return;
    }
}

void PendingPeers::lose(uint32_t address) {
    const int64_t now = orva::Clock::ticksMs();
    std::lock_guard<std::mutex> hold(mutex_);
    forgetLosses(now);
    rememberLoss(address, now);
}

void PendingPeers::limitStrangers(int64_t most) {
    std::lock_guard<std::mutex> hold(mutex_);
    mostStrangers_ = most;
}

int64_t PendingPeers::count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int64_t>(held_.size());
}

int PendingPeers::losses(uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    forgetLosses(orva::Clock::ticksMs());
    return lossesOf(address);
}

void OncePerMinute::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    lastMs_ = INT64_MIN;
    skipped_ = 0;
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
