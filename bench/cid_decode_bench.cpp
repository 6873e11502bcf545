// Contact ID decoding on the event road: 100,000 receiver records read and
// decoded against a database made from the installation's scripts (the full
// Contact ID code list) with 1,000 stations and their partition, zone and
// user names. Each record costs the five bound lookups of the decoding,
// each written to the program log as the running server writes it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/cidEvent.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kKey = "bench-database-key-0123456789abcdef";
constexpr int kStations = 1000;
constexpr int kRecords = 100000;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", err ? err : "?");
        std::abort();
    }
}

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
        sqlite3* db = nullptr;
        if (orva_sqlite3_open_key(file.c_str(), &db, kKey, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
            std::abort();
        const std::string sqlDir = std::string(ORVA_SOURCE_DIR) + "/sql/";
        std::istringstream start(readText(sqlDir + "start.sql"));
        for (std::string line; std::getline(start, line);) {
            const size_t a = line.find('"'), b = line.rfind('"');
            if (line.rfind(".read", 0) == 0 && a != b) exec(db, readText(sqlDir + line.substr(a + 1, b - a - 1)));
        }
        exec(db, "BEGIN;");
        for (int i = 0; i < kStations; ++i) {
            const int ident = 0x1000 + i;
            const std::string n = std::to_string(ident);
            exec(db, "INSERT INTO Abonent (number, active, imie) VALUES (" + n + ", '" +
                         (i % 50 == 0 ? "false" : "true") + "', 'Subscriber " + n + "');");
            exec(db, "INSERT INTO Stacje (ident, abonent_id, typ) VALUES (" + n + ", last_insert_rowid(), " +
                         (i % 100 == 0 ? "0" : "1") + ");");
            for (int p = 1; p <= 4; ++p)
                exec(db, "INSERT INTO tableZone (ident, SS, desc) VALUES (" + n + ", '0" + std::to_string(p) +
                             "', 'Partition " + std::to_string(p) + "');");
            for (int z = 1; z <= 16; ++z) {
                char ccc[8];
                std::snprintf(ccc, sizeof ccc, "%03d", z);
                exec(db, "INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (1, " + n + ", '00', '" + ccc +
                             "', 'Zone " + ccc + "');");
                if (z <= 8)
                    exec(db, "INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (2, " + n + ", '00', '" + ccc +
                                 "', 'User " + ccc + "');");
            }
        }
        exec(db, "COMMIT;");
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
                                           : 0x1000 + static_cast<int>(rng() % kStations);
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

int main(int argc, char** argv) {
    // The program log echoes every statement on standard output; the report
    // goes to the original standard output, the echo to /dev/null.
    const int report = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    std::ofstream out("/dev/fd/" + std::to_string(report));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    fixture();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
