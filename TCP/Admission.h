#pragma once
// Admission: the one way in of both listeners, from an accepted socket to a
// session (a workstation's CClient, a picture device's ThreadDuv). A
// connection earns its place by what it has shown, never by waiting. The
// whole rule:
//
// 1. Until its first frame, a connection is a socket in one poll set that
//    serves both listeners, with no thread and no session. The set holds at
//    most the descriptor limit less a reserve of kReserve (at most half the
//    limit) for the database, the serial ports, the control socket and
//    backups, and less two for each session running (its socket and its
//    thread's stop descriptor). When a newcomer finds it full, a connection
//    of an address not known on its port (point 5) goes before any of a
//    known address: a silent one first, one without its first frame whole,
//    the oldest of the address that holds the most of them; with none
//    silent, the oldest of the address that holds the most. Only when no
//    stranger's is held does a known address's go, by the same rule among
//    the known, so a known address that floods gives way to itself. So an
//    outsider's connections give way to each other before anyone else's,
//    a flood from a new address each time leaves every newcomer as long as
//    the whole set takes to fill, and a known operator's slow opening is
//    not cut by a flood of strangers.
// 2. The first frame decides, once it is whole (within the listener's
//    limit from the connection's start). A frame that is the listener's
//    opening shows the connection: on the workstation port "PUBLIC_KEY"
//    under the link key, on the picture-device port "LOGDUV" with protocol
//    "1.00". Any other whole frame gets the listener's answer ("#ERR3";
//    "#ERR2" for another protocol, nothing for a frame too short) and is
//    closed, a loss of its address; so is a connection that ends without a
//    first frame (it hung up, its frame did not come whole within the
//    limit, or it had to make room).
// 3. A connection shown waits in the set for its address's turn: on the
//    picture-device port at once, on the workstation port one [timing]
//    accept_delay after the last session start of its address, its
//    address's shown connections in the order they came. Only a session
//    that starts spends a turn: nothing a connection that has not shown
//    the opening does moves the turn of one that has.
// 4. At its turn it takes a session place among the listener's connections
//    not logged in (PendingPeers, TCP/PeerLimits.h; [limits]
//    max_pending_workstations and max_pending_per_address, or
//    max_device_connections and max_device_pending_per_address): a free
//    one, or one that may be taken (PendingPeers says which: its address's
//    oldest past the address's cap, else levelled by losses, by how many
//    an address holds and by age; a session whose address has no losses is
//    kept for 3 s from its start less the time its peer took over its
//    first frame), or, when there is none, it is closed at once, which
//    costs its address nothing. A session logged in holds no place. At
//    start the places of both listeners are fitted to the descriptor limit
//    beside the reserve and a floor of the set (fit()), and picture-device
//    sessions not logged in from addresses not known on that port hold at
//    most their share of them, so strangers' hellos never shrink the set
//    below its floor.
// 5. An address is known on the port someone logged in on from it: an
//    operator's login makes it known for the workstation port, a device's
//    login for the picture-device port, one device id at most its last 4
//    addresses (KnownAddresses). A known address's place is never taken by
//    a newcomer from an address not known, and a known newcomer takes a
//    place of one not known whenever one is held.
//
// Refusals are logged at most once a minute for each listener and kind.
// The accept loops put each socket into the set themselves (admit), making
// room first, so the set's bound holds at every moment; this object's
// thread watches the set and starts the sessions.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "IO/CTCP.h"
#include "TCP/PeerLimits.h"
#include "Util/Thread.h"

class Admission : public ::Thread {
public:
    // Descriptors kept for everything but the connections (at most half the
    // limit).
    static constexpr int64_t kReserve = 256;
    // The set's floor: whatever the hellos of picture devices from
    // addresses not known hold, the set keeps a quarter of the descriptor
    // limit less the reserve, at least this many (never more than that).
    static constexpr int64_t kLeastSet = 16;
    // The largest first frame a listener takes: the link's largest frame.
    static constexpr int kMaxFrame = CTCP::kMaxFrame;

    // One listener's part of the rule, its timings read from the settings
    // when it is made (the way in reads no setting of its own).
    struct Door {
        // The first word of its log lines ("CClient", "ThreadDuv").
        std::string who;
        // Whether a whole first frame's payload is the opening; when it is
        // not, *answer gets the bytes to send before closing (a whole frame
        // as it goes on the wire; "" none).
        std::function<bool(const std::string& payload, std::string* answer)> opens;
        // The first frame must be whole within this many ms of the start.
        int64_t limitMs = 0;
        // The least time between two session starts of one address (0 none).
        int64_t paceMs = 0;
        // Its session places, which also count its addresses' losses.
        PendingPeers* places = nullptr;
        // Starts the session over the socket, which it owns from now on:
        // true, or false when it was closed for want of a place. `startMs`
        // is when the connection came (orva::Clock ticks), `firstFrameMs`
        // how long its peer took over its first frame.
        std::function<bool(int socket, const sockaddr_in& peer, int64_t startMs, int64_t firstFrameMs)> start;
        // Its sessions running (each holds two descriptors).
        std::function<int()> sessions;
    };

    // The session places, as the settings give them and as they fit.
    struct Places {
        int64_t workstations = 0;  // [limits] max_pending_workstations
        int64_t devices = 0;       // [limits] max_device_connections
        // Picture-device sessions not logged in from addresses not known
        // on that port, at most (the share of the strangers' hellos).
        int64_t strangerHellos = 0;
    };
    // The descriptors kept for everything but the connections, and the
    // set's floor, under a descriptor limit.
    static int64_t reserveFor(int64_t descriptorLimit);
    static int64_t floorFor(int64_t descriptorLimit);
    // Places that fit the limit: two descriptors each, beside the reserve
    // and the set's floor. Lowered (in proportion, at least one each) when
    // they do not fit, never raised; the strangers' share is what the
    // device places leave of that room, at most all of them.
    static Places fit(int64_t descriptorLimit, Places configured);
    // fit() applied to the settings at start: each setting that does not
    // fit is lowered, with one log line naming it and the value used. The
    // strangers' share.
    static int64_t fitSettings(int64_t descriptorLimit);

    // `descriptorLimit`: the process's limit on open descriptors.
    explicit Admission(int64_t descriptorLimit);
    // Stops the thread and closes every socket still held.
    ~Admission() override;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Adds a listener's door before the thread starts: its number for admit.
    int addDoor(Door door);
    // An accepted socket of door `door`, from any thread (an accept loop):
    // it joins the set at once, making room as point 1 says, so the set
    // never holds more than its bound; closed at once when the thread has
    // ended.
    void admit(int door, int socket, const sockaddr_in& peer);

    int threadMain(void* cell) override;

    // The connections of one door that have shown the opening and wait for
    // their address's turn, each address's in the order they came, and the
    // last session start of each address still paced. Bookkeeping only (the
    // set's lock guards it): a connection may leave at any moment before
    // its turn, and no queue is ever kept empty.
    class Turns {
    public:
        // `paceMs`: the least time between two session starts of one
        // address (0: none, every one waiting goes at once).
        explicit Turns(int64_t paceMs = 0) : paceMs_(paceMs) {}
        // A connection shown, behind the others of its address.
        void add(uint32_t address, uint64_t serial);
        // One that leaves before its turn; nothing when it is not waiting
        // (its turn has come, or it never waited).
        void remove(uint32_t address, uint64_t serial);
        // The connections whose turn has come at `now`, taken out and
        // appended to *due: of a paced address at most one, and none while
        // its pace since its last start runs. The ms until the next turn
        // (at most `longestMs`).
        int64_t due(int64_t now, int64_t longestMs, std::vector<uint64_t>* due);
        // A session of `address` started at `now`: its next waits a pace.
        void started(uint32_t address, int64_t now);
        // Connections waiting, and addresses with a queue (tests).
        size_t waiting() const;
        size_t queues() const { return queues_.size(); }
        void clear();

    private:
        int64_t paceMs_;
        std::map<uint32_t, std::deque<uint64_t>> queues_;
        std::map<uint32_t, int64_t> lastStarts_;
    };

    // The most connections the set may hold now.
    int64_t bound();
    // Connections in the set, those of them shown and waiting for their
    // turn, and all taken into the set so far (tests).
    size_t held();
    size_t shown();
    uint64_t taken();

private:
    struct Held {
        int socket;
        int door;
        sockaddr_in peer;
        uint32_t address;
        int64_t startMs;
        bool known;           // its address known on its door's port when it came
        int64_t shownMs = 0;  // when its first frame was whole
        bool shown = false;
    };
    // A session to start once the set's lock is let go.
    struct Turn {
        int door;
        Held held;
    };
    // The refusals of one door, each logged at most once a minute.
    struct Lines {
        OncePerMinute gaveWay, wrongFrame, noFrame;
    };

    // The rest works on the set under mutex_.
    // Makes room for one more, from `newcomer`: the one to go by point 1.
    void makeRoom(uint32_t newcomer);
    // What came, or went, on a connection of the set.
    void look(uint64_t serial, uint32_t events);
    // Its first frame is the opening: shown, waiting for its turn.
    void show(uint64_t serial);
    // Closes those whose first frame did not come whole in time; the ms
    // until the next would.
    int64_t closeLate(int64_t now);
    // Takes out of the set the connections whose turn has come, into
    // *turns; the ms until the next turn.
    int64_t takeTurns(int64_t now, std::vector<Turn>* turns);
    // Takes the connection out of the set (its socket stays open).
    Held release(uint64_t serial);
    // Closes it; without a first frame shown it is a loss of its address.
    void drop(uint64_t serial);
    void closeAll();

    // The silent connections of one address, oldest first, and the order in
    // which the addresses give way: those not known first, then by how many
    // they hold, the oldest first among equals. An address is counted apart
    // where it is known and where not (its two ports).
    using Group = uint64_t;  // known << 32 | address
    static Group groupOf(const Held& h) { return (static_cast<uint64_t>(h.known) << 32) | h.address; }
    void silentIn(Group group, uint64_t serial);
    void silentOut(Group group, uint64_t serial);
    using Crowd = std::pair<std::tuple<bool, int64_t, uint64_t>, Group>;  // (known, -count, oldest), group
    Crowd crowdOf(Group group) const;

    const int64_t descriptorLimit_;
    int epoll_ = -1;
    std::vector<Door> doors_;
    std::vector<std::unique_ptr<Lines>> lines_;

    std::mutex mutex_;
    bool ended_ = false;  // no more taken in
    uint64_t nextSerial_ = 1;
    std::unordered_map<uint64_t, Held> held_;
    size_t shownCount_ = 0;
    size_t strangers_ = 0;  // connections held of addresses not known
    std::map<Group, std::set<uint64_t>> silentOf_;
    std::set<Crowd> crowd_;
    // Of each door: its silent connections oldest first (their limit runs
    // out in that order), and its shown ones waiting for their turns.
    std::vector<std::set<uint64_t>> silentByDoor_;
    std::vector<Turns> turns_;
    std::vector<char> peek_;
};
