// The workstation port under its everyday load: 50 logged-in workstations
// asking for their notices while alarms come in.
//
// The server (container, database, listener, one session thread per
// workstation, a line-less Decoder) runs in this process; the 50 workstations
// run in a child process, each on its own thread with the tests' independent
// workstation client. A workstation sends REAL_TIME CHECK every 20 ms while
// it is answered "IDLE" and again at once after a notice.
//
// Two phases, reported side by side:
//   idle    no events for --idle seconds: the server process's CPU time
//           (getrusage) as % of one core and per poll;
//   alarms  the Decoder stores --rate alarms per second for --seconds
//           seconds; each alarm's text carries its decode time (monotonic
//           clock, shared by both processes), and every workstation notes
//           when the alarm's notice has reached it. Reported: the latency
//           from decode to workstation over all deliveries, p50/p99/max
//           (target: p99 below 50 ms on loopback), and deliveries missing.
//
// Usage: bench_workstation_bench [--seconds N] [--idle N] [--rate N]
// (defaults 30, 30, 20; ORVA_BENCH_SECONDS sets both durations for a short
// smoke run).
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchServer.h"
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Function/Decoder.h"
#include "Function/TableEvent.h"
#include "IO/CTCP.h"
#include "IO/RSA.h"
#include "TCP/Admission.h"
#include "TCP/CClient.h"
#include "Util/ArrayList.h"
#include "app/AcceptThread.h"
#include "app/CKontener.h"
#include "platform/Settings.h"
#include "support/Loopback.h"
#include "support/TestKontener.h"
#include "support/WorkstationClient.h"

namespace {

using orva::test::WorkstationClient;

constexpr const char* kKey = "bench-database-key-0123456789abcdef";
constexpr int kWorkstations = 50;
constexpr int kPollMs = 20;
// Deliveries the shared table can hold: 50 workstations, 20 alarms/s, 10 min.
constexpr int kMaxSamples = kWorkstations * 20 * 600;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Between the server and the workstations' process: mapped shared before
// the fork. Only lock-free atomics and plain numbers.
struct Shared {
    std::atomic<int> loggedIn;
    std::atomic<int> loginFailures;
    std::atomic<int> linkFailures;
    std::atomic<bool> stop;
    std::atomic<int64_t> polls;
    std::atomic<int> samples;
    int64_t latencyNs[kMaxSamples];
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

std::string login(int i) { return "op" + std::to_string(i); }
std::string password(int i) { return "pw-" + std::to_string(i); }

// The decode time an alarm's text carries ("t=<ns>", the seventh field of
// the event's workstation text), or -1.
int64_t decodeTime(const std::string& eventText) {
    const size_t at = eventText.find("||t=");
    if (at == std::string::npos) return -1;
    return std::strtoll(eventText.c_str() + at + 4, nullptr, 10);
}

// One workstation in the child process.
void workstation(int port, int index, Shared* shared) {
    WorkstationClient::Options o;
    o.port = port;
    o.timeoutMs = 60000;
    WorkstationClient ws(o);
    try {
        if (ws.open(login(index), password(index)) != "#OK") {
            shared->loginFailures.fetch_add(1);
            return;
        }
        shared->loggedIn.fetch_add(1);
        while (!shared->stop.load()) {
            ws.send("REAL_TIME");
            if (ws.receive() != "REAL_TIME") throw WorkstationClient::ProtocolError("REAL_TIME not echoed");
            const std::string name = ws.request("CHECK");
            shared->polls.fetch_add(1);
            if (name == "IDLE") {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            ws.send("#OK");
            ws.receiveAndAnswer("#OK");  // the kind text
            const std::vector<std::string> texts = ws.receivePacked();
            const int64_t now = monotonicNs();
            const int64_t decoded = (name == "EVENT" && texts.size() == 1) ? decodeTime(texts[0]) : -1;
            if (decoded > 0) {
                const int slot = shared->samples.fetch_add(1);
                if (slot < kMaxSamples) shared->latencyNs[slot] = now - decoded;
            }
        }
        ws.send("LOGOFF");
        ws.receive();
    } catch (const WorkstationClient::Error& e) {
        shared->linkFailures.fetch_add(1);
        std::fprintf(stderr, "workstation %d: %s\n", index, e.what());
    }
}

[[noreturn]] void workstations(int port, Shared* shared) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkstations; ++i) threads.emplace_back(workstation, port, i, shared);
    for (std::thread& t : threads) t.join();
    _exit(0);
}

int64_t cpuUs() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto us = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
    return us(r.ru_utime) + us(r.ru_stime);
}

template <typename F>
bool waitFor(F done, int seconds) {
    const int64_t end = monotonicNs() + static_cast<int64_t>(seconds) * 1000000000;
    while (!done()) {
        if (monotonicNs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("ORVA_BENCH_SECONDS");
    const int envSeconds = env ? std::max(1, std::atoi(env)) : 30;
    const int alarmSeconds = bench::argument(argc, argv, "--seconds", envSeconds);
    const int idleSeconds = bench::argument(argc, argv, "--idle", envSeconds);
    const int rate = bench::argument(argc, argv, "--rate", 20);

    // The program log echoes every line on standard output: the report goes
    // to the original standard output, the echo to /dev/null.
    const int reportFd = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    FILE* report = fdopen(reportFd, "w");

    char tmpl[] = "/dev/shm/orva-ws-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/ORVA.db";
    orva::Settings& s = orva::Settings::get();
    s.baseDir = dir;
    s.keyDatabase = kKey;
    s.keyLog = "bench-log-key-0123456789abcdefgh";
    s.keyLink = orva::test::kTestLinkKey;
    // Every workstation is taken in at once, not one per accept delay.
    s.setTimingMs("accept_delay", 0);
    // ... and all of them log in at once from one address.
    s.setLimit("max_pending_workstations", kWorkstations);
    s.setLimit("max_pending_per_address", kWorkstations);
    {
        sqlite3* db = bench::makeDatabase(file, kKey);
        for (int i = 0; i < kWorkstations; ++i)
            bench::exec(db, "INSERT INTO Pracownik (imie, password, upr) VALUES ('" + login(i) + "', '" +
                                password(i) + "', 2);");
        sqlite3_close(db);
    }

    // Listening before the fork, so the workstations can connect at once;
    // no thread runs yet, so the child starts clean.
    CTCP listener;
    const int port = orva::test::listenOnFreePort(listener);
    if (port == 0) {
        std::fprintf(report, "cannot listen\n");
        return 1;
    }

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    Shared* shared = new (mem) Shared();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(listener.getSocket());
        workstations(port, shared);
    }

    DataBase db;
    if (!db.Open(file.c_str(), kKey)) {
        std::fprintf(report, "cannot open the database\n");
        return 1;
    }
    auto kontener = std::make_unique<bench::ServerKontener>(&db);
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    auto admission = std::make_unique<Admission>(static_cast<int64_t>(descriptors.rlim_cur));
    admission->addDoor(CClient::door(kontener.get(), &listener));
    admission->threadStart(false);
    std::unique_ptr<AcceptThread> acceptor(AcceptThread::workstations(
        &listener, [&](SOCKET socket, sockaddr_in peer) {
            admission->admit(0, socket, peer);
            return true;
        }));
    acceptor->threadStart(false);

    const bool allIn = waitFor(
        [&] { return shared->loggedIn.load() + shared->loginFailures.load() + shared->linkFailures.load() >= kWorkstations; },
        120);
    std::fprintf(report, "workstations logged in: %d of %d%s\n", shared->loggedIn.load(), kWorkstations,
                 allIn ? "" : " (timed out)");

    // Idle: the login notices are fetched in the first second; then nothing.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t idleCpu0 = cpuUs();
    const int64_t idlePolls0 = shared->polls.load();
    const int64_t idleWall0 = monotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const int64_t idleCpu = cpuUs() - idleCpu0;
    const int64_t idlePolls = shared->polls.load() - idlePolls0;
    const double idleWallUs = static_cast<double>(monotonicNs() - idleWall0) / 1000.0;

    // Alarms at a steady rate, each stamped with its decode time.
    const int alarms = alarmSeconds * rate;
    const int64_t stepNs = 1000000000LL / rate;
    const int64_t alarmCpu0 = cpuUs();
    const int64_t alarmWall0 = monotonicNs();
    {
        Decoder road(kontener.get());
        for (int i = 0; i < alarms; ++i) {
            const int64_t due = alarmWall0 + i * stepNs;
            while (monotonicNs() < due)
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(due - monotonicNs(), 1000000)));
            const int64_t decodeNs = monotonicNs();
            CEvent alarm(0, bench::kFirstStation + i % bench::kStations, ZTString("01"), 1, 16,
                         ZTString(("t=" + std::to_string(decodeNs)).c_str()));
            try {
                road.decode(&alarm, false);
            } catch (...) {
                std::fprintf(report, "alarm %d not stored\n", i);
            }
        }
    }
    const int expected = alarms * shared->loggedIn.load();
    waitFor([&] { return shared->samples.load() >= expected; }, 10);
    const int64_t alarmCpu = cpuUs() - alarmCpu0;
    const double alarmWallUs = static_cast<double>(monotonicNs() - alarmWall0) / 1000.0;

    shared->stop.store(true);
    int status = 0;
    waitpid(child, &status, 0);
    acceptor->threadStop(5);
    acceptor.reset();
    admission.reset();
    kontener->endSessions();
    waitFor([] { return CClient::liveSessions() == 0; }, 10);
    ::Thread::joinEnded(true);
    close(listener.getSocket());

    std::vector<double> latencyMs;
    const int got = std::min(shared->samples.load(), kMaxSamples);
    for (int i = 0; i < got; ++i) latencyMs.push_back(static_cast<double>(shared->latencyNs[i]) / 1e6);

    std::fprintf(report, "idle %d s, %d workstations polling every %d ms:\n", idleSeconds, kWorkstations, kPollMs);
    std::fprintf(report, "  polls %lld (%.0f/s), server CPU %.2f %% of one core, %.1f us per poll\n",
                 static_cast<long long>(idlePolls), static_cast<double>(idlePolls) * 1e6 / idleWallUs,
                 100.0 * static_cast<double>(idleCpu) / idleWallUs,
                 idlePolls ? static_cast<double>(idleCpu) / static_cast<double>(idlePolls) : 0.0);
    std::fprintf(report, "alarms: %d at %d/s for %d s, deliveries %d of %d (missing %d)\n", alarms, rate,
                 alarmSeconds, got, expected, expected - got);
    std::fprintf(report, "  alarm-to-workstation latency ms: p50 %.2f  p99 %.2f  max %.2f  (target p99 < 50)\n",
                 bench::percentile(latencyMs, 0.50), bench::percentile(latencyMs, 0.99),
                 bench::percentile(latencyMs, 1.0));
    std::fprintf(report, "  server CPU during alarms %.2f %% of one core\n",
                 100.0 * static_cast<double>(alarmCpu) / alarmWallUs);
    std::fprintf(report, "workstation failures: login %d, link %d\n", shared->loginFailures.load(),
                 shared->linkFailures.load());
    std::fflush(report);

    kontener.reset();
    db.Close();
    std::filesystem::remove_all(dir);
    munmap(mem, sizeof(Shared));
    return 0;
}
