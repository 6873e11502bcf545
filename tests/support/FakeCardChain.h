#pragma once
// A card chain for whole-program tests, played on a pseudo-terminal
// (support/FakeSerialDevice.h): card 3 answers its identification and sends
// its Contact ID reports one by one, each again every 40 ms until the line
// acknowledges it. The line's wait for a quiet moment before it acknowledges
// is much shorter than that period, so a loaded machine does not keep it
// from ever finding one. It can add line noise between its frames.
//
// chainInstallation() makes an installation that serves it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/BusWrites.h"
#include "support/FakeSerialDevice.h"
#include "support/ServerProcess.h"

namespace orva::test {

// An installation whose card chain is card 3 on port COM2, mapped to the
// device, with short waits for the line that serves it; `extra` settings
// come after (and so win over) those.
inline std::unique_ptr<TestInstallation> chainInstallation(
    const FakeSerialDevice& dev, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    TestInstallation::Options options;
    options.settings = {{"serial", "COM2 = " + dev.slavePath()},
                        {"timing", "chain_pass_pause = 5"},
                        {"timing", "chain_quiet_pause = 20"},
                        {"timing", "line_idle_pause = 20"},
                        {"timing", "line_ack_settle = 10"},
                        {"timing", "line_ack_poll = 5"},
                        {"timing", "line_ack_drain = 5"},
                        {"timing", "chain_read_poll = 10"},
                        {"timing", "tray_blink = 1"},
                        {"timing", "probe_pause = 50"},
                        {"timing", "found_pause = 10"}};
    options.settings.insert(options.settings.end(), extra.begin(), extra.end());
    auto inst = std::make_unique<TestInstallation>(options);
    inst->exec("INSERT INTO config (name, value, kind, serial, beeper, ring, version, time, count, failure, filtr) "
               "VALUES ('card', '3', '1', 'COM2', 'false', '1', '', 0, 0, 0, 0)");
    return inst;
}

class FakeCardChain {
public:
    explicit FakeCardChain(FakeSerialDevice* dev) : dev(dev) {}

    // Report i of card 3: a Contact ID record whose zone is i (stored as CCC).
    static std::string report(int i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i % 1000);
        return std::string("\x03") + "d2" + "01011200" "05AB" "1" "130" "01" + zone;
    }

    // Serves for one slice; true when the current report was acknowledged.
    // Without `send` the report is not sent (again) in this slice: the card
    // holds back its repetition, which the line waits for before it
    // acknowledges, or only answers its identification (as while a search
    // probes the other addresses).
    bool serve(int current, bool send = true) { return step(current, identified && send, true, 40); }
    // Serves for `periodMs` as a card that repeats report `current` whether
    // or not the line has identified it (a report no line acknowledged:
    // after a burst, a crash of the server, a reload), answering its
    // identification only with `identifies`; true when it was acknowledged.
    bool repeat(int current, int periodMs, bool identifies = true) {
        return step(current, true, identifies, periodMs);
    }
    // Serves until report `current` is acknowledged (true) or `limit` has passed.
    bool serveUntilAcknowledged(int current, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
            if (serve(current)) return true;
        return false;
    }
    // Serves for `periodMs` as a port whose line noise never stops: one burst
    // of noise (see setNoise) and nothing else; the card answers nothing
    // and holds its report back, and what the line writes meanwhile goes
    // unheard.
    void babble(int periodMs) {
        dev->readWaiting();
        dev->send(noiseBurst());
        dev->readFor(periodMs);
    }
    // Whether the line has identified the card (its reports go out only then).
    bool isIdentified() const { return identified; }
    // A new server identifies the card again before it gets reports.
    void restart() {
        identified = false;
        writes.clear();
    }
    // From now on line noise comes between the card's frames about every
    // `everyMs` (0: none); noiseBytes() says how many bytes of it were sent.
    void setNoise(int everyMs) { noiseEveryMs = everyMs; }
    int noiseBytes() const { return noiseSent; }

private:
    bool step(int current, bool send, bool identifies, int periodMs) {
        // A card repeats only a report it has not been acknowledged for, so
        // what came while it waited is looked at before it sends again. A
        // copy sent after its acknowledgement could reach the line after
        // the line's last clearing of its input: the line, which stored the
        // report already, acknowledges that copy too once the card sends
        // again, by then its next report, which would take that
        // acknowledgement for its own although the line never stored it.
        writes.add(dev->readWaiting());
        if (!writes.holds("\x03!")) {
            if (send) {
                sendNoiseWhenDue();
                dev->send(report(current));
            }
            writes.add(dev->readFor(periodMs));
        }
        if (identifies && writes.holds("\x03RNG")) {
            dev->send("\x03r5");
            identified = true;
            writes.clear();
            return false;
        }
        if (writes.holds("\x03!")) {
            writes.clear();
            return true;
        }
        return false;
    }

    // Line noise between the card's frames: 1 to 4 bytes of 0x80 to 0xFE,
    // none of which can begin an answer on the bus, about every noiseEveryMs.
    void sendNoiseWhenDue() {
        if (noiseEveryMs <= 0 || std::chrono::steady_clock::now() < nextNoise) return;
        dev->send(noiseBurst());
        const int jitter = static_cast<int>(nextRandom() % static_cast<unsigned>(noiseEveryMs / 2 + 1));
        nextNoise = std::chrono::steady_clock::now() + std::chrono::milliseconds(noiseEveryMs * 3 / 4 + jitter);
    }
    std::string noiseBurst() {
        std::string bytes(1 + static_cast<size_t>(nextRandom() % 4), '\0');
        for (char& b : bytes) b = static_cast<char>(0x80 + nextRandom() % 0x7F);
        noiseSent += static_cast<int>(bytes.size());
        return bytes;
    }
    unsigned nextRandom() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; }

    FakeSerialDevice* dev;
    BusWrites writes;
    bool identified = false;
    int noiseEveryMs = 0;
    int noiseSent = 0;
    unsigned seed = 76;
    std::chrono::steady_clock::time_point nextNoise{};
};

}  // namespace orva::test
