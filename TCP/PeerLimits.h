#pragma once
// PeerLimits: what keeps peers without credentials from flooding the server
// with refusals it would otherwise store, broadcast or log one by one.
//
// - FailedLogins: every failed login is still answered and checked as
//   before, but from one address only the first kStoredPerMinute failures
//   of a minute (of the program clock) are stored and broadcast as
//   bad-login events; the rest are counted and written as one program-log
//   line per address and minute, "%d more failed logins from %s", once that
//   minute is over (at the next login of anybody, or flush()). No address is
//   ever locked out: devices behind one router must still get in. Of all
//   addresses together at most [limits] bad_login_events_per_minute (30)
//   are stored a minute; every failure not stored in that minute, for
//   either cap, is counted in one line for it, "%d failed logins not stored
//   as events", written in the same way.
// - OncePerMinute: a refusal logged at most once a minute, with the count of
//   the ones in between.
//
// Both are safe to call from any thread and take only their own leaf lock.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FailedLogins {
public:
    static constexpr int kStoredPerMinute = 5;

    // The one counter of the workstation and the picture-device logins.
    static FailedLogins& get();

    // A failed login from `address`: true when it is to be stored as a
    // bad-login event, false when it is only counted.
    bool fail(const std::string& address);
    // Writes the lines of minutes that are over (any login calls it).
    void flush();
    // Forgets everything (tests).
    void reset();

private:
    struct Minute {
        int64_t startMs = 0;
        int failures = 0;
    };
    void flushLocked(int64_t nowMs);

    std::mutex mutex_;
    std::map<std::string, Minute> minutes_;
    Minute all_;  // the failures stored of all addresses
    int notStored_ = 0;
};

class OncePerMinute {
public:
    // True when the line is to be written now; *skipped gets the number of
    // calls since the last line that were not written.
    bool due(int* skipped);
    // As never called (tests).
    void reset();

private:
    std::mutex mutex_;
    int64_t lastMs_ = INT64_MIN;
    int skipped_ = 0;
};

// Addresses from which a workstation or a picture device has logged in
// during this run of the server. A known address gets in however many
// connections come from addresses that are not known (PendingPeers). The
// table keeps the kKept most recent logins' addresses, forgetting the one
// whose last login is the oldest.
class KnownAddresses {
public:
    static constexpr size_t kKept = 4096;

    // The one table of both listeners.
    static KnownAddresses& get();

    void remember(uint32_t address);
    bool knows(uint32_t address);  // (tests)
    // Whether each of `addresses` is known, under one hold of the table.
    std::vector<bool> knowsEach(const std::vector<uint32_t>& addresses);
    // Forgets everything (tests).
    void reset();

private:
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<uint32_t, uint64_t> stamps_;  // address -> its last login's stamp
    std::map<uint64_t, uint32_t> order_;   // stamp -> address, oldest first
};

// Connections not logged in yet, counted by the peer's IPv4 address: the one
// way in of both listeners, which also keeps each address's pace.
//
// Places: one address cannot take every place before the login and a flood
// from any number of addresses cannot keep the others out.
// - Known addresses (KnownAddresses): a connection of a known address is
//   never taken by a newcomer from an address that is not known. When every
//   place is held, a known newcomer takes one of an address that is not
//   known, in the order below, whenever one is held; only when none is does
//   it level with the known addresses by the rules below.
// - An address at its own cap is never refused: its newcomer takes that
//   address's oldest place that has no first frame whole, else its oldest.
// - Otherwise, when every place is held, a newcomer takes a place from those
//   without a first frame whole first, then from the addresses with the most
//   losses, then from those holding the most, the oldest connection first.
//   An address's losses are its connections whose places were taken within
//   the last minute. It may take one of an address that would, with the
//   newcomer, still hold as many as the newcomer's then does (any address,
//   for a newcomer whose address holds none); of an address with losses,
//   only when it has more than the newcomer's. A connection of an address
//   without losses is young, and not taken, while it waits for its turn
//   (its pace) and for kYoungestTakenMs from its turn once its first frame
//   is whole, or kYoungestSilentTakenMs from its turn while it is not: a
//   flood that connects again whenever it is closed, or from a new address
//   each time, soon has no connection a newcomer may not take, while a
//   newcomer that sends its first frame at once keeps its place while it
//   logs in. When nothing may be taken the newcomer is closed, which costs
//   its address nothing. The rules only level: flooding addresses cannot
//   take places from each other for ever.
// The losses are kept in a table of at most kLossesKept, the oldest dropped
// first. A taken connection's socket is shut down both ways, so its session
// ends as on a lost link; while kMostClosing taken sessions have not ended
// yet, a newcomer that would take a place is closed, unless its address is
// known; one that has left (logged in) is never taken.
// Connections are known by their socket, which their owner closes only
// after leave().
//
// Pace: a connection starts its session at once, unless a session of its
// address started less than the pace before, or an earlier connection of
// its address waits for its turn still; then it waits, holding its place.
// Only a session that starts sets its address's pace: a connection that
// ends or is taken before its turn leaves the turn as it was.
class PendingPeers {
public:
    static constexpr int64_t kYoungestTakenMs = 3000;
    static constexpr int64_t kYoungestSilentTakenMs = 500;
    static constexpr int64_t kLossesRememberedMs = 60000;
    static constexpr size_t kLossesKept = 4096;
    // Taken places whose sessions have not ended yet, at most, before a
    // newcomer of an address that is not known is turned away.
    static constexpr size_t kMostClosing = 16;

    enum class Admission { Counted, NoPlace };

    // `who` starts the line that says a place was taken; `known` is the
    // table of the addresses logged in.
    explicit PendingPeers(const char* who, KnownAddresses& known = KnownAddresses::get()) : who_(who), known_(known) {}

    // One more from `peer` over `socket`: counted, taking a place as above
    // when `total` are held in all or its address holds `perAddress`; or,
    // counting nothing, refused for want of a place. `total` 0: no place is
    // free, whatever is held.
    Admission enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress);
    // enter() for an accepted socket: when it is refused the socket is
    // closed and refuse() logs it with `noPlace`.
    bool admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* noPlace);
    // Closes a refused socket; "<what>; <address> closed at once (<n> since
    // the last line)" at most once a minute.
    void refuse(int socket, const sockaddr_in& peer, const char* what);
    // Waits until the connection over `socket` may start its session, `paceMs`
    // after the last session start of its address (0: no pace), looking at
    // least every `sliceMs`: true when it starts now; false when its peer
    // hung up, its place was taken or the calling Thread was stopped.
    bool waitForTurn(int socket, int64_t paceMs, int sliceMs);
    // The session over `socket` has read its first frame whole.
    void firstFrame(int socket);
    // The connection over `socket` leaves the count (nothing when its place
    // was taken); having `loggedIn`, its address is known from now on.
    void leave(int socket, bool loggedIn = false);
    // Connections counted (tests).
    int64_t count();

private:
    struct Held {
        int socket;
        uint32_t address;
        bool started;     // its session has started
        int64_t turnMs;   // when it started (orva::Clock ticks)
        bool firstFrame;  // its session has read its first frame whole
    };
    struct Loss {
        uint32_t address;
        int64_t atMs;
    };
    using HeldList = std::vector<Held>;

    // The place a newcomer from `address`, which holds `mine`, takes when
    // every place is held, or end(). Under mutex_.
    HeldList::iterator placeToTake(uint32_t address, int64_t mine, int64_t now);
    // The place its own newcomer takes from an address at its cap. Under mutex_.
    HeldList::iterator ownPlaceToTake(uint32_t address);
    // Whether the connection's first frame is whole: read by its session,
    // or waiting in its socket before the session starts.
    static bool hasFirstFrame(const Held& h);
    // Whether the connection, of an address without losses, is still too
    // young to be taken.
    static bool young(const Held& h, bool firstFrame, int64_t now);
    // How long until the connection over `socket` may start: 0 when it
    // starts now (its address's pace runs from `now`), -1 when it holds
    // no place. Under mutex_.
    int64_t turnIn(int socket, int64_t paceMs, int64_t now);
    // The losses of `address` within the last minute. Under mutex_.
    int lossesOf(uint32_t address) const;
    // Records a loss, dropping the oldest when the table is full.
    void rememberLoss(uint32_t address, int64_t now);
    // Forgets the losses past the minute (a clock set back forgets all).
    void forgetLosses(int64_t now);
    void dropOldestLoss();

    const char* who_;
    KnownAddresses& known_;
    std::mutex mutex_;
    HeldList held_;  // oldest first
    std::map<uint32_t, int64_t> byAddress_;
    // The sockets of taken places whose owners have not left yet (leave()
    // comes before their close, so a number here is never reused meanwhile).
    std::set<int> closing_;
    // The last session start of each address paced still.
    std::map<uint32_t, int64_t> lastStarts_;
    std::deque<Loss> losses_;  // oldest first
    std::map<uint32_t, int> lossCounts_;
    OncePerMinute refusals_;
    OncePerMinute takingLines_;
};
