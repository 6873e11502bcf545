/*
 * Plans a seeded run of calls and plays the answering modem on one end of a fake serial line, with
 * a picture device's frames sent through it. planCalls draws the calls, items and faults from the
 * seed. start launches run on its own thread, which reads the line, hands the bytes to
 * hearCommands or hearData by mode, and then rings, connects or sends the next step. connect
 * builds a call's steps, sendStep sends one frame with any fault due at it, and answered checks
 * the reply and moves on; breakCall resets an attempt so the next one resends only what is still
 * unanswered. The test thread reads the shared state through the locked accessors and pauses calls
 * with holdBetweenCalls and release.
 */
#include "support/ModemCallModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/DuvDevice.h"
#include "support/FakeSerialDevice.h"
#include "support/WorkstationClient.h"

namespace orva::test::storm {

namespace {

// Result texts the modem sends to the line, each with CR LF on both sides.
const std::string kOk = "\r\nOK\r\n";
const std::string kRing = "\r\nRING\r\n";
const std::string kNoCarrier = "\r\nNO CARRIER\r\n";
// The line's modem check. hearCommands compares it whole, so only this exact command lets a held
// first RING go.
const std::string kTestCommand = "ATE0V1Q0S0";
// A 2500-byte picture goes as frames of 1000, 1000 and 500 bytes.
constexpr size_t kPiece = 1000;     // picture bytes a frame
// A modulus of 128 characters makes the KEY answer add two N steps of 64.
constexpr size_t kModulusPiece = 64;  // modulus characters a frame of the key exchange

// Reads four bytes from `at` as a little-endian unsigned number: bytes 80 00 00 00 give 128.
// Callers check that the four bytes exist before calling.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::string CallItem::text() const {
    // snprintf cuts the text to the buffer's 119 characters.
    char t[120];
    if (kind == Input)
        std::snprintf(t, sizeof t, "call %d: input %d", call, input);
    else
        std::snprintf(t, sizeof t, "call %d: picture %u of %zu bytes", call, index, picture.size());
    return t;
}

// RingAtCheck and LateCopy print `frame` as a call number, because planCalls stores the call index
// there for those two.
std::string CallFault::text() const {
    char t[120];
    switch (type) {
        case Noise: std::snprintf(t, sizeof t, "%d noise bytes before device frame %d", count, frame); break;
        case ChangedByte: std::snprintf(t, sizeof t, "device frame %d with a byte changed", frame); break;
        case DroppedByte: std::snprintf(t, sizeof t, "device frame %d with a byte dropped", frame); break;
        case InsertedByte: std::snprintf(t, sizeof t, "device frame %d with a byte inserted", frame); break;
        case StrayFf: std::snprintf(t, sizeof t, "%d stray FF before device frame %d", count, frame); break;
        case CutFrame: std::snprintf(t, sizeof t, "device frame %d cut after %d%% of its bytes", frame, count); break;
        case NoCarrier: std::snprintf(t, sizeof t, "the carrier lost before device frame %d", frame); break;
        case RingAtCheck: std::snprintf(t, sizeof t, "call %d's first RING right before a modem check's OK", frame); break;
        case LateCopy: std::snprintf(t, sizeof t, "call %d's KAL sent twice", frame); break;
    }
    return t;
}

// Prints the whole plan so a failing seed can be read back: a header with the gaps, then the
// items, the server stops and the faults, one per line.
std::string CallPlan::text() const {
    std::string t = "seed " + std::to_string(seed) + ", " + std::to_string(calls) + " calls, gaps (ms):";
    for (int g : gapMs) t += " " + std::to_string(g);
    t += "\n";
    for (const CallItem& i : items) t += "  " + i.text() + "\n";
    for (int c : stopsAfterCall) t += "  a stop and start of the server after call " + std::to_string(c) + "\n";
    t += "  faults:\n";
    for (const CallFault& f : faults) t += "    " + f.text() + "\n";
    return t;
}

CallPlan planCalls(uint64_t seed) {
    // Every choice is drawn from this one generator in a fixed order, so the same seed always
    // gives the same plan.
    Random random(seed);
    CallPlan plan;
    plan.seed = seed;
    plan.calls = random.between(1, 3);
    // `frames` estimates how many device frames the run sends when nothing breaks, so that fault
    // frame numbers can be drawn inside it.
    int frames = 0, input = 0;
    // Picture numbers start at a random point and rise by one per picture across the run.
    uint32_t index = static_cast<uint32_t>(random.between(0, 1000));
    for (int c = 0; c < plan.calls; ++c) {
        plan.gapMs.push_back(random.between(50, 1500));
        frames += 8 + 2;  // the login with one piece of modulus, KAL and OFF
        const int inputs = random.between(0, 3);
        for (int i = 0; i < inputs; ++i) {
            CallItem item;
            item.call = c;
            item.input = ++input;
            plan.items.push_back(item);
            // An input is four frames, as connect sends them: DUV, the id, a 0x01 byte and the
            // input number.
            frames += 4;
        }
        if (random.percent(60)) {
            CallItem item;
            item.kind = CallItem::Picture;
            item.call = c;
            item.index = index++;
            // 1 to 4 KB, each picture of the run a size of its own.
            const size_t bytes = 1000 + static_cast<size_t>(random.between(0, 1000)) * 3 + static_cast<size_t>(c);
            // A draw of 500 in call 1 gives 1000 + 1500 + 1 = 2501 bytes.
            item.picture = DuvDevice::jpeg(bytes, static_cast<int>(seed % 100000) + c);
            plan.items.push_back(item);
            // 2501 bytes adds 4 + 3 frames, since ceil(2501 / 1000) = 3 pieces.
            frames += 4 + static_cast<int>((bytes + kPiece - 1) / kPiece);
        }
        // Only a call with another after it can be followed by a server stop; a quarter of those
        // are.
        if (c + 1 < plan.calls && random.percent(25)) plan.stopsAfterCall.push_back(c);
    }
    const int faults = random.between(1, 4);
    for (int i = 0; i < faults; ++i) {
        CallFault f;
        // StrayFf is the enumeration's last value, so the draw spans all its types.
        f.type = static_cast<CallFault::Type>(random.between(0, CallFault::StrayFf));
        // A fault whose frame number the run's sending never reaches is never applied.
        f.frame = random.between(0, frames - 1);
        switch (f.type) {
            case CallFault::Noise: f.count = random.between(1, 6); break;
            case CallFault::CutFrame: f.count = random.between(5, 95); break;
            case CallFault::StrayFf: f.count = random.between(1, 3); break;
            case CallFault::RingAtCheck:
            // These two count calls, not frames, so their frame is redrawn as a call index.
            case CallFault::LateCopy: f.frame = random.between(0, plan.calls - 1); break;
            default: break;
        }
        plan.faults.push_back(f);
    }
    return plan;
}

// The faults get their own generator, derived from the seed, so a seed replays them too. The plan
// does not depend on how many draws the faults take. `applied` keeps each fault to one use, and
// each entry of `ends` stays at the zero time until that call's OFF is answered.
ModemCallModel::ModemCallModel(FakeSerialDevice& line, CallPlan& plan, Waits waits)
    : line(line), plan(plan), waits(waits), random(plan.seed ^ 0x40DE40DEull),
      device(std::make_unique<DuvDevice>(&line)) {
    applied.assign(plan.faults.size(), false);
    ends.assign(static_cast<size_t>(plan.calls), SteadyClock::time_point{});
}

ModemCallModel::~ModemCallModel() { stop(); }

void ModemCallModel::start() {
    // With ORVA_STORM_TRACE set to any value, every byte run heard and sent is printed to stderr.
    trace = std::getenv("ORVA_STORM_TRACE") != nullptr;
    since = SteadyClock::now();
    faultAt = since;
    // The first call rings after its gap. All of this is set before the thread starts, because the
    // thread reads it.
    beginGap(since, plan.gapMs.empty() ? 0 : plan.gapMs[0]);
    thread = std::thread([this] { run(); });
}

void ModemCallModel::stop() {
    // run checks this flag at the top of each pass, and join waits for that pass to finish. A
    // second call, as from the destructor, finds the thread no longer joinable.
    stopping = true;
    if (thread.joinable()) thread.join();
}

bool ModemCallModel::done() {
    std::lock_guard<std::mutex> g(m);
    return call >= plan.calls;
}

// Polls done every 2 ms until the deadline.
bool ModemCallModel::waitDone(SteadyClock::time_point until) {
    while (!done()) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ModemCallModel::holdBetweenCalls(SteadyClock::time_point until) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m);
            // holding is set before the check, so run's Idle branch stops ringing at once. It
            // stays set on a false return too, until release. The hold is reported only once the
            // modem is idle and ATH has ended the line's "+++".
            holding = true;
            if (mode == Mode::Idle && !hangingUp) return true;
        }
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ModemCallModel::release() {
    std::lock_guard<std::mutex> g(m);
    holding = false;
    // Moves faultAt to now, so lastFaultAt reports the release as the latest disturbance.
    faultAt = SteadyClock::now();
}

SteadyClock::time_point ModemCallModel::lastFaultAt() {
    std::lock_guard<std::mutex> g(m);
    return faultAt;
}

std::vector<CallItem> ModemCallModel::items() {
    std::lock_guard<std::mutex> g(m);
    // A copy is returned, so the caller never reads the items while run changes them.
    return plan.items;
}

double ModemCallModel::slowestCall() {
    std::lock_guard<std::mutex> g(m);
    return slowest;
}

std::vector<std::string> ModemCallModel::wholeUnanswered() {
    std::lock_guard<std::mutex> g(m);
    return unanswered;
}

std::vector<SteadyClock::time_point> ModemCallModel::callEnds() {
    std::lock_guard<std::mutex> g(m);
    return ends;
}

void ModemCallModel::reply(const std::string& bytes) {
    if (trace)
        std::fprintf(stderr, "[modem %5lld ms] sends %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                SteadyClock::now() - since)
                                                .count()),
                     FakeSerialDevice::hex(bytes.substr(0, 40)).c_str());
    line.send(bytes);
}

std::string ModemCallModel::noise(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
        // The modem words' first letters often; never the frame marker's byte.
        bytes += random.percent(40) ? "NER"[random.between(0, 2)] : static_cast<char>(random.between(0, 0xFE));
    }
    return bytes;
}

// Only the mode and the next ring time change; per-attempt state is reset by breakCall.
void ModemCallModel::beginGap(SteadyClock::time_point now, int ms) {
    mode = Mode::Idle;
    nextRing = now + std::chrono::milliseconds(ms);
}

void ModemCallModel::run() {
    while (!stopping) {
        // The read happens before the lock is taken, so the test thread's accessors are not
        // blocked while run waits on the line.
        const std::string got = line.readBytes(1, 2);
        std::lock_guard<std::mutex> g(m);
        const SteadyClock::time_point now = SteadyClock::now();
        if (trace && !got.empty())
            std::fprintf(stderr, "[modem %5lld ms] hears %s\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()),
                         FakeSerialDevice::hex(got.substr(0, 40)).c_str());
        in += got;
        if (mode == Mode::Data)
            hearData(now);
        else
            hearCommands(now);
        switch (mode) {
            case Mode::Idle:
                // A call rings only when it is not held, calls remain, and its gap or retry wait
                // has passed.
                if (!holding && call < plan.calls && now >= nextRing) {
                    mode = Mode::Ringing;
                    // callFrom keeps the first RING of a call's first attempt. answered resets it
                    // to the zero time, which is before `since`, and breakCall leaves it as it is,
                    // so slowestCall includes retries.
                    if (ends[static_cast<size_t>(call)] == SteadyClock::time_point{} && callFrom < since) callFrom = now;
                    ringHeld = false;
                    // A RingAtCheck fault for this call holds back the first RING. It applies
                    // once, so a retried call rings normally.
                    for (size_t i = 0; i < plan.faults.size(); ++i) {
                        if (plan.faults[i].type != CallFault::RingAtCheck || applied[i] || plan.faults[i].frame != call)
                            continue;
                        applied[i] = true;
                        ringHeld = true;
                    }
                }
                break;
            case Mode::Ringing:
                // nextRing is already due when Ringing begins, so the first RING goes out on the
                // next pass and then one every ringEveryMs.
                if (!ringHeld && now >= nextRing) {
                    reply(kRing);
                    nextRing = now + std::chrono::milliseconds(waits.ringEveryMs);
                }
                break;
            case Mode::Data:
                // Only one frame is out at a time: the next step is sent only after the last one
                // was answered.
                if (waiting && now >= answerBy) {
                    noteUnanswered("the device gave up waiting");
                    breakCall(now, true);
                } else if (!waiting && step < steps.size()) {
                    sendStep(now);
                }
                break;
        }
    }
}

void ModemCallModel::hearCommands(SteadyClock::time_point now) {
    for (;;) {
        while (!in.empty() && (in[0] == '\0' || in[0] == '\r' || in[0] == '\n')) in.erase(0, 1);
        if (in.empty()) return;
        if (in.compare(0, 3, "+++") == 0) {
            in.erase(0, 3);
            hangingUp = true;
            reply(kOk);
            continue;
        }
        // A lone "+" or "++" may be the start of "+++", so it waits for more bytes instead of
        // being dropped.
        if (in[0] == '+' && in.size() < 3 && std::string("+++").compare(0, in.size(), in) == 0) return;
        // Bytes that do not start "AT" are dropped one at a time. A lone "A" stays until its next
        // byte arrives.
        if (in[0] != 'A' || (in.size() >= 2 && in[1] != 'T')) {
            in.erase(0, 1);
            continue;
        }
        const size_t end = in.find_first_of(std::string("\r\0", 2));
        if (end == std::string::npos) return;  // the rest of the command is still coming
        const std::string command = in.substr(0, end);
        in.erase(0, end);
        // ATA is answered with CONNECT only while ringing; at any other time it gets NO CARRIER.
        if (command == "ATA") {
            if (mode == Mode::Ringing)
                connect();
            else
                reply(kNoCarrier);
            return;  // what follows is the call's
        }
        // RING and OK go out in one write, so the line sees the RING right before the check's OK.
        // faultAt marks this as a fault.
        if (command == kTestCommand && mode == Mode::Ringing && ringHeld) {
            ringHeld = false;
            faultAt = now;
            reply(kRing + kOk);
            nextRing = now + std::chrono::milliseconds(waits.ringEveryMs);
            continue;
        }
        // Every other command, ATH included, gets OK. ATH also ends the hang-up, so
        // holdBetweenCalls can report idle.
        if (command == "ATH") hangingUp = false;
        reply(kOk);
    }
}

void ModemCallModel::connect() {
    reply("\r\nCONNECT 38400\r\n");
    mode = Mode::Data;
    // Each attempt starts unkeyed. The key text step itself goes out plain, and only its answer
    // switches the answers to the session key.
    device->setKey("");
    keyed = false;
    steps.clear();
    step = 0;
    waiting = false;
    const std::string id = "CAM00001";
    // add captures owner by reference, so each step takes the value owner has when it is added.
    int owner = -1;  // the item whose frames are added
    auto add = [&](const std::string& payload, const std::string& expect, int item = -1) {
        Step s;
        s.payload = payload;
        s.expect = expect;
        s.item = item;
        s.owner = owner;
        steps.push_back(s);
    };
    add("LOGDUV1.00", "LOGDUV");
    add("KEY", "");
    steps.back().keyLength = true;
    add(device->keyText, "#OK");
    steps.back().setsKey = true;
    add(id, "#OK");
    add("cam1", "#OK");
    add("pw1", "#OK");
    add("NEW", "#OK");
    // Only this call's items that are not yet answered are added, so a retry resends just what is
    // still missing.
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const CallItem& item = plan.items[i];
        if (item.call != call || item.answered) continue;
        owner = static_cast<int>(i);
        if (item.kind == CallItem::Input) {
            add("DUV", "DUV");
            add(id, "#OK");
            add(std::string(1, '\x01'), "#OK");
            // The item counts as delivered only when its last frame is answered.
            add(std::string(1, static_cast<char>(item.input)), "#OK", static_cast<int>(i));
        } else {
            add(DuvDevice::obr(2026, 12, 16, 12, 0, 0, 1, 2, item.index), "#OK");
            add(DuvDevice::size(static_cast<uint32_t>(item.picture.size())), "#OK");
            // A 2501-byte picture adds pieces of 1000, 1000 and 501 bytes.
            for (size_t at = 0; at < item.picture.size(); at += kPiece) add(item.picture.substr(at, kPiece), "#OK");
            add("END", "#OK", static_cast<int>(i));
        }
    }
    owner = -1;
    // KAL and OFF belong to no item, so damage to them marks nothing as payloadChanged.
    add("KAL", "#OK");
    add("OFF", "#OK");
    steps.back().off = true;
}

void ModemCallModel::sendStep(SteadyClock::time_point now) {
    const Step& s = steps[step];
    std::string wire = device->wire(s.payload);
    // A late copy follows whole; the faults below fall on the frame itself.
    std::string copy;
    lastWhole = true;
    // Each fault applies once, at the frame whose run-wide number equals `frames`. Several faults
    // due at the same frame apply in plan order.
    for (size_t i = 0; i < plan.faults.size(); ++i) {
        const CallFault& f = plan.faults[i];
        if (f.type == CallFault::LateCopy && !applied[i] && f.frame == call && s.payload == "KAL") {
            applied[i] = true;
            faultAt = now;
            copy = wire;
            continue;
        }
        if (applied[i] || f.type == CallFault::RingAtCheck || f.type == CallFault::LateCopy || f.frame != frames)
            continue;
        applied[i] = true;
        faultAt = now;
        switch (f.type) {
            // Noise and stray FF bytes go out ahead of the frame, not inside it.
            case CallFault::Noise: reply(noise(f.count)); break;
            case CallFault::ChangedByte:
            case CallFault::DroppedByte:
            case CallFault::InsertedByte: damage(wire, f.type); break;
            case CallFault::StrayFf: reply(std::string(static_cast<size_t>(f.count), '\xFF')); break;
            case CallFault::CutFrame:
                // Keeps `count` percent of the frame, at least 1 byte and at most all but one. A
                // 20-byte frame at 50% keeps 10 and at 95% keeps 19; a 10-byte frame at 5% keeps
                // 1.
                wire.resize(std::max<size_t>(1, std::min(wire.size() - 1, wire.size() * static_cast<size_t>(f.count) / 100)));
                lastWhole = false;
                break;
            case CallFault::NoCarrier:
                // The frame is counted but never sent. The call breaks with NO CARRIER, and the
                // remaining faults wait for later frames.
                ++frames;
                breakCall(now, true);
                return;
            case CallFault::RingAtCheck:
            case CallFault::LateCopy: break;
        }
    }
    if (!copy.empty()) {
        // Both get an answer only when the frame itself left whole: the
        // line refuses a damaged one (and then answers the copy alone) or
        // ends the call on it.
        steps[step].twice = lastWhole;
        // The copy follows the frame in the same write.
        wire += copy;
    }
    ++frames;
    reply(wire);
    waiting = true;
    // The device gives up if no answer comes by this time; run then breaks the call.
    answerBy = now + std::chrono::milliseconds(waits.answerWaitMs);
}

void ModemCallModel::damage(std::string& wire, CallFault::Type type) {
    // Half in the header, where the frame's own check looks; half anywhere.
    const int last = static_cast<int>(wire.size()) - (type == CallFault::InsertedByte ? 0 : 1);
    // Half the picks stay in bytes 0 to 9, the header that hearData reads: the FF FF marker, the
    // length and four more bytes.
    const size_t at = static_cast<size_t>(random.between(0, random.percent(50) ? std::min(9, last) : last));
    if (type == CallFault::ChangedByte)
        wire[at] = static_cast<char>(wire[at] ^ random.between(1, 255));
    else if (type == CallFault::DroppedByte)
        wire.erase(at, 1);
    else
        wire.insert(at, 1, static_cast<char>(random.between(0, 255)));
    if (type == CallFault::InsertedByte && at == wire.size() - 1) return;  // after the frame: it left whole
    lastWhole = false;
    // Inside the payload, a changed or inserted byte leaves the length right.
    const bool payload =
        at >= 10 && (type == CallFault::ChangedByte || (type == CallFault::InsertedByte && at + 1 < wire.size()));
    const int owner = steps[step].owner;
    // Only damage to a frame that belongs to an item marks that item.
    if (payload && owner >= 0) plan.items[static_cast<size_t>(owner)].payloadChanged = true;
}

void ModemCallModel::answered(const std::string& payload, SteadyClock::time_point now) {
    if (!waiting || step >= steps.size()) return;  // nothing asked: a stray frame
    // This is a copy, not a reference, because the insert below can move the vector's storage.
    const Step s = steps[step];
    if (s.keyLength) {
        if (payload.size() != 4) {
            breakCall(now, true);
            return;
        }
        // A length of 130 gives (130 + 63) / 64 = 3 N steps.
        const size_t pieces = (le32(payload, 0) + kModulusPiece - 1) / kModulusPiece;
        for (size_t i = 0; i < pieces; ++i) {
            Step n;
            n.payload = "N";
            n.anyAnswer = true;
            // The N steps go right after KEY, ahead of the key text step, and accept any answer.
            steps.insert(steps.begin() + static_cast<long>(step + 1 + i), n);
        }
    } else if (!s.anyAnswer && payload != s.expect) {
        breakCall(now, true);
        return;
    }
    waiting = false;
    ++step;
    // The copy's answer arrives after this one; strayAnswers makes hearData drop it.
    if (s.twice) ++strayAnswers;
    if (s.setsKey) {
        device->setKey(device->keyText);
        keyed = true;
    }
    if (s.item >= 0) plan.items[static_cast<size_t>(s.item)].answered = true;
    // OFF answered ends the planned call: its end time and duration are kept, a planned server
    // stop sets holding, and the next call's gap starts now. The mode stays Data until the line
    // sends "+++".
    if (s.off) {
        ends[static_cast<size_t>(call)] = now;
        slowest = std::max(slowest, std::chrono::duration<double>(now - callFrom).count());
        for (int c : plan.stopsAfterCall)
            if (c == call) holding = true;
        ++call;
        callFrom = SteadyClock::time_point{};
        if (call < plan.calls) nextRing = now + std::chrono::milliseconds(plan.gapMs[static_cast<size_t>(call)]);
    }
}

void ModemCallModel::hearData(SteadyClock::time_point now) {
    while (mode == Mode::Data && !in.empty()) {
        // A frame is FF FF, a 4-byte little-endian payload length at byte 2, four more header
        // bytes, then the payload. A partial frame waits for the rest.
        if (in.size() >= 2 && in[0] == '\xFF' && in[1] == '\xFF') {
            if (in.size() < 10) return;
            const size_t length = le32(in, 2);
            if (in.size() < 10 + length) return;
            const std::string body = in.substr(10, length);
            in.erase(0, 10 + length);
            // Answers to a late copy are passed over without reaching answered.
            if (strayAnswers > 0) {
                --strayAnswers;
                continue;
            }
            // Once the key step is answered, answers are deciphered with the session key before
            // they are checked.
            answered(keyed ? WorkstationClient::decipher(device->keyText, body) : body, now);
            continue;
        }
        if (in.compare(0, 3, "+++") == 0) {
            // The line hangs up: the call is over, answered to the end or not.
            in.erase(0, 3);
            reply(kOk);
            hangingUp = true;
            // Steps left means the call ended early. It is noted and broken without NO CARRIER,
            // because the line hung up itself.
            if (step < steps.size()) {
                noteUnanswered("the line hung up");
                breakCall(now, false);
            } else {
                // All steps are done, so the call ends normally and the modem goes back to idle.
                mode = Mode::Idle;
            }
            return;
        }
        // A lone FF or a partial "+++" waits for more bytes. Every other byte that is not part of
        // a frame is dropped.
        if (in.size() < 3 && (in[0] == '\xFF' || std::string("+++").compare(0, in.size(), in) == 0)) return;
        in.erase(0, 1);
    }
}

void ModemCallModel::noteUnanswered(const char* how) {
    // Only a frame that left whole and is still awaited is noted; a damaged or cut frame going
    // unanswered is expected.
    if (!waiting || !lastWhole || step >= steps.size()) return;
    const Step& s = steps[step];
    // Payloads of up to 10 bytes are shown in hex in the note.
    const std::string bytes = s.payload.size() <= 10 ? ", " + FakeSerialDevice::hex(s.payload) : "";
    char what[200];
    std::snprintf(what, sizeof what, "call %d: a whole frame of %zu payload bytes (step %zu%s) unanswered: %s", call,
                  s.payload.size(), step, bytes.c_str(), how);
    unanswered.push_back(what);
}

void ModemCallModel::breakCall(SteadyClock::time_point now, bool carrierLost) {
    // An item's attempt counts as whole and unanswered only when the awaited frame was the one
    // that completes the item and it left whole.
    if (waiting && lastWhole && step < steps.size() && steps[step].item >= 0)
        ++plan.items[static_cast<size_t>(steps[step].item)].wholeUnanswered;
    waiting = false;
    // All per-attempt state resets, the key and the answers to pass over included, so the next
    // connect starts with a fresh login.
    steps.clear();
    step = 0;
    device->setKey("");
    keyed = false;
    strayAnswers = 0;
    if (carrierLost) reply(kNoCarrier);
    // The call rings again after againMs, keeping its call index, so only its unanswered items are
    // resent.
    beginGap(now, waits.againMs);
    if (call < plan.calls) nextRing = std::max(nextRing, now);
}

}  // namespace orva::test::storm
