// The seeded fault storm of the standalone GSM module's line: a seed chooses
// the SMS the module receives (some while the run goes on; some of them
// alarms by their station's rule, whose alarms make SMS to send) and a
// schedule of faults; a module model (GsmModuleModel) plays the module on a
// pseudo-terminal while the real line, built by the registry from its
// configuration rows in a fresh installation, serves it. The faults: noise
// bursts of 1-20 bytes (a burst from once in 2 s to every 5 ms) between the
// module's messages or inside them, a byte of a line's frame changed (the
// module's checksum drops the frame), a message cut short and the module
// silent after it or ending it with CR LF, one byte of a module message
// dropped, inserted or changed into any byte, the answer to a read request
// past the line's answer time, a late copy of an SMS answer 0-6 s after it, the module
// silent or switched off for a while, an orderly stop and start of the
// server, and a reload. After every run the promises are checked:
// - an SMS leaves the module (a delete) only once it is stored;
// - every SMS the module received is stored exactly once;
// - nothing is stored that the module did not receive (a hex digit of an
//   SMS answer changed into another makes another SMS that holds together,
//   which no reader can tell: counted in its own row, "changed-hex-digit");
// - each SMS to send goes out once, unless a confirmation of it never came
//   whole to the line that sent it (the module off, noise in it, the line
//   stopped, or replaced by the next before the confirmation came);
// - no stall: once the faults stop, every SMS waiting in the module is
//   stored and deleted within 10 s, and every SMS to send is confirmed
//   within 30 s (a confirmation lost waits out the line's 80 passes).
//
// The storm's noise is what a bad line makes of silence: bytes no message
// holds (never a hex digit, CR or LF), now and then a "$". The module's
// messages carry no checksum, so a hex digit of noise inside an SMS would
// be a different SMS to any reader.
//
// ORVA_STORM_SEED=n runs one seed alone; ORVA_STORM_SEEDS=n (from
// ORVA_STORM_FIRST, default 1) runs many; ORVA_STORM_TRACE=1 prints what
// the module hears and sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Card/GsmCard.h"
#include "Card/OrvaGsm.h"
#include "DataBase/QueryRows.h"
#include "StormServerSupport.h"
#include "GsmModuleModel.h"
#include "GsmPdu.h"
#include "support/Storm.h"
#include "support/TestDatabase.h"

namespace linetest {
namespace {

using namespace orva::test::storm;
using gsmtest::GsmModuleModel;
using gsmtest::Pdu;

constexpr const char* kGsmStormPort = "COM15";
// After the faults: every waiting SMS stored and deleted within this.
constexpr int kBoundMs = 10000;
// After the faults: every SMS to send confirmed within this (a lost
// confirmation is waited for 80 passes before the SMS goes again).
constexpr int kSendBoundMs = 30000;
// Seeds CI runs.
constexpr int kCiSeeds = 3;
// Seeds that once found a fault, which CI runs too (one for each cause): an
// SMS sent twice whose second confirmation dropped the next alarm's SMS
// unsent (2895); a "$" of noise in a status's padding taken for the
// module's reset report (2482); the repeat window of an SMS whose delete
// was lost begun anew by the line after a stop (2622); a stored SMS whose
// delete was lost, offered again and again within the repeat window, held
// the SMS behind it past the bound (5509).
const std::vector<uint64_t> kOnceFailed = {2895, 2482, 2622, 5509};
// Seeds of a damaged or cut answer stored as garbage or taken for "no SMS",
// whose delete took the SMS unstored, on the line before it read such
// answers as no SMS.
const std::vector<uint64_t> kOnceFailedDamaged = {27, 57, 84, 101, 106, 127};
// The same with late answers beside them (40, 142, 170); seeds of the
// storm's own model faults on the way: a confirmation held back and lost
// counted as whole (75); the faults' end taken before the last late answer
// was out (39); an SMS sent twice because its confirmation came during the
// last pause of a line being stopped, and was left unread (537, 896); and
// one sent twice and three times because a late identification answer took
// the confirmations behind it for its data (3376, 3277).
const std::vector<uint64_t> kOnceFailedLate = {40, 142, 170, 75, 39, 537, 896, 3376, 3277};
// The number the alarms' SMS go to.
constexpr const char* kRecipient = "600100200";

enum class GsmFault { Noise, LateCopy, ChangedByte, Cut, Silent, PowerCycle, Stop, Reload, Damaged, LateAnswer };

struct GsmFaultPlan {
    GsmFault type;
    int atMs = 0;
    int forMs = 0;    // noise, silent, power cycle: how long; late copy: after the answer
    int count = 0;    // noise: most bytes of a burst
    bool lineEnd = false;  // cut: the module ends the cut message with CR LF
    int everyMs = 0;  // noise: between bursts
    bool inside = false;  // noise: inside the module's messages too
    int endMs() const {
        return atMs + (type == GsmFault::Noise || type == GsmFault::Silent || type == GsmFault::PowerCycle ||
                               type == GsmFault::LateCopy
                           ? forMs
                           : 0);
    }
    std::string text() const {
        static const char* const kNames[] = {"noise", "late copy", "changed byte", "cut", "silent", "power cycle",
                                             "stop", "reload", "damaged answer", "late answer"};
        char t[160];
        const int n = std::snprintf(t, sizeof t, "%6d ms %s", atMs, kNames[static_cast<int>(type)]);
        if (type == GsmFault::Noise)
            std::snprintf(t + n, sizeof t - n, " for %d ms: up to %d bytes every %d ms%s", forMs, count, everyMs,
                          inside ? ", inside messages too" : "");
        else if (type == GsmFault::LateCopy)
            std::snprintf(t + n, sizeof t - n, " of the next SMS answer, %d ms after it", forMs);
        else if (type == GsmFault::Silent || type == GsmFault::PowerCycle)
            std::snprintf(t + n, sizeof t - n, " for %d ms", forMs);
        else if (type == GsmFault::LateAnswer)
            std::snprintf(t + n, sizeof t - n, " (the module's next answer to a frame), %d ms after it", forMs);
        else if (type == GsmFault::Cut && lineEnd)
            std::snprintf(t + n, sizeof t - n, ", then CR LF");
        return t;
    }
};

struct GsmStormSms {
    std::string text;        // unique within the run ("... NN.")
    std::string number;      // the sender
    std::string subscriber;  // an alarm's subscriber, whose name its SMS out carries ("" for no alarm)
    int ident = 0;           // an alarm's station
    int arrivesMs = 0;
    std::string pdu() const { return Pdu::from(number, text).text(); }
};

struct GsmStormPlan {
    uint64_t seed = 0;
    std::vector<GsmStormSms> sms;
    std::vector<GsmFaultPlan> faults;
    int confirmMs = 200;
    int faultsEndMs() const {
        int end = 0;
        for (const GsmFaultPlan& f : faults) end = std::max(end, f.endMs());
        return end;
    }
    std::string text() const {
        std::string t =
            "  seed " + std::to_string(seed) + ", confirmations after " + std::to_string(confirmMs) + " ms\n";
        for (const GsmStormSms& s : sms)
            t += "  " + std::to_string(s.arrivesMs) + " ms SMS \"" + s.text + "\" from " + s.number +
                 (s.subscriber.empty() ? "" : " (an alarm of " + s.subscriber + ")") + "\n";
        for (const GsmFaultPlan& f : faults) t += "  " + f.text() + "\n";
        return t;
    }
};

GsmStormPlan planGsmStorm(uint64_t seed) {
    GsmStormPlan plan;
    plan.seed = seed;
    Random r(seed);
    const int n = r.between(1, 5);
    const int later = r.between(0, std::min(2, n - 1));
    for (int i = 0; i < n; ++i) {
        GsmStormSms s;
        char number[16];
        std::snprintf(number, sizeof number, "%02d.", i);
        if (r.percent(40)) {
            s.ident = 0x21 + i;
            s.number = "4860010030" + std::to_string(i);
            s.subscriber = "Sub" + std::string(1, static_cast<char>('A' + i));
            s.text = "alarm sms " + std::string(number);
        } else {
            s.number = "48600100299";
            s.text = "plain sms " + std::string(number);
        }
        s.arrivesMs = i >= n - later ? r.between(300, 8000) : 0;
        plan.sms.push_back(s);
    }
    plan.confirmMs = r.spread(50, 3000);
    auto add = [&](GsmFault type, int chance, int most) {
        const int times = r.percent(chance) ? r.between(1, most) : 0;
        for (int i = 0; i < times; ++i) {
            GsmFaultPlan f{type};
            f.atMs = r.between(0, 8000);
            switch (type) {
                case GsmFault::Noise:
                    f.forMs = r.spread(200, 6000);
                    f.everyMs = r.spread(5, 2000);
                    f.count = f.everyMs < 50 ? r.between(1, 3) : r.between(1, 20);
                    f.inside = r.percent(35);
                    break;
                case GsmFault::LateCopy: f.forMs = r.between(0, 6000); break;
                case GsmFault::Silent:
                case GsmFault::PowerCycle: f.forMs = r.spread(300, 5000); break;
                case GsmFault::Cut: f.lineEnd = r.percent(50); break;
                // Past the line's answer time (2 s), within twice it.
                case GsmFault::LateAnswer: f.forMs = r.between(2100, 3800); break;
                default: break;
            }
            plan.faults.push_back(f);
        }
    };
    add(GsmFault::Noise, 85, 3);
    add(GsmFault::LateCopy, 50, 2);
    add(GsmFault::ChangedByte, 40, 3);
    add(GsmFault::Cut, 25, 1);
    add(GsmFault::Silent, 35, 1);
    add(GsmFault::PowerCycle, 25, 1);
    add(GsmFault::Stop, 25, 1);
    add(GsmFault::Reload, 20, 1);
    add(GsmFault::Damaged, 50, 3);
    add(GsmFault::LateAnswer, 40, 2);
    std::stable_sort(plan.faults.begin(), plan.faults.end(),
                     [](const GsmFaultPlan& a, const GsmFaultPlan& b) { return a.atMs < b.atMs; });
    return plan;
}

// The faults that touch the module's bytes, played on the model's thread
// (its tick, message and heard hooks), and what the run saw there.
class GsmStormPlayer {
public:
    GsmStormPlayer(GsmModuleModel& m, const GsmStormPlan& p, SteadyClock::time_point since)
        : module(m), plan(p), random(p.seed ^ 0x5DEECE66Dull), start(since), begun(p.faults.size(), false),
          arrived(p.sms.size(), false), nextBurst(p.faults.size(), since) {
        const char* t = std::getenv("ORVA_STORM_TRACE");
        trace = t && *t && *t != '0';
    }

    void tick() {
        const auto now = SteadyClock::now();
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        for (size_t i = 0; i < plan.sms.size(); ++i) {
            if (arrived[i] || ms < plan.sms[i].arrivesMs) continue;
            arrived[i] = true;
            arrivedAt[plan.sms[i].text] = now;
            module.receive(plan.sms[i].pdu());
            ++arrivals;
        }
        for (size_t i = 0; i < plan.faults.size(); ++i) {
            const GsmFaultPlan& f = plan.faults[i];
            if (ms < f.atMs) continue;
            if (!begun[i]) {
                begun[i] = true;
                switch (f.type) {
                    case GsmFault::Silent: module.switchOff(f.forMs, false); break;
                    case GsmFault::PowerCycle: module.switchOff(f.forMs, true); break;
                    case GsmFault::LateCopy: lateCopies.push_back(f.forMs); break;
                    case GsmFault::ChangedByte: ++changes; break;
                    case GsmFault::Cut: cuts.push_back(f.lineEnd); break;
                    case GsmFault::Damaged: ++damages; break;
                    case GsmFault::LateAnswer: lateAnswers.push_back(f.forMs); break;
                    default: break;
                }
            }
            if (f.type == GsmFault::Noise && ms < f.endMs() && now >= nextBurst[i]) {
                const std::string burst = noise(f.count);
                if (trace) std::fprintf(stderr, "[%6d] noise %s\n", ms, FakeSerialDevice::hex(burst).c_str());
                module.sendNow(burst);
                nextBurst[i] = now + std::chrono::milliseconds(f.everyMs);
            }
        }
        if (!heldBack.empty() && now >= heldUntil) {
            if (trace) std::fprintf(stderr, "[%6d] late answers %s\n", ms, FakeSerialDevice::hex(heldBack).c_str());
            // Lost, confirmations and all, while the module is off.
            if (!module.isOff())
                for (const Confirmation& c : heldConfirmations) confirmationOut(c);
            heldConfirmations.clear();
            module.sendNow(heldBack);
            heldBack.clear();
            lateOver = now;
        }
        while (!copies.empty() && copies.front().first <= now) {
            if (trace) std::fprintf(stderr, "[%6d] late copy\n", ms);
            module.sendNow(copies.front().second);
            copies.erase(copies.begin());
        }
    }

    std::string message(const std::string& m) {
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
        std::string out = m;
        if (m.rfind("$86", 0) == 0 && m.size() > 5 && !lateCopies.empty()) {
            copies.emplace_back(SteadyClock::now() + std::chrono::milliseconds(lateCopies.front()), m);
            std::stable_sort(copies.begin(), copies.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            lateCopies.erase(lateCopies.begin());
        }
        for (size_t i = 0; i < plan.faults.size(); ++i) {
            const GsmFaultPlan& f = plan.faults[i];
            if (f.type == GsmFault::Noise && f.inside && ms >= f.atMs && ms < f.endMs() && random.percent(50)) {
                const size_t at = 1 + random.next() % (out.size() - 1);
                out.insert(at, noise(f.count));
            }
        }
        if (!cuts.empty() && out.size() > 1) {
            const bool lineEnd = cuts.front();
            cuts.erase(cuts.begin());
            out = out.substr(0, 1 + random.next() % (out.size() - 1));
            if (lineEnd) out += "\r\n";
            else module.switchOff(1000, false);
        }
        if (damages > 0 && !out.empty()) {
            --damages;
            damage(m, out);
        }
        if (trace) std::fprintf(stderr, "[%6d] sends %s\n", ms, FakeSerialDevice::hex(out).c_str());
        // A slow module: an answer comes late, and what it sends after it
        // waits behind it. A status so held may say an SMS waits that is
        // gone by the time it is read. (Not the identification: a module
        // that slow at the line's start is a module not found.)
        const bool hold = !heldBack.empty() || (!lateAnswers.empty() && m.rfind("$80", 0) != 0 && !out.empty());
        if (!module.confirmingNow().empty()) {
            Confirmation c{module.confirmingNow(), module.confirmingTakenAt(), out == m};
            if (hold) heldConfirmations.push_back(c);
            else confirmationOut(c);
        }
        if (!hold) return out;
        if (heldBack.empty()) {
            heldUntil = SteadyClock::now() + std::chrono::milliseconds(lateAnswers.front());
            lateAnswers.erase(lateAnswers.begin());
        }
        heldBack += out;
        return std::string();
    }

    // When the last late answer went out: the faults last until then.
    SteadyClock::time_point lateAnswersOver() const { return lateOver; }

    // SMS whose answer had a hex digit changed into another: no reader can
    // tell that answer from an SMS the module holds (its answers carry no
    // checksum).
    std::set<std::string> changedUnseen;

    std::string heard(const std::string& body) {
        if (trace) {
            const int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
            std::fprintf(stderr, "[%6d] hears %s%s\n", ms, body.c_str(), module.isOff() ? " (off)" : "");
        }
        if (changes == 0 || body.empty() || module.isOff()) return body;
        --changes;
        std::string changed = body;
        const size_t at = random.next() % changed.size();
        static const char kDigits[] = "0123456789ABCDEF";
        char c;
        do c = kDigits[random.next() % 16];
        while (c == changed[at]);
        changed[at] = c;
        return changed;
    }

    // The line is down (a stop, a reload) from now until it polls again: a
    // confirmation meanwhile may not reach it.
    void setLineDown(bool down) {
        std::lock_guard<std::mutex> g(mutex);
        lineDown = down;
        if (down) lastDown = SteadyClock::now();
    }
    // A new line begins (its identification frame): the line before it,
    // which may have sent an SMS in its last pass after the stop began, is
    // gone, and a confirmation of that SMS reaches another line.
    void lineStarted() {
        std::lock_guard<std::mutex> g(mutex);
        lastDown = SteadyClock::now();
    }
    int cleanConfirmationsOf(const std::string& subscriber) {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        for (const auto& [text, count] : cleanConfirmations)
            if (text.find(";" + subscriber + ";") != std::string::npos) n += count;
        return n;
    }
    // When the SMS arrived in the module (the model's thread, or after it stopped).
    std::map<std::string, SteadyClock::time_point> arrivedAt;
    // How many have arrived (any thread).
    std::atomic<size_t> arrivals{0};

private:
    struct Confirmation {
        std::string text;                // of the SMS it confirms
        SteadyClock::time_point takenAt;  // when the module took that SMS
        bool whole;
    };
    // A confirmation goes on the line now. It reaches the line that sent
    // the SMS only whole, while the line is up, and when that line was not
    // replaced since the module took the SMS.
    void confirmationOut(const Confirmation& c) {
        std::lock_guard<std::mutex> g(mutex);
        if (c.whole && !lineDown && c.takenAt > lastDown) ++cleanConfirmations[c.text];
    }

    // One byte of the message dropped, inserted or changed, anywhere, into
    // any byte.
    void damage(const std::string& m, std::string& out) {
        const int how = random.between(0, 2);
        const size_t at = random.next() % (out.size() + (how == 1 ? 1 : 0));
        const char c = static_cast<char>(random.between(0, 255));
        if (how == 0) {
            out.erase(at, 1);
        } else if (how == 1) {
            out.insert(at, 1, c);
        } else {
            if (out[at] == c) return;
            const bool hexToHex = std::isxdigit(static_cast<unsigned char>(out[at])) &&
                                  std::isxdigit(static_cast<unsigned char>(c));
            out[at] = c;
            if (!hexToHex || m.rfind("$86", 0) != 0 || at < 3 || at + 2 >= m.size() || out.size() != m.size()) return;
            for (const GsmStormSms& s : plan.sms)
                if (m == "$86" + s.pdu() + "\r\n") changedUnseen.insert(s.text);
        }
    }

    // A burst of 1 to `most` bytes that no message holds, now and then a "$".
    std::string noise(int most) {
        static const unsigned char kBytes[] = {0x00, 0xFF, 0x13, 0x7F, 0xFE, 0x11, 0x1B};
        std::string burst;
        const int n = random.between(1, std::max(most, 1));
        for (int i = 0; i < n; ++i) {
            if (random.percent(10)) burst += '$';
            else if (random.percent(50)) burst += static_cast<char>(0x80 + random.between(0, 0x7E));
            else burst += static_cast<char>(kBytes[random.next() % sizeof kBytes]);
        }
        return burst;
    }

    GsmModuleModel& module;
    const GsmStormPlan& plan;
    Random random;
    SteadyClock::time_point start;
    std::vector<bool> begun, arrived;
    std::vector<SteadyClock::time_point> nextBurst;
    std::vector<int> lateCopies;  // armed: after the next SMS answer
    std::vector<std::pair<SteadyClock::time_point, std::string>> copies;
    int changes = 0, damages = 0;
    std::vector<bool> cuts;           // armed: with a line end after the cut
    std::vector<int> lateAnswers;     // armed: how late
    std::string heldBack;             // late answers and what follows them
    std::vector<Confirmation> heldConfirmations;  // the confirmations among them
    SteadyClock::time_point lateOver{};
    SteadyClock::time_point heldUntil{};
    bool trace = false;
    std::mutex mutex;
    bool lineDown = false;
    SteadyClock::time_point lastDown{};
    std::map<std::string, int> cleanConfirmations;  // by the SMS's text
};

class GsmStorm : public StormServerTest {
protected:
    // The pass pause as in the field's trials; the SMS pause a quarter of
    // its default, the answer time and repeat window at theirs.
    void SetUp() override {
        StormServerTest::SetUp();
        overrideWaits({{OrvaGsm::kPassPauseSetting, 100},
                       {OrvaGsm::kReadPollSetting, 300},
                       {GsmCard::kSmsPauseSetting, 500},
                       {OrvaComm::kReopenSetting, 1000}});
    }
    // Stored SMS whose text holds `key`.
    int storedSms(const std::string& key) {
        return count("SELECT count(*) FROM Zdarzenie WHERE kind=30 AND text LIKE '%" + key + "%'");
    }

    StormOutcome runSeed(uint64_t seed) {
        freshInstallation();
        const GsmStormPlan plan = planGsmStorm(seed);
        FakeSerialDevice port;
        port.mapAs(kGsmStormPort);
        addCardRow(0, CARD_GSM, kGsmStormPort, false);
        tdb->exec("UPDATE config SET kind=0, beeper='true', version=? WHERE name='senderSMS'", {kRecipient});
        for (const GsmStormSms& s : plan.sms) {
            if (s.subscriber.empty()) continue;
            const int sub = addStation(s.ident, 1);
            tdb->exec("UPDATE Abonent SET imie=?, adres='Polna' WHERE abonent_id=?",
                      {s.subscriber, std::to_string(sub)});
            tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (?, ?)", {std::to_string(s.ident), s.number});
            tdb->exec("INSERT INTO SMS (GSM_Tel_nr, smstext, smsexact, Q, XYZ, SS, CCC) "
                      "VALUES (?, 'alarm', 'false', '1', '130', '01', '001')",
                      {s.number});
        }

        GsmModuleModel module(port);
        const auto since = SteadyClock::now();
        GsmStormPlayer player(module, plan, since);
        module.checkFrames();
        module.confirmSendsAfter(plan.confirmMs);
        module.onTick([&] { player.tick(); });
        module.onMessage([&](const std::string& m) { return player.message(m); });
        module.onHeard([&](const std::string& b) { return player.heard(b); });
        std::mutex deletesMutex;
        std::map<std::string, SteadyClock::time_point> deletedAt;
        std::vector<std::string> goneUnstored;
        module.onFrame([&](int code) {
            if (code == GSM_POLL) player.setLineDown(false);
            if (code == GSM_TEST) player.lineStarted();
            if (code != GSM_DELETE_SMS) return;
            std::lock_guard<std::mutex> g(deletesMutex);
            for (const GsmStormSms& s : plan.sms) {
                if (!player.arrivedAt.count(s.text) || deletedAt.count(s.text) || module.holds(s.pdu())) continue;
                deletedAt[s.text] = SteadyClock::now();
                if (storedSms(s.text) == 0) goneUnstored.push_back(s.text);
            }
        });
        StormOutcome o;
        {
            auto running = module.start();
            startServer();
            for (const GsmFaultPlan& f : plan.faults) {
                if (f.type != GsmFault::Stop && f.type != GsmFault::Reload) continue;
                std::this_thread::sleep_until(since + std::chrono::milliseconds(f.atMs));
                player.setLineDown(true);
                if (f.type == GsmFault::Reload) {
                    kontener->onInitOrva(nullptr);
                } else {
                    endServer();
                    startServer();
                }
            }
            const auto quietFrom = std::max(SteadyClock::now(), since + std::chrono::milliseconds(plan.faultsEndMs()));
            auto settled = [&] {
                return player.arrivals == plan.sms.size() && module.heldCount() == 0 &&
                       kontener->getSmsOutbox()->size() == 0;
            };
            while (!settled() && SteadyClock::now() < quietFrom + std::chrono::milliseconds(kSendBoundMs))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // What the line read last is handled: three more polls answered.
            const int polls = module.frames(GSM_POLL);
            waitFor([&] { return module.frames(GSM_POLL) >= polls + 3; });
            endServer();
            module.stop();
            o = judge(plan, module, player, deletedAt, goneUnstored, std::max(quietFrom, player.lateAnswersOver()));
        }
        return o;
    }

    StormOutcome judge(const GsmStormPlan& plan, GsmModuleModel& module, GsmStormPlayer& player,
                       const std::map<std::string, SteadyClock::time_point>& deletedAt,
                       const std::vector<std::string>& goneUnstored, SteadyClock::time_point quietFrom) {
        StormOutcome o;
        auto broke = [&](const std::string& promise, const std::string& what) {
            o.promises.insert(promise);
            o.broken.push_back(promise + ": " + what);
        };
        // A hex digit of an SMS answer changed into another makes another
        // SMS to any reader: it is stored, and its delete takes the SMS
        // the module holds. Counted in its own row.
        auto unseen = [&](const std::string& text) {
            if (player.changedUnseen.count(text) == 0) return false;
            o.counted.insert("changed-hex-digit");
            return true;
        };
        for (const std::string& text : goneUnstored)
            if (!unseen(text)) broke("deleted-not-stored", "\"" + text + "\"");
        for (const GsmStormSms& s : plan.sms) {
            const int n = storedSms(s.text);
            if (n != 1 && !(n == 0 && unseen(s.text)))
                broke(n == 0 ? "not-stored" : "stored-twice",
                      "\"" + s.text + "\" stored " + std::to_string(n) + " times");
            auto arrived = player.arrivedAt.find(s.text);
            auto deleted = deletedAt.find(s.text);
            if (deleted == deletedAt.end() || arrived == player.arrivedAt.end()) {
                broke("stall", "\"" + s.text + "\" never deleted");
                continue;
            }
            const double quiet =
                std::chrono::duration<double>(deleted->second - std::max(arrived->second, quietFrom)).count();
            o.slowestQuiet = std::max(o.slowestQuiet, quiet);
            o.slowestAck = std::max(o.slowestAck,
                                    std::chrono::duration<double>(deleted->second - arrived->second).count());
            if (quiet * 1000 > kBoundMs)
                broke("stall", "\"" + s.text + "\" deleted " + std::to_string(quiet) + " s after the faults");
        }
        QueryRows rows(&db, "SELECT text FROM Zdarzenie WHERE kind=30");
        for (int i = 0; i < rows.size(); ++i) {
            const std::string text = rows.text(i, 0).str();
            bool sent = false;
            for (const GsmStormSms& s : plan.sms) sent = sent || text.find(s.text) != std::string::npos;
            if (sent) continue;
            if (player.changedUnseen.empty()) broke("stored-not-sent", "\"" + text + "\"");
            else o.counted.insert("changed-hex-digit");
        }
        const std::vector<std::string> sent = module.sentTexts();
        for (const GsmStormSms& s : plan.sms) {
            if (s.subscriber.empty()) continue;
            const int alarms = count("SELECT count(*) FROM Zdarzenie WHERE kind=1 AND XYZ='130' AND ident=" +
                                     std::to_string(s.ident));
            const int sends = static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const std::string& t) {
                return t.find(";" + s.subscriber + ";") != std::string::npos;
            }));
            const int clean = player.cleanConfirmationsOf(s.subscriber);
            char what[160];
            std::snprintf(what, sizeof what, "%s: %d alarms, %d sends, %d confirmed whole", s.subscriber.c_str(),
                          alarms, sends, clean);
            if (clean > alarms) broke("sent-twice", what);
            if (sends < alarms) broke("not-sent", what);
        }
        if (kontener->getSmsOutbox()->size() != 0)
            broke("stall", std::to_string(kontener->getSmsOutbox()->size()) + " SMS to send never confirmed");
        return o;
    }
};

TEST(GsmStormPlans, FollowTheirSeedAndStayWithinTheirBounds) {
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        const GsmStormPlan a = planGsmStorm(seed), b = planGsmStorm(seed);
        ASSERT_EQ(a.text(), b.text());
        ASSERT_GE(a.sms.size(), 1u);
        ASSERT_LE(a.sms.size(), 5u);
        for (const GsmFaultPlan& f : a.faults) {
            if (f.type == GsmFault::Noise) {
                EXPECT_GE(f.everyMs, 5);
                EXPECT_LE(f.everyMs, 2000);
                EXPECT_GE(f.count, 1);
                EXPECT_LE(f.count, 20);
            }
            if (f.type == GsmFault::LateCopy) {
                EXPECT_LE(f.forMs, 6000);
            }
        }
    }
}

TEST_F(GsmStorm, Gsm) {
    runStormSeeds(
        "Gsm", "GsmStorm.Gsm", kCiSeeds, [&](uint64_t seed) { return runSeed(seed); },
        [](uint64_t seed) { return planGsmStorm(seed).text(); }, kOnceFailed);
}

// The seeds of the wire's own faults on the module's answers, apart from
// the others so that each test stays short.
TEST_F(GsmStorm, GsmDamagedAnswers) {
    runStormSeeds(
        "Gsm", "GsmStorm.GsmDamagedAnswers", 0, [&](uint64_t seed) { return runSeed(seed); },
        [](uint64_t seed) { return planGsmStorm(seed).text(); }, kOnceFailedDamaged);
}

TEST_F(GsmStorm, GsmLateAnswers) {
    runStormSeeds(
        "Gsm", "GsmStorm.GsmLateAnswers", 0, [&](uint64_t seed) { return runSeed(seed); },
        [](uint64_t seed) { return planGsmStorm(seed).text(); }, kOnceFailedLate);
}

}  // namespace
}  // namespace linetest
