// The test supervision's per-minute pass over 10,000 rows of tableTest in a
// scrambled database file: a minute in which 100 windows open (the figure to
// keep under 100 ms, median), a minute in which 100 rows are missed (each a
// failure stored and broadcast through the event road), and one per-event
// pass (an alarm of a station with rows).
//
// Side by side in one run: the database on a memory-backed directory
// (/dev/shm) and on the build disk (the working directory), where every
// statement's commit reaches the disk as on a real centre.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <filesystem>
#include <string>

#include "BenchDatabase.h"
#include "DataBase/DataBase.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/testEvent.h"
#include "Function/FunctionTest.h"
#include "Function/TableEvent.h"
#include "QuietMain.h"
#include "Util/ArrayList.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kKey = bench::kDatabaseKey;
constexpr int kRows = 10000;
constexpr int kChanging = 100;

std::string g_template;

class SupervisionKontener : public CKontener {
public:
    explicit SupervisionKontener(DataBase* db) {
        baza = db;
        tableEvent = new TableEvent();
        arrayClient = new ArrayList();
        functionTest = new FunctionTest(this, db);
    }
    ~SupervisionKontener() override { delete functionTest; }
};

// A copy of the template database on the build disk or on the
// memory-backed directory, removed with the object.
struct BenchFile {
    explicit BenchFile(bool disk) : scratch(disk, "orva-supervision-bench"), file(scratch.path() + "/ORVA.db") {
        std::filesystem::copy_file(g_template, file);
    }
    bench::ScratchDir scratch;
    std::string file;
};

// Every row counted from now, so nothing is due; the first `changing` rows
// set so that this minute opens their windows (missed false) or finds them
// missed (missed true).
void resetRows(sqlite3* db, bool missed) {
    const int64_t T = orva::Clock::wallSec() / 60;
    bench::exec(db, "UPDATE tableTest SET stateTest=1, state=0, counter=" + std::to_string(T) + ";");
    bench::exec(db, "UPDATE tableTest SET counter=" + std::to_string(missed ? T - 70 : T - 55) +
                        " WHERE rowid<=" + std::to_string(kChanging) + ";");
}

void minutePass(benchmark::State& state, bool missed) {
    BenchFile f(state.range(0) == 1);
    sqlite3* raw = nullptr;
    orva_sqlite3_open_key(f.file.c_str(), &raw, kKey, SQLITE_OPEN_READWRITE);
    DataBase db;
    if (!db.Open(f.file.c_str(), kKey)) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(raw);
        return;
    }
    SupervisionKontener k(&db);
    for (auto _ : state) {
        state.PauseTiming();
        resetRows(raw, missed);
        state.ResumeTiming();
        k.getFunctionTest()->onUpdateStateDef();
    }
    db.Close();
    sqlite3_close(raw);
}

void BM_MinuteWindowsOpening(benchmark::State& state) { minutePass(state, false); }
void BM_MinuteWithMisses(benchmark::State& state) { minutePass(state, true); }

void BM_EventPass(benchmark::State& state) {
    BenchFile f(state.range(0) == 1);
    DataBase db;
    if (!db.Open(f.file.c_str(), kKey)) {
        state.SkipWithError("cannot open the database");
        return;
    }
    SupervisionKontener k(&db);
    for (auto _ : state) {
        testEvent e(bench::kFirstStation + 500, ZTString("alarm"));
        e.setFormat(1);
        e.setKind(1);
        k.getFunctionTest()->onUpdateState(&e);
    }
    db.Close();
}

BENCHMARK(BM_MinuteWindowsOpening)
    ->ArgName("disk")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(9)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinuteWithMisses)->ArgName("disk")->Arg(0)->Arg(1)->Repetitions(5)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPass)->ArgName("disk")->Arg(0)->Arg(1)->Repetitions(5)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] {
        bench::useBenchKeys();
        static const bench::ScratchDir dir(false, "orva-supervision-template");
        orva::Settings::get().baseDir = dir.path();
        g_template = dir.path() + "/ORVA.db";
        sqlite3* db = bench::makeDatabase(g_template, kKey);
        bench::exec(db, "BEGIN;");
        for (int i = 0; i < kRows; ++i)
            bench::exec(db, "INSERT INTO tableTest (ident, type, counterDef, tolerance, stateTest, state, counter) "
                            "VALUES (" + std::to_string(bench::kFirstStation + i / 10) + ", 1, 60, 5, 1, 0, 0);");
        bench::exec(db, "COMMIT;");
        sqlite3_close(db);
    });
}
