// A backup of a large installation while a card chain line reports, end to
// end: card 3 on a pseudo-terminal sends a report every 100 ms (each repeated
// every 20 ms until the line acknowledges it), the line stores it through the
// event road and acknowledges it, and meanwhile the installation is backed
// up. Side by side in one run:
//   mode 0  no backup: the line alone, for as long as the server's backup took;
//   mode 1  the server's backup (app/Backup.h): SQLite's online backup in
//           steps under the database lock, the checked copy streamed into the
//           archive;
//   mode 2  the copy as it was made before: the whole database file read
//           under the database lock and the archive built in memory.
// Reported: the longest and the mean time from a report's first sending to
// its acknowledgement while the mode ran, the longest hold of the database
// lock, and the growth of the process's peak resident memory.
//
// Not a test: the database, its scratch copy and the archive need about
// three times the database's size of disk, in the working directory, which
// must be on a disk (the build directory). Run in a Release build:
//   ORVA_BENCH_DB_MB=1024 ./bench/bench_backup_bench
// ORVA_BENCH_DB_MB sets the size of the database's ballast (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchLine.h"
#include "Card/OrvaSystem.h"
#include "Card/TimerCard.h"
#include "DataBase/BackupArchive.h"
#include "QuietMain.h"
#include "app/Backup.h"
#include "platform/Files.h"
#include "support/FakeSerialDevice.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kKey = bench::kDatabaseKey;
constexpr int kReportEveryMs = 100;
constexpr int kRepeatEveryMs = 20;

std::unique_ptr<bench::ScratchDir> g_dir;
int64_t g_databaseMb = 1024;

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long statusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts the peak resident memory afresh from the current one.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Card 3: identifies itself, then reports, timing each acknowledgement.
class Card {
public:
    explicit Card(orva::test::FakeSerialDevice& dev) : dev_(dev), thread_([this] { run(); }) {}
    ~Card() {
        stop_ = true;
        thread_.join();
    }
    int acknowledged() const { return acked_.load(); }
    // Starts a new window of timings.
    void beginWindow() {
        std::lock_guard<std::mutex> g(m_);
        window_.clear();
    }
    std::vector<double> window() {
        std::lock_guard<std::mutex> g(m_);
        return window_;
    }

private:
    void run() {
        std::string pending;
        while (!stop_ && pending.find("\x03RNG") == std::string::npos) pending += dev_.readFor(20);
        dev_.send("\x03r5");
        for (int i = 0; !stop_; ++i) {
            char record[64];
            std::snprintf(record, sizeof record, "\x03" "d2" "01010001%04X1130%02d%03d",
                          bench::kFirstStation + i % 1000, i % 4 + 1, i % 16 + 1);
            const auto first = SteadyClock::now();
            auto nextSend = first;
            pending.clear();
            bool acked = false;
            while (!stop_ && !acked) {
                if (SteadyClock::now() >= nextSend) {
                    dev_.send(record);
                    nextSend += std::chrono::milliseconds(kRepeatEveryMs);
                }
                pending += dev_.readFor(2);
                acked = pending.find("\x03!") != std::string::npos;
            }
            if (!acked) break;
            const auto done = SteadyClock::now();
            {
                std::lock_guard<std::mutex> g(m_);
                window_.push_back(std::chrono::duration<double, std::milli>(done - first).count());
            }
            acked_.fetch_add(1);
            std::this_thread::sleep_until(first + std::chrono::milliseconds(kReportEveryMs));
        }
    }

    orva::test::FakeSerialDevice& dev_;
    std::atomic<bool> stop_{false};
    std::atomic<int> acked_{0};
    std::mutex m_;
    std::vector<double> window_;
    std::thread thread_;
};

// The backup as it was: both files read whole under the database lock, the
// archive built in memory and written in one piece.
bool wholeFileBackup(DataBase& db, const std::string& dir, const std::string& archive, std::string* error) {
    std::string key, database;
    db.lock();
    const bool read = orva::readWholeFile(dir + "/icon.dll", &key, error) &&
                      orva::readWholeFile(dir + "/ORVA.db", &database, error);
    db.unlock();
    if (!read) return false;
    std::string bytes;
    bytes.reserve(key.size() + database.size() + 2);
    bytes += key;
    bytes += key.back();
    bytes += database;
    bytes += database.back();
    return orva::writeFileDurably(archive, bytes, error);
}

double g_lastBackupSeconds = 5;

void BM_BackupWhileReporting(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::string dir = g_dir->path();
    const std::string archive = dir + "/out.bak";
    orva::Settings& settings = orva::Settings::get();
    settings.baseDir = dir;
    bench::setLineWaits(false);
    settings.setTimingMs(TimerCard::kTickSetting, 1000);
    double longestHoldMs = 0;
    long rssBefore = 0, peakAfter = 0;
    std::vector<double> delays;
    for (auto _ : state) {
        DataBase db;
        if (!db.Open(ZTString((dir + "/ORVA.db").c_str()), ZTString(kKey))) {
            state.SkipWithError("cannot open the database");
            break;
        }
        orva::test::FakeSerialDevice device;
        device.mapAs("COMBENCH");
        bench::LineKontener k(&db);
        double seconds = 0;
        std::string error;
        {
            OrvaSystem registry(&k);
            {
                Card card(device);
                const auto warm = SteadyClock::now() + std::chrono::seconds(30);
                while (card.acknowledged() < 5 && SteadyClock::now() < warm)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                unlink(archive.c_str());
                card.beginWindow();
                resetPeak();
                rssBefore = statusKb("VmRSS");
                db.resetLongestHold();
                const auto start = SteadyClock::now();
                bool ok = true;
                if (mode == 1) ok = orva::backupInstallation(db, dir, archive, &error);
                if (mode == 2) ok = wholeFileBackup(db, dir, archive, &error);
                if (mode == 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(g_lastBackupSeconds));
                seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
                // A report waiting when the backup ended is counted too.
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReportEveryMs));
                peakAfter = statusKb("VmHWM");
                longestHoldMs = db.getLongestHoldUs() / 1000.0;
                delays = card.window();
                if (!ok) state.SkipWithError(error.c_str());
            }
            registry.lock();
            registry.clearConfig();
            registry.unlock();
        }
        db.Close();
        if (mode == 1) g_lastBackupSeconds = seconds;
        state.SetIterationTime(seconds);
    }
    double longest = 0, sum = 0;
    for (double d : delays) {
        longest = std::max(longest, d);
        sum += d;
    }
    state.counters["database_MB"] = static_cast<double>(g_databaseMb);
    state.counters["reports"] = static_cast<double>(delays.size());
    state.counters["ack_max_ms"] = longest;
    state.counters["ack_mean_ms"] = delays.empty() ? 0 : sum / static_cast<double>(delays.size());
    state.counters["lock_hold_max_ms"] = longestHoldMs;
    state.counters["peak_rss_growth_MB"] = (peakAfter - rssBefore) / 1024.0;
    unlink(archive.c_str());
}
// Mode 1 first: mode 0 then runs the line alone for as long as it took.
BENCHMARK(BM_BackupWhileReporting)
    ->ArgNames({"mode"})
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The installation: the benchmarks' database with `g_databaseMb` of blobs,
// its key file, and card 3 on port COMBENCH.
void prepare() {
    const std::string file = bench::prepareTemplate(kKey);
    if (const char* mb = std::getenv("ORVA_BENCH_DB_MB")) g_databaseMb = std::max<int64_t>(1, std::atoll(mb));
    g_dir = std::make_unique<bench::ScratchDir>(true, "orva-backup-bench");
    const std::string db = g_dir->path() + "/ORVA.db";
    std::filesystem::copy_file(file, db);
    sqlite3* h = nullptr;
    if (orva_sqlite3_open_key(db.c_str(), &h, kKey, SQLITE_OPEN_READWRITE) != SQLITE_OK) std::abort();
    bench::exec(h, "PRAGMA synchronous=OFF; CREATE TABLE ballast (b BLOB); BEGIN; "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(g_databaseMb) +
                       ") INSERT INTO ballast SELECT randomblob(1048576) FROM n; "
                       "INSERT INTO config (name, value, kind, serial, beeper, ring) "
                       "VALUES ('card', '3', 1, 'COMBENCH', 'false', '1'); COMMIT;");
    sqlite3_close(h);
    std::string key(orva::kArchiveKeySize, 'k');
    key.back() = 'z';
    std::string error;
    if (!orva::writeFileDurably(g_dir->path() + "/icon.dll", key, &error)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = bench::runQuiet(argc, argv, prepare);
    g_dir.reset();
    return rc;
}
