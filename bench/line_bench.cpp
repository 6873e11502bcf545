// "d2" reports per second through a card chain line, end to end: a card at
// address 3 on a pseudo-terminal sends each report and repeats it every 50 ms
// until the line acknowledges it (03 21), then sends the next one; the line
// reads each report twice, beeps, stores it through the event road on the
// scrambled database of 1,000 stations (in a memory-backed directory) and
// acknowledges it.
//
// Side by side in one run: the line with its default waits and
// with every pause 0 (the polls that wait for the device stay at 1 ms); with
// every pause 0 also against a device that repeats every 5 ms, since a
// device repeating every 50 ms allows at most about 10 reports a second
// (each report is read twice and acknowledged on its third copy); and with
// the default waits against a card with line noise between its frames (1 to
// 4 bytes of 0x80 to 0xFE about every 400 ms), which the line drops. The
// report gives, beside reports per second, the limit of the real line (a
// report and its repeat and the acknowledgement: 3 x 24 bytes at 4800 baud
// 8E1, 436 bytes per second: about 6 reports per second) and the sum of the
// line's own pauses per report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchLine.h"
#include "Card/GsmCard.h"
#include "Card/GsmModuleModel.h"
#include "Card/GsmPdu.h"
#include "Card/OrvaGsm.h"
#include "Card/OrvaSystem.h"
#include "Card/TimerCard.h"
#include "QuietMain.h"
#include "support/FakeSerialDevice.h"
#include "support/ReceiverModels.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-database-key-0123456789abcdef";
constexpr double kLineBytesPerSecond = 4800.0 / 11.0;  // 8 data bits, parity, start and stop bit
constexpr double kBytesPerReport = 3 * 24;

std::string g_template;

// Card 3's reports (after its address byte): a new station and zone each
// time, so no report repeats an earlier one.
std::vector<std::string> reportFrames(int reports) {
    std::vector<std::string> frames;
    for (int i = 0; i < reports; ++i) {
        char record[64];
        std::snprintf(record, sizeof record, "d2" "01010001%04X1130%02d%03d", bench::kFirstStation + i % 1000,
                      i % 4 + 1, i % 16 + 1);
        frames.push_back(record);
    }
    return frames;
}

// The chain's script: card 3 answers its identification, then sends each
// report, repeated every `repeatMs` until acknowledged.
void scriptReports(orva::test::FakeSerialDevice& device, int reports, int repeatMs) {
    device.expect("\x03RNG", 20000).answer("\x03r5");
    for (const std::string& frame : reportFrames(reports)) device.repeatUntil("\x03" + frame, repeatMs, "\x03!", 20000);
}

// The pauses of one report with the default waits: two reading
// passes (pass pause and tray blink each), the beep of the confirmed read,
// one drain step and the settling pause after the acknowledgement.
constexpr double kDefaultPausesPerReportMs = 2 * (50 + 200) + 200 + 20 + 100;

// The waits of a run (the defaults, or every pause 0) and its scratch
// directory; each iteration's line on a fresh copy of the template.
class LineRun {
public:
    explicit LineRun(bool defaults) : dir(false, "orva-line-bench"), file(dir.path() + "/ORVA.db") {
        orva::Settings& settings = orva::Settings::get();
        bench::setLineWaits(defaults);
        settings.setTimingMs(TimerCard::kTickSetting, 1000);
        settings.baseDir = dir.path();
    }
    // The cards at `addresses` (card 3 alone unless told) configured on
    // COMBENCH, which `device` (mapped) plays once `startDevice` has started
    // it; then the registry builds the line, and `measure` runs while it
    // polls. False when the database did not open.
    bool withLine(const std::function<void()>& startDevice, const std::function<void()>& measure,
                  const std::vector<int>& addresses = {3}, int kind = 1) {
        std::filesystem::copy_file(g_template, file, std::filesystem::copy_options::overwrite_existing);
        DataBase db;
        if (!db.Open(file.c_str(), kKey)) return false;
        for (int address : addresses)
            db.insertSQL(ZTString::format("INSERT INTO config (name, value, kind, serial, beeper, ring) "
                                          "VALUES ('card', '%d', %d, 'COMBENCH', 'true', '1');",
                                          address, kind));
        bench::LineKontener k(&db);
        startDevice();
        {
            OrvaSystem registry(&k);
            measure();
            registry.clearConfig();
        }
        db.Close();
        return true;
    }

private:
    const bench::ScratchDir dir;
    const std::string file;
};

// state.range(0): 1 the default waits, 0 every pause 0; range(1):
// reports; range(2): the device's repeat period in ms; range(3): line noise
// about every so many ms (0: none).
void BM_LineReports(benchmark::State& state) {
    const bool defaults = state.range(0) == 1;
    const int reports = static_cast<int>(state.range(1));
    const int repeatMs = static_cast<int>(state.range(2));
    const int noiseMs = static_cast<int>(state.range(3));
    LineRun run(defaults);
    double seconds = 0;
    for (auto _ : state) {
        orva::test::FakeSerialDevice device;
        device.mapAs("COMBENCH");
        // The registry builds the line, which identifies its card and starts
        // polling; the clock runs from the first report to the last
        // acknowledgement.
        bool opened = false;
        if (noiseMs == 0) {
            scriptReports(device, reports, repeatMs);
            opened = run.withLine([&] { device.start(); }, [&] {
                while (device.repeats() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
                const auto first = SteadyClock::now();
                const std::string failure = device.finish(60000);
                seconds = std::chrono::duration<double>(SteadyClock::now() - first).count();
                if (!failure.empty()) state.SkipWithError(failure.c_str());
            });
        } else {
            orva::test::CardBusModel card(device);
            card.card(3, reportFrames(reports), repeatMs).noise(noiseMs);
            opened = run.withLine([&] { card.start(); }, [&] {
                const bool done = card.waitDone(60000);
                seconds = std::chrono::duration<double>(SteadyClock::now() - card.reportingSince()).count();
                if (!done) state.SkipWithError("not every report was acknowledged");
            });
        }
        if (!opened) {
            state.SkipWithError("cannot open the database");
            break;
        }
        state.SetIterationTime(seconds);
    }
    const double perSecond = seconds > 0 ? reports / seconds : 0;
    state.counters["reports/s"] = perSecond;
    state.counters["line_limit/s"] = kLineBytesPerSecond / kBytesPerReport;
    state.counters["x_limit"] = perSecond / (kLineBytesPerSecond / kBytesPerReport);
    if (defaults) {
        state.counters["pauses_ms/report"] = kDefaultPausesPerReportMs;
        state.counters["ms/report"] = seconds * 1000 / reports;
        state.counters["over_pauses_%"] = (seconds * 1000 / reports / kDefaultPausesPerReportMs - 1) * 100;
    }
}
BENCHMARK(BM_LineReports)
    ->ArgNames({"default_pauses", "reports", "repeat_ms", "noise_ms"})
    ->Args({1, 12, 50, 0})
    ->Args({0, 200, 50, 0})
    ->Args({0, 500, 5, 0})
    ->Args({1, 12, 50, 400})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Noise inside frames on a paced chain, with the default waits: cards 3 and
// 5 send at 4800 baud (2.3 ms a character, taking turns on the bus), each
// its 10 reports repeated every 200 ms until acknowledged, card 5 100 ms
// after card 3, with bursts of 1 to 4 noise bytes (0x80 to 0xFE) inside
// their frames about every 200 ms. The median and the slowest time from a
// report's first copy to its acknowledgement.
void BM_PacedChainNoiseInsideFrames(benchmark::State& state) {
    constexpr int kReportsEach = 10;
    LineRun run(true);
    std::vector<double> seconds;
    for (auto _ : state) {
        orva::test::FakeSerialDevice device;
        device.mapAs("COMBENCH");
        std::vector<std::string> frames = reportFrames(2 * kReportsEach);
        orva::test::CardBusModel cards(device);
        cards.card(3, std::vector<std::string>(frames.begin(), frames.begin() + kReportsEach), 200, 0)
            .card(5, std::vector<std::string>(frames.begin() + kReportsEach, frames.end()), 200, 100)
            .noise(200, orva::test::CardBusModel::NoiseAt::Inside)
            .paced();
        double elapsed = 0;
        const bool opened = run.withLine([&] { cards.start(); }, [&] {
            const bool done = cards.waitDone(600000);
            elapsed = std::chrono::duration<double>(SteadyClock::now() - cards.reportingSince()).count();
            if (!done) state.SkipWithError("not every report was acknowledged");
        }, {3, 5});
        if (!opened) {
            state.SkipWithError("cannot open the database");
            break;
        }
        seconds = cards.ackSeconds();
        state.SetIterationTime(elapsed);
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["acks"] = static_cast<double>(seconds.size());
    state.counters["median_ack_s"] = seconds.empty() ? 0 : seconds[seconds.size() / 2];
    state.counters["slowest_ack_s"] = seconds.empty() ? 0 : seconds.back();
}
BENCHMARK(BM_PacedChainNoiseInsideFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Line noise before an alarm, with the default waits: card 3 is
// identified, then the device sends range(0) bytes none of which is a card
// address (0x10 and above) at once, then a "d2" report repeated every 50 ms
// until acknowledged. The time is from the first noise byte to the
// acknowledgement; side by side without noise, the same report alone.
void BM_NoiseBeforeReport(benchmark::State& state) {
    const int noiseBytes = static_cast<int>(state.range(0));
    LineRun run(true);
    std::string noise;
    for (int i = 0; i < noiseBytes; ++i) noise += static_cast<char>(0x10 + i % 0xF0);
    char report[64];
    std::snprintf(report, sizeof report, "\x03" "d2" "01010001%04X113001001", bench::kFirstStation);
    double seconds = 0;
    for (auto _ : state) {
        orva::test::FakeSerialDevice device;
        device.mapAs("COMBENCH");
        device.expect("\x03RNG", 20000).answer("\x03r5");
        const bool opened = run.withLine([&] { device.start(); }, [&] {
            const std::string failure = device.finish(20000);
            if (!failure.empty()) state.SkipWithError(failure.c_str());
            const auto first = SteadyClock::now();
            device.send(noise);
            std::string heard;
            while (heard.find("\x03!") == std::string::npos &&
                   SteadyClock::now() - first < std::chrono::seconds(120)) {
                device.send(report);
                heard += device.readFor(50);
            }
            seconds = std::chrono::duration<double>(SteadyClock::now() - first).count();
            if (heard.find("\x03!") == std::string::npos) state.SkipWithError("the report was not acknowledged");
        });
        if (!opened) {
            state.SkipWithError("cannot open the database");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["s_to_ack"] = seconds;
}
BENCHMARK(BM_NoiseBeforeReport)
    ->ArgNames({"noise_bytes"})
    ->Arg(0)
    ->Arg(1320)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The standalone GSM module's line reading SMS, with its default waits:
// three SMS wait in a module model, and the time is from the registry's
// start to the module's delete of the third. Side by side: in quiet, and
// with a noise token (a byte, or "$" and a kind byte that is none) every
// range(0) ms for the whole run, which at 5 ms fills about 60% of the line.
void BM_GsmReadingInNoise(benchmark::State& state) {
    const int noiseMs = static_cast<int>(state.range(0));
    LineRun run(true);  // the GSM waits are never changed here: their defaults
    double seconds = 0;
    for (auto _ : state) {
        orva::test::FakeSerialDevice device;
        device.mapAs("COMBENCH");
        gsmtest::GsmModuleModel module(device);
        for (int i = 0; i < 3; ++i) module.receive(gsmtest::Pdu::from("48600100201", "sms " + std::to_string(i)).text());
        auto running = module.start();
        module.noiseEvery(noiseMs);
        const bool opened = run.withLine([] {}, [&] {
            const auto first = SteadyClock::now();
            while (module.heldCount() > 0 && SteadyClock::now() - first < std::chrono::seconds(120))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seconds = std::chrono::duration<double>(SteadyClock::now() - first).count();
            if (module.heldCount() > 0) state.SkipWithError("the SMS were not all read");
        }, {0}, CARD_GSM);
        if (!opened) {
            state.SkipWithError("cannot open the database");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["s_for_3_sms"] = seconds;
}
BENCHMARK(BM_GsmReadingInNoise)
    ->ArgNames({"noise_every_ms"})
    ->Arg(0)
    ->Arg(5)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] { g_template = bench::prepareTemplate(kKey); });
}
