// The seeded fault storm of the answering modem (support/ModemCallModel.h):
// each seed a fresh installation (a database made from the project's SQL
// scripts), the real modem line built by the registry from its
// configuration row with the picture-device session the server runs for a
// call, and a modem on a pseudo-terminal through which a picture device
// calls: a few calls, each a login, 0-3 inputs, 0-1 picture, KAL and OFF;
// faults: noise before a frame (the modem words' first letters among it),
// stray FF bytes before a frame, a byte of a frame changed, dropped or
// inserted anywhere, a frame cut short, the carrier lost mid-call (the
// device calls again and sends again what was not answered), a RING right
// before the OK of the line's modem check, and a stop and start of the
// server between calls. After every run the promises are checked:
// - an input or picture the device saw answered is stored exactly once
//   (once more only where the device gave up waiting on an answer to its
//   whole frame, which the server may have stored);
// - nothing is stored that the device did not send;
//   a frame whose payload was changed on the wire (a byte changed or
//   inserted inside it) is read as it came, since the frame checks only its
//   length: what that changes (the item not stored, another one stored in
//   its place) is counted in a row of its own, "changed-payload", and is no
//   failure;
// - every frame that reaches the line whole, whatever noise or stray FF
//   came before it, is answered before the device gives up waiting;
// - no stall: once the faults stop, every call is answered and ended
//   (OFF answered) within kBoundMs;
// - no modem failure ("Awaria modemu") is raised: the modem always answers.
//
// ORVA_STORM_SEED=n runs one seed alone; ORVA_STORM_SEEDS=n (from
// ORVA_STORM_FIRST, default 1) runs many; ORVA_STORM_TRACE=1 prints what the
// modem hears and sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Card/OrvaModem.h"
#include "DataBase/QueryRows.h"
#include "StormServerSupport.h"
#include "TCP/DuvLink.h"
#include "TCP/ThreadDuv.h"
#include "support/ModemCallModel.h"
#include "support/Storm.h"
#include "support/TestDatabase.h"
#include "support/WorkstationSession.h"

namespace linetest {
namespace {

using namespace orva::test::storm;

constexpr const char* kStormPort = "COM16";
constexpr int kCiSeeds = 4;
// Seeds that once found a fault: stray FF bytes before a frame (one, two,
// three), an FF inserted after a frame, before the OFF, and a late copy of
// a KAL whose first copy was damaged (the device waited for two answers).
const std::vector<uint64_t> kOnceFailed = {104, 103, 107, 223, 1151};
// Once the faults stop, every call is answered and ended within this.
constexpr int kBoundMs = 15000;
constexpr int kStation = 0x4A23;

class ModemStorm : public StormServerTest {
protected:
    // The modem's waits over the device lines' shortest: a pass of 10 ms and
    // a quiet pause of 30 ms (a modem check about every 0.8 s), a read
    // giving up after six empty polls of 100 ms, hang-up pauses of 50 ms, a
    // call silent for 22 slices of 300 ms ended. The check's wait for its
    // first reply stays at its default.
    void SetUp() override {
        StormServerTest::SetUp();
        overrideWaits({{OrvaModem::kPassPauseSetting, 10},
                       {OrvaModem::kQuietPauseSetting, 30},
                       {OrvaModem::kReadPollSetting, 100},
                       {OrvaModem::kHangupPauseSetting, 50},
                       {OrvaModem::kRingShowSetting, 10},
                       {OrvaModem::kConnectWaitSetting, 3000},
                       {"modem_reset_pause", 20},
                       {"modem_init_pause", 20},
                       {"duv_slice", 300},
                       {OrvaComm::kReopenSetting, 1000}});
        // The server's session for a call, as the program installs it.
        OrvaModem::setCallSession([](CKontener* container, OrvaModem* line) {
            DuvSerialLink link(line->getStreamDataComm(), [line] { return line->isStopped(); });
            (new ThreadDuv(container, &link))->runProcess();  // frees itself
        });
    }
    void TearDown() override {
        StormServerTest::TearDown();
        OrvaModem::setCallSession(nullptr);
    }

    // A fresh installation: database, container (with a key pair for the
    // devices' key exchange), the modem's row, the picture device and its
    // inputs 1-40 as zones 001-040.
    void freshInstallation() {
        StormServerTest::freshInstallation<orva::test::SessionKontener>();
        if (HasFatalFailure()) return;
        // A login a garbled frame failed in an earlier seed blocks none of this one.
        FailedLogins::get().reset();
        addCardRow(0, CARD_MODEM, kStormPort, false);
        addStation(kStation, 1);
        tdb->exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', ?, 'cam1', 'pw1')",
                  {std::to_string(kStation)});
        for (int input = 1; input <= 40; ++input) {
            char zone[8];
            std::snprintf(zone, sizeof zone, "%03d", input);
            tdb->exec("INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) "
                      "VALUES ('CAM00001', ?, '1', '130', '01', ?, 'true')",
                      {std::to_string(input), zone});
        }
    }
    // "key" -> how many rows, of a query of two columns.
    std::map<std::string, int> counted(const char* sql) {
        std::map<std::string, int> n;
        QueryRows rows(&db, sql);
        for (int i = 0; i < rows.size(); ++i) n[rows.text(i, 0).str()] = std::stoi(rows.text(i, 1).str());
        return n;
    }

    StormOutcome runSeed(uint64_t seed) {
        freshInstallation();
        CallPlan plan = planCalls(seed);
        FakeSerialDevice port;
        port.mapAs(kStormPort);
        ModemCallModel modem(port, plan, ModemCallModel::Waits{});
        modem.start();
        startServer();
        const auto wait = std::chrono::milliseconds(kBoundMs);
        for (int c : plan.stopsAfterCall) {
            // After the call has ended and the line has hung up, before the next rings.
            while (!modem.done() && modem.callEnds()[static_cast<size_t>(c)] == SteadyClock::time_point{} &&
                   SteadyClock::now() < modem.lastFaultAt() + wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (modem.callEnds()[static_cast<size_t>(c)] == SteadyClock::time_point{}) break;
            if (modem.holdBetweenCalls(SteadyClock::now() + wait)) {
                endServer();
                startServer();
            }
            modem.release();
        }
        // No stall: every call ends within the bound after the last fault.
        while (!modem.done() && SteadyClock::now() < modem.lastFaultAt() + wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const SteadyClock::time_point quietFrom = modem.lastFaultAt();
        // The line hangs the last call up; the modem answers until the line stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        endServer();
        modem.stop();

        StormOutcome o;
        auto broke = [&](const std::string& promise, const std::string& what) {
            o.promises.insert(promise);
            o.broken.push_back(promise + ": " + what);
        };
        std::map<std::string, int> inputs =
            counted("SELECT CCC, count(*) FROM Zdarzenie WHERE linia=200 AND XYZ='130' GROUP BY CCC");
        std::map<std::string, int> pictures =
            counted("SELECT length(picture), count(*) FROM DUV_jpg WHERE duv_id='CAM00001' GROUP BY length(picture)");
        for (const CallItem& item : modem.items()) {
            char key[16];
            if (item.kind == CallItem::Input)
                std::snprintf(key, sizeof key, "%03d", item.input);
            else
                std::snprintf(key, sizeof key, "%zu", item.picture.size());
            std::map<std::string, int>& rows = item.kind == CallItem::Input ? inputs : pictures;
            const int stored = rows.count(key) ? rows[key] : 0;
            rows.erase(key);
            char what[200];
            std::snprintf(what, sizeof what, "%s: %s, stored %d times", item.text().c_str(),
                          item.answered ? "answered" : "never answered", stored);
            if (item.answered && stored == 0) {
                if (item.payloadChanged)
                    o.counted.insert("changed-payload");
                else
                    broke("answered-not-stored", what);
            }
            if (stored > 1 + item.wholeUnanswered) broke("stored-twice", what);
        }
        // What a changed payload may have stored in place of its item.
        bool changedInput = false, changedPicture = false;
        for (const CallItem& item : modem.items()) {
            if (!item.payloadChanged) continue;
            (item.kind == CallItem::Input ? changedInput : changedPicture) = true;
        }
        auto notSent = [&](bool changed, const std::string& what) {
            if (changed)
                o.counted.insert("changed-payload");
            else
                broke("stored-not-sent", what);
        };
        for (const auto& [key, n] : inputs)
            notSent(changedInput, "zone " + key + " stored " + std::to_string(n) + " times");
        for (const auto& [key, n] : pictures)
            notSent(changedPicture, "a picture of " + key + " bytes stored " + std::to_string(n) + " times");
        for (const std::string& frame : modem.wholeUnanswered()) broke("whole-unanswered", frame);
        const std::vector<SteadyClock::time_point> ends = modem.callEnds();
        for (size_t c = 0; c < ends.size(); ++c) {
            if (ends[c] == SteadyClock::time_point{}) {
                broke("stall", "call " + std::to_string(c) + " never ended with OFF answered");
                continue;
            }
            const double quiet = std::chrono::duration<double>(ends[c] - quietFrom).count();
            o.slowestQuiet = std::max(o.slowestQuiet, quiet);
            if (quiet * 1000 > kBoundMs)
                broke("stall", "call " + std::to_string(c) + " ended " + std::to_string(quiet) + " s after the faults");
        }
        o.slowestAck = modem.slowestCall();
        const int failures = count("SELECT count(*) FROM Zdarzenie WHERE text='L88'");
        if (failures > 0) broke("modem-failure", std::to_string(failures) + " modem failures raised");
        return o;
    }
};

TEST_F(ModemStorm, Modem) {
    runStormSeeds(
        "Modem", "ModemStorm.Modem", kCiSeeds, [&](uint64_t seed) { return runSeed(seed); },
        [](uint64_t seed) { return planCalls(seed).text(); }, kOnceFailed);
}

}  // namespace
}  // namespace linetest
