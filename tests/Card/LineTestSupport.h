#pragma once
// Fixture of the receiver line tests: the container of the event tests on a
// fresh database, the real program clock (the devices on pseudo-terminals
// run in real time) with the line's waits shortened, a registry without
// lines, and one workstation that collects the notices.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Card/Card.h"
#include "Card/OrvaCards.h"
#include "Card/OrvaComm.h"
#include "Card/OrvaSystem.h"
#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/FakeSerialDevice.h"
#include "support/ScopedTiming.h"
#include "support/TestEnv.h"
#include "support/TestKontener.h"

namespace linetest {

using orva::test::FakeSerialDevice;
using orva::test::ScopedTiming;

// A Contact ID record of 21 data bytes: time DDMMhhmm, account 05AB, Q 1,
// XYZ 130, SS 01, CCC `ccc`.
inline std::string cidData(const std::string& ccc = "015", const std::string& time = "25121430") {
    return time + "05AB" "1" "130" "01" + ccc;
}

// A line that records its acknowledgements instead of talking to a device.
class CountingLine : public OrvaComm {
public:
    CountingLine(ZTString port, OrvaSystem* registry) : OrvaComm(port, registry) {}
    bool confirmToCard(int address) override {
        confirmed.push_back(address);
        return true;
    }
    using OrvaComm::addCard;
    std::vector<int> confirmed;
};

// A line that opens its port and idles, with the cards a test gives it:
// each of its passes only carries out what a workstation or the registry
// left for it, so that reaches the device untouched. A pass hook, set under
// the port lock, runs once inside the next pass (a pass that holds the port).
class IdleLine : public OrvaComm {
public:
    IdleLine(ZTString port, OrvaSystem* registry, int mode) : OrvaComm(port, registry) { setMode(mode); }
    ~IdleLine() override { stopLine(); }
    bool initCards(bool, CClient*) override {
        newTimer();
        if (!openComm()) return false;
        startLine();
        return true;
    }
    int threadMain(void*) override {
        while (!isStopped()) {
            {
                PortHold hold(this);
                if (passHook) {
                    std::function<void()> hook;
                    hook.swap(passHook);
                    hook();
                }
                runRequests();
            }
            pause(5);
        }
        return 0;
    }
    void setPassHook(std::function<void()> hook) {
        PortHold hold(this);
        passHook = std::move(hook);
    }
    using OrvaComm::addCard;

private:
    std::function<void()> passHook;
};

// A port name whose device can be unplugged and plugged in again: the name
// is mapped to a link in a scratch folder that points at the device of the
// moment (the mapping itself never changes under running lines).
class ReplugPort {
public:
    ReplugPort(std::string portName, const FakeSerialDevice& device) : name(std::move(portName)), link(dir.file("port")) {
        if (symlink(device.slavePath().c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
        orva::Settings::get().setSerialDevice(name, link);
    }
    ~ReplugPort() { orva::Settings::get().setSerialDevice(name, ""); }
    ReplugPort(const ReplugPort&) = delete;
    ReplugPort& operator=(const ReplugPort&) = delete;
    // The link points at the other device from one moment to the next.
    void plug(const FakeSerialDevice& device) {
        const std::string next = link + ".new";
        if (symlink(device.slavePath().c_str(), next.c_str()) != 0 || rename(next.c_str(), link.c_str()) != 0)
            throw std::runtime_error("replug " + link);
    }

private:
    orva::test::TempDir dir;
    std::string name, link;
};

// A line of the given class on port COM2, mapped to a fake device, opened.
template <class Line>
struct OnDevice {
    explicit OnDevice(OrvaSystem* registry) : line(mapped(dev), registry) { opened = line.openComm(); }
    static ZTString mapped(FakeSerialDevice& d) {
        d.mapAs("COM2");
        return ZTString("COM2");
    }
    FakeSerialDevice dev;
    Line line;
    bool opened = false;
};

class LineTest : public orva::test::ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        orva::Clock::setReal();
        kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
        client = kontener->addClient("op");
    }

    OrvaSystem* registry() { return kontener->getOrvaSystem(); }

    // A config row "card" (beeper on, ring 1, no times unless given).
    void addCardRow(int address, int kind, const std::string& port, bool beeper = true, int failure = 0,
                    int filtr = 0) {
        tdb->exec("INSERT INTO config (name, value, kind, serial, beeper, ring, version, time, count, failure, filtr) "
                  "VALUES ('card', ?, ?, ?, ?, '1', '', 0, 0, ?, ?)",
                  {std::to_string(address), std::to_string(kind), port, beeper ? "true" : "false",
                   std::to_string(failure), std::to_string(filtr)});
    }

    int count(const std::string& sql) { return std::stoi(tdb->scalar(sql)); }

    // Waits (really) until the condition holds; false after the deadline.
    static bool waitFor(const std::function<bool()>& condition, int deadlineMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The notices of the workstation so far, of one name.
    std::vector<orva::test::TestKontener::Notice> notices(const std::string& name) {
        for (auto& n : orva::test::TestKontener::drain(client)) taken.push_back(n);
        std::vector<orva::test::TestKontener::Notice> out;
        for (auto& n : taken)
            if (n.name == name) out.push_back(n);
        return out;
    }

    CClient* client = nullptr;
    std::vector<orva::test::TestKontener::Notice> taken;
    // The chain's waits, short enough for tests, long enough for a pty.
    ScopedTiming readPoll{OrvaCards::kReadPollSetting, 20, 100};
    ScopedTiming passPause{OrvaCards::kPassPauseSetting, 2, 50};
    ScopedTiming quietPause{OrvaCards::kQuietPauseSetting, 5, 400};
    ScopedTiming idlePause{OrvaComm::kIdlePauseSetting, 5, 300};
    ScopedTiming probePause{OrvaCards::kProbePauseSetting, 20, 400};
    ScopedTiming foundPause{OrvaCards::kFoundPauseSetting, 1, 1000};
    ScopedTiming trayBlink{OrvaCards::kTrayBlinkSetting, 1, 200};
    ScopedTiming ackSettle{OrvaComm::kAckSettleSetting, 5, 100};
    ScopedTiming beep{"card_beep", 1, 200};
    ScopedTiming piecePause{"synoptic_piece_pause", 1, 30};
};

}  // namespace linetest
