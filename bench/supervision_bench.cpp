// The scheduler's minute on a centre of 10,000 stations, each with one test
// row and one partition, in a scrambled database file, with one workstation
// logged in and the program log in the same directory as the database:
//   - BM_SchedulerMinute: a whole minute, every step in the scheduler's
//     order (partition schedules, test supervision, card clocks, reminders,
//     life sign); in it 100 test windows open and 100 rows are missed (each
//     a failure stored and broadcast through the event road);
//   - BM_PartitionWindowsStart: the partition step of a minute in which
//     10,000 weekly windows begin (the figure to keep under 100 ms), with
//     none or 200 of their partitions going off their schedule (each event
//     stored with the clearing of its marker);
//   - BM_OffScheduleMinute: a whole minute in which 10,000 weekly windows
//     begin and every one of their partitions goes off its schedule (10,000
//     events stored, broadcast and sent to the register): pass_s is the
//     scheduler thread's time for the minute, next_minute_late_s how late
//     the next minute's steps begin when this one began on its boundary
//     (the goal is at most 2 s), longest_hold_ms the longest hold of the
//     database lock in it (the goal is at most 100 ms);
//   - BM_EventPass: one per-event pass of the test supervision;
//   - BM_EventPassesBesideTestMinute: the test supervision's minute with its
//     100 or 1,000 missed rows, while another thread runs per-event passes
//     of another station (as the receiver lines do after each report):
//     longest_event_pass_ms is the longest of those, the longest a line's
//     follow-ups wait.
// Besides the time, each reports the longest hold of the database lock it
// saw (longest_hold_ms): every receiver line's event road waits that long
// at worst.
//
// Side by side in one run: the directory on a memory-backed file system
// (/dev/shm) and on the build disk (the working directory), where every
// statement's commit reaches the disk as on a real centre.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchDatabase.h"
#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/testEvent.h"
#include "Function/FunctionNote.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionTimer.h"
#include "Function/FunctionZone.h"
#include "Function/TableEvent.h"
#include "QuietMain.h"
#include "TCP/CClient.h"
#include "Util/ArrayList.h"
#include "Util/Date.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kKey = bench::kDatabaseKey;
constexpr int kStations = 10000;
constexpr int kChanging = 100;
constexpr int kOffSchedule = 200;

std::string g_template;

// The container's parts the scheduler's steps use, and one logged-in
// workstation (without a socket: its notices queue up).
class SchedulerKontener : public CKontener {
public:
    explicit SchedulerKontener(DataBase* db) {
        baza = db;
        tableEvent = new TableEvent();
        arrayClient = new ArrayList();
        functionZone = new FunctionZone(this, db);
        functionTest = new FunctionTest(this, db);
        functionNote = new FunctionNote(this, db);
        client = new CClient(this);
        client->setBaza(db);
        client->setLogin(ZTString("op"));
        client->setUprawnienia(2);
        arrayClient->add(client);
    }
    // A register with nothing in it.
    void emptyRegister() {
        delete tableEvent;
        tableEvent = new TableEvent();
    }
    ~SchedulerKontener() override {
        arrayClient->remove(client);
        delete client;
        delete functionNote;
        delete functionTest;
        delete functionZone;
    }

private:
    CClient* client;
};

// A copy of the template database, with the program log beside it, on the
// build disk or on the memory-backed directory; removed with the object.
struct BenchFile {
    explicit BenchFile(bool disk) : scratch(disk, "orva-supervision-bench"), file(scratch.path() + "/ORVA.db") {
        std::filesystem::copy_file(g_template, file);
        std::filesystem::create_directories(scratch.path() + "/files");
        orva::Settings::get().baseDir = scratch.path();
    }
    bench::ScratchDir scratch;
    std::string file;
};

// An open database with the scheduler's container, and a connection of the
// benchmark's own that prepares each iteration's rows.
struct Centre {
    explicit Centre(benchmark::State& state) : f(state.range(0) == 1) {
        orva_sqlite3_open_key(f.file.c_str(), &raw, kKey, SQLITE_OPEN_READWRITE);
        if (!db.Open(f.file.c_str(), kKey)) state.SkipWithError("cannot open the database");
        k = std::make_unique<SchedulerKontener>(&db);
    }
    ~Centre() {
        k.reset();
        db.Close();
        sqlite3_close(raw);
    }
    BenchFile f;
    sqlite3* raw = nullptr;
    DataBase db;
    std::unique_ptr<SchedulerKontener> k;
};

// Every test row counted from now, so nothing is due, but for 100 whose
// windows open this minute and `missed` (100 unless asked) that are missed.
void resetTestRows(sqlite3* db, int missed = kChanging) {
    const int64_t T = orva::Clock::wallSec() / 60;
    bench::exec(db, "UPDATE tableTest SET stateTest=1, state=0, counter=" + std::to_string(T) + ";");
    bench::exec(db, "UPDATE tableTest SET counter=" + std::to_string(T - 55) + " WHERE rowid<=" +
                        std::to_string(kChanging) + ";");
    bench::exec(db, "UPDATE tableTest SET counter=" + std::to_string(T - 70) + " WHERE rowid>" +
                        std::to_string(kChanging) + " AND rowid<=" + std::to_string(kChanging + missed) + ";");
}

// Every weekly window evaluated and idle, every partition reported in state
// 2 and requiring nothing; the windows (requiring 2, so that no off-schedule
// event follows) start at the present minute when `starting`.
void resetWindows(sqlite3* db, bool starting) {
    const Date now(ZTString("now"));
    const std::string from = starting ? now.toString(Date::d_hh_mm_ss).str().substr(0, 7) + "00" : "1 00:00:00";
    bench::exec(db, "UPDATE tableZone SET stateZone=2, stateZoneDef=4, state=0;");
    bench::exec(db, "UPDATE tableTime SET state=0, fromTime='" + from + "', toTime='" + from + "';");
    if (starting) {
        // An hour long, not wrapping past Sunday.
        bench::exec(db, "UPDATE tableTime SET toTime=substr(fromTime, 1, 2) || printf('%02d', "
                        "min(CAST(substr(fromTime, 3, 2) AS INTEGER) + 1, 23)) || ':59:59';");
    }
}

void BM_SchedulerMinute(benchmark::State& state) {
    Centre c(state);
    FunctionTimer timer(1000, c.k.get());
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orva::Clock::advanceMs(60000);
        resetTestRows(c.raw);
        resetWindows(c.raw, false);
        c.db.resetLongestHold();
        state.ResumeTiming();
        for (const FunctionTimer::Step& step : timer.getSteps()) step.run();
        state.PauseTiming();
        longest = std::max(longest, c.db.getLongestHoldUs() / 1000.0);
        state.ResumeTiming();
    }
    state.counters["longest_hold_ms"] = longest;
}

void BM_PartitionWindowsStart(benchmark::State& state) {
    Centre c(state);
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orva::Clock::advanceMs(60000);
        resetWindows(c.raw, true);
        // The first windows require state 1 of partitions reported in 2.
        bench::exec(c.raw, "UPDATE tableTime SET type=CASE WHEN rowid<=" + std::to_string(state.range(1)) +
                               " THEN 1 ELSE 2 END;");
        c.db.resetLongestHold();
        state.ResumeTiming();
        c.k->getFunctionZone()->onUpdateStateDef();
        state.PauseTiming();
        longest = std::max(longest, c.db.getLongestHoldUs() / 1000.0);
        state.ResumeTiming();
    }
    const std::string changed = "SELECT count(*) FROM tableTime WHERE state=5";
    QueryRows running(&c.db, changed.c_str());
    if (running.text(0, 0).str() != std::to_string(kStations)) state.SkipWithError("the windows did not start");
    QueryRows marked(&c.db, "SELECT count(*) FROM tableZone WHERE state!=0");
    if (marked.text(0, 0).str() != "0") state.SkipWithError("markers left behind");
    state.counters["longest_hold_ms"] = longest;
}

void BM_OffScheduleMinute(benchmark::State& state) {
    Centre c(state);
    FunctionTimer timer(1000, c.k.get());
    double longest = 0, pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orva::Clock::advanceMs(60000);
        resetTestRows(c.raw);
        resetWindows(c.raw, true);
        // Every window requires state 1 of a partition reported in 2.
        bench::exec(c.raw, "UPDATE tableTime SET type=1;");
        c.k->emptyRegister();
        c.db.resetLongestHold();
        const auto began = std::chrono::steady_clock::now();
        state.ResumeTiming();
        for (const FunctionTimer::Step& step : timer.getSteps()) step.run();
        state.PauseTiming();
        pass = std::max(pass, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        longest = std::max(longest, c.db.getLongestHoldUs() / 1000.0);
        QueryRows marked(&c.db, "SELECT count(*) FROM tableZone WHERE state!=0");
        if (marked.text(0, 0).str() != "0") state.SkipWithError("markers left behind");
        state.ResumeTiming();
    }
    state.counters["pass_s"] = pass;
    state.counters["next_minute_late_s"] = std::max(0.0, pass - 60.0);
    state.counters["longest_hold_ms"] = longest;
}

void BM_EventPass(benchmark::State& state) {
    Centre c(state);
    c.db.resetLongestHold();
    for (auto _ : state) {
        testEvent e(bench::kFirstStation + 500, ZTString("alarm"));
        e.setFormat(1);
        e.setKind(1);
        c.k->getFunctionTest()->onUpdateState(&e);
    }
    state.counters["longest_hold_ms"] = c.db.getLongestHoldUs() / 1000.0;
}

void BM_EventPassesBesideTestMinute(benchmark::State& state) {
    Centre c(state);
    double longestPass = 0;
    double longestHold = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orva::Clock::advanceMs(60000);
        resetTestRows(c.raw, static_cast<int>(state.range(1)));
        c.db.resetLongestHold();
        std::atomic<bool> done{false};
        std::atomic<int64_t> longestUs{0};
        std::thread reports([&] {
            while (!done.load()) {
                testEvent e(bench::kFirstStation + 5000, ZTString("alarm"));
                e.setFormat(1);
                e.setKind(1);
                const auto began = std::chrono::steady_clock::now();
                c.k->getFunctionTest()->onUpdateState(&e);
                const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - began)
                                       .count();
                if (us > longestUs.load()) longestUs.store(us);
            }
        });
        state.ResumeTiming();
        c.k->getFunctionTest()->onUpdateStateDef();
        state.PauseTiming();
        done = true;
        reports.join();
        longestPass = std::max(longestPass, longestUs.load() / 1000.0);
        longestHold = std::max(longestHold, c.db.getLongestHoldUs() / 1000.0);
        state.ResumeTiming();
    }
    state.counters["longest_event_pass_ms"] = longestPass;
    state.counters["longest_hold_ms"] = longestHold;
}

BENCHMARK(BM_SchedulerMinute)->ArgName("disk")->Arg(0)->Arg(1)->Repetitions(3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionWindowsStart)
    ->ArgNames({"disk", "offSchedule"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, kOffSchedule})
    ->Args({1, kOffSchedule})
    ->Repetitions(5)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffScheduleMinute)
    ->ArgName("disk")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPass)->ArgName("disk")->Arg(0)->Arg(1)->Repetitions(3)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPassesBesideTestMinute)
    ->ArgNames({"disk", "missed"})
    ->Args({0, kChanging})
    ->Args({1, kChanging})
    ->Args({0, 10 * kChanging})
    ->Args({1, 10 * kChanging})
    ->Repetitions(3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] {
        bench::useBenchKeys();
        // Monday 2024-05-06 10:00:30, so that an hour-long window fits the day.
        orva::Clock::setManual(Date(2024, 5, 6, 10, 0, 30).getTime() * 1000);
        static const bench::ScratchDir dir(false, "orva-supervision-template");
        orva::Settings::get().baseDir = dir.path();
        g_template = dir.path() + "/ORVA.db";
        sqlite3* db = bench::makeDatabase(g_template, kKey);
        bench::exec(db, "BEGIN;");
        // Stations beyond the common fixture's, each with one partition.
        for (int i = bench::kStations; i < kStations; ++i) {
            const std::string n = std::to_string(bench::kFirstStation + i);
            bench::exec(db, "INSERT INTO Abonent (number, active, imie) VALUES (" + n + ", 'true', 'Subscriber " + n +
                                "');");
            bench::exec(db, "INSERT INTO Stacje (ident, abonent_id, typ) VALUES (" + n + ", last_insert_rowid(), 1);");
            bench::exec(db, "INSERT INTO tableZone (ident, SS, desc) VALUES (" + n + ", '01', 'Partition 1');");
        }
        // One test row per station, one weekly window per station's first
        // partition.
        for (int i = 0; i < kStations; ++i) {
            const std::string n = std::to_string(bench::kFirstStation + i);
            bench::exec(db, "INSERT INTO tableTest (ident, type, counterDef, tolerance, stateTest, state, counter) "
                            "VALUES (" + n + ", 1, 60, 5, 1, 0, 0);");
            bench::exec(db, "INSERT INTO tableTime (ident, SS, type, state, fromTime, toTime) VALUES (" + n +
                                ", '01', 2, 0, '1 00:00:00', '1 00:00:00');");
        }
        bench::exec(db, "COMMIT;");
        sqlite3_close(db);
    });
}
