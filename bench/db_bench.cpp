// Cost of the scrambled storage against plain SQLite, side by side in one run:
// 100,000 event rows (the shape of table Zdarzenie, with its indexes) inserted
// in transactions of 100, then read back whole through a fresh connection.
// After the run the ratios scrambled / plain are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataBase/ScrambleVfs.h"

namespace {

constexpr int kRows = 100000;
// 100,000 / 100 gives 1,000 BEGIN/COMMIT pairs in fillEvents; if kRows were not a multiple of
// this, the rows after the last COMMIT would stay in an open transaction.
constexpr int kPerTransaction = 100;
// Both the insert and the read benchmark open with this key, so a scrambled file written by one
// connection can be read by the next.
const char* kKey = "bench-database-key-0123456789abcdef";

// Twenty columns; readEvents reads exactly 20 per row, so a column added here must be counted
// there too.
const char* kSchema =
    "CREATE TABLE Zdarzenie (id INTEGER PRIMARY KEY AUTOINCREMENT, linia INTEGER NOT NULL DEFAULT 0,"
    " kiedy TEXT NOT NULL DEFAULT '0000-00-00 00:00:00', ident INTEGER NOT NULL DEFAULT 0,"
    " abonent_id INTEGER NOT NULL DEFAULT 0, kind INTEGER NOT NULL DEFAULT 0, text TEXT NOT NULL DEFAULT '',"
    " obsl INTEGER NOT NULL DEFAULT 18, kiedyobsl TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',"
    " kto TEXT NOT NULL DEFAULT '', cid INTEGER NOT NULL DEFAULT 2, Q TEXT NOT NULL DEFAULT '',"
    " XYZ TEXT NOT NULL DEFAULT '', SS TEXT NOT NULL DEFAULT '', CCC TEXT NOT NULL DEFAULT '',"
    " grupa TEXT NOT NULL DEFAULT '00', ccctype INTEGER NOT NULL DEFAULT 5, strefa TEXT NOT NULL DEFAULT '',"
    " wejscie TEXT NOT NULL DEFAULT '', systemTime TEXT NOT NULL DEFAULT '0000-00-00 00:00:00');"
    "CREATE INDEX zdarzenie_ident_kiedy ON Zdarzenie (ident, kiedy);"
    "CREATE INDEX zdarzenie_kiedy ON Zdarzenie (kiedy);";

// Eleven placeholders, bound in fillEvents in column order; the other columns get fixed literals
// (kind 1, obsl 16, cid 1, Q 'E', grupa '00', ccctype 1).
const char* kInsert =
    "INSERT INTO Zdarzenie VALUES (NULL, ?, ?, ?, ?, 1, ?, 16, '0000-00-00 00:00:00', '', 1, 'E', ?, ?, ?, '00', "
    "1, ?, ?, ?)";

// OK, DONE and ROW all count as success, so one helper guards exec, prepare and step alike; any
// other code throws, with the connection's message, or with the generic text for the code when
// there is no connection.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// Owns a fresh directory from mkdtemp under the system temp path and removes it with its contents
// when destroyed; the error_code overload makes a failed removal silent.
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orva-dbbench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, hence the writable buffer of tmpl.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Both kinds use the same flags, so the only difference measured is the storage layer; a failed
// open throws.
sqlite3* openDb(const std::string& path, bool scrambled) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = scrambled ? orva_sqlite3_open_key(path.c_str(), &db, kKey, flags)
                       : sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    check(rc, db, "open");
    return db;
}

void fillEvents(sqlite3* db) {
    check(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), db, "schema");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr), db, "prepare");
    char when[32], text[96], xyz[8], ss[4], ccc[4], zone[40], input[40];
    for (int i = 0; i < kRows; ++i) {
        if (i % kPerTransaction == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        // i counts seconds; for example i = 90061 gives day 1 + 1 = 2, hour 25 % 24 = 1, minute
        // 1501 % 60 = 1, second 1, that is "2024-05-02 01:01:01".
        std::snprintf(when, sizeof when, "2024-05-%02d %02d:%02d:%02d", 1 + i / 86400 % 28, i / 3600 % 24,
                      i / 60 % 60, i % 60);
        std::snprintf(text, sizeof text, "Alarm wlamaniowy - strefa %d, obiekt %d ul. Dluga %d", i % 8,
                      1000 + i % 997, i % 150);
        std::snprintf(xyz, sizeof xyz, "%03d", 130 + i % 7);
        std::snprintf(ss, sizeof ss, "%02d", i % 8);
        std::snprintf(ccc, sizeof ccc, "%03d", i % 64);
        std::snprintf(zone, sizeof zone, "Strefa parter %d", i % 8);
        std::snprintf(input, sizeof input, "Czujka ruchu korytarz %d", i % 64);
        sqlite3_bind_int(st, 1, i % 16);
        // SQLITE_TRANSIENT makes SQLite copy each text, which is needed because the same buffers
        // are rewritten for the next row.
        sqlite3_bind_text(st, 2, when, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, 1000 + i % 997);
        sqlite3_bind_int(st, 4, i % 997);
        sqlite3_bind_text(st, 5, text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, xyz, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 7, ss, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 8, ccc, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 9, zone, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 10, input, -1, SQLITE_TRANSIENT);
        // systemTime repeats the same timestamp as kiedy.
        sqlite3_bind_text(st, 11, when, -1, SQLITE_TRANSIENT);
        check(sqlite3_step(st), db, "insert");
        // Reset lets the one prepared statement run again; the next row's binds replace these
        // values.
        sqlite3_reset(st);
        if (i % kPerTransaction == kPerTransaction - 1)
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    sqlite3_finalize(st);
}

// Reads every cell of every row; returns the number of bytes seen.
int64_t readEvents(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT * FROM Zdarzenie ORDER BY id", -1, &st, nullptr), db, "prepare");
    int64_t bytes = 0;
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // sqlite3_column_text turns integer cells into text first, so the byte count covers the
        // text form of every cell.
        for (int c = 0; c < 20; ++c) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            bytes += sqlite3_column_bytes(st, c);
        }
        ++rows;
    }
    check(rc, db, "read");
    sqlite3_finalize(st);
    // A short read throws, so a run that lost rows cannot report a speed.
    if (rows != kRows) throw std::runtime_error("row count " + std::to_string(rows));
    return bytes;
}

void BM_InsertEvents(benchmark::State& state) {
    // Argument 0 is plain SQLite, 1 the scrambled storage.
    const bool scrambled = state.range(0) != 0;
    std::unique_ptr<BenchDir> dir;
    for (auto _ : state) {
        state.PauseTiming();
        dir.reset();  // the previous round's files go outside the timing
        // Each round starts from an empty directory, so every insert builds the file from nothing.
        dir = std::make_unique<BenchDir>();
        state.ResumeTiming();
        sqlite3* db = openDb(dir->file("ORVA.db"), scrambled);
        fillEvents(db);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetLabel(scrambled ? "scrambled" : "plain");
}

void BM_ReadEvents(benchmark::State& state) {
    const bool scrambled = state.range(0) != 0;
    BenchDir dir;
    const std::string path = dir.file("ORVA.db");
    {
        sqlite3* db = openDb(path, scrambled);
        fillEvents(db);
        sqlite3_close(db);
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        // A fresh connection starts with an empty page cache: every page
        // passes through the storage layer again.
        sqlite3* db = openDb(path, scrambled);
        // Summed over all iterations for SetBytesProcessed.
        bytes += readEvents(db);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(bytes);
    state.SetLabel(scrambled ? "scrambled" : "plain");
}

// Plain and scrambled alternate, so drift of the machine hits both alike.
BENCHMARK(BM_InsertEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
// Five repetitions give the median aggregate that RatioReporter picks up; iterations are left to
// the library.
BENCHMARK(BM_ReadEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Console output as usual, plus the median times of each case for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    // After the usual console output, keeps for each case either the median aggregate or, when
    // there is a single repetition, the run itself, keyed as function name and arguments, e.g.
    // "BM_ReadEvents/1".
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
                (r.run_type == Run::RT_Iteration && r.repetitions <= 1))
                mean[r.run_name.function_name + "/" + r.run_name.args] =
                    Times{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        }
    }
    std::map<std::string, Times> mean;  // median times by case
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of the plain and the scrambled case are interleaved in
    // random order unless the caller chooses otherwise, so load from other
    // work on the machine falls on both alike.
    std::vector<char*> args(argv, argv + argc);
    // args keeps a pointer into this string, which lives until main returns, past Initialize.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0) chosen = true;
    if (!chosen) args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    // Initialize reads the flags it knows and updates n.
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_InsertEvents", "BM_ReadEvents"}) {
        auto plain = reporter.mean.find(std::string(name) + "/0");
        auto scr = reporter.mean.find(std::string(name) + "/1");
        // A case filtered out of the run, or a plain time of zero, skips the ratio instead of
        // dividing by it.
        if (plain == reporter.mean.end() || scr == reporter.mean.end() || plain->second.real <= 0 ||
            plain->second.cpu <= 0)
            continue;
        // For example, 120 ms scrambled against 100 ms plain gives 1.200, printed as +20.0%.
        const double real = scr->second.real / plain->second.real;
        const double cpu = scr->second.cpu / plain->second.cpu;
        std::printf("%s: scrambled / plain = %.3f real time (%+.1f%%), %.3f CPU time (%+.1f%%)\n", name, real,
                    (real - 1.0) * 100.0, cpu, (cpu - 1.0) * 100.0);
    }
    benchmark::Shutdown();
    return 0;
}
