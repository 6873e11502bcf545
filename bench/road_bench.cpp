// The event road end to end: receiver reports of 1,000 stations decoded,
// stored on the scrambled database, acknowledged by a test line (which checks
// that each event is committed before its acknowledgement), broadcast to 50
// workstations whose lists 50 readers drain, and registered. Measured: events
// per second, and per event the time from the decode call until its NEW
// notice has reached every list (p50, p99, max).
//
// Side by side in one run: the database on a memory-backed directory
// (/dev/shm) and on the build disk (the working directory), each with the
// program log file off (as the other benchmarks run) and on (as the server
// runs, every log line appended to files/log.dat).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "Card/OrvaComm.h"
#include "DataBase/DataBase.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "Function/TableEvent.h"
#include "QuietMain.h"
#include "TCP/CClient.h"
#include "TCP/rt_object.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-database-key-0123456789abcdef";
constexpr int kWorkstations = 50;

std::string g_template;  // the prepared database file, copied for each run

// A container of the parts the road uses, with 50 logged-in workstations.
class BenchKontener : public CKontener {
public:
    explicit BenchKontener(DataBase* db) {
        baza = db;
        tableEvent = new TableEvent();
        arrayClient = new ArrayList();
        for (int i = 0; i < kWorkstations; ++i) {
            CClient* c = new CClient(this);
            c->setLogin(ZTString(("op" + std::to_string(i)).c_str()));
            c->setUprawnienia(2);
            arrayClient->add(c);
        }
    }
    ~BenchKontener() override {
        for (int i = 0; i < arrayClient->size(); ++i) delete static_cast<CClient*>(arrayClient->get(i));
    }
    CClient* client(int i) { return static_cast<CClient*>(arrayClient->get(i)); }
    int registered() {
        tableEvent->lock();
        const int n = tableEvent->getArrayEvent()->size();
        tableEvent->unlock();
        return n;
    }
};

// A receiver line that checks, through a connection of its own, that the
// event it acknowledges is committed.
class CommitCheckingLine : public OrvaComm {
public:
    explicit CommitCheckingLine(const std::string& file) : OrvaComm(ZTString("---"), nullptr) {
        if (orva_sqlite3_open_key(file.c_str(), &db, kKey, SQLITE_OPEN_READONLY) != SQLITE_OK) std::abort();
        sqlite3_prepare_v2(db, "SELECT count(*) FROM Zdarzenie WHERE id=?;", -1, &st, nullptr);
    }
    ~CommitCheckingLine() override {
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    bool confirmToCard(int) override {
        sqlite3_bind_int(st, 1, current->getId());
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 1) ++notCommitted;
        sqlite3_reset(st);
        return true;
    }
    Event* current = nullptr;
    int notCommitted = 0;

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
};

// Receiver records: openings and closings (finished at once), alarms and
// failures (registered), test transmissions; random stations and partitions.
std::vector<std::string> records(int n) {
    const char* codes[] = {"1401", "3401", "1401", "3401", "1401", "3401", "1130", "1130", "1300", "1602"};
    std::mt19937 rng(2024);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        char rec[64];
        std::snprintf(rec, sizeof rec, "0Ad215032215%04X%s%02u%03u",
                      static_cast<unsigned>(bench::kFirstStation + static_cast<int>(rng() % bench::kStations)),
                      codes[i % 10], 1 + static_cast<unsigned>(rng() % 4), 1 + static_cast<unsigned>(rng() % 8));
        out.emplace_back(rec);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// state.range(0): 0 memory-backed directory, 1 build disk; range(1): program
// log file on; range(2): events.
void BM_Road(benchmark::State& state) {
    const bool disk = state.range(0) == 1;
    const bool logFile = state.range(1) == 1;
    const int n = static_cast<int>(state.range(2));
    std::string tmpl = (disk ? std::filesystem::current_path().string() : std::string("/dev/shm")) +
                       "/orva-road-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl.data());
    const std::string file = dir + "/ORVA.db";
    std::filesystem::copy_file(g_template, file);
    if (logFile) std::filesystem::create_directory(dir + "/files");
    orva::Settings::get().baseDir = dir;
    const std::vector<std::string> recs = records(n);

    for (auto _ : state) {
        DataBase db;
        if (!db.Open(file.c_str(), kKey)) {
            state.SkipWithError("cannot open the database");
            break;
        }
        BenchKontener k(&db);
        CommitCheckingLine line(file);
        Decoder road(&k, &line);
        const int firstId = road.getLastIdEvent() + 1;

        std::vector<Clock::time_point> start(static_cast<size_t>(n));
        std::vector<std::vector<Clock::time_point>> arrival(kWorkstations, std::vector<Clock::time_point>(n));
        std::vector<std::atomic<int>> seen(kWorkstations);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int w = 0; w < kWorkstations; ++w) {
            readers.emplace_back([&, w] {
                CClient* c = k.client(w);
                while (!stop.load()) {
                    rt_object* notice = c->takeNotice();
                    if (!notice) {
                        // A workstation asks for its notices every few milliseconds.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    const int id = std::atoi(notice->getText().cstr() + 2);
                    if (notice->getKind() == 1 && id >= firstId && id < firstId + n) {
                        arrival[w][id - firstId] = Clock::now();
                        seen[w].fetch_add(1);
                    }
                    delete notice;
                }
            });
        }

        const Clock::time_point begin = Clock::now();
        for (int i = 0; i < n; ++i) {
            cidEvent e(ZTString(recs[i].c_str()), false);
            line.current = &e;
            start[i] = Clock::now();
            road.decode(&e, false);
        }
        for (int w = 0; w < kWorkstations; ++w)
            while (seen[w].load() < n && Clock::now() - begin < std::chrono::seconds(120))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        for (std::thread& t : readers) t.join();

        std::vector<double> latencyMs;
        Clock::time_point last = begin;
        int missing = 0;
        for (int i = 0; i < n; ++i) {
            Clock::time_point reached = start[i];
            for (int w = 0; w < kWorkstations; ++w) {
                if (arrival[w][i] == Clock::time_point()) ++missing;
                reached = std::max(reached, arrival[w][i]);
            }
            last = std::max(last, reached);
            latencyMs.push_back(std::chrono::duration<double, std::milli>(reached - start[i]).count());
        }
        const double seconds = std::chrono::duration<double>(last - begin).count();
        state.SetIterationTime(seconds);
        state.counters["events_per_second"] = n / seconds;
        state.counters["p50_ms"] = percentile(latencyMs, 0.50);
        state.counters["p99_ms"] = percentile(latencyMs, 0.99);
        state.counters["max_ms"] = percentile(latencyMs, 1.0);
        state.counters["not_committed_before_ack"] = line.notCommitted;
        state.counters["missing_notices"] = missing;
        state.counters["registered"] = k.registered();
        db.Close();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Road)
    ->ArgNames({"disk", "logfile", "events"})
    ->Args({0, 0, 5000})
    ->Args({0, 1, 5000})
    ->Args({1, 0, 1000})
    ->Args({1, 1, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] { g_template = bench::prepareTemplate(kKey); });
}
