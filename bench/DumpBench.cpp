// Throughput of the dump generator (plain text and scrambled records) and of
// the engine reading a dump back into a new scrambled database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "DataBase/DumpEngine.h"
#include "DataBase/DumpWriter.h"
#include "DataBase/ScrambleVfs.h"

namespace {

// Exactly 32 characters, so BM_RawNettleAes256Ecb can copy it byte for byte into a 256-bit key
// with no terminator.
constexpr const char* kKey = "bench-database-key-0123456789abcdef";

struct Fixture {
    std::string dir;
    std::string dbFile;
    sqlite3* db = nullptr;

    // Builds the source table with `rows` rows. The recursive CTE counts i from 1 to rows. Row 7,
    // for example, gets a time 420 s after 1700000000, ident 7, kind 7, text Alarm 'strefa' 7 (the
    // doubled quote makes the dump escape one), val 1.0 and 16 random bytes.
    explicit Fixture(int rows) {
        char tmpl[] = "/tmp/orva-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        dbFile = dir + "/src.db";
        orva_sqlite3_open_key(dbFile.c_str(), &db, kKey, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        std::string sql =
            "CREATE TABLE Zdarzenie(id INTEGER PRIMARY KEY, kiedy TEXT, ident INTEGER, kind INTEGER,"
            " text TEXT, val REAL, pic BLOB);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
            std::to_string(rows) +
            ") INSERT INTO Zdarzenie SELECT i, datetime(1700000000+i*60,'unixepoch'), i%9999, i%50,"
            " 'Alarm ''strefa'' ' || i, i/7.0, randomblob(16) FROM c;";
        // Runs once per benchmark, before its timing loop, so only the dump or read is measured.
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    ~Fixture() {
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
    }
};

// Counts the bytes it is given and keeps none, so BM_DumpPlain times only the generator.
class NullSink : public orva::DumpSink {
public:
    bool write(std::string_view piece) override {
        bytes += piece.size();
        return true;
    }
    size_t bytes = 0;
};

void BM_DumpPlain(benchmark::State& state) {
    Fixture fx(static_cast<int>(state.range(0)));
    // Keeps the size of one dump; the rows are the same every iteration, so one size times the
    // iteration count gives the bytes processed.
    size_t bytes = 0;
    for (auto _ : state) {
        NullSink sink;
        orva::writeDump(fx.db, sink);
        bytes = sink.bytes;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPlain)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DumpRecords(benchmark::State& state) {
    Fixture fx(static_cast<int>(state.range(0)));
    // One /dev/null stream serves every iteration; each iteration wraps it in a new sink.
    FILE* out = std::fopen("/dev/null", "wb");
    for (auto _ : state) {
        orva::RecordFileSink sink(out);
        orva::writeDump(fx.db, sink);
    }
    std::fclose(out);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DumpRecords)->Arg(10000)->Unit(benchmark::kMillisecond);

// "-read" of a scrambled dump into a fresh scrambled database.
void BM_ReadScrambledDump(benchmark::State& state) {
    Fixture fx(static_cast<int>(state.range(0)));
    // The dump is written once, before timing: the first 3 bytes of kDumpRecordsMark, then the
    // records.
    const std::string dump = fx.dir + "/dump.x";
    {
        FILE* out = std::fopen(dump.c_str(), "wb");
        std::fwrite(orva::kDumpRecordsMark, 1, 3, out);
        orva::RecordFileSink sink(out);
        orva::writeDump(fx.db, sink);
        std::fclose(out);
    }
    FILE* devnull = std::fopen("/dev/null", "w");
    int n = 0;
    for (auto _ : state) {
        // A new target each iteration (dst0.db, dst1.db, …), so each read starts from a database
        // file that does not exist yet.
        const std::string target = fx.dir + "/dst" + std::to_string(n++) + ".db";
        std::string a0 = "bench", a1 = "-key", a2 = kKey, a3 = "-read", a4 = dump, a5 = target;
        // argc is 6; the trailing null ends argv.
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
        orva::executeMain(6, argv, orva::EngineStreams{nullptr, devnull, devnull});
        // Deleting the finished target is left out of the measured time.
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    std::fclose(devnull);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadScrambledDump)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
