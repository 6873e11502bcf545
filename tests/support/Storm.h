#pragma once
// The seeded fault storm of the receiver lines: a seed chooses a line
// kind's parameters (how many devices, what they send, how fast) and a
// schedule of faults; a device model plays the devices on a pseudo-terminal
// while the real line serves it, and the promises are checked afterwards.
//
// A line kind is a plug-in (StormKind): it plans a run from the seed (the
// devices, their reports, the faults it can suffer), says how its devices
// speak (StormProtocol: the bytes of a report, an acknowledgement, a poll,
// a changed byte the protocol's checks cover, an over-long line) and
// states its no-stall bound. The engine here (StormDevice) is the devices'
// side for every kind; the stops, reloads and restores that a schedule
// holds are the test's to carry out (they need the server's parts).
//
// Everything a run does follows from its seed, so a failing seed is run
// again alone and does the same (up to the threads' timing).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeSerialDevice.h"

namespace orva::test::storm {

using SteadyClock = std::chrono::steady_clock;

// splitmix64: a seed's whole run comes from it.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // lo to hi, both included.
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    bool percent(int p) { return static_cast<int>(next() % 100) < p; }
    // lo to hi, spread evenly over their logarithms (as many short as long).
    int spread(int lo, int hi) {
        const double u = static_cast<double>(next() % 1000000) / 1000000.0;
        return static_cast<int>(std::lround(std::exp(std::log(lo) + u * (std::log(hi) - std::log(lo)))));
    }

private:
    uint64_t state;
};

enum class FaultType {
    Noise,          // bursts of noise bytes for a while
    ChangedByte,    // the next copy of a unit's report with one checked byte changed
    CutFrame,       // the next copy cut short, then silence
    OverLong,       // an over-long line between the frames
    SilentAtStart,  // a unit silent from the server's start until `atMs`
    GiveUp,         // a unit gives its report up after `count` copies
    PowerCycle,     // a unit off for `forMs`, then on again with what it had
    LateCopy,       // one more copy of a report `forMs` after its acknowledgement
    SameAsNew,      // the same bytes as a new report `forMs` after its acknowledgement
    Stop,           // an orderly stop of the server and a start
    Crash,          // the server ends without its orderly path, and starts
    Reload,         // a workstation's receiver reload ("ORVA REST")
    Restore,        // a stop, the restore of the archive taken at `forMs`, a start
};
enum class Place { Between, Inside, Tail };  // where noise comes: between frames, inside one, right after one

struct Fault {
    FaultType type;
    int atMs = 0;  // from the start of the run (the devices' start)
    int unit = 0;
    int report = 0;  // the unit's report (its place in the unit's list), where it applies to one
    int count = 0;   // noise: bytes of a burst (most); give-up: copies; cut: bytes left
    int everyMs = 0;  // noise: between bursts
    int forMs = 0;    // noise, power cycle: how long; late copy, same as new: after the acknowledgement; restore: the archive's time
    Place place = Place::Between;
    int endMs() const { return atMs + (type == FaultType::Noise || type == FaultType::PowerCycle ? forMs : 0); }
    std::string text() const;
};

// How the devices of a line kind speak.
struct StormProtocol {
    bool bus = false;        // a card bus: frames begin with the card's address; "<a>RNG", "<a>!"
    bool paced = false;      // characters at 4800 baud (else a frame leaves whole)
    char ack = '*';          // acknowledges the report being sent (not on a bus)
    char poll = 0;           // the line's poll (0: none)
    bool answersPolls = false;
    bool answersWithReport = false;  // a poll gets the report (else `idleAnswer`)
    bool sendsItself = true;         // sends its report by itself, again every `repeatMs`
    std::string idleAnswer;
    int repeatMs = 300;
};

struct StormReport {
    int unit = 0;
    int ident = 0;          // the station ident its events are stored with
    int stationType = 0;    // the station's: 0 two-character codes, 1 Contact ID
    std::string bytes;      // one copy, as it goes on the wire
    bool again = false;     // the same bytes as an earlier report, sent as a new one
    int giveUpAfter = 0;    // copies, then the unit goes on without it (0: never)
    int lateCopyMs = -1;    // one more copy so long after its acknowledgement (-1: none)
    int sameAsNewMs = -1;   // sent again as a new report so long after its acknowledgement
    // What happened (the device's side).
    int copies = 0;
    bool acked = false, givenUp = false;
    int crashesPending = 0;      // crashes while it was sent and not acknowledged
    bool lateBeyondWindow = false;  // its late copy came after the repeat window
    // Power cycles while it was sent and not acknowledged that kept the unit
    // off past the repeat window: an acknowledgement lost there leaves the
    // next copy no different from the same bytes sent as a new report, so it
    // may be stored again.
    int longOffPending = 0;
    bool offSinceSent = false;  // power-cycled since its last whole copy
    std::string lastChanged;    // its last copy with a byte changed
    // lastWhole: its last copy sent unchanged, uncut, no noise inside;
    // lateOut: when its late copy's last byte left.
    SteadyClock::time_point first{}, lastSent{}, lastWhole{}, ackAt{}, lateOut{};
};

// A line kind of the storm.
class StormKind {
public:
    virtual ~StormKind() = default;
    virtual std::string name() const = 0;
    // The longest a waiting report may take to be acknowledged once the
    // faults have stopped (ms).
    virtual int boundMs() const = 0;
    virtual StormProtocol protocol() const = 0;
    // The card kind of the configuration rows that make the line.
    virtual int cardKind() const = 0;
    // The device addresses (one unit each) the seed chose, and the reports.
    virtual void plan(Random& random, std::vector<int>* units, std::vector<StormReport>* reports) const = 0;
    // Which faults the kind can suffer.
    virtual bool suffers(FaultType) const { return true; }
    // The copy with one byte changed where the protocol's checks see it.
    virtual std::string changed(const std::string& bytes, Random& random) const = 0;
    // The most bytes a copy cut short keeps: where the protocol's checks
    // still see the cut.
    virtual size_t longestCut(const std::string& bytes) const { return bytes.size() - 1; }
    // An over-long line of the unit, after its report `bytes`.
    virtual std::string overLong(const std::string& bytes, Random& random) const = 0;
    // A unit's answer to its identification (a bus), or "" for none.
    virtual std::string identification(int) const { return ""; }
    // Whether a report equal to the last one the card saved may be left
    // unsaved (the card bus's repeat filter).
    virtual bool filtersRepeats() const { return false; }
    // Whether the line reads a frame cut short without its end byte and the
    // next one as one line, the next a fragment of it (a text line).
    virtual bool runsCutFrameIntoNext() const { return false; }
    // The idents of stored rows that only the storm's devices make.
    virtual bool isReportIdent(int ident) const { return ident >= 0x1000; }
};

// The schedule of a seed: the faults in time order.
struct StormPlan {
    uint64_t seed = 0;
    std::string kind;
    StormProtocol protocol;
    std::vector<int> units;
    std::vector<StormReport> reports;
    std::vector<Fault> faults;
    int windowMs = 0;  // the line's repeat window in this run
    int faultsEndMs() const {
        int end = 0;
        for (const Fault& f : faults) end = std::max(end, f.endMs());
        return end;
    }
    std::string text() const;
};

// Chooses a run of the kind from the seed. `windowMs` is the line's repeat
// window; `ends` allows the stops, reloads and restores.
StormPlan planStorm(const StormKind& kind, uint64_t seed, int windowMs, bool ends = true);

// The devices of a plan on the master side of a pseudo-terminal, played by
// a thread of their own from start() on.
class StormDevice {
public:
    StormDevice(FakeSerialDevice& dev, const StormKind& kind, StormPlan& plan);
    ~StormDevice() { stop(); }
    StormDevice(const StormDevice&) = delete;
    StormDevice& operator=(const StormDevice&) = delete;

    void start();
    void stop();
    // Every unit has sent every report (acknowledged or given up) and
    // nothing timed is left to send.
    bool done();
    // Waits until done() or `until`.
    bool waitDone(SteadyClock::time_point until);
    // A crash now: every report sent and not acknowledged, and every one
    // with a late copy still to come, may be stored again.
    void markCrash();
    SteadyClock::time_point startedAt() const { return since; }
    int strayAcks() const { return strays.load(); }
    // The reports as they stand (a copy, under the lock).
    std::vector<StormReport> reports();

private:
    struct Unit {
        int address = 0;
        std::vector<size_t> queue;  // reports, in order
        size_t current = 0;
        SteadyClock::time_point nextCopy{}, silentUntil{};
        bool changeNext = false;
        int cutNext = 0;
        bool pollWaiting = false;
        // A power cycle cut the unit's frame on the wire: its next copy
        // runs into that frame's head (runsCutFrameIntoNext).
        bool joinNext = false;
    };
    struct Timed {
        SteadyClock::time_point at;
        size_t report;
        bool asNew;  // else a late copy
    };
    struct Chunk {
        std::string bytes;
        int unit = -1;      // the unit whose frame it is (-1: noise)
        int holdMs = 0;     // silence after it
        int lateOf = -1;    // the report it is a late copy of (-1: none)
    };

    void run();
    void hear(const std::string& bytes, SteadyClock::time_point now);
    void acknowledge(Unit& u, SteadyClock::time_point now);
    void applyFaults(SteadyClock::time_point now);
    void sendCopy(Unit& u, SteadyClock::time_point now);
    // Whether a late copy of the report waits for the wire, is on it, or
    // left it within the repeat window (and a margin) before `now`.
    bool lateCopyOut(size_t report, SteadyClock::time_point now) const;
    void queueFrame(const std::string& bytes, int unit);
    std::string noiseBurst(int most);
    bool audible(const Unit& u, SteadyClock::time_point now) const { return now >= u.silentUntil; }
    StormReport* currentOf(Unit& u) {
        return u.current < u.queue.size() ? &plan.reports[u.queue[u.current]] : nullptr;
    }
    int unitOf(int address) const;
    bool wireEmpty() const { return wire.empty() && sending.empty(); }
    long long msSince(SteadyClock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count();
    }

    FakeSerialDevice& dev;
    const StormKind& kind;
    StormPlan& plan;
    StormProtocol proto;
    Random random;
    std::mutex m;
    std::vector<Unit> units;
    std::vector<bool> applied;          // faults begun
    std::vector<SteadyClock::time_point> nextBurst;
    std::string insideNoise, tailNoise;  // waiting for the next frame
    std::vector<Timed> timed;
    std::deque<Chunk> wire;
    std::string sending;  // the chunk under way (paced)
    size_t sendingSize = 0;  // its whole size: fewer bytes left means it is on the wire
    int sendingUnit = -1, sendingHold = 0, sendingLateOf = -1;
    size_t lastSender = 0;
    SteadyClock::time_point holdUntil{}, nextChar{};
    std::string heard;  // what the line wrote, not yet understood (a bus)
    std::atomic<int> strays{0};
    SteadyClock::time_point since{};
    std::atomic<bool> stopping{false};
    bool trace = false;  // ORVA_STORM_TRACE: what the devices hear and send, to stderr
    std::thread thread;
};

// What one seed's run found.
struct StormOutcome {
    std::vector<std::string> broken;  // "<promise>: what"
    std::set<std::string> promises;
    // Cases the protocol cannot tell apart, counted in rows of their own
    // (by name) and no failure.
    std::set<std::string> counted;
    double slowestAck = 0;    // from a report's first copy, s
    double slowestQuiet = 0;  // from the end of the faults (or its first copy, when later), s
};

// Runs the seeds the environment names: ORVA_STORM_SEED=n alone, else
// ORVA_STORM_SEEDS (default `ciSeeds`) from ORVA_STORM_FIRST (default 1);
// with none of them set (CI), seeds 1 to `ciSeeds` and then `alsoInCi`,
// seeds that once found a fault.
// A failing seed prints "STORM FAILED", its schedule (`schedule(seed)`),
// what broke and the command that runs it alone (`filter` is the test's
// gtest name); the summary lines ("STORM <name>: ...") that scripts/storm.sh
// adds up come last. Every failing seed is a test failure.
void runStormSeeds(const std::string& name, const std::string& filter, uint64_t ciSeeds,
                   const std::function<StormOutcome(uint64_t)>& runSeed,
                   const std::function<std::string(uint64_t)>& schedule,
                   const std::vector<uint64_t>& alsoInCi = {});

// The line kinds of the storm, by name ("Chain", "ChainPaced",
// "VisonicPolled", "VisonicSendsItself", "VisonicNoPoll", "Kelta").
std::unique_ptr<StormKind> makeStormKind(const std::string& name);
std::vector<std::string> stormKindNames();

// Report bytes as the devices send them.
// A card's Contact ID frame: the address byte, "d2", time DDMMhhmm, account,
// Q, XYZ, SS, CCC.
std::string chainContactId(int address, const std::string& time, int account, char q, const std::string& xyz,
                           const std::string& ss, const std::string& ccc);
// A card's two-character frame: the address byte, "d0", time, account, code,
// two unused bytes ("00").
std::string chainTwoCharacter(int address, const std::string& time, int account, const std::string& code);
// A Visonic report line: 26 characters of head, the account in four
// hexadecimal digits, a blank, the code's digits, CR.
std::string visonicLine(int account, const std::string& code);
// A KELTA block: LF, four decimal digits of account, the code in two
// hexadecimal digits, three digits, two characters, two digits, CR.
std::string keltaBlock(int account, const std::string& code, const std::string& three = "001",
                       const std::string& two = "AB", const std::string& last = "01");

}  // namespace orva::test::storm
