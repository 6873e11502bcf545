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

// Connections not logged in yet, counted by the peer's IPv4 address: the one
// way in of both listeners, which also keeps each address's pace.
//
// Places: one address cannot take every place before the login and a few
// hundred addresses cannot keep the others out. An address's losses are
// its connections whose places were taken, or that were closed at once
// for want of a place, within the last minute. When every place is held, a
// newcomer takes a place from the addresses with the most losses, then from
// those holding the most, the oldest connection first. It may take one of
// an address that would, with the newcomer, still hold as many as the
// newcomer's then does (any address, for a newcomer whose address holds
// none); of an address with losses, only when it has more than the
// newcomer's. A connection younger than kYoungestTakenMs is taken only when
// its address has losses: a flood that connects again whenever it is
// closed soon has no connection a newcomer may not take, while a newcomer
// from an address without losses keeps its place while it logs in. When
// nothing may be taken the newcomer is closed. Both rules only level:
// flooding addresses cannot take places from each other for ever. The
// losses are kept in a table of at most kLossesKept, the oldest dropped
// first. A taken connection's socket is shut down both ways, so its
// session ends as on a lost link; one that has left (logged in) is never
// taken. Connections are known by their socket, which their owner closes
// only after leave().
//
// Pace: a connection starts its session at once, unless a session of its
// address started less than the pace before, or an earlier connection of
// its address waits for its turn still; then it waits, holding its place.
// Only a session that starts sets its address's pace: a connection that
// ends or is taken before its turn leaves the turn as it was.
class PendingPeers {
public:
    static constexpr int64_t kYoungestTakenMs = 3000;
    static constexpr int64_t kLossesRememberedMs = 60000;
    static constexpr size_t kLossesKept = 4096;

    enum class Admission { Counted, OverAddress, NoPlace };

    // `who` starts the line that says a place was taken.
    explicit PendingPeers(const char* who) : who_(who) {}

    // One more from `peer` over `socket`: counted, taking a place as above
    // when `total` are held in all; or, counting nothing, refused because its
    // address holds `perAddress` already, or for want of a place. `total` 0:
    // no place is free, whatever is held.
    Admission enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress);
    // enter() for an accepted socket: when it is refused the socket is
    // closed and refuse() logs it with `overAddress`, or with `noPlace`
    // when it found no place.
    bool admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* overAddress,
               const char* noPlace);
    // Closes a refused socket; "<what>; <address> closed at once (<n> since
    // the last line)" at most once a minute for each of the two reasons.
    void refuse(int socket, const sockaddr_in& peer, const char* what, Admission why = Admission::OverAddress);
    // Waits until the connection over `socket` may start its session, `paceMs`
    // after the last session start of its address (0: no pace), looking at
    // least every `sliceMs`: true when it starts now; false when its peer
    // hung up, its place was taken or the calling Thread was stopped.
    bool waitForTurn(int socket, int64_t paceMs, int sliceMs);
    // The connection over `socket` leaves the count (nothing when its place
    // was taken).
    void leave(int socket);
    // Connections counted (tests).
    int64_t count();

private:
    struct Held {
        int socket;
        uint32_t address;
        int64_t sinceMs;  // orva::Clock ticks
        bool started;     // its session has started
    };
    struct Loss {
        uint32_t address;
        int64_t atMs;
    };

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
    std::mutex mutex_;
    std::vector<Held> held_;  // oldest first
    std::map<uint32_t, int64_t> byAddress_;
    // The last session start of each address paced still.
    std::map<uint32_t, int64_t> lastStarts_;
    std::deque<Loss> losses_;  // oldest first
    std::map<uint32_t, int> lossCounts_;
    OncePerMinute refusals_[2];
    OncePerMinute takingLines_;
};
