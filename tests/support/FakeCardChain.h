#pragma once
// A card chain for whole-program tests, played on a pseudo-terminal
// (support/FakeSerialDevice.h): card 3 answers its identification and sends
// its Contact ID reports one by one, each again every 40 ms until the line
// acknowledges it. The line's wait for a quiet moment before it acknowledges
// is much shorter than that period, so a loaded machine does not keep it
// from ever finding one.
//
// chainInstallation() makes an installation that serves it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    // Whether the line has identified the card (its reports go out only then).
    bool isIdentified() const { return identified; }
    // A new server identifies the card again before it gets reports.
    void restart() {
        identified = false;
        pending.clear();
    }

private:
    bool step(int current, bool send, bool identifies, int periodMs) {
        // A card repeats only a report it has not been acknowledged for, so
        // what came while it waited is looked at before it sends again. A
        // copy sent after its acknowledgement could reach the line after
        // the line's last clearing of its input: the line, which stored the
        // report already, acknowledges that copy too once the card sends
        // again, by then its next report, which would take that
        // acknowledgement for its own although the line never stored it.
        pending += dev->readWaiting();
        if (!holds("\x03!")) {
            if (send) dev->send(report(current));
            pending += dev->readFor(periodMs);
        }
        if (identifies && holds("\x03RNG")) {
            dev->send("\x03r5");
            identified = true;
            pending.clear();
            return false;
        }
        if (holds("\x03!")) {
            pending.clear();
            return true;
        }
        if (pending.size() > 4096) pending.erase(0, pending.size() - 16);
        return false;
    }

    // Whether what the line wrote holds `command`. The line's clock (00
    // "CLK", then hour, minute, day and month in BCD) can hold the bytes of
    // an acknowledgement (03 21 at 03:21, or minute 3 on the 21st), so each
    // clock is taken out first, and one whose rest is still to come hides
    // what follows it until it is whole.
    bool holds(const std::string& command) {
        static const std::string clock("\0CLK", 4);
        size_t whole = pending.size();
        for (size_t at = pending.find('\0'); at != std::string::npos; at = pending.find('\0', at)) {
            const size_t head = std::min(pending.size() - at, clock.size());
            if (pending.compare(at, head, clock, 0, head) != 0) {
                ++at;
            } else if (pending.size() - at < 8) {
                whole = at;
                break;
            } else {
                pending.erase(at, 8);
            }
        }
        const size_t found = pending.find(command);
        return found != std::string::npos && found + command.size() <= whole;
    }

    FakeSerialDevice* dev;
    std::string pending;
    bool identified = false;
};

}  // namespace orva::test
