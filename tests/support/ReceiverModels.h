#pragma once
// Receiver devices for the line tests and benches, each played on the
// master side of a FakeSerialDevice by a thread of its own, as the real
// devices behave: a report goes out again and again until the line
// acknowledges it, every poll is answered, and line noise or junk may come
// in between.
//
// ReceiverModel: the one receiver of a line of its own. A Visonic receiver
// sends text lines ended by CR and is polled with "?"; one kind answers each
// poll with the report it has (an empty line when it has none), another
// sends its report by itself (again every second) and answers each poll with
// an empty line, a third sends by itself and answers no poll. "*"
// acknowledges the report being sent. A KELTA receiver sends its 19-byte
// reports by itself, again until a CR comes. Characters leave at 4800 baud
// (about 2.1 ms each), and the model listens between them.
//
// CardBusModel: cards on a card chain's bus, each at its address: a card
// answers its identification ("RNG") and then sends its reports in turn,
// each again every period until "!" with its address comes. Frames leave
// whole, or paced one character at a time as at 4800 baud, the cards taking
// turns on the bus; noise bytes that can begin no answer (0x80 to 0xFE) may
// come between frames or inside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/BusWrites.h"
#include "support/FakeSerialDevice.h"

namespace orva::test {

using ModelClock = std::chrono::steady_clock;

// A small deterministic generator, so a test's noise is the same every run.
class ModelRandom {
public:
    explicit ModelRandom(unsigned seed) : state(seed) {}
    unsigned next(unsigned bound) {
        state = state * 1103515245u + 12345u;
        return ((state >> 16) & 0x7FFF) % bound;
    }

private:
    unsigned state;
};

class ReceiverModel {
public:
    struct Kind {
        char ack;                // acknowledges the report being sent
        char poll;               // the line's poll (0: none)
        bool answersPolls;       // a poll gets an answer
        bool answersWithReport;  // ... the report it has (else `idleAnswer`)
        bool sendsItself;        // sends its report by itself, again every repeat period
        std::string idleAnswer;  // the answer to a poll with nothing to send
    };
    static Kind visonicPolled() { return {'*', '?', true, true, false, "\r"}; }
    static Kind visonicSendsItself() { return {'*', '?', true, false, true, "\r"}; }
    static Kind visonicDeaf() { return {'*', '?', false, false, true, ""}; }
    static Kind kelta() { return {'\r', 0, false, false, true, ""}; }

    static constexpr int kUsPerChar = 2083;  // 4800 baud, 10 bits a character

    ReceiverModel(FakeSerialDevice& dev, Kind kind, int repeatMs = 1000)
        : dev(dev), kind(std::move(kind)), repeatMs(repeatMs) {}
    ~ReceiverModel() { stop(); }
    ReceiverModel(const ReceiverModel&) = delete;
    ReceiverModel& operator=(const ReceiverModel&) = delete;

    // What the receiver does, in order; each step begins `gapMs` after the
    // one before has ended. May be added while the model runs.
    // A report (its bytes, ended as the receiver ends them), sent until acknowledged.
    ReceiverModel& report(const std::string& bytes, int gapMs = 0) { return add({Step::REPORT, bytes, gapMs}); }
    // A report whose first copy arrives as `firstCopy` (a byte changed in
    // transit); its later copies arrive whole.
    ReceiverModel& reportChanged(const std::string& bytes, const std::string& firstCopy, int gapMs = 0) {
        Step s{Step::REPORT, bytes, gapMs};
        s.firstCopy = firstCopy;
        return add(s);
    }
    // Bytes sent once, awaiting nothing (a fragment, a glitch).
    ReceiverModel& once(const std::string& bytes, int gapMs = 0) { return add({Step::ONCE, bytes, gapMs}); }
    // `count` bytes of junk (no CR, no LF, no hexadecimal digit) at
    // `perSecond`, while the receiver has nothing to send and answers its
    // polls as ever.
    ReceiverModel& junk(int count, int perSecond, int gapMs = 0) {
        Step s{Step::JUNK, "", gapMs};
        s.count = count;
        s.perSecond = perSecond;
        return add(s);
    }

    // Line noise between the receiver's lines, never inside one: bursts of 1
    // to `longest` bytes of 0x80 to 0xFE, one every `meanMs` on average (from
    // half to one and a half times it), from `fromMs` to `toMs` after start().
    // A line due meanwhile follows the burst.
    ReceiverModel& noiseBursts(int meanMs, int fromMs, int toMs, unsigned seed = 84, int longest = 20) {
        bursts = {meanMs, fromMs, toMs, seed, longest};
        return *this;
    }

    void start() { thread = std::thread([this] { run(); }); }
    // Waits until every step so far is done; false after `ms`.
    bool waitDone(int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done >= steps.size(); });
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    struct Report {
        std::string bytes;
        int copies = 0;  // sent
        int acks = 0;    // acknowledgements taken for it
        ModelClock::time_point first{}, acknowledged{};  // its first copy began; its acknowledgement came
        double secondsToAck() const { return std::chrono::duration<double>(acknowledged - first).count(); }
    };
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }
    // Acknowledgements that came while the receiver sent no report.
    int strayAcks() const { return strays.load(); }

private:
    struct Step {
        enum Type { REPORT, ONCE, JUNK } type;
        std::string bytes;
        int gapMs = 0;
        int count = 0;
        int perSecond = 0;
        std::string firstCopy = std::string();  // a report's first copy, when it differs
    };
    struct Bursts {
        int meanMs = 0;
        int fromMs = 0;
        int toMs = 0;
        unsigned seed = 84;
        int longest = 20;
    };

    // The bytes of the next copy of the report of `step`, counted.
    std::string copyOf(const Step& step, Report& report, ModelClock::time_point now) {
        const bool first = report.copies++ == 0;
        if (first) report.first = now;
        return first && !step.firstCopy.empty() ? step.firstCopy : step.bytes;
    }

    ReceiverModel& add(const Step& s) {
        std::lock_guard<std::mutex> g(m);
        steps.push_back(s);
        if (s.type == Step::REPORT) sent.push_back({s.bytes, 0, 0});
        return *this;
    }

    void run() {
        auto nextChar = ModelClock::now();
        auto nextJunk = ModelClock::now();
        auto stepAt = ModelClock::now();
        auto nextCopy = ModelClock::now();
        bool waitingForWire = false;  // the step ended: its gap runs once the wire is empty
        bool pollWaiting = false;
        int gap = 0;
        int junkLeft = -1;
        int reportIndex = -1;  // the report being sent, in `sent`
        ModelRandom junkRandom(7);
        ModelRandom burstRandom(bursts.seed);
        const auto started = ModelClock::now();
        auto nextBurst = started;
        const std::string junkChars = "ghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ#%&+-";
        while (!stopping) {
            const auto now = ModelClock::now();
            std::unique_lock<std::mutex> g(m);
            // What the line wrote.
            for (char c : dev.readWaiting()) {
                if (c == kind.ack) {
                    if (reportIndex >= 0) {
                        ++sent[static_cast<size_t>(reportIndex)].acks;
                        sent[static_cast<size_t>(reportIndex)].acknowledged = now;
                        reportIndex = -1;
                        endStep(gap, waitingForWire);
                    } else {
                        ++strays;
                    }
                } else if (kind.poll && c == kind.poll && kind.answersPolls) {
                    // A poll that comes while the receiver sends is answered
                    // once its line is out; polls meanwhile get that one answer.
                    pollWaiting = true;
                }
            }
            if (pollWaiting && wire.empty()) {
                pollWaiting = false;
                if (kind.answersWithReport && reportIndex >= 0) {
                    wire += copyOf(steps[done], sent[static_cast<size_t>(reportIndex)], now);
                } else {
                    wire += kind.idleAnswer;
                }
            }
            if (waitingForWire && wire.empty()) {
                waitingForWire = false;
                stepAt = now + std::chrono::milliseconds(gap);
            }
            // The step under way.
            if (!waitingForWire && done < steps.size() && now >= stepAt) {
                const Step& s = steps[done];
                if (s.type == Step::ONCE) {
                    wire += s.bytes;
                    endStep(gap, waitingForWire);
                } else if (s.type == Step::JUNK) {
                    if (junkLeft < 0) {
                        junkLeft = s.count;
                        nextJunk = now;
                    }
                    if (junkLeft == 0) {
                        junkLeft = -1;
                        endStep(gap, waitingForWire);
                    } else if (now >= nextJunk) {
                        noise += junkChars[junkRandom.next(static_cast<unsigned>(junkChars.size()))];
                        --junkLeft;
                        nextJunk += std::chrono::microseconds(1000000 / s.perSecond);
                    }
                } else if (reportIndex < 0) {
                    reportIndex = reportNumber(done);
                    nextCopy = now;
                }
                if (reportIndex >= 0 && kind.sendsItself && now >= nextCopy && wire.empty()) {
                    wire += copyOf(steps[done], sent[static_cast<size_t>(reportIndex)], now);
                    nextCopy = now + std::chrono::milliseconds(repeatMs);
                }
            }
            if (bursts.meanMs > 0 && wire.empty() && noise.empty() && now >= nextBurst) {
                const auto since = now - started;
                if (since >= std::chrono::milliseconds(bursts.fromMs) && since < std::chrono::milliseconds(bursts.toMs))
                    for (unsigned n = 1 + burstRandom.next(static_cast<unsigned>(bursts.longest)); n > 0; --n)
                        noise += static_cast<char>(0x80 + burstRandom.next(0x7F));
                const int mean = bursts.meanMs;
                nextBurst = now + std::chrono::milliseconds(mean / 2 + static_cast<int>(burstRandom.next(static_cast<unsigned>(mean) + 1)));
            }
            cv.notify_all();
            g.unlock();
            // One character of the receiver, or of the noise, when due.
            if (now >= nextChar && (!wire.empty() || !noise.empty())) {
                std::string c;
                if (!noise.empty()) {
                    c = noise.substr(0, 1);
                    noise.erase(0, 1);
                } else {
                    c = wire.substr(0, 1);
                    wire.erase(0, 1);
                }
                dev.send(c);
                nextChar = std::max(nextChar + std::chrono::microseconds(kUsPerChar), now);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
    }
    void endStep(int& gap, bool& waitingForWire) {
        ++done;
        gap = done < steps.size() ? steps[done].gapMs : 0;
        waitingForWire = true;
    }
    int reportNumber(size_t step) const {
        int n = 0;
        for (size_t i = 0; i < step; ++i)
            if (steps[i].type == Step::REPORT) ++n;
        return n;
    }

    FakeSerialDevice& dev;
    const Kind kind;
    const int repeatMs;
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Step> steps;
    Bursts bursts;
    size_t done = 0;
    std::vector<Report> sent;
    std::atomic<int> strays{0};
    std::string wire;   // the receiver's characters still to go (model thread)
    std::string noise;  // junk characters still to go (model thread)
    std::atomic<bool> stopping{false};
    std::thread thread;
};

class CardBusModel {
public:
    // Frames a card sends in the slots after the `copy`-th copy (from 1) of
    // its report `report`, one a slot, before it goes on repeating the report.
    using Interject = std::function<std::vector<std::string>(int report, int copy)>;

    explicit CardBusModel(FakeSerialDevice& dev) : dev(dev) {}
    ~CardBusModel() { stop(); }
    CardBusModel(const CardBusModel&) = delete;
    CardBusModel& operator=(const CardBusModel&) = delete;

    // Card `address` ("r5" to its identification) with its reports (frames
    // after the address byte), each sent every `periodMs` until acknowledged;
    // its first frame `offsetMs` after the reports begin. The reports begin
    // once the line has identified every card of the model (see
    // waitingAtStart).
    CardBusModel& card(int address, std::vector<std::string> reports, int periodMs = 50, int offsetMs = 0,
                       Interject interject = {}) {
        Card c;
        c.address = address;
        c.reports = std::move(reports);
        c.periodMs = periodMs;
        c.offsetMs = offsetMs;
        c.interject = std::move(interject);
        c.copies.assign(c.reports.size(), 0);
        c.firstAt.assign(c.reports.size(), {});
        c.ackedAt.assign(c.reports.size(), {});
        cards.push_back(std::move(c));
        return *this;
    }
    // Where a noise burst goes: between two frames, inside the next frame
    // (after its address byte, before its last byte), or either at random.
    enum class NoiseAt { Between, Inside, Anywhere };
    // Noise: bursts of 1 to `maxBytes` bytes of 0x80 to 0xFE about every `everyMs`.
    CardBusModel& noise(int everyMs, NoiseAt where = NoiseAt::Between, int maxBytes = 4) {
        noiseEveryMs = everyMs;
        noiseAt = where;
        noiseMaxBytes = maxBytes;
        return *this;
    }
    // Characters leave one at a time, `usPerChar` apart (kUsPerChar: 4800
    // baud 8E1), and a card waits for the bus to be free before its frame.
    static constexpr int kUsPerChar = 2292;
    CardBusModel& paced(int usPerChar = kUsPerChar) {
        this->usPerChar = usPerChar;
        return *this;
    }
    // The reports wait already when the model starts (reports no line
    // acknowledged: after a restart of the server, across a reload): the
    // cards send them from the start on, before and while the line
    // identifies them, as they repeat them until acknowledged.
    CardBusModel& waitingAtStart() {
        reportsAtStart = true;
        return *this;
    }
    // The seed of the noise's sizes, places and bytes.
    CardBusModel& seed(unsigned s) {
        randomSeed = s;
        return *this;
    }

    void start() { thread = std::thread([this] { run(); }); }
    // Waits until every report of every card was acknowledged; false after `ms`.
    bool waitDone(int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const Card& c : cards)
                if (c.current < c.reports.size()) return false;
            return true;
        });
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    // Reports of card `address` acknowledged so far.
    int acknowledged(int address) const {
        std::lock_guard<std::mutex> g(m);
        for (const Card& c : cards)
            if (c.address == address) return static_cast<int>(c.current);
        return 0;
    }
    // Copies sent of each report of card `address`.
    std::vector<int> copies(int address) const {
        std::lock_guard<std::mutex> g(m);
        for (const Card& c : cards)
            if (c.address == address) return c.copies;
        return {};
    }
    int noiseBytes() const { return noiseSent.load(); }
    // For every report acknowledged so far, of every card: the seconds from
    // its first copy to its acknowledgement.
    std::vector<double> ackSeconds() const {
        std::lock_guard<std::mutex> g(m);
        std::vector<double> seconds;
        for (const Card& c : cards)
            for (size_t i = 0; i < c.current; ++i)
                seconds.push_back(std::chrono::duration<double>(c.ackedAt[i] - c.firstAt[i]).count());
        return seconds;
    }
    // When the cards began to report (once every card was identified).
    ModelClock::time_point reportingSince() const {
        std::lock_guard<std::mutex> g(m);
        return since;
    }

private:
    struct Card {
        int address = 0;
        std::vector<std::string> reports;
        int periodMs = 50;
        int offsetMs = 0;
        Interject interject;
        size_t current = 0;
        std::deque<std::string> extras;
        bool identified = false;
        ModelClock::time_point next{};
        std::vector<int> copies;
        std::vector<ModelClock::time_point> firstAt, ackedAt;
    };

    // A burst of noise bytes, none of which can begin an answer.
    std::string burst(ModelRandom& random) {
        std::string bytes(1 + random.next(static_cast<unsigned>(noiseMaxBytes)), '\0');
        for (char& b : bytes) b = static_cast<char>(0x80 + random.next(0x7F));
        noiseSent += static_cast<int>(bytes.size());
        return bytes;
    }
    // Bytes onto the bus: at once, or behind what is still going out.
    void emit(const std::string& bytes) {
        if (usPerChar > 0) wire += bytes;
        else dev.send(bytes);
    }
    // The characters of the wire whose time has come.
    void sendDue(ModelClock::time_point now) {
        if (wire.empty()) {
            nextChar = std::max(nextChar, now);
            return;
        }
        size_t n = 0;
        while (n < wire.size() && nextChar <= now) {
            ++n;
            nextChar += std::chrono::microseconds(usPerChar);
        }
        if (n == 0) return;
        dev.send(wire.substr(0, n));
        wire.erase(0, n);
    }

    void run() {
        BusWrites writes;
        ModelRandom random(randomSeed);
        bool reporting = false;
        bool noiseDue = false;
        auto nextNoise = ModelClock::now();
        while (!stopping) {
            const auto now = ModelClock::now();
            writes.add(dev.readWaiting());
            std::unique_lock<std::mutex> g(m);
            bool all = true;
            for (Card& c : cards) {
                const std::string a(1, static_cast<char>(c.address));
                if (writes.take(a + "RNG")) {
                    c.identified = true;
                    emit(a + "r5");
                }
                all = all && c.identified;
                while (writes.take(a + "!")) {
                    if (c.current < c.reports.size()) c.ackedAt[c.current++] = now;
                    c.extras.clear();
                    c.next = now;  // the next report at once
                }
            }
            if ((all || reportsAtStart) && !reporting) {
                reporting = true;
                since = now;
                for (Card& c : cards) c.next = now + std::chrono::milliseconds(c.offsetMs);
                nextNoise = now + std::chrono::milliseconds(noiseEveryMs);
            }
            if (reporting) {
                if (noiseEveryMs > 0 && now >= nextNoise) {
                    noiseDue = true;
                    nextNoise = now + std::chrono::milliseconds(noiseEveryMs * 3 / 4 + random.next(noiseEveryMs / 2 + 1));
                }
                // A burst due goes inside the next frame, or between frames.
                const bool inside = noiseDue && (noiseAt == NoiseAt::Inside ||
                                                 (noiseAt == NoiseAt::Anywhere && random.next(2) == 0));
                for (Card& c : cards) {
                    if (c.current >= c.reports.size() || now < c.next) continue;
                    if (usPerChar > 0 && !wire.empty()) break;  // the bus is busy
                    const std::string a(1, static_cast<char>(c.address));
                    std::string frame;
                    if (!c.extras.empty()) {
                        frame = a + c.extras.front();
                        c.extras.pop_front();
                    } else {
                        frame = a + c.reports[c.current];
                        if (c.copies[c.current]++ == 0) c.firstAt[c.current] = now;
                        const int copy = c.copies[c.current];
                        if (c.interject)
                            for (const std::string& extra : c.interject(static_cast<int>(c.current), copy))
                                c.extras.push_back(extra);
                    }
                    if (inside && noiseDue && frame.size() > 1) {
                        frame.insert(1 + random.next(static_cast<unsigned>(frame.size() - 1)), burst(random));
                        noiseDue = false;
                    }
                    emit(frame);
                    c.next = now + std::chrono::milliseconds(c.periodMs);
                }
                if (noiseDue && !inside && (usPerChar == 0 || wire.empty())) {
                    emit(burst(random));
                    noiseDue = false;
                }
            }
            if (usPerChar > 0) sendDue(now);
            cv.notify_all();
            g.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(usPerChar > 0 ? 300 : 1000));
        }
    }

    FakeSerialDevice& dev;
    std::vector<Card> cards;
    int noiseEveryMs = 0;
    NoiseAt noiseAt = NoiseAt::Between;
    int noiseMaxBytes = 4;
    int usPerChar = 0;
    unsigned randomSeed = 76;
    bool reportsAtStart = false;
    std::string wire;  // paced characters still to go (model thread)
    ModelClock::time_point nextChar{};
    std::atomic<int> noiseSent{0};
    ModelClock::time_point since{};
    mutable std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace orva::test
