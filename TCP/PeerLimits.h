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

private:
    std::mutex mutex_;
    int64_t lastMs_ = INT64_MIN;
    int skipped_ = 0;
};

// Connections not logged in yet, counted by the peer's IPv4 address, so that
// one address cannot take every place before the login and a few dozen
// addresses cannot keep the others out. When every place is held, a newcomer
// takes the place of the oldest connection of the addresses holding the
// most, if its own address holds none or would, with the newcomer, still
// hold fewer than they then do. A connection younger than kYoungestTakenMs
// is never taken: when all of the addresses holding the most are that
// young, the oldest of the addresses holding the most after them is taken
// on the same terms, and when none is old enough the newcomer is closed.
// The rule only levels: two flooding addresses one place apart cannot take
// a place from each other for ever, which would leave none old enough for
// anybody else. A taken connection's socket is shut down both ways, so its
// session ends as on a lost link; one that has left (logged in) is never
// taken. Connections are known by their socket, which their owner closes
// only after leave().
class PendingPeers {
public:
    static constexpr int64_t kYoungestTakenMs = 3000;

    enum class Admission { Counted, OverAddress, NoPlace };

    // `who` starts the line that says a place was taken.
    explicit PendingPeers(const char* who) : who_(who) {}

    // One more from `peer` over `socket`: counted, taking a place as above
    // when `total` are held in all; or, counting nothing, refused because its
    // address holds `perAddress` already, or for want of a place. `total` 0:
    // no place is free, whatever is held.
    Admission enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress);
    // enter() for an accepted socket: when it is refused the socket is
    // closed and refuse() logs it.
    bool admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* what);
    // Closes a refused socket; "<what>; <address> closed at once (<n> since
    // the last line)" at most once a minute.
    void refuse(int socket, const sockaddr_in& peer, const char* what);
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
    };

    const char* who_;
    std::mutex mutex_;
    std::vector<Held> held_;
    std::map<uint32_t, int64_t> byAddress_;
    OncePerMinute refusals_;
    OncePerMinute takings_;
};
