// The event road end to end against the floor that the storage sets: receiver
// reports of 1,000 stations decoded, stored on the scrambled database,
// acknowledged by a test line (which checks that each event is committed
// before its acknowledgement), broadcast to 50 workstations whose lists 50
// readers drain, and registered.
//
// Each run measures, in one program run and in the same directory (a
// memory-backed one, /dev/shm, and the disk of the working directory):
//   - the road with the program log file off and on, fed by 1 or 8 producers
//     (lines) as fast as they can, and
//   - the baseline: plain SQLite storing the same rows (read back from the
//     road's database) with one durable autocommit insert per event, the
//     default journal and synchronous settings, as the road's database has;
//     it runs right after each of the two runs with the log on.
// The test line's commit check stands where a real line writes the
// acknowledgement to its card: its CPU and its time are the bench's, taken
// off the road's (check_ms_per_event says how much time that was).
// Reported: events per second and their ratio road / baseline, CPU per event
// (getrusage, so a busy machine does not blur it) of the producers' threads,
// which is the road's own work, against the baseline's thread per insert,
// and of the whole process (the readers' polling included); the log's CPU
// cost against the log off, and per event the time
// from the decode call until its NEW notice stood in all 50 lists (the
// broadcast runs inside decode, so decode's return bounds it; p50, p99, max)
// and until the last workstation took it (the readers poll every 5 ms, as a
// workstation asks for its notices every few milliseconds).
//
// BM_FixedLoad offers 500 events/s from one line and reports the same
// latencies, with the database on /dev/shm and on disk.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

constexpr const char* kKey = bench::kDatabaseKey;
constexpr int kWorkstations = 50;

std::string g_template;  // the prepared database file, copied for each run

// User and system CPU time, in seconds, of the whole process or (thread) of
// the calling thread.
double cpuSeconds(bool thread) {
    rusage u{};
    getrusage(thread ? RUSAGE_THREAD : RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
// event it acknowledges is committed. The check's CPU is the bench's, not the
// road's: it is measured and taken off the producers'. With several lines, its read could
// make another line's commit fail (the server's connection does not wait
// for a busy file, and nothing else reads the file in the server): then the
// check takes the road's database lock for its read, without the back-off.
class CommitCheckingLine : public OrvaComm {
public:
    CommitCheckingLine(const std::string& file, DataBase* road, bool serialise)
        : OrvaComm(ZTString("---"), nullptr), road(road), serialise(serialise) {
        if (orva_sqlite3_open_key(file.c_str(), &db, kKey, SQLITE_OPEN_READONLY) != SQLITE_OK) std::abort();
        sqlite3_busy_timeout(db, 10000);
        sqlite3_prepare_v2(db, "SELECT count(*) FROM Zdarzenie WHERE id=?;", -1, &st, nullptr);
    }
    ~CommitCheckingLine() override {
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    bool confirmToCard(int) override {
        const double before = cpuSeconds(true);
        const Clock::time_point began = Clock::now();
        if (serialise && !road->tryLockFor(60000)) std::abort();
        sqlite3_bind_int64(st, 1, current->getId());
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 1) ++notCommitted;
        sqlite3_reset(st);
        if (serialise) road->unlock();
        checkCpu += cpuSeconds(true) - before;
        checkTime += Clock::now() - began;
        return true;
    }
    Event* current = nullptr;
    int notCommitted = 0;
    // The check's own CPU and time, not the road's: taken off it. With
    // several lines the checks hold the road's lock, one at a time, so no
    // store goes on during any of them.
    double checkCpu = 0;
    Clock::duration checkTime{};

private:
    DataBase* road;
    bool serialise;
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct RoadRun {
    double eventsPerSecond = 0;
    double cpuSecondsPerEvent = 0;         // the producers' threads: the road's own work
    double processCpuSecondsPerEvent = 0;  // the readers' polling included
    std::vector<double> toListsMs;  // decode call until the notice stood in all lists
    std::vector<double> takenMs;    // decode call until the last workstation took it
    double checkMsPerEvent = 0;     // the line's commit check, taken off the time
    int notCommitted = 0;
    int missing = 0;
    int registered = 0;
    int64_t firstId = 0;
    bool failed = false;
};

// One road run on a fresh copy of the template database in `dir`: the
// records split among `producers` lines, each decoding its share in turn,
// as fast as it can or (offeredPerSecond > 0) at that rate in all.
RoadRun runRoad(const std::string& dir, const std::vector<std::string>& recs, int producers, bool logFile,
                double offeredPerSecond) {
    const std::string file = dir + "/ORVA.db";
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::filesystem::copy_file(g_template, file);
    std::filesystem::remove_all(dir + "/files", ignored);
    if (logFile) std::filesystem::create_directory(dir + "/files");
    orva::Settings::get().baseDir = dir;
    const int n = static_cast<int>(recs.size());

    RoadRun out;
    DataBase db;
    if (!db.Open(file.c_str(), kKey)) {
        out.failed = true;
        return out;
    }
    {
        BenchKontener k(&db);
        std::vector<std::unique_ptr<CommitCheckingLine>> lines;
        std::vector<std::unique_ptr<Decoder>> roads;
        for (int p = 0; p < producers; ++p) {
            lines.push_back(std::make_unique<CommitCheckingLine>(file, &db, producers > 1));
            roads.push_back(std::make_unique<Decoder>(&k, lines.back().get()));
        }
        const int64_t firstId = roads[0]->getLastIdEvent() + 1;
        out.firstId = firstId;

        std::vector<Clock::time_point> start(static_cast<size_t>(n)), stored(static_cast<size_t>(n));
        std::vector<std::vector<Clock::time_point>> arrival(kWorkstations, std::vector<Clock::time_point>(n));
        std::vector<std::atomic<int>> seen(kWorkstations);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int w = 0; w < kWorkstations; ++w) {
            readers.emplace_back([&, w] {
                pthread_setname_np(pthread_self(), "ws-reader");
                CClient* c = k.client(w);
                while (!stop.load()) {
                    rt_object* notice = c->takeNotice();
                    if (!notice) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    const int64_t id = std::atoll(notice->getText().cstr() + 2);
                    if (notice->getKind() == 1 && id >= firstId && id < firstId + n) {
                        arrival[w][id - firstId] = Clock::now();
                        seen[w].fetch_add(1);
                    }
                    delete notice;
                }
            });
        }

        const double cpuBefore = cpuSeconds(false);
        const Clock::time_point begin = Clock::now();
        std::vector<std::thread> producerThreads;
        std::vector<double> producerCpu(static_cast<size_t>(producers));
        for (int p = 0; p < producers; ++p) {
            producerThreads.emplace_back([&, p] {
                pthread_setname_np(pthread_self(), "road-producer");  // told apart in a profile
                const double threadBefore = cpuSeconds(true);
                for (int i = p; i < n; i += producers) {
                    if (offeredPerSecond > 0)
                        std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(i / offeredPerSecond)));
                    cidEvent e(ZTString(recs[static_cast<size_t>(i)].c_str()), false);
                    lines[static_cast<size_t>(p)]->current = &e;
                    const Clock::time_point called = Clock::now();
                    roads[static_cast<size_t>(p)]->decode(&e, false);
                    const Clock::time_point done = Clock::now();
                    const int64_t slot = e.getId() - firstId;
                    if (slot >= 0 && slot < n) {
                        start[static_cast<size_t>(slot)] = called;
                        stored[static_cast<size_t>(slot)] = done;
                    }
                }
                producerCpu[static_cast<size_t>(p)] = cpuSeconds(true) - threadBefore;
            });
        }
        for (std::thread& t : producerThreads) t.join();
        const Clock::time_point decoded = Clock::now();
        const double cpuAfter = cpuSeconds(false);
        for (int w = 0; w < kWorkstations; ++w)
            while (seen[w].load() < n && Clock::now() - begin < std::chrono::seconds(120))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        for (std::thread& t : readers) t.join();

        for (int i = 0; i < n; ++i) {
            Clock::time_point taken = start[static_cast<size_t>(i)];
            for (int w = 0; w < kWorkstations; ++w) {
                if (arrival[w][i] == Clock::time_point()) ++out.missing;
                taken = std::max(taken, arrival[w][i]);
            }
            out.toListsMs.push_back(ms(stored[static_cast<size_t>(i)] - start[static_cast<size_t>(i)]));
            out.takenMs.push_back(ms(taken - start[static_cast<size_t>(i)]));
        }
        Clock::duration checks{};
        for (const auto& l : lines) checks += l->checkTime;
        out.eventsPerSecond = n / std::chrono::duration<double>(decoded - begin - checks).count();
        out.checkMsPerEvent = ms(checks) / n;
        double roadCpu = 0;
        for (double c : producerCpu) roadCpu += c;
        for (const auto& l : lines) roadCpu -= l->checkCpu;
        out.cpuSecondsPerEvent = roadCpu / n;
        out.processCpuSecondsPerEvent = (cpuAfter - cpuBefore) / n;
        for (const auto& l : lines) out.notCommitted += l->notCommitted;
        out.registered = k.registered();
    }
    db.Close();
    return out;
}

struct BaselineRun {
    double commitsPerSecond = 0;
    double cpuSecondsPerInsert = 0;
};

// Plain SQLite in `dir`: table Zdarzenie as the road's database has it (its
// indexes included), and the rows the road stored from `firstId` on, each
// inserted again by one prepared statement in its own autocommit transaction.
BaselineRun runBaseline(const std::string& dir, int64_t firstId) {
    sqlite3* road = nullptr;
    if (orva_sqlite3_open_key((dir + "/ORVA.db").c_str(), &road, kKey, SQLITE_OPEN_READONLY) != SQLITE_OK)
        std::abort();
    std::vector<std::string> schema;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(road,
                       "SELECT sql FROM sqlite_master WHERE tbl_name='Zdarzenie' AND sql NOT NULL "
                       "ORDER BY type='index';",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_prepare_v2(road, "SELECT * FROM Zdarzenie WHERE id>=? ORDER BY id;", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, firstId);
    const int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            const unsigned char* v = sqlite3_column_text(st, c);
            rows.back().push_back(v ? std::optional<std::string>(reinterpret_cast<const char*>(v)) : std::nullopt);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(road);

    const std::string file = dir + "/baseline.sqlite";
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        std::abort();
    for (const std::string& s : schema) bench::exec(db, s);
    std::string insert = "INSERT INTO Zdarzenie VALUES (?";
    for (int c = 1; c < columns; ++c) insert += ",?";
    insert += ");";
    sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr);

    const double cpuBefore = cpuSeconds(true);
    const Clock::time_point begin = Clock::now();
    for (const auto& row : rows) {
        for (int c = 0; c < columns; ++c) {
            const auto& v = row[static_cast<size_t>(c)];
            if (v)
                sqlite3_bind_text(st, c + 1, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
            else
                sqlite3_bind_null(st, c + 1);
        }
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        sqlite3_reset(st);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds(true) - cpuBefore;
    sqlite3_finalize(st);
    sqlite3_close(db);
    BaselineRun out;
    out.commitsPerSecond = static_cast<double>(rows.size()) / seconds;
    out.cpuSecondsPerInsert = cpu / static_cast<double>(std::max<size_t>(1, rows.size()));
    return out;
}

// Means over several runs of the same kind (each of the same events).
struct RoadMean {
    int runs = 0;
    double eventsPerSecondSum = 0, cpuSum = 0, processCpuSum = 0, checkMsSum = 0;
    int notCommitted = 0;
    int missing = 0;
    void add(const RoadRun& r) {
        ++runs;
        eventsPerSecondSum += r.eventsPerSecond;
        cpuSum += r.cpuSecondsPerEvent;
        processCpuSum += r.processCpuSecondsPerEvent;
        checkMsSum += r.checkMsPerEvent;
        notCommitted += r.notCommitted;
        missing += r.missing;
    }
    double eventsPerSecond() const { return eventsPerSecondSum / runs; }
    double cpuSecondsPerEvent() const { return cpuSum / runs; }
    double processCpuSecondsPerEvent() const { return processCpuSum / runs; }
    double checkMsPerEvent() const { return checkMsSum / runs; }
};

struct BaselineMean {
    int runs = 0;
    double commitsSum = 0, cpuSum = 0;
    void add(const BaselineRun& b) {
        ++runs;
        commitsSum += b.commitsPerSecond;
        cpuSum += b.cpuSecondsPerInsert;
    }
    double commitsPerSecond() const { return commitsSum / runs; }
    double cpuSecondsPerInsert() const { return cpuSum / runs; }
};

void latencyCounters(benchmark::State& state, const RoadRun& r) {
    state.counters["lists_p50_ms"] = percentile(r.toListsMs, 0.50);
    state.counters["lists_p99_ms"] = percentile(r.toListsMs, 0.99);
    state.counters["lists_max_ms"] = percentile(r.toListsMs, 1.0);
    state.counters["taken_p99_ms"] = percentile(r.takenMs, 0.99);
    state.counters["not_committed_before_ack"] = r.notCommitted;
    state.counters["missing_notices"] = r.missing;
}

// state.range(0): 0 memory-backed directory, 1 disk; range(1): producers;
// range(2): events. The road with the log off and on (latencies from the
// first run with the log on), each run with the log on followed by the
// baseline on its rows; not_committed_before_ack and missing_notices count
// every run.
void BM_Road(benchmark::State& state) {
    const bool disk = state.range(0) == 1;
    const int producers = static_cast<int>(state.range(1));
    const std::vector<std::string> recs = records(static_cast<int>(state.range(2)));
    const bench::ScratchDir scratch(disk, "orva-road-bench");
    for (auto _ : state) {
        // Rounds of runs with the log off, on, on, off: a later run in one
        // process costs a little more than an earlier one, and the mean over
        // a round cancels that; two rounds even out more of a noisy
        // machine, in which the log's small cost would otherwise drown. The
        // baseline runs right after each run with the log on, on its rows: a
        // disk's speed drifts over seconds, and so both see it alike.
        constexpr int kRounds = 2;
        RoadMean off, on;
        BaselineMean base;
        std::optional<RoadRun> first;  // its latencies are reported
        bool failed = false;
        for (int round = 0; round < kRounds && !failed; ++round) {
            for (const bool logOn : {false, true, true, false}) {
                RoadRun r = runRoad(scratch.path(), recs, producers, logOn, 0);
                if ((failed = r.failed)) break;
                (logOn ? on : off).add(r);
                if (!logOn) continue;
                base.add(runBaseline(scratch.path(), r.firstId));
                if (!first) first = std::move(r);
            }
        }
        if (failed) {
            state.SkipWithError("cannot open the database");
            break;
        }
        state.SetIterationTime(static_cast<double>(recs.size()) / on.eventsPerSecond());
        state.counters["events_per_second"] = on.eventsPerSecond();
        state.counters["logoff_events_per_second"] = off.eventsPerSecond();
        state.counters["baseline_commits_per_second"] = base.commitsPerSecond();
        state.counters["ratio"] = on.eventsPerSecond() / base.commitsPerSecond();
        state.counters["cpu_us_per_event"] = on.cpuSecondsPerEvent() * 1e6;
        state.counters["check_ms_per_event"] = on.checkMsPerEvent();
        state.counters["logoff_cpu_us_per_event"] = off.cpuSecondsPerEvent() * 1e6;
        state.counters["process_cpu_us_per_event"] = on.processCpuSecondsPerEvent() * 1e6;
        state.counters["baseline_cpu_us_per_insert"] = base.cpuSecondsPerInsert() * 1e6;
        state.counters["cpu_ratio"] = on.cpuSecondsPerEvent() / base.cpuSecondsPerInsert();
        state.counters["log_cost"] = on.cpuSecondsPerEvent() / off.cpuSecondsPerEvent() - 1.0;
        latencyCounters(state, *first);
        state.counters["not_committed_before_ack"] = on.notCommitted + off.notCommitted;
        state.counters["missing_notices"] = on.missing + off.missing;
        state.counters["registered"] = first->registered;
    }
}
BENCHMARK(BM_Road)
    ->ArgNames({"disk", "producers", "events"})
    ->Args({0, 1, 5000})
    ->Args({0, 8, 5000})
    ->Args({1, 1, 1000})
    ->Args({1, 8, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A fixed offered load of 500 events/s from one line, program log on.
void BM_FixedLoad(benchmark::State& state) {
    const bool disk = state.range(0) == 1;
    const std::vector<std::string> recs = records(static_cast<int>(state.range(1)));
    const bench::ScratchDir scratch(disk, "orva-road-bench");
    for (auto _ : state) {
        const RoadRun r = runRoad(scratch.path(), recs, 1, true, 500.0);
        if (r.failed) {
            state.SkipWithError("cannot open the database");
            break;
        }
        state.SetIterationTime(static_cast<double>(recs.size()) / r.eventsPerSecond);
        state.counters["events_per_second"] = r.eventsPerSecond;
        state.counters["cpu_us_per_event"] = r.cpuSecondsPerEvent * 1e6;
        latencyCounters(state, r);
    }
}
BENCHMARK(BM_FixedLoad)
    ->ArgNames({"disk", "events"})
    ->Args({0, 2500})
    ->Args({1, 2500})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] {
        g_template = bench::prepareTemplate(kKey);
        // A reader that the machine starves for a second must not end its
        // workstation (at its cap of queued notice bytes): the road is measured here.
        orva::Settings::get().setLimit("max_notice_bytes", int64_t{1} << 30);
    });
}
