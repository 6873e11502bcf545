#include "support/Storm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace orva::test::storm {

namespace {

std::string twoHex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", n & 0xFF);
    return text;
}
std::string fourHex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", n & 0xFFFF);
    return text;
}

const char* placeText(Place p) {
    switch (p) {
        case Place::Between: return "between frames";
        case Place::Inside: return "inside frames";
        case Place::Tail: return "right after frames";
    }
    return "?";
}

}  // namespace

std::string chainContactId(int address, const std::string& time, int account, char q, const std::string& xyz,
                           const std::string& ss, const std::string& ccc) {
    return std::string(1, static_cast<char>(address)) + "d2" + time + fourHex(account) + q + xyz + ss + ccc;
}

std::string chainTwoCharacter(int address, const std::string& time, int account, const std::string& code) {
    // The record is 16 bytes on the bus; the two after the code are unused.
    return std::string(1, static_cast<char>(address)) + "d0" + time + fourHex(account) + code + "00";
}

std::string visonicLine(int account, const std::string& code) {
    return std::string(26, 'x') + fourHex(account) + " " + code + "\r";
}

std::string keltaBlock(int account, const std::string& code, const std::string& three, const std::string& two,
                       const std::string& last) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", account % 10000);
    return "\n" + std::string(digits) + " " + code + " " + three + " " + two + " " + last + "\r";
}

std::string Fault::text() const {
    char t[200];
    switch (type) {
        case FaultType::Noise:
            std::snprintf(t, sizeof t, "at %d ms for %d ms: noise bursts of 1-%d bytes every %d ms, %s", atMs, forMs,
                          count, everyMs, placeText(place));
            break;
        case FaultType::ChangedByte:
            std::snprintf(t, sizeof t, "at %d ms: the next copy of unit %d with a checked byte changed", atMs, unit);
            break;
        case FaultType::CutFrame:
            std::snprintf(t, sizeof t, "at %d ms: the next copy of unit %d cut after %d%% of its bytes", atMs, unit,
                          count);
            break;
        case FaultType::OverLong: std::snprintf(t, sizeof t, "at %d ms: an over-long line of unit %d", atMs, unit); break;
        case FaultType::SilentAtStart:
            std::snprintf(t, sizeof t, "unit %d silent from the start until %d ms", unit, atMs);
            break;
        case FaultType::GiveUp:
            std::snprintf(t, sizeof t, "unit %d gives its report %d up after %d copies", unit, report, count);
            break;
        case FaultType::PowerCycle:
            std::snprintf(t, sizeof t, "at %d ms: unit %d power-cycled, off for %d ms", atMs, unit, forMs);
            break;
        case FaultType::LateCopy:
            std::snprintf(t, sizeof t, "unit %d: a late copy of its report %d %d ms after its acknowledgement", unit,
                          report, forMs);
            break;
        case FaultType::SameAsNew:
            std::snprintf(t, sizeof t, "unit %d: its report %d sent again as a new one %d ms after its acknowledgement",
                          unit, report, forMs);
            break;
        case FaultType::Stop: std::snprintf(t, sizeof t, "at %d ms: an orderly stop and a start", atMs); break;
        case FaultType::Crash: std::snprintf(t, sizeof t, "at %d ms: a crash and a start", atMs); break;
        case FaultType::Reload: std::snprintf(t, sizeof t, "at %d ms: a receiver reload (ORVA REST)", atMs); break;
        case FaultType::Restore:
            std::snprintf(t, sizeof t, "at %d ms: a stop, the restore of the archive taken at %d ms, a start", atMs,
                          forMs);
            break;
    }
    return t;
}

std::string StormPlan::text() const {
    std::string t = "seed " + std::to_string(seed) + ", line kind " + kind + (protocol.paced ? ", paced 4800 baud" : "") +
                    ", repeat " + std::to_string(protocol.repeatMs) + " ms, window " + std::to_string(windowMs) + " ms\n";
    t += "  units (addresses):";
    for (int u : units) t += " " + std::to_string(u);
    t += "\n";
    for (size_t i = 0; i < reports.size(); ++i) {
        const StormReport& r = reports[i];
        t += "  report " + std::to_string(i) + ": unit " + std::to_string(r.unit) + " ident " + fourHex(r.ident) +
             (r.again ? " (sent again as new)" : "") + " bytes " + FakeSerialDevice::hex(r.bytes) + "\n";
    }
    t += "  faults:\n";
    for (const Fault& f : faults) t += "    " + f.text() + "\n";
    return t;
}

StormPlan planStorm(const StormKind& kind, uint64_t seed, int windowMs, bool ends) {
    Random random(seed);
    StormPlan plan;
    plan.seed = seed;
    plan.kind = kind.name();
    plan.protocol = kind.protocol();
    plan.windowMs = windowMs;
    kind.plan(random, &plan.units, &plan.reports);
    // Cards share the bus's 4800 baud (about 50 ms a frame), whether the
    // model paces its characters or lets a frame leave whole: each repeats
    // no faster than the bus can carry every card's frame with room to
    // spare. (A chain offering more than the wire carries never falls
    // quiet, and its acknowledgements, which wait for a quiet line, with it.)
    std::set<int> reporting;
    for (const StormReport& r : plan.reports) reporting.insert(r.unit);
    if (plan.protocol.bus)
        plan.protocol.repeatMs = std::max(plan.protocol.repeatMs, 80 * static_cast<int>(reporting.size()));
    std::vector<FaultType> kinds;
    for (FaultType t : {FaultType::Noise, FaultType::ChangedByte, FaultType::CutFrame, FaultType::OverLong,
                        FaultType::SilentAtStart, FaultType::GiveUp, FaultType::PowerCycle, FaultType::LateCopy,
                        FaultType::SameAsNew, FaultType::Stop, FaultType::Crash, FaultType::Reload, FaultType::Restore}) {
        const bool end = t == FaultType::Stop || t == FaultType::Crash || t == FaultType::Reload || t == FaultType::Restore;
        if (kind.suffers(t) && (ends || !end)) kinds.push_back(t);
    }
    // The unit's reports, by their place in its list.
    auto reportsOf = [&](int unit) {
        std::vector<size_t> list;
        for (size_t i = 0; i < plan.reports.size(); ++i)
            if (plan.reports[i].unit == unit) list.push_back(i);
        return list;
    };
    const int span = random.between(300, 1500);
    const int faults = random.between(1, 4);
    bool restored = false, silent = false;
    for (int i = 0; i < faults; ++i) {
        Fault f;
        f.type = kinds[random.next() % kinds.size()];
        f.atMs = random.between(0, span);
        f.unit = random.between(0, static_cast<int>(plan.units.size()) - 1);
        // A fault befalls a unit that has reports (the first ones have).
        f.unit %= static_cast<int>(reporting.size());
        const std::vector<size_t> own = reportsOf(f.unit);
        f.report = random.between(0, static_cast<int>(own.size()) - 1);
        StormReport& r = plan.reports[own[static_cast<size_t>(f.report)]];
        switch (f.type) {
            case FaultType::Noise:
                f.forMs = random.spread(50, 1500);
                f.everyMs = random.spread(5, 2000);
                f.count = random.between(1, 20);
                f.place = static_cast<Place>(random.between(0, 2));
                break;
            case FaultType::CutFrame: f.count = random.between(5, 95); break;
            case FaultType::SilentAtStart:
                if (silent) continue;
                silent = true;
                f.atMs = random.between(100, 2000);
                break;
            case FaultType::GiveUp:
                if (r.giveUpAfter) continue;
                f.count = random.between(1, 3);
                r.giveUpAfter = f.count;
                break;
            case FaultType::PowerCycle: f.forMs = random.between(50, 1500); break;
            case FaultType::LateCopy:
                if (r.lateCopyMs >= 0) continue;
                f.forMs = random.between(0, windowMs * 6 / 5);
                r.lateCopyMs = f.forMs;
                break;
            case FaultType::SameAsNew:
                if (r.sameAsNewMs >= 0) continue;
                f.forMs = windowMs + random.between(100, 400);
                r.sameAsNewMs = f.forMs;
                break;
            case FaultType::Restore:
                // One restore a run: the replaced database is kept once a process.
                if (restored) continue;
                restored = true;
                f.atMs = random.between(span / 2, span);
                f.forMs = random.between(0, f.atMs);
                break;
            default: break;
        }
        plan.faults.push_back(f);
    }
    // The window counts from the device's last send of a report: with a
    // late copy, the same bytes come as a new report only a window after
    // that copy, else they are a repeat the line rightly drops.
    for (Fault& f : plan.faults) {
        if (f.type != FaultType::SameAsNew) continue;
        StormReport& r = plan.reports[reportsOf(f.unit)[static_cast<size_t>(f.report)]];
        if (r.lateCopyMs < 0) continue;
        f.forMs += r.lateCopyMs;
        r.sameAsNewMs = f.forMs;
    }
    std::stable_sort(plan.faults.begin(), plan.faults.end(),
                     [](const Fault& a, const Fault& b) { return a.atMs < b.atMs; });
    return plan;
}

// --- the devices ---

StormDevice::StormDevice(FakeSerialDevice& dev, const StormKind& kind, StormPlan& plan)
    : dev(dev), kind(kind), plan(plan), proto(plan.protocol), random(plan.seed ^ 0x5EED5EEDull) {
    for (int address : plan.units) {
        Unit u;
        u.address = address;
        units.push_back(u);
    }
    for (size_t i = 0; i < plan.reports.size(); ++i) units[static_cast<size_t>(plan.reports[i].unit)].queue.push_back(i);
    applied.assign(plan.faults.size(), false);
    nextBurst.assign(plan.faults.size(), SteadyClock::time_point{});
}

void StormDevice::start() {
    trace = std::getenv("ORVA_STORM_TRACE") != nullptr;
    since = SteadyClock::now();
    for (size_t i = 0; i < units.size(); ++i) units[i].nextCopy = since + std::chrono::milliseconds(17 * i);
    for (const Fault& f : plan.faults)
        if (f.type == FaultType::SilentAtStart)
            units[static_cast<size_t>(f.unit)].silentUntil = since + std::chrono::milliseconds(f.atMs);
    nextChar = since;
    thread = std::thread([this] { run(); });
}

void StormDevice::stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
}

bool StormDevice::done() {
    std::lock_guard<std::mutex> g(m);
    for (const Unit& u : units)
        if (u.current < u.queue.size()) return false;
    return timed.empty() && wireEmpty();
}

bool StormDevice::waitDone(SteadyClock::time_point until) {
    while (!done()) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool StormDevice::lateCopyOut(size_t report, SteadyClock::time_point now) const {
    for (const auto& frame : wire)
        if (frame.lateOf == static_cast<int>(report)) return true;
    if (sendingLateOf == static_cast<int>(report)) return true;
    const StormReport& r = plan.reports[report];
    return r.lateOut != SteadyClock::time_point{} && now - r.lateOut <= std::chrono::milliseconds(plan.windowMs + 100);
}

void StormDevice::markCrash() {
    std::lock_guard<std::mutex> g(m);
    for (StormReport& r : plan.reports)
        if (r.copies > 0 && !r.acked) ++r.crashesPending;
    // A late copy still to come finds a process that never knew the report,
    // so does one queued for the wire or on its way, and one sent so lately
    // that it may still wait in the port (the crash is marked once the
    // lines have stopped, which they do without reading on).
    for (const Timed& t : timed)
        if (!t.asNew) ++plan.reports[t.report].crashesPending;
    const auto now = SteadyClock::now();
    for (size_t i = 0; i < plan.reports.size(); ++i)
        if (lateCopyOut(i, now)) ++plan.reports[i].crashesPending;
}

std::vector<StormReport> StormDevice::reports() {
    std::lock_guard<std::mutex> g(m);
    return plan.reports;
}

int StormDevice::unitOf(int address) const {
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].address == address) return static_cast<int>(i);
    return -1;
}

std::string StormDevice::noiseBurst(int most) {
    std::string bytes(static_cast<size_t>(random.between(1, most)), '\0');
    for (char& b : bytes) b = static_cast<char>(0x80 + random.between(0, 0x7E));
    return bytes;
}

void StormDevice::queueFrame(const std::string& bytes, int unit) { wire.push_back({bytes, unit, 0}); }

void StormDevice::acknowledge(Unit& u, SteadyClock::time_point now) {
    StormReport* r = currentOf(u);
    if (!r || r->copies == 0) {
        ++strays;
        return;
    }
    r->acked = true;
    r->ackAt = now;
    const size_t index = u.queue[u.current];
    if (r->lateCopyMs >= 0) timed.push_back({now + std::chrono::milliseconds(r->lateCopyMs), index, false});
    if (r->sameAsNewMs >= 0) timed.push_back({now + std::chrono::milliseconds(r->sameAsNewMs), index, true});
    ++u.current;
    u.nextCopy = now + std::chrono::milliseconds(random.between(0, 80));
}

void StormDevice::hear(const std::string& bytes, SteadyClock::time_point now) {
    if (!proto.bus) {
        Unit& u = units[0];
        if (!audible(u, now)) return;
        for (char c : bytes) {
            if (c == proto.ack)
                acknowledge(u, now);
            else if (proto.poll && c == proto.poll && proto.answersPolls)
                u.pollWaiting = true;
        }
        return;
    }
    heard += bytes;
    static const std::string clock("\0CLK", 4);
    static const char* const commands[] = {"RNG", "BPS", "BPC", "STT"};
    while (!heard.empty()) {
        const unsigned char a = static_cast<unsigned char>(heard[0]);
        if (a == 0 && heard.size() >= 2 && heard[1] == 'C') {
            const size_t head = std::min(heard.size(), clock.size());
            if (heard.compare(0, head, clock, 0, head) == 0) {
                if (heard.size() < 8) break;
                heard.erase(0, 8);
                continue;
            }
        }
        if (a <= 0x0F) {
            if (heard.size() < 2) break;
            if (heard[1] == '!') {
                const int unit = unitOf(a);
                if (unit >= 0 && audible(units[static_cast<size_t>(unit)], now))
                    acknowledge(units[static_cast<size_t>(unit)], now);
                heard.erase(0, 2);
                continue;
            }
            bool waiting = false, matched = false;
            for (const char* c : commands) {
                const std::string command(c);
                const std::string rest = heard.substr(1, 3);
                if (rest == command) {
                    matched = true;
                    const int unit = unitOf(a);
                    if (command == "RNG" && unit >= 0 && audible(units[static_cast<size_t>(unit)], now))
                        queueFrame(std::string(1, static_cast<char>(a)) + kind.identification(a), unit);
                    heard.erase(0, 4);
                    break;
                }
                if (rest.size() < 3 && command.compare(0, rest.size(), rest) == 0) waiting = true;
            }
            if (matched) continue;
            if (waiting) break;
        }
        heard.erase(0, 1);
    }
}

void StormDevice::applyFaults(SteadyClock::time_point now) {
    for (size_t i = 0; i < plan.faults.size(); ++i) {
        const Fault& f = plan.faults[i];
        if (applied[i] || now < since + std::chrono::milliseconds(f.atMs)) continue;
        Unit& u = units[static_cast<size_t>(f.unit)];
        switch (f.type) {
            case FaultType::Noise: {
                if (now >= since + std::chrono::milliseconds(f.atMs + f.forMs)) {
                    applied[i] = true;
                    // Noise waiting for a frame that did not come goes out as it is.
                    if (!insideNoise.empty()) wire.push_back({insideNoise, -1, 0});
                    if (!tailNoise.empty()) wire.push_back({tailNoise, -1, 0});
                    insideNoise.clear();
                    tailNoise.clear();
                    break;
                }
                if (now < nextBurst[i]) break;
                const std::string burst = noiseBurst(f.count);
                if (f.place == Place::Between)
                    wire.push_back({burst, -1, 0});
                else if (f.place == Place::Inside)
                    insideNoise += burst;
                else
                    tailNoise += burst;
                nextBurst[i] = now + std::chrono::microseconds(f.everyMs * 750 + random.between(0, f.everyMs * 500));
                break;
            }
            case FaultType::ChangedByte:
                u.changeNext = true;
                applied[i] = true;
                break;
            case FaultType::CutFrame:
                u.cutNext = f.count;
                applied[i] = true;
                break;
            case FaultType::OverLong: {
                const StormReport* r = currentOf(u);
                wire.push_back({kind.overLong(r ? r->bytes : plan.reports[u.queue[0]].bytes, random), f.unit, 0});
                applied[i] = true;
                break;
            }
            case FaultType::PowerCycle: {
                u.silentUntil = now + std::chrono::milliseconds(f.forMs);
                if (StormReport* r = currentOf(u); r && r->copies > 0 && !r->acked) r->offSinceSent = true;
                u.pollWaiting = false;
                for (auto it = wire.begin(); it != wire.end();)
                    it = it->unit == f.unit ? wire.erase(it) : it + 1;
                if (sendingUnit == f.unit) {
                    // Only a frame begun on the wire leaves a head to run into.
                    if (!sending.empty() && sending.size() < sendingSize && kind.runsCutFrameIntoNext())
                        u.joinNext = true;
                    sending.clear();
                    sendingLateOf = -1;
                }
                applied[i] = true;
                break;
            }
            default: applied[i] = true; break;
        }
    }
}

void StormDevice::sendCopy(Unit& u, SteadyClock::time_point now) {
    StormReport* r = currentOf(u);
    const int unit = r->unit;
    std::string bytes = r->bytes;
    int hold = 0;
    // A copy that runs into the head of a frame a power cycle cut is no
    // whole copy to the line either.
    const bool whole = !u.changeNext && !u.cutNext && insideNoise.empty() && !u.joinNext;
    u.joinNext = false;
    if (u.changeNext) {
        // Noise does not damage two copies alike: a block that comes again
        // the same is a receiver stuck on it, as far as any line can tell,
        // and is answered so that the receiver goes on.
        for (int tries = 0; tries < 8 && (tries == 0 || bytes == r->lastChanged); ++tries)
            bytes = kind.changed(r->bytes, random);
        r->lastChanged = bytes;
        u.changeNext = false;
    } else if (u.cutNext) {
        const size_t keep = std::min(kind.longestCut(bytes), bytes.size() * static_cast<size_t>(u.cutNext) / 100);
        bytes = bytes.substr(0, std::max<size_t>(1, keep));
        u.cutNext = 0;
        // Silent long enough for the line's read to give up on the rest.
        hold = 250;
    }
    if (!insideNoise.empty() && bytes.size() > 1) {
        bytes.insert(static_cast<size_t>(random.between(1, static_cast<int>(bytes.size()) - 1)), insideNoise);
        insideNoise.clear();
    }
    if (!tailNoise.empty()) {
        bytes += tailNoise;
        tailNoise.clear();
    }
    wire.push_back({bytes, unit, hold});
    lastSender = static_cast<size_t>(unit);
    // A damaged copy renews no window: the line knows the report again only
    // from its next whole copy.
    if (r->offSinceSent && whole) {
        r->offSinceSent = false;
        if (now - r->lastWhole > std::chrono::milliseconds(plan.windowMs - 100)) ++r->longOffPending;
    }
    if (r->copies++ == 0) r->first = now;
    r->lastSent = now;
    if (whole) r->lastWhole = now;
    if (r->giveUpAfter && r->copies >= r->giveUpAfter) {
        r->givenUp = true;
        ++u.current;
    }
    u.nextCopy = now + std::chrono::milliseconds(proto.repeatMs);
}

void StormDevice::run() {
    const auto charTime = std::chrono::microseconds(2083);  // 4800 baud, 10 bits a character
    while (!stopping) {
        const auto now = SteadyClock::now();
        const std::string in = dev.readWaiting();
        if (trace && !in.empty())
            std::fprintf(stderr, "[device %5lld ms] heard %s\n", static_cast<long long>(msSince(now)),
                         FakeSerialDevice::hex(in).c_str());
        {
            std::lock_guard<std::mutex> g(m);
            hear(in, now);
            applyFaults(now);
            for (auto it = timed.begin(); it != timed.end();) {
                if (now < it->at) {
                    ++it;
                    continue;
                }
                const StormReport old = plan.reports[it->report];
                Unit& u = units[static_cast<size_t>(old.unit)];
                if (it->asNew && lateCopyOut(it->report, now)) {
                    // The same bytes as a new report come after the window,
                    // counted from the device's last send of them: its late
                    // copy too (one kept off the wire renews it later).
                    it->at = now + std::chrono::milliseconds(50);
                    ++it;
                    continue;
                }
                if (it->asNew) {
                    StormReport fresh;
                    fresh.unit = old.unit;
                    fresh.ident = old.ident;
                    fresh.bytes = old.bytes;
                    fresh.again = true;
                    plan.reports.push_back(fresh);
                    u.queue.push_back(plan.reports.size() - 1);
                } else if (audible(u, now)) {
                    StormReport& r = plan.reports[it->report];
                    if (now - r.lastSent > std::chrono::milliseconds(plan.windowMs - 100)) r.lateBeyondWindow = true;
                    wire.push_back({r.bytes, r.unit, 0, static_cast<int>(it->report)});
                }
                it = timed.erase(it);
            }
            // Each unit in turn, from the one after the last to send, so
            // that no card of a busy bus is kept off it.
            for (size_t k = 0; k < units.size(); ++k) {
                const size_t i = (lastSender + 1 + k) % units.size();
                Unit& u = units[i];
                if (!audible(u, now)) continue;
                StormReport* r = currentOf(u);
                if (u.pollWaiting && wireEmpty()) {
                    u.pollWaiting = false;
                    if (proto.answersWithReport && r)
                        sendCopy(u, now);
                    else if (!proto.idleAnswer.empty())
                        queueFrame(proto.idleAnswer, static_cast<int>(i));
                    continue;
                }
                if (r && (proto.sendsItself || proto.bus) && now >= u.nextCopy && wireEmpty()) sendCopy(u, now);
            }
            // What goes on the wire (the lock keeps a power cycle from cutting in).
            if (now >= holdUntil) {
                if (sending.empty() && !wire.empty()) {
                    if (trace)
                        std::fprintf(stderr, "[device %5lld ms] sends %s\n", static_cast<long long>(msSince(now)),
                                     FakeSerialDevice::hex(wire.front().bytes).c_str());
                    sending = wire.front().bytes;
                    sendingSize = sending.size();
                    sendingUnit = wire.front().unit;
                    sendingHold = wire.front().holdMs;
                    sendingLateOf = wire.front().lateOf;
                    wire.pop_front();
                }
                if (!sending.empty()) {
                    if (!proto.paced) {
                        dev.send(sending);
                        sending.clear();
                    } else if (now >= nextChar) {
                        dev.send(sending.substr(0, 1));
                        sending.erase(0, 1);
                        nextChar = std::max(nextChar + charTime, now);
                    }
                    if (sending.empty()) {
                        holdUntil = now + std::chrono::milliseconds(sendingHold);
                        sendingUnit = -1;
                        // A late copy kept off the wire by what went before
                        // it (an over-long line, noise) may end past the
                        // window: then it is the same bytes as a new report.
                        if (sendingLateOf >= 0) {
                            StormReport& r = plan.reports[static_cast<size_t>(sendingLateOf)];
                            if (now - r.lastSent > std::chrono::milliseconds(plan.windowMs - 100))
                                r.lateBeyondWindow = true;
                            r.lateOut = now;
                            sendingLateOf = -1;
                        }
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(proto.paced ? 300 : 1000));
    }
}

// --- the line kinds ---

namespace {

// A card chain of 1 to 16 cards (most often few), each with its reports,
// Contact ID, two-character or both, at line speed or paced.
class ChainKind : public StormKind {
public:
    explicit ChainKind(bool paced) : paced(paced) {}
    std::string name() const override { return paced ? "ChainPaced" : "Chain"; }
    int boundMs() const override { return 20000; }
    int cardKind() const override { return 1; }  // an ISA card ("r5")
    StormProtocol protocol() const override {
        StormProtocol p;
        p.bus = true;
        p.paced = paced;
        p.repeatMs = paced ? 200 : 50;
        return p;
    }
    void plan(Random& random, std::vector<int>* units, std::vector<StormReport>* reports) const override {
        const int pick = random.between(0, 99);
        const int cards = pick < 40 ? 1 : pick < 65 ? 2 : pick < 80 ? random.between(3, 4)
                                                      : pick < 92 ? random.between(5, 8) : random.between(9, 16);
        std::vector<int> free;
        for (int a = 0; a < 16; ++a) free.push_back(a);
        for (int i = 0; i < cards; ++i) {
            const size_t at = random.next() % free.size();
            units->push_back(free[at]);
            free.erase(free.begin() + static_cast<long>(at));
        }
        const int records = random.between(0, 2);  // Contact ID, two-character, both
        // Reports on the first few cards, the rest configured and quiet: the
        // bus's 4800 baud carries a frame of each of six cards well within
        // the second a device takes to repeat, not of sixteen (a chain with
        // every card sending at once never falls quiet for an
        // acknowledgement).
        const int reporting = std::min(cards, 6);
        const int each = std::max(1, std::min(4, 6 / reporting));
        int serial = 0;
        for (int u = 0; u < reporting; ++u) {
            for (int i = 0; i < each; ++i, ++serial) {
                StormReport r;
                r.unit = u;
                r.ident = 0x1000 + serial;
                char zone[8];
                std::snprintf(zone, sizeof zone, "%03d", serial % 1000);
                const bool cid = records == 0 || (records == 2 && random.percent(50));
                r.stationType = cid ? 1 : 0;
                r.bytes = cid ? chainContactId((*units)[static_cast<size_t>(u)], "25121430", r.ident, '1', "130", "01", zone)
                              : chainTwoCharacter((*units)[static_cast<size_t>(u)], "25121430", r.ident,
                                                  twoHex(0x10 + serial));
                reports->push_back(r);
            }
        }
    }
    // One character of the account, which must read as a hexadecimal number.
    std::string changed(const std::string& bytes, Random& random) const override {
        std::string b = bytes;
        b[static_cast<size_t>(11 + random.between(0, 3))] = "GHKX"[random.between(0, 3)];
        return b;
    }
    // The frame and digits after it, which can begin no frame.
    std::string overLong(const std::string& bytes, Random& random) const override {
        std::string b = bytes;
        const int extra = random.between(5, 30);
        for (int i = 0; i < extra; ++i) b += static_cast<char>('0' + random.between(0, 9));
        return b;
    }
    std::string identification(int) const override { return "r5"; }
    bool filtersRepeats() const override { return true; }

private:
    bool paced;
};

// A receiver on a line of its own (address 0) with 2 to 6 reports.
class OneReceiverKind : public StormKind {
public:
    void plan(Random& random, std::vector<int>* units, std::vector<StormReport>* reports) const override {
        units->push_back(0);
        const int n = random.between(2, 6);
        for (int i = 0; i < n; ++i) reports->push_back(report(i));
    }

protected:
    // The receiver's i-th report.
    virtual StormReport report(int i) const = 0;
};

// A Visonic receiver: polled, sending by itself, or sending by itself and
// answering no poll.
class VisonicKind : public OneReceiverKind {
public:
    enum Way { POLLED, SENDS_ITSELF, NO_POLL };
    explicit VisonicKind(Way way) : way(way) {}
    std::string name() const override {
        return way == POLLED ? "VisonicPolled" : way == SENDS_ITSELF ? "VisonicSendsItself" : "VisonicNoPoll";
    }
    int boundMs() const override { return 10000; }
    int cardKind() const override { return 9; }
    bool runsCutFrameIntoNext() const override { return true; }
    StormProtocol protocol() const override {
        StormProtocol p;
        p.paced = true;
        p.ack = '*';
        p.poll = '?';
        p.answersPolls = way != NO_POLL;
        p.answersWithReport = way == POLLED;
        p.sendsItself = way != POLLED;
        p.idleAnswer = way == NO_POLL ? "" : "\r";
        p.repeatMs = 300;
        return p;
    }
    StormReport report(int i) const override {
        StormReport r;
        r.ident = 0x1000 + i;
        r.bytes = visonicLine(r.ident, twoHex(0x30 + i));
        return r;
    }
    // One character of the account (positions 26-29), which must read as hexadecimal.
    std::string changed(const std::string& bytes, Random& random) const override {
        std::string b = bytes;
        b[static_cast<size_t>(26 + random.between(0, 3))] = "GHKX"[random.between(0, 3)];
        return b;
    }
    // Fewer than the 32 characters of the shortest report: the receiver's
    // next line begins with a CR, and a longer cut copy run into it reads as
    // a report with its code cut short, which nothing in the line can tell.
    size_t longestCut(const std::string&) const override { return 31; }
    // 150 to 200 characters whose last 34 would read as a report of an
    // account the receiver never sends.
    std::string overLong(const std::string&, Random& random) const override {
        const int length = random.between(150, 200);
        const std::string tail = visonicLine(0xEE00 + random.between(0, 255), "3C");
        return std::string(static_cast<size_t>(length) - tail.size() + 1, 'q') + tail;
    }

private:
    Way way;
};

// A KELTA receiver: 19-byte blocks sent by itself until a CR comes.
class KeltaKind : public OneReceiverKind {
public:
    std::string name() const override { return "Kelta"; }
    int boundMs() const override { return 10000; }
    int cardKind() const override { return 10; }
    StormProtocol protocol() const override {
        StormProtocol p;
        p.paced = true;
        p.ack = '\r';
        p.sendsItself = true;
        p.repeatMs = 300;
        return p;
    }
    StormReport report(int i) const override {
        StormReport r;
        const int account = 1000 + i;
        r.ident = std::stoi(std::to_string(account), nullptr, 16);  // the digits read as hexadecimal
        r.bytes = keltaBlock(account, twoHex(0x3A + i));
        return r;
    }
    // The LF, the CR, or a digit of a field read as a number.
    std::string changed(const std::string& bytes, Random& random) const override {
        static const int checked[] = {0, 1, 2, 3, 4, 9, 10, 11, 16, 17, 18};
        std::string b = bytes;
        b[static_cast<size_t>(checked[random.between(0, 10)])] = 'x';
        return b;
    }
    // LF, 20 to 60 characters that are no digits, CR.
    std::string overLong(const std::string&, Random& random) const override {
        return "\n" + std::string(static_cast<size_t>(random.between(20, 60)), 'q') + "\r";
    }
    bool isReportIdent(int ident) const override { return ident >= 0x1000; }
};

}  // namespace

std::vector<std::string> stormKindNames() {
    return {"Chain", "ChainPaced", "VisonicPolled", "VisonicSendsItself", "VisonicNoPoll", "Kelta"};
}

std::unique_ptr<StormKind> makeStormKind(const std::string& name) {
    if (name == "Chain") return std::make_unique<ChainKind>(false);
    if (name == "ChainPaced") return std::make_unique<ChainKind>(true);
    if (name == "VisonicPolled") return std::make_unique<VisonicKind>(VisonicKind::POLLED);
    if (name == "VisonicSendsItself") return std::make_unique<VisonicKind>(VisonicKind::SENDS_ITSELF);
    if (name == "VisonicNoPoll") return std::make_unique<VisonicKind>(VisonicKind::NO_POLL);
    if (name == "Kelta") return std::make_unique<KeltaKind>();
    throw std::invalid_argument("no storm line kind " + name);
}

namespace {
uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
}  // namespace

void runStormSeeds(const std::string& name, const std::string& filter, uint64_t ciSeeds,
                   const std::function<StormOutcome(uint64_t)>& runSeed,
                   const std::function<std::string(uint64_t)>& schedule,
                   const std::vector<uint64_t>& alsoInCi) {
    std::vector<uint64_t> seeds;
    if (std::getenv("ORVA_STORM_SEED")) {
        seeds.push_back(envNumber("ORVA_STORM_SEED", 1));
    } else {
        const uint64_t first = envNumber("ORVA_STORM_FIRST", 1), n = envNumber("ORVA_STORM_SEEDS", ciSeeds);
        for (uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
        if (!std::getenv("ORVA_STORM_FIRST") && !std::getenv("ORVA_STORM_SEEDS"))
            seeds.insert(seeds.end(), alsoInCi.begin(), alsoInCi.end());
    }
    const auto began = SteadyClock::now();
    int failed = 0;
    double slowestAck = 0, slowestQuiet = 0;
    uint64_t slowestSeed = 0;
    std::map<std::string, int> byPromise, byCounted;
    for (uint64_t seed : seeds) {
        const StormOutcome o = runSeed(seed);
        for (const std::string& c : o.counted) ++byCounted[c];
        if (o.slowestAck > slowestAck) slowestSeed = seed;
        slowestAck = std::max(slowestAck, o.slowestAck);
        slowestQuiet = std::max(slowestQuiet, o.slowestQuiet);
        if (o.broken.empty()) continue;
        ++failed;
        std::string promises;
        for (const std::string& p : o.promises) {
            promises += (promises.empty() ? "" : ",") + p;
            ++byPromise[p];
        }
        std::string what;
        for (const std::string& b : o.broken) what += "  " + b + "\n";
        std::fprintf(stderr,
                     "STORM FAILED %s seed %llu: %s\n%s%s  again: ORVA_STORM_SEED=%llu build-asan/tests/test_card "
                     "--gtest_filter=%s\n",
                     name.c_str(), static_cast<unsigned long long>(seed), promises.c_str(), schedule(seed).c_str(),
                     what.c_str(), static_cast<unsigned long long>(seed), filter.c_str());
        ADD_FAILURE() << name << " seed " << seed << ": " << promises;
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - began).count();
    std::fprintf(stderr,
                 "STORM %s: %zu seeds from %llu, %d failed; slowest acknowledgement %.2f s (seed %llu), %.2f s "
                 "after the faults; %.1f s\n",
                 name.c_str(), seeds.size(), static_cast<unsigned long long>(seeds.front()), failed, slowestAck,
                 static_cast<unsigned long long>(slowestSeed), slowestQuiet, wall);
    for (const auto& [p, n] : byPromise) std::fprintf(stderr, "STORM %s: %d seeds broke %s\n", name.c_str(), n, p.c_str());
    for (const auto& [c, n] : byCounted) std::fprintf(stderr, "STORM %s: %d seeds counted %s\n", name.c_str(), n, c.c_str());
}

}  // namespace orva::test::storm
