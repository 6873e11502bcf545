#pragma once
// A standalone GSM module on a pseudo-terminal, as its line meets one in the
// field. It answers every frame the line sends (identification, status, SMS
// read, delete, send, monitoring on, login) and keeps the SMS it has received
// until it is told to delete them. Like the real module it knows no SMS by
// name: a delete applies to the SMS it last handed out, whatever the line
// meant; it confirms an SMS it was given to send only some time later, or
// never; and it may send a status nobody asked for, a late copy of an
// answer it gave before, and noise.
//
// It plays on a FakeSerialDevice used directly (no script) from a thread of
// its own. Tests set it up before start() (the frame hook only then), or
// change it as it runs, also from the frame hook, which runs on the model's
// thread after each frame.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Card/GsmCard.h"
#include "support/FakeSerialDevice.h"

namespace gsmtest {

class GsmModuleModel {
public:
    explicit GsmModuleModel(orva::test::FakeSerialDevice& device) : dev(device) {}
    ~GsmModuleModel() { stop(); }
    GsmModuleModel(const GsmModuleModel&) = delete;
    GsmModuleModel& operator=(const GsmModuleModel&) = delete;

    // --- what the module meets ---
    // An SMS the module receives (the PDU's hex text); it is offered in
    // every status until it is deleted.
    void receive(const std::string& pdu) {
        std::lock_guard<std::mutex> g(mutex);
        held.push_back(pdu);
    }
    // How long after an SMS frame the module confirms the sending (message
    // 8); -1: never. Each frame is sent, and confirmed, on its own.
    void confirmSendsAfter(int ms) { confirmAfterMs = ms; }
    // The hand-out numbered `n` (1 the first) comes after a late copy of the
    // answer of hand-out `of` (0: the one before it).
    void lateCopyBefore(int n, int of = 0) {
        lateCopyOf = of;
        lateCopyAt = n;
    }
    // The hand-out numbered `n` comes right after a lone "$" of noise.
    void strayDollarBefore(int n) { strayDollarAt = n; }
    // The next n deletes never reach the module.
    void loseDeletes(int n) { lostDeletes = n; }
    // The next n read requests never reach the module.
    void loseReads(int n) { lostReads = n; }
    // A status, not asked for, as soon as the model's thread can send it.
    void sendStatus() { ++unsolicited; }
    // A noise byte every ms (0: none): bytes that are never "$", and now and
    // then a broken message ("$" and a kind byte that is none). The noise
    // falls between the module's messages, never inside one.
    void noiseEvery(int ms) { noiseBursts(ms, 0, 0); }
    // The same in bursts of onMs, each followed by offMs without noise
    // (onMs 0: no pauses), from now on.
    void noiseBursts(int everyMs, int onMs, int offMs) {
        std::lock_guard<std::mutex> g(mutex);
        noiseMs = everyMs;
        burstMs = onMs;
        quietMs = offMs;
        noiseFrom = Clock::now();
    }
    // Runs after each frame, on the model's thread, with the frame's code
    // (GsmCommandCode).
    void onFrame(std::function<void(int code)> hook) { frameHook = std::move(hook); }

    // --- a bad line and a module switched off (set before start()) ---
    // Runs on the model's thread at every turn of its loop (every few ms),
    // where a test plays its faults: sendNow(), switchOff().
    void onTick(std::function<void()> hook) { tickHook = std::move(hook); }
    // Every message the module sends passes through this on its way out
    // (noise inside it, a cut).
    void onMessage(std::function<std::string(const std::string& message)> hook) { messageHook = std::move(hook); }
    // Every frame the module takes passes through this first, its "$" and
    // end gone (a byte changed on the way).
    void onHeard(std::function<std::string(const std::string& body)> hook) { heardHook = std::move(hook); }
    // Frames whose checksum does not hold are dropped, as the module does.
    void checkFrames() { checksums = true; }
    // Bytes on the line now, unless the module is off (the model's thread only).
    void sendNow(const std::string& bytes) {
        if (!isOff()) dev.send(bytes);
    }
    // The module neither hears nor sends for `ms` (the model's thread only):
    // what it owed meanwhile is lost. Switched off (`powerCycle`), it also
    // forgets the SMS it handed out last and the confirmations it owed.
    void switchOff(int ms, bool powerCycle) {
        offUntil = Clock::now() + std::chrono::milliseconds(ms);
        if (!powerCycle) return;
        std::lock_guard<std::mutex> g(mutex);
        lastHandedOut.clear();
        confirmations.clear();
    }
    bool isOff() const { return Clock::now() < offUntil; }
    // In the message hook: the text of the SMS whose confirmation it is
    // ("" for any other message), and when the module took that SMS.
    const std::string& confirmingNow() const { return confirming; }
    std::chrono::steady_clock::time_point confirmingTakenAt() const { return confirmingTaken; }

    // Runs the module until the returned guard goes: declared after what
    // the frame hook uses, it stops the module before that goes.
    class Running {
    public:
        explicit Running(GsmModuleModel& m) : model(m) {}
        ~Running() { model.stop(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        GsmModuleModel& model;
    };
    [[nodiscard]] Running start() {
        thread = std::thread([this] { run(); });
        return Running(*this);
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    // --- what it has seen ---
    // The SMS still in the module.
    size_t heldCount() const {
        std::lock_guard<std::mutex> g(mutex);
        return held.size();
    }
    bool holds(const std::string& pdu) const {
        std::lock_guard<std::mutex> g(mutex);
        return std::find(held.begin(), held.end(), pdu) != held.end();
    }
    // How often the SMS was handed out.
    int handOuts(const std::string& pdu) const {
        std::lock_guard<std::mutex> g(mutex);
        auto it = handedOut.find(pdu);
        return it == handedOut.end() ? 0 : it->second;
    }
    // How many frames of the code it took.
    int frames(int code) const {
        std::lock_guard<std::mutex> g(mutex);
        auto it = framesOf.find(code);
        return it == framesOf.end() ? 0 : it->second;
    }
    // The texts of the SMS frames it took (and so sent), in order.
    std::vector<std::string> sentTexts() const {
        std::lock_guard<std::mutex> g(mutex);
        return sent;
    }

private:
    using Clock = std::chrono::steady_clock;

    void run() {
        std::string input;
        Clock::time_point nextNoise = Clock::now();
        size_t noiseItem = 0;
        while (!stopping) {
            input += dev.readFor(2);
            if (isOff()) input.clear();
            for (;;) {
                const size_t start = input.find('$');
                if (start == std::string::npos) {
                    input.clear();
                    break;
                }
                const size_t end = input.find("\r\n", start);
                if (end == std::string::npos) {
                    input.erase(0, start);
                    break;
                }
                std::string body = input.substr(start + 1, end - start - 1);
                input.erase(0, end + 2);
                if (heardHook) body = heardHook(body);
                if (checksums && !checksumHolds(body)) continue;
                take(body);
            }
            for (; unsolicited > 0; --unsolicited) say(status());
            sendDueConfirmations();
            if (tickHook) tickHook();
            const int every = noiseNow();
            if (every > 0 && Clock::now() >= nextNoise) {
                static const char* const kNoise[] = {"\x00", "\xFF", "\x13", "\x80", "$X", "\x7F", "\xFE", "\x0D"};
                const char* item = kNoise[noiseItem++ % (sizeof kNoise / sizeof *kNoise)];
                dev.send(item[0] ? std::string(item) : std::string(1, '\0'));
                nextNoise = Clock::now() + std::chrono::milliseconds(every);
            }
        }
    }

    void take(const std::string& body) {
        int code = -1;
        if (body.rfind("0F0200", 0) == 0) {
            code = GSM_RESTART;
        } else if (body.size() >= 2 && std::isxdigit(static_cast<unsigned char>(body[0])) &&
                   std::isxdigit(static_cast<unsigned char>(body[1]))) {
            code = std::stoi(body.substr(0, 2), nullptr, 16);
        }
        {
            std::lock_guard<std::mutex> g(mutex);
            ++framesOf[code];
        }
        switch (code) {
            case GSM_TEST: say("$8031323334"); break;
            case GSM_LOGIN: say("$81"); break;
            case GSM_LOGOUT: say("$82"); break;
            case GSM_POLL: say(status()); break;
            case GSM_READ_SMS:
                if (lostReads > 0) --lostReads;
                else handOut();
                break;
            case GSM_DELETE_SMS: deleteLast(); break;
            case GSM_SEND_SMS: takeSms(body); break;
            case GSM_HANG_UP: say("$89"); break;
            case GSM_CLEAR_TOERASE: say("$8B"); break;
            case GSM_ORVA_ON:
                orvaOn = true;
                say("$8C");
                break;
            default: break;
        }
        if (frameHook) frameHook(code);
    }

    // A message on its way out: through the test's hook, and lost while
    // the module is off.
    void say(const std::string& message) {
        if (isOff()) return;
        dev.send(messageHook ? messageHook(message) : message);
    }

    // The last two hex digits are the complement of the 8-bit sum of the
    // characters before them.
    static bool checksumHolds(const std::string& body) {
        if (body.size() < 4) return false;
        unsigned sum = 0;
        for (size_t i = 0; i + 2 < body.size(); ++i) sum += static_cast<unsigned char>(body[i]);
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", ~sum & 0xFF);
        return body.compare(body.size() - 2, 2, expected) == 0;
    }

    // The gap between noise bytes now; 0 when there is no noise now.
    int noiseNow() const {
        std::lock_guard<std::mutex> g(mutex);
        if (noiseMs <= 0 || burstMs <= 0) return noiseMs;
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - noiseFrom).count();
        return since % (burstMs + quietMs) < burstMs ? noiseMs : 0;
    }

    // Status: signal level 4, monitoring as switched, an SMS waiting while
    // the module holds one.
    std::string status() const {
        int b = orvaOn ? 0x40 : 0;
        if (heldCount() > 0) b |= 0x01;
        char bHex[3];
        std::snprintf(bHex, sizeof bHex, "%02X", b);
        return "$85" "00" "80" + std::string(bHex) + std::string(20, 'F');
    }

    void handOut() {
        std::string copy, answer;
        {
            std::lock_guard<std::mutex> g(mutex);
            if (held.empty()) {
                lastHandedOut.clear();
                answer = "$86\r\n";
            } else {
                lastHandedOut = held.front();
                ++handedOut[lastHandedOut];
                answers.push_back("$86" + held.front() + "\r\n");
                if (++handOutCount == lateCopyAt)
                    copy = lateCopyOf > 0 && lateCopyOf <= handOutCount ? answers[lateCopyOf - 1] : lastAnswer;
                if (handOutCount == strayDollarAt) copy += "$";
                answer = "$86" + lastHandedOut + "\r\n";
                lastAnswer = answer;
            }
        }
        say(copy + answer);
    }

    void deleteLast() {
        if (lostDeletes > 0) {
            --lostDeletes;
            return;
        }
        {
            std::lock_guard<std::mutex> g(mutex);
            auto it = std::find(held.begin(), held.end(), lastHandedOut);
            if (it != held.end()) held.erase(it);
        }
        say("$87");
    }

    // The record's text: bytes 8 to 71 of the 72, without the blanks and
    // zeros after it.
    void takeSms(const std::string& body) {
        std::string text;
        for (size_t i = 2 + 16; i + 1 < body.size() && i < 2 + 144; i += 2)
            text += static_cast<char>(std::stoi(body.substr(i, 2), nullptr, 16));
        text.erase(text.find_last_not_of(std::string(" \0", 2)) + 1);
        std::lock_guard<std::mutex> g(mutex);
        sent.push_back(text);
        if (confirmAfterMs >= 0)
            confirmations.push_back({Clock::now() + std::chrono::milliseconds(confirmAfterMs), text, Clock::now()});
    }

    void sendDueConfirmations() {
        std::vector<Confirmation> due;
        {
            std::lock_guard<std::mutex> g(mutex);
            while (!confirmations.empty() && confirmations.front().at <= Clock::now()) {
                due.push_back(confirmations.front());
                confirmations.pop_front();
            }
        }
        for (const Confirmation& c : due) {
            confirming = c.text;
            confirmingTaken = c.taken;
            say("$88");
            confirming.clear();
        }
    }

    orva::test::FakeSerialDevice& dev;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> confirmAfterMs{-1};
    std::atomic<int> lateCopyAt{0};
    std::atomic<int> lateCopyOf{0};
    std::atomic<int> lostReads{0};
    std::atomic<int> strayDollarAt{0};
    std::atomic<int> lostDeletes{0};
    std::atomic<int> unsolicited{0};
    int noiseMs = 0;
    int burstMs = 0;
    int quietMs = 0;
    Clock::time_point noiseFrom;
    std::atomic<bool> orvaOn{false};
    std::function<void(int)> frameHook;
    std::function<void()> tickHook;
    std::function<std::string(const std::string&)> messageHook;
    std::function<std::string(const std::string&)> heardHook;
    bool checksums = false;
    Clock::time_point offUntil{};

    mutable std::mutex mutex;
    std::deque<std::string> held;
    std::string lastHandedOut;
    std::string lastAnswer;
    std::vector<std::string> answers;  // of every hand-out, in order
    int handOutCount = 0;
    std::map<std::string, int> handedOut;
    std::map<int, int> framesOf;
    std::vector<std::string> sent;
    struct Confirmation {
        Clock::time_point at;
        std::string text;  // of the SMS it confirms
        Clock::time_point taken;  // when the module took that SMS
    };
    std::deque<Confirmation> confirmations;
    std::string confirming;  // while its confirmation goes out
    Clock::time_point confirmingTaken{};
};

}  // namespace gsmtest
