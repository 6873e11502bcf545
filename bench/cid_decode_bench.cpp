// Contact ID decoding on the event road: 100,000 receiver records read and
// decoded against a database made from the installation's scripts (the full
// Contact ID code list) with 1,000 stations and their partition, zone and
// user names. Each record costs the five bound lookups of the decoding,
// each written to the program log as the running server writes it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "QuietMain.h"
#include "DataBase/DataBase.h"
#include "Event/cidEvent.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kKey = "bench-database-key-0123456789abcdef";
constexpr int kRecords = 100000;

struct Fixture {
    std::string dir;
    std::string file;
    std::vector<std::pair<std::string, std::string>> codes;  // Q, XYZ of the code list
    std::vector<std::string> records;

    Fixture() {
        char tmpl[] = "/tmp/orva-cid-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        orva::Settings& s = orva::Settings::get();
        s.baseDir = dir;
        s.keyDatabase = kKey;
        s.keyLog = "bench-log-key-0123456789abcdefgh";
        file = dir + "/ORVA.db";
        sqlite3* db = bench::makeDatabase(file, kKey);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT Q, XYZ FROM KodyCID;", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            codes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                               reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_finalize(st);
        sqlite3_close(db);

        // Mostly known stations and codes; one record in a hundred from an
        // account without a station, one in fifty with an unknown code.
        std::mt19937 rng(12345);
        records.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            const int ident = i % 100 == 7 ? 0xF000 + static_cast<int>(rng() % 256)
                                           : bench::kFirstStation + static_cast<int>(rng() % bench::kStations);
            std::string q = "1", xyz = "999";
            if (i % 50 != 3) {
                const auto& c = codes[rng() % codes.size()];
                q = c.first;
                xyz = c.second;
            }
            char rec[64];
            std::snprintf(rec, sizeof rec, "0Ad2%02u%02u%02u%02u%04X%s%s%02u%03u", 1 + static_cast<unsigned>(rng() % 28),
                          1 + static_cast<unsigned>(rng() % 12), static_cast<unsigned>(rng() % 24),
                          static_cast<unsigned>(rng() % 60), static_cast<unsigned>(ident), q.c_str(), xyz.c_str(),
                          1 + static_cast<unsigned>(rng() % 4), 1 + static_cast<unsigned>(rng() % 20));
            records.emplace_back(rec);
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DecodeContactId100k(benchmark::State& state) {
    Fixture& f = fixture();
    DataBase db;
    if (!db.Open(f.file.c_str(), kKey)) {
        state.SkipWithError("cannot open the fixture database");
        return;
    }
    int64_t decoded = 0, active = 0;
    for (auto _ : state) {
        for (const std::string& r : f.records) {
            cidEvent e(ZTString(r.c_str()), true);
            active += e.onDecode(&db) ? 1 : 0;
            benchmark::DoNotOptimize(e.getKind());
            ++decoded;
        }
    }
    db.Close();
    state.SetItemsProcessed(decoded);
    state.counters["records_per_second"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
    state.counters["active_share"] = static_cast<double>(active) / static_cast<double>(decoded ? decoded : 1);
}
BENCHMARK(BM_DecodeContactId100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runQuiet(argc, argv, [] { fixture(); }); }
