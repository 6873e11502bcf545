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
// - KnownAddresses and PendingPeers: the known addresses and the session
//   places of the way in (TCP/Admission.h).
//
// All are safe to call from any thread and take only their own leaf lock
// (PendingPeers reads its KnownAddresses under its own).
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// "a.b.c.d" of an IPv4 address in network order.
std::string peerAddressText(uint32_t address);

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

// Addresses from which someone has logged in on one port during this run of
// the server: the operators' logins make their addresses known for the
// workstation port, the devices' logins theirs for the picture-device port
// (TCP/Admission.h says what a known address gets). The table keeps the
// kKept most recent logins' addresses, forgetting the one whose last login
// is the oldest; a table with a bound per holder keeps at most that many of
// each holder's addresses (the devices': kPerDevice of each device id), its
// newest, so one id's credentials, wherever they are used, cannot fill it.
class KnownAddresses {
public:
    static constexpr size_t kKept = 4096;
    static constexpr size_t kPerDevice = 4;

    // The tables of the two ports.
    static KnownAddresses& workstations();
    static KnownAddresses& devices();

    // `perHolder`: the most addresses one holder makes known (0: no bound).
    explicit KnownAddresses(size_t perHolder = 0) : perHolder_(perHolder) {}

    // `holder` (a device id; "" for operators) has logged in from `address`.
    void remember(uint32_t address, const std::string& holder = "");
    bool knows(uint32_t address);  // (tests)
    // Whether each of `addresses` is known, under one hold of the table.
    std::vector<bool> knowsEach(const std::vector<uint32_t>& addresses);
    // Forgets everything (tests).
    void reset();

private:
    using Entry = std::pair<std::string, uint32_t>;  // holder, address
    void forget(Entry entry);  // a copy: it may be one of the table's own

    const size_t perHolder_;
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<Entry, uint64_t> stamps_;                // entry -> its last login's stamp
    std::map<uint64_t, Entry> order_;                 // stamp -> entry, oldest first
    std::map<std::string, std::set<uint64_t>> ofHolder_;  // holder -> its entries' stamps
    std::map<uint32_t, int> holders_;                 // address -> entries that make it known
};

// The session places of one listener: its connections whose first frame
// has shown them and whose session runs, until they log in, counted in all
// and by the peer's IPv4 address. The rule they follow is stated whole in
// TCP/Admission.h (points 4 and 5); this is its bookkeeping.
//
// A newcomer (enter) takes a free place, or the place of a connection not
// logged in, or none:
// - An address at its own cap is never refused: its newcomer takes that
//   address's oldest place.
// - Known addresses (KnownAddresses of the listener's port): a connection of
//   a known address is never taken by a newcomer from an address that is
//   not known. When every place is held, a known newcomer takes one of an
//   address that is not known, in the order below, whenever one is held;
//   only when none is does it level with the known addresses by the rules
//   below.
// - Otherwise, when every place is held, a newcomer takes a place from the
//   addresses with the most losses first, then from those holding the most,
//   the oldest connection first. It may take one of an address that would,
//   with the newcomer, still hold as many as the newcomer's then does (any
//   address, for a newcomer whose address holds none); of an address with
//   losses, only when it has more than the newcomer's. A connection of an
//   address without losses is young, and not taken, for kYoungestTakenMs
//   from its session's start less the time its peer took over its first
//   frame: a newcomer that sends its opening at once keeps its place while
//   it logs in (whatever it waited for its turn), one that dawdled over it
//   has spent its youth. When nothing may be taken the newcomer is closed, which costs its
//   address nothing. The rules only level: addresses cannot take places
//   from each other for ever.
// An address's losses within the last minute: its connections whose places
// were taken, and those the way in closed before their first frame or for
// a first frame that was not the opening (lose()). They are kept in a table
// of at most kLossesKept, the oldest dropped first. A taken connection's
// socket is shut down both ways, so its session ends as on a lost link;
// while kMostClosing taken sessions have not ended yet, a newcomer that
// would take a place is closed, unless its address is known; one that has
// left (logged in) is never taken.
// Connections are known by their socket, which their owner closes only
// after leave().
class PendingPeers {
public:
    static constexpr int64_t kYoungestTakenMs = 3000;
    static constexpr int64_t kLossesRememberedMs = 60000;
    static constexpr size_t kLossesKept = 4096;
    // Taken places whose sessions have not ended yet, at most, before a
    // newcomer of an address that is not known is turned away.
    static constexpr size_t kMostClosing = 16;

    enum class Admission { Counted, NoPlace };

    // `who` starts the line that says a place was taken; `known` is the
    // table of the addresses logged in on this listener's port.
    PendingPeers(const char* who, KnownAddresses& known) : who_(who), known_(known) {}

    // One more from `peer` over `socket`, its session starting now, its
    // peer having taken `firstFrameMs` over its first frame: counted, taking
    // a place as above when `total` are held in all or its address holds
    // `perAddress`; or, counting nothing, refused for want of a place.
    // `total` 0: no place is free, whatever is held.
    Admission enter(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, int64_t firstFrameMs = 0);
    // enter() for an accepted socket: when it is refused the socket is
    // closed and refuse() logs it with `noPlace`.
    bool admit(int socket, const sockaddr_in& peer, int64_t total, int64_t perAddress, const char* noPlace,
               int64_t firstFrameMs = 0);
    // Closes a refused socket; "<what>; <address> closed at once (<n> since
    // the last line)" at most once a minute.
    void refuse(int socket, const sockaddr_in& peer, const char* what);
    // The connection over `socket` leaves the count (nothing when its place
    // was taken); having `loggedIn`, its address is known from now on, as
    // one of `holder`'s (KnownAddresses::remember).
    void leave(int socket, bool loggedIn = false, const std::string& holder = "");
    // A loss of `address` that took no place: a connection the way in
    // closed before or for its first frame.
    void lose(uint32_t address);
    // At most `most` counted from addresses not known on this listener's
    // port (known when they came): past it such a newcomer takes the place
    // of one not known, as when every place is held, or is closed at once.
    // No bound until it is set.
    void limitStrangers(int64_t most);
    // Whether `address` is known on this listener's port.
    bool knows(uint32_t address) { return known_.knows(address); }
    // Connections counted, and the losses of `address` within the last
    // minute (tests).
    int64_t count();
    int losses(uint32_t address);

private:
    struct Held {
        int socket;
        uint32_t address;
        int64_t youngUntilMs;  // not taken before (orva::Clock ticks), unless its address has losses
        bool known;            // its address known when it came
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
    int64_t strangers_ = 0;                 // held of addresses not known
    int64_t mostStrangers_ = INT64_MAX;
    // The sockets of taken places whose owners have not left yet (leave()
    // comes before their close, so a number here is never reused meanwhile).
    std::set<int> closing_;
    std::deque<Loss> losses_;  // oldest first
    std::map<uint32_t, int> lossCounts_;
    OncePerMinute refusals_;
    OncePerMinute takingLines_;
};
