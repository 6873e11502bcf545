// The Visonic and KELTA lines under line noise and damaged bytes, against
// receiver models on a pseudo-terminal at the lines' own pauses: noise
// between the receiver's lines (bursts of 0x80 to 0xFE, never inside a
// line), a report whose first copy had a byte changed on its way, and a line
// longer than any report. Whatever comes, a report the receiver saw
// acknowledged is stored exactly once, nothing is stored that was no report,
// and once the faults stop every report is acknowledged within a bound.
// A seeded table of such schedules closes the file (ORVA_NOISE_SEEDS runs
// more seeds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Card/OrvaKelta.h"
#include "Card/OrvaVisonic.h"
#include "DeviceLineTestSupport.h"
#include "support/ReceiverModels.h"

using linetest::DeviceLineTest;
using orva::test::FakeSerialDevice;
using orva::test::ModelRandom;
using orva::test::ReceiverModel;
using orva::test::ScopedTiming;

namespace {

const std::string kHead(26, 'x');

// A Visonic report line of the account (code 3C), and a KELTA report of an
// account of four decimal digits; both are the station ident 0x<account>.
std::string visonicReport(int account) { return kHead + ZTString::format("%04X 3C\r", account).str(); }
std::string keltaReport(int digits) { return ZTString::format("\n%04d 3A 001 AB 01\r", digits).str(); }
int keltaIdent(int digits) { return std::stoi(std::to_string(digits), nullptr, 16); }

struct LineKind {
    const char* name;
    bool kelta;
    ReceiverModel::Kind kind;
};

const LineKind kKinds[] = {
    {"VisonicSendsItself", false, ReceiverModel::visonicSendsItself()},
    {"VisonicPolled", false, ReceiverModel::visonicPolled()},
    {"VisonicAnswersNoPoll", false, ReceiverModel::visonicDeaf()},
    {"Kelta", true, ReceiverModel::kelta()},
};

void PrintTo(const LineKind& kind, std::ostream* os) { *os << kind.name; }

std::string kindName(const ::testing::TestParamInfo<LineKind>& info) { return info.param.name; }

// The receiver lines with their own pauses and read time-outs.
class ReceiverNoise : public DeviceLineTest {
protected:
    void startLine(bool kelta) {
        if (kelta) {
            keltaLine = configuredLine<OrvaKelta>(CARD_KELTA);
            return;
        }
        dev.expect("?").answer("\r").start();
        visonicLine = configuredLine<OrvaVisonic>(CARD_VISONIC);
        ASSERT_EQ(dev.finish(10000), "");
    }
    void stopLine() {
        keltaLine.reset();
        visonicLine.reset();
    }
    int reportsStored() { return count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"); }

    // The lines' own pauses (after the fixture's short ones); a repeat
    // window of 2.5 s, so a few seconds of noise outlast it.
    void SetUp() override {
        DeviceLineTest::SetUp();
        overrideWaits({{OrvaVisonic::kPassPauseSetting, 250}, {OrvaVisonic::kQuietPauseSetting, 1000},
                       {OrvaVisonic::kReadPollSetting, 300},  {OrvaKelta::kPassPauseSetting, 250},
                       {OrvaKelta::kReadPollSetting, 300},    {OrvaComm::kRepeatWindowSetting, 2500}});
    }
    void TearDown() override {
        stopLine();
        DeviceLineTest::TearDown();
    }
    std::unique_ptr<OrvaKelta> keltaLine;
    std::unique_ptr<OrvaVisonic> visonicLine;
};

class ReceiverNoiseThreaded : public ReceiverNoise, public ::testing::WithParamInterface<LineKind> {
protected:
    std::string reportOf(int account) const {
        return GetParam().kelta ? keltaReport(account) : visonicReport(account);
    }
    int identOf(int account) const { return GetParam().kelta ? keltaIdent(account) : account; }

    // Runs the receiver until every report is acknowledged (false after
    // `ms`); then each report acknowledged once and stored once, and nothing
    // else stored. The slowest acknowledgement's time after its first copy,
    // seconds. (A copy the receiver sent just before it took its
    // acknowledgement is acknowledged again when read, which the receiver,
    // sending nothing then, ignores: such acknowledgements are no fault.)
    double expectEachStoredOnce(ReceiverModel& receiver, const std::vector<int>& accounts, int ms) {
        EXPECT_TRUE(receiver.waitDone(ms));
        receiver.stop();
        stopLine();
        double slowest = 0;
        const auto reports = receiver.reports();
        for (size_t i = 0; i < accounts.size(); ++i) {
            SCOPED_TRACE(FakeSerialDevice::hex(reports[i].bytes));
            EXPECT_EQ(reports[i].acks, 1);
            EXPECT_EQ(stored(identOf(accounts[i])), 1);
            if (reports[i].acks > 0) slowest = std::max(slowest, reports[i].secondsToAck());
        }
        EXPECT_EQ(reportsStored(), static_cast<int>(accounts.size()));
        return slowest;
    }
};

// Noise from a report's first copy on, for longer than the repeat window
// (bursts about every 200 ms for 4 s): the noise after a line is no line
// begun that holds the acknowledgement back for good, a copy behind noise
// is the report sent again (its window renewed, nothing stored or
// answered), and the first clean copy after the noise is the repeat it is.
TEST_P(ReceiverNoiseThreaded, NoiseAfterAReportsFirstCopyDoublesNoReport) {
    startLine(GetParam().kelta);
    ReceiverModel receiver(dev, GetParam().kind);
    const std::vector<int> accounts = {1001, 1002, 1003, 1004};
    for (int account : accounts) receiver.report(reportOf(account));
    receiver.noiseBursts(200, 80, 4080);
    receiver.start();
    const double slowest = expectEachStoredOnce(receiver, accounts, 40000);
    std::printf("%s under noise: the slowest report acknowledged %.2f s after its first copy\n", GetParam().name,
                slowest);
}

// Steady noise, bursts about every 150 ms for 5 s, from the start: the
// passes go on (a polled receiver is polled whatever the read met), and
// once the noise stops every report is acknowledged within 10 s.
TEST_P(ReceiverNoiseThreaded, UnderSteadyNoiseThePassesGoOnAndEveryReportGetsThroughAfterIt) {
    startLine(GetParam().kelta);
    ReceiverModel receiver(dev, GetParam().kind);
    const std::vector<int> accounts = {2001, 2002, 2003};
    for (int account : accounts) receiver.report(reportOf(account));
    receiver.noiseBursts(150, 0, 5000);
    const int pollsBefore = received("?");
    const auto began = std::chrono::steady_clock::now();
    receiver.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    const int pollsDuringNoise = received("?") - pollsBefore;
    EXPECT_TRUE(receiver.waitDone(10000));
    const double afterNoise =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() - 5.0;
    expectEachStoredOnce(receiver, accounts, 0);
    std::printf("%s: %d polls during 5 s of noise; the reports all acknowledged %.2f s after it\n", GetParam().name,
                pollsDuringNoise, afterNoise);
    // A pass under noise reads for about a quiet pass's length and one
    // read's time-out at most, and polls at its end whatever the read met.
    if (!GetParam().kelta) {
        EXPECT_GE(pollsDuringNoise, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReceiverNoiseThreaded, ::testing::ValuesIn(kKinds), kindName);

// Seeds of fault schedules against each receiver kind, one after another on
// one line: reports whose first copy had a byte changed (one the line's
// reading checks), lines longer than any report (on the KELTA line a block
// cut short) before a report, noise bursts of 1 to 20 bytes from every 100
// ms to every second for up to 3 s, at random moments. After each seed:
// every report acknowledged exactly once and stored exactly once, nothing
// else stored, and every report acknowledged within 15 s of the noise's end. A failing seed names itself;
// ORVA_NOISE_SEEDS=<first>,<count> runs other seeds (alone: add
// --gtest_filter=*SeededFaults*<Kind>).
class ReceiverSeedsThreaded : public ReceiverNoiseThreaded {
protected:
    // The seed's schedule on the receiver; the accounts of its reports.
    std::vector<int> schedule(ReceiverModel& receiver, unsigned seed, int& faultsEndMs, std::string& told) {
        ModelRandom r(seed * 2654435761u + 1);
        const bool kelta = GetParam().kelta;
        std::vector<int> accounts;
        for (int i = 0; i < 3; ++i) {
            // Distinct accounts across seeds: four decimal digits on KELTA.
            const int n = static_cast<int>(seed % 2000) * 3 + i;
            const int account = kelta ? 1000 + n % 9000 : 0x1000 + n;
            accounts.push_back(account);
            const int gap = static_cast<int>(r.next(400));
            if (r.next(4) == 0) {
                const std::string junk =
                    kelta ? std::string("\n1234 3A") : std::string(150 + r.next(100), 'y') + kHead + "9999 19\r";
                receiver.once(junk, gap);
                told += kelta ? " cut-block" : " long-line";
            }
            const std::string report = reportOf(account);
            if (r.next(4) == 0) {
                std::string changed = report;
                const size_t at = kelta ? std::vector<size_t>{2, 7, 10, 17}[r.next(4)] : 27 + r.next(3);
                changed[at] = kelta ? 'x' : 'G';
                receiver.reportChanged(report, changed, gap);
                told += " changed@" + std::to_string(at);
            } else {
                receiver.report(report, gap);
            }
        }
        faultsEndMs = 0;
        if (r.next(4) != 0) {
            const int means[] = {100, 200, 500, 1000};
            const int mean = means[r.next(4)];
            const int from = static_cast<int>(r.next(500));
            faultsEndMs = from + 500 + static_cast<int>(r.next(2500));
            const int longest = 1 + static_cast<int>(r.next(20));
            receiver.noiseBursts(mean, from, faultsEndMs, seed, longest);
            told += " noise every " + std::to_string(mean) + " ms of up to " + std::to_string(longest) +
                    " bytes from " + std::to_string(from) + " to " + std::to_string(faultsEndMs) + " ms";
        }
        return accounts;
    }
};

TEST_P(ReceiverSeedsThreaded, SeededFaults) {
    // Passes of 50 ms (150 ms quiet), reads that give up after 600 ms of
    // silence, receivers repeating every 400 ms, a repeat window of 1.5 s.
    ScopedTiming pass(OrvaVisonic::kPassPauseSetting, 50), quiet(OrvaVisonic::kQuietPauseSetting, 100),
        read(OrvaVisonic::kReadPollSetting, 100), keltaPassShort(OrvaKelta::kPassPauseSetting, 50),
        keltaReadShort(OrvaKelta::kReadPollSetting, 100), shortWindow(OrvaComm::kRepeatWindowSetting, 1500);
    unsigned first = 1, count = 4;
    if (const char* env = std::getenv("ORVA_NOISE_SEEDS")) std::sscanf(env, "%u,%u", &first, &count);
    startLine(GetParam().kelta);
    int reportsSoFar = 0;
    double slowest = 0;
    int failed = 0;
    int strays = 0;
    for (unsigned seed = first; seed < first + count && failed < 3; ++seed) {
        int faultsEndMs = 0;
        std::string told;
        ReceiverModel receiver(dev, GetParam().kind, 400);
        const std::vector<int> accounts = schedule(receiver, seed, faultsEndMs, told);
        SCOPED_TRACE("seed " + std::to_string(seed) + ":" + told);
        receiver.start();
        const bool done = receiver.waitDone(faultsEndMs + 15000);
        receiver.stop();
        EXPECT_TRUE(done);
        const auto reports = receiver.reports();
        bool ok = done;
        strays += receiver.strayAcks();
        for (size_t i = 0; i < accounts.size(); ++i) {
            const int storedCount = stored(identOf(accounts[i]));
            ok = ok && reports[i].acks == 1 && storedCount == 1;
            EXPECT_EQ(reports[i].acks, 1) << FakeSerialDevice::hex(reports[i].bytes);
            EXPECT_EQ(storedCount, 1) << FakeSerialDevice::hex(reports[i].bytes);
            if (reports[i].acks > 0) slowest = std::max(slowest, reports[i].secondsToAck());
        }
        reportsSoFar += static_cast<int>(accounts.size());
        std::printf("seed %u %s\n", seed, ok ? "held" : "FAILED");
        EXPECT_EQ(reportsStored(), reportsSoFar);
        if (!ok) ++failed;
    }
    stopLine();
    std::printf("%s: seeds %u to %u, %d reports, the slowest acknowledged %.2f s after its first copy; %d "
                "acknowledgements of late copies\n",
                GetParam().name, first, first + count - 1, reportsSoFar, slowest, strays);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReceiverSeedsThreaded, ::testing::ValuesIn(kKinds), kindName);

}  // namespace
