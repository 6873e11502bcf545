/*
 * Holds each accepted connection in one epoll set until its first frame shows it an opening of its
 * door, then hands it to the door's start in turns paced per address. admit adds connections under
 * mutex_ and evicts through makeRoom once the set reaches bound(). The thread loop looks at
 * events, closes silent connections past their door's limit and releases due turns. Silent
 * connections are indexed by group in silentOf_ and ranked in crowd_, so an eviction takes the
 * largest stranger group's oldest first.
 */
#include "TCP/Admission.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// The event of the set that is no connection: the stop.
constexpr uint64_t kStopTag = std::numeric_limits<uint64_t>::max();
// The longest look without a reason.
constexpr int64_t kLongestWaitMs = 1000;
constexpr int kEventsAtOnce = 256;
// Any of these means the peer has shut its sending side or the link failed.
constexpr uint32_t kEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

}  // namespace

// kReserve, or half the limit when that is smaller, e.g. at most 50 of a limit of 100.
int64_t Admission::reserveFor(int64_t descriptorLimit) { return std::min(kReserve, descriptorLimit / 2); }

// A quarter of what remains after the reserve, raised to kLeastSet, but never above all that
// remains.
int64_t Admission::floorFor(int64_t descriptorLimit) {
    const int64_t room = descriptorLimit - reserveFor(descriptorLimit);
    return std::min(room, std::max(kLeastSet, room / 4));
}

Admission::Places Admission::fit(int64_t descriptorLimit, Places configured) {
    const int64_t room = descriptorLimit - reserveFor(descriptorLimit) - floorFor(descriptorLimit);
    const int64_t places = std::max<int64_t>(2, room / 2);
    Places p = configured;
    const int64_t asked = p.workstations + p.devices;
    // Half of the room after reserve and floor, at least 2, is shared: e.g. 100 places with 50
    // workstations and 150 devices asked give 150*100/200 = 75 devices and min(50, 25) = 25
    // workstations.
    if (asked > places) {
        p.devices = std::max<int64_t>(1, p.devices * places / asked);
        p.workstations = std::max<int64_t>(1, std::min(p.workstations, places - p.devices));
    }
    // At least 1, at most the devices and the places the workstations leave; the example gives
    // min(75, 75) = 75.
    p.strangerHellos = std::max<int64_t>(1, std::min(p.devices, places - p.workstations));
    return p;
}

// Writes each fitted limit that differs back into the settings and prints it; fit computes
// strangerHellos from the 0 it is given, and that count is returned.
int64_t Admission::fitSettings(int64_t descriptorLimit) {
    orva::Settings& settings = orva::Settings::get();
    const Places asked{settings.limit("max_pending_workstations"), settings.limit("max_device_connections"), 0};
    const Places used = fit(descriptorLimit, asked);
    const std::pair<const char*, int64_t Places::*> fields[] = {{"max_pending_workstations", &Places::workstations},
                                                                {"max_device_connections", &Places::devices}};
    for (const auto& [name, field] : fields) {
        if (used.*field == asked.*field) continue;
        settings.setLimit(name, used.*field);
        ZTPrintStream::println("[limits] %s %lld does not fit the descriptor limit %lld; %lld used", name,
                               static_cast<long long>(asked.*field), static_cast<long long>(descriptorLimit),
                               static_cast<long long>(used.*field));
    }
    return used.strangerHellos;
}

// peek_ holds a 4-byte length and the largest frame, so one peek can see any whole first frame; a
// failed epoll_create1 leaves epoll_ negative.
Admission::Admission(int64_t descriptorLimit)
    : descriptorLimit_(descriptorLimit), epoll_(::epoll_create1(EPOLL_CLOEXEC)), peek_(4 + kMaxFrame) {}

// After endThread, closeAll under the lock closes every socket still held and sets ended_, so a
// late admit closes its socket.
Admission::~Admission() {
    endThread();
    std::lock_guard<std::mutex> hold(mutex_);
    closeAll();
    if (epoll_ >= 0) ::close(epoll_);
}

// The per-door vectors share the returned index; no lock is taken and threadMain reads doors_
// outside mutex_, so doors go in before connections are admitted.
int Admission::addDoor(Door door) {
    doors_.push_back(std::move(door));
    lines_.push_back(std::make_unique<Lines>());
    silentByDoor_.emplace_back();
    turns_.emplace_back(doors_.back().paceMs);
    return static_cast<int>(doors_.size()) - 1;
}

void Admission::admit(int door, int socket, const sockaddr_in& peer) {
    const int64_t most = bound();
    const uint32_t address = peer.sin_addr.s_addr;
    PendingPeers* places = doors_[static_cast<size_t>(door)].places;
    const bool known = places && places->knows(address);
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) {
        ::close(socket);
        return;
    }
    while (!held_.empty() && static_cast<int64_t>(held_.size()) >= most) makeRoom(address);
    const uint64_t serial = nextSerial_++;
    epoll_event e{};
    // Edge-triggered: a first frame that trickles is looked at once per
    // arrival, never again for bytes already seen.
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.u64 = serial;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &e) != 0) {
        ZTPrintStream::println("Admission: connection not watched (%d); closed", errno);
        ::close(socket);
        return;
    }
    const Held& h = held_.emplace(serial, Held{socket, door, peer, address, orva::Clock::ticksMs(), known}).first->second;
    silentIn(groupOf(h), serial);
    if (!known) ++strangers_;
    silentByDoor_[static_cast<size_t>(door)].insert(serial);
}

int64_t Admission::bound() {
    int64_t sessions = 0;
    for (const Door& d : doors_)
        if (d.sessions) sessions += d.sessions();
    // Each running session counts as two descriptors: e.g. limit 1000, a reserve of 100 and 300
    // sessions leave 300 places; never fewer than 1.
    return std::max<int64_t>(1, descriptorLimit_ - reserveFor(descriptorLimit_) - 2 * sessions);
}

size_t Admission::held() {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.size();
}

size_t Admission::shown() {
    std::lock_guard<std::mutex> hold(mutex_);
    return shownCount_;
}

uint64_t Admission::taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return nextSerial_ - 1;
}

int Admission::threadMain(void*) {
    const int stopFd = ::Thread::currentStopFd();
    epoll_event stopEvent{};
    stopEvent.events = EPOLLIN;
    stopEvent.data.u64 = kStopTag;
    // The stop descriptor joins the set under kStopTag, so a stop wakes epoll_wait at once; its
    // event is skipped below.
    if (stopFd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd, &stopEvent);
    std::vector<epoll_event> events(kEventsAtOnce);
    std::vector<Turn> turns;
    int64_t waitMs = 0;
    while (!isStopped()) {
        const int n = ::epoll_wait(epoll_, events.data(), kEventsAtOnce,
                                   static_cast<int>(std::clamp<int64_t>(waitMs, 0, kLongestWaitMs)));
        if (n < 0 && errno != EINTR) {
            ZTPrintStream::println("Admission: the poll failed (%d)", errno);
            // After a failed poll the loop sleeps 1000 ms; n is negative, so no event is looked
            // at, but late closes and due turns still run.
            if (!threadSleep(kLongestWaitMs)) break;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
                if (tag != kStopTag) look(tag, events[static_cast<size_t>(i)].events);
            }
            const int64_t now = orva::Clock::ticksMs();
            // The next wait is the sooner of the first silent deadline and the first pace to end.
            waitMs = std::min(closeLate(now), takeTurns(now, &turns));
        }
        // The sessions start outside the set's lock: a start makes a thread,
        // and the accept loops need not wait for it.
        for (const Turn& t : turns) {
            const Door& door = doors_[static_cast<size_t>(t.door)];
            const Held& h = t.held;
            // The socket has left held_ through release; start receives the admission time and how
            // long the first frame took.
            if (door.start(h.socket, h.peer, h.startMs, h.shownMs - h.startMs)) {
                if (door.paceMs > 0) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    turns_[static_cast<size_t>(t.door)].started(h.address, orva::Clock::ticksMs());
                }
            } else {
                waitMs = 0;  // the next of its address may try at once
            }
        }
        turns.clear();
    }
    if (stopFd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, stopFd, nullptr);
    std::lock_guard<std::mutex> hold(mutex_);
    closeAll();
    return 0;
}

void Admission::makeRoom(uint32_t newcomer) {
    uint64_t chosen = 0;
    // A stranger's silent connection, if any; a known address's silent one
    // only when no stranger's connection is held at all.
    const bool silentStranger = !crowd_.empty() && !std::get<0>(crowd_.begin()->first);
    // crowd_ begins with the stranger group having the most silent connections: e.g. stranger
    // groups A with serials {4, 7, 9} and B with {2, 5} put A first, and serial 4, A's oldest,
    // gives way.
    if (silentStranger || (!crowd_.empty() && strangers_ == 0)) {
        chosen = *silentOf_.at(crowd_.begin()->second).begin();
    } else {
        // None silent of the first to give way: the oldest of the address
        // holding the most, strangers first.
        std::map<Group, std::pair<int64_t, uint64_t>> counts;  // group -> (count, its oldest)
        // Reached when nothing is silent, or only known addresses are silent while strangers are
        // held waiting for their turn.
        for (const auto& [serial, h] : held_) {
            auto& c = counts[groupOf(h)];
            c.second = c.first == 0 ? serial : std::min(c.second, serial);
            ++c.first;
        }
        std::tuple<bool, int64_t, uint64_t> best{true, 1, 0};  // (known, -count, oldest)
        // The start value {true, 1, 0} exceeds any real entry, whose negated count is at most -1,
        // so the first group replaces it.
        for (const auto& [group, c] : counts) best = std::min(best, std::make_tuple(group >> 32 != 0, -c.first, c.second));
        chosen = std::get<2>(best);
    }
    const Held& h = held_.at(chosen);
    int skipped = 0;
    if (lines_[static_cast<size_t>(h.door)]->gaveWay.due(&skipped))
        ZTPrintStream::println("%s: a connection from %s %s gave its place to %s (%d since the last line)",
                               doors_[static_cast<size_t>(h.door)].who.c_str(), peerAddressText(h.address).c_str(),
                               h.shown ? "waiting for its turn" : "without a first frame",
                               peerAddressText(newcomer).c_str(), skipped + 1);
    drop(chosen);
}

void Admission::look(uint64_t serial, uint32_t events) {
    auto it = held_.find(serial);
    if (it == held_.end()) return;  // gone since the event came
    const Held& h = it->second;
    const bool ended = (events & kEnded) != 0;
    if (h.shown) {
        // After its end the peer can send nothing more of its dialogue.
        if (ended) drop(serial);
        return;
    }
    ssize_t n;
    do {
        // MSG_PEEK leaves the bytes in the socket for the session to read; EINTR retries.
        n = ::recv(h.socket, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the peer closed before a frame; any error but an empty buffer drops too.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        drop(serial);
        return;
    }
    const Door& door = doors_[static_cast<size_t>(h.door)];
    if (n >= 4) {
        const uint32_t length = CTCP::frameLength(peek_.data());
        // The 4-byte length plus the payload must be there: e.g. a length of 10 with 12 bytes
        // peeked waits for 2 more.
        const bool whole = length <= static_cast<uint32_t>(kMaxFrame) && static_cast<uint64_t>(n) >= 4u + length;
        std::string answer;
        // opens judges only the payload and may set answer even when it refuses.
        if (whole && door.opens(std::string(peek_.data() + 4, length), &answer)) {
            if (ended) {
                drop(serial);
            } else {
                show(serial);
            }
            return;
        }
        // A complete non-opening, or a length over kMaxFrame that can never fit, closes the
        // connection.
        if (whole || length > static_cast<uint32_t>(kMaxFrame)) {
            // Read, so that the close ends the link in order and the answer
            // is not cut off by what the peer sent.
            if (whole) {
                ssize_t ignored = ::recv(h.socket, peek_.data(), 4u + length, MSG_DONTWAIT);
                (void)ignored;
            }
            if (!answer.empty()) {
                ssize_t ignored = ::send(h.socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)ignored;
            }
            int skipped = 0;
            if (lines_[static_cast<size_t>(h.door)]->wrongFrame.due(&skipped))
                ZTPrintStream::println("%s: the first frame from %s is no opening; closed (%d since the last line)",
                                       door.who.c_str(), peerAddressText(h.address).c_str(), skipped + 1);
            drop(serial);
            return;
        }
    }
    // A frame begun: it can no longer come whole once the peer has ended.
    if (ended) drop(serial);
}

// Moves a connection from the silent indexes to its door's turn queue; shownMs gives start the
// first frame's delay.
void Admission::show(uint64_t serial) {
    Held& h = held_.at(serial);
    h.shownMs = orva::Clock::ticksMs();
    silentOut(groupOf(h), serial);
    silentByDoor_[static_cast<size_t>(h.door)].erase(serial);
    turns_[static_cast<size_t>(h.door)].add(h.address, serial);
    h.shown = true;
    ++shownCount_;
}

int64_t Admission::closeLate(int64_t now) {
    int64_t next = kLongestWaitMs;
    for (size_t d = 0; d < doors_.size(); ++d) {
        std::set<uint64_t>& silent = silentByDoor_[d];
        const int64_t limit = doors_[d].limitMs;
        // Serials grow with admission, so the first silent serial has the earliest deadline and
        // the scan stops at the first not yet due.
        while (!silent.empty()) {
            const uint64_t serial = *silent.begin();
            const Held& h = held_.at(serial);
            // e.g. startMs 1000, a limit of 5000 and now 4500 leave 1500 ms, which can shorten the
            // next wait.
            const int64_t left = h.startMs + limit - now;
            if (left > 0) {
                next = std::min(next, left);
                break;
            }
            int skipped = 0;
            if (lines_[d]->noFrame.due(&skipped))
                ZTPrintStream::println("%s: no whole first frame from %s within %lld ms; closed (%d since the last line)",
                                       doors_[d].who.c_str(), peerAddressText(h.address).c_str(),
                                       static_cast<long long>(limit), skipped + 1);
            drop(serial);
        }
    }
    return next;
}

int64_t Admission::takeTurns(int64_t now, std::vector<Turn>* turns) {
    int64_t next = kLongestWaitMs;
    std::vector<uint64_t> due;
    for (size_t d = 0; d < doors_.size(); ++d) {
        due.clear();
        next = std::min(next, turns_[d].due(now, kLongestWaitMs, &due));
        for (uint64_t serial : due) turns->push_back({static_cast<int>(d), release(serial)});
    }
    return next;
}

void Admission::Turns::add(uint32_t address, uint64_t serial) { queues_[address].push_back(serial); }

void Admission::Turns::remove(uint32_t address, uint64_t serial) {
    auto it = queues_.find(address);
    if (it == queues_.end()) return;
    std::deque<uint64_t>& q = it->second;
    q.erase(std::remove(q.begin(), q.end(), serial), q.end());
    if (q.empty()) queues_.erase(it);
}

int64_t Admission::Turns::due(int64_t now, int64_t longestMs, std::vector<uint64_t>* due) {
    int64_t next = longestMs;
    // Addresses whose pace has run out are forgotten.
    for (auto it = lastStarts_.begin(); it != lastStarts_.end();)
        it = it->second + paceMs_ <= now ? lastStarts_.erase(it) : std::next(it);
    for (auto it = queues_.begin(); it != queues_.end();) {
        std::deque<uint64_t>& waiting = it->second;
        auto paced = lastStarts_.find(it->first);
        // An address within its pace yields nothing; its remaining time bounds the wait, e.g. last
        // start 10000, pace 2000, now 11500 gives 500.
        if (paced != lastStarts_.end()) {
            next = std::min(next, paced->second + paceMs_ - now);
        } else {
            // Paced, one at a time: whether the next waits depends on
            // whether this one's session starts.
            do {
                // With a pace, one connection per address per call; with none, the whole queue is
                // taken.
                due->push_back(waiting.front());
                waiting.pop_front();
            } while (paceMs_ <= 0 && !waiting.empty());
        }
        it = waiting.empty() ? queues_.erase(it) : std::next(it);
    }
    return next;
}

void Admission::Turns::started(uint32_t address, int64_t now) {
    if (paceMs_ > 0) lastStarts_[address] = now;
}

size_t Admission::Turns::waiting() const {
    size_t n = 0;
    for (const auto& [address, q] : queues_) n += q.size();
    return n;
}

void Admission::Turns::clear() {
    queues_.clear();
    lastStarts_.clear();
}

Admission::Held Admission::release(uint64_t serial) {
    auto it = held_.find(serial);
    // The serial must be held, as it is dereferenced unchecked; the Held is copied before erase,
    // and the socket stays open for the caller.
    const Held h = it->second;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, h.socket, nullptr);
    if (h.shown) {
        turns_[static_cast<size_t>(h.door)].remove(h.address, serial);
    } else {
        silentOut(groupOf(h), serial);
        silentByDoor_[static_cast<size_t>(h.door)].erase(serial);
    }
    if (h.shown) --shownCount_;
    if (!h.known) --strangers_;
    held_.erase(it);
    return h;
}

void Admission::drop(uint64_t serial) {
    const Held h = release(serial);
    ::close(h.socket);
    // Only a connection dropped before its first frame is reported to the door's places through
    // lose.
    if (!h.shown) doors_[static_cast<size_t>(h.door)].places->lose(h.address);
}

void Admission::closeAll() {
    // ended_ stays set, so any later admit closes its socket at once.
    ended_ = true;
    for (const auto& [serial, h] : held_) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, h.socket, nullptr);
        ::close(h.socket);
    }
    held_.clear();
    shownCount_ = 0;
    strangers_ = 0;
    silentOf_.clear();
    crowd_.clear();
    for (auto& s : silentByDoor_) s.clear();
    for (Turns& t : turns_) t.clear();
}

// The ranking key in crowd_: stranger before known, more silent before fewer, then the older
// oldest serial; the group must hold a silent serial.
Admission::Crowd Admission::crowdOf(Group group) const {
    const std::set<uint64_t>& mine = silentOf_.at(group);
    return {{group >> 32 != 0, -static_cast<int64_t>(mine.size()), *mine.begin()}, group};
}

void Admission::silentIn(Group group, uint64_t serial) {
    auto it = silentOf_.find(group);
    // The old key is erased before the set changes, since its count and oldest serial are part of
    // the key; silentOut keeps the same order.
    if (it != silentOf_.end()) crowd_.erase(crowdOf(group));
    silentOf_[group].insert(serial);
    crowd_.insert(crowdOf(group));
}

void Admission::silentOut(Group group, uint64_t serial) {
    auto it = silentOf_.find(group);
    if (it == silentOf_.end()) return;
    crowd_.erase(crowdOf(group));
    it->second.erase(serial);
    if (it->second.empty()) {
        silentOf_.erase(it);
    } else {
        crowd_.insert(crowdOf(group));
    }
}
