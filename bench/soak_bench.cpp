// A busy day of the whole server, to see whether its memory follows the work
// or the uptime: the real `orvaserver` on an installation the tests' way
// (orva-mkinstall, a card chain on a pseudo-terminal), driven for --minutes
// by
//   - --operators operators, each taking and handling the alarms handed to
//     him (READY, ACTION_EVENT), reading his real-time notices, and now and
//     then a SELECT of up to --rows rows of the event history (45,000 rows
//     stored beforehand); the first also watches the first picture device;
//     the last two lack the hand-out right and ask all the same; after a
//     hand-out an operator with the right now and then leaves (his link
//     drops before or after his acknowledgement, he logs off, or he falls
//     silent until the server ends his session) and comes back within 0 to
//     120 s, so before or after the grace of the events he took;
//   - a supervisor with the hand-out right, logged in before the operators,
//     who only reads his notices and never asks for work;
//   - two picture devices sending an input every 3 s and a picture of 20 to
//     60 KB every 10 s, logging in again every 10 minutes;
//   - the card chain sending bursts of 5 to 20 reports every 15 s;
//   - a reload (ORVA REST, the asker gone at once) every --reload seconds and
//     a backup (orvactl backup) every --backup seconds;
//   - workstation churn: a login every 5 s that logs off or drops its
//     connection;
//   - a console reader that stops reading for 30 s every 3 minutes.
// At the end it prints the hand-out's figures: the wait of each alarm from
// its acknowledgement (it is stored just before) to its first hand-out
// (median, 90th percentile, longest), the answers "IDLE" that operators with
// the right got while an alarm had been waiting for more than a second, the
// alarms handed out again after their taker left, and any handed to an
// operator without the right.
// Every minute it prints the server's RSS, the reports sent and acknowledged
// and the database's file size with the bound of its page cache (the
// connection's cache_size, SQLite's default), which the RSS may take on top
// of its warm-up. At the end it stops the server (SIGTERM) and checks that
// every acknowledged report was stored exactly once.
//
// Everything runs on 127.0.0.1 in a private network namespace when the
// process may make one (as root), so the fixed picture-device port 3010 is
// not taken from anything else on the machine.
//
// Usage: bench_soak_bench [--minutes N] [--operators N] [--rows N]
//   [--reload S] [--backup S] [--server PATH] [--heaptrack FILE]
//   [--malloc-info PREFIX] [--smaps DIR]
// (defaults 60, 16, 45000, 120, 300, the build's orvaserver). --heaptrack
// runs the server under heaptrack writing FILE; --malloc-info writes the
// allocator's malloc_info of the server (through gdb) to PREFIX-<minute>.xml
// every 10 minutes; --smaps copies the server's /proc/<pid>/smaps to
// DIR/smaps-<minute> every minute and adds a line per minute to
// DIR/summary.txt with the resident kB by kind of mapping (the main heap,
// the other arenas, thread stacks, files, other anonymous memory), so that
// a step in the RSS can be put down to what took it by comparing two.
// Beside the RSS each minute shows its anonymous and file-backed parts.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "support/DuvDevice.h"
#include "support/FakeCardChain.h"
#include "support/NoticeCheck.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orva::test;

constexpr int kPictureDevicePort = 3010;
constexpr long kCacheBoundKb = 2000;  // SQLite's default cache_size (-2000)

std::atomic<bool> stopping{false};
std::atomic<long> reportsSent{0}, reportsAcked{0}, statements{0}, selectRows{0}, handled{0}, notices{0};
std::atomic<long> inputs{0}, pictures{0}, watchedPictures{0}, reloads{0}, backups{0}, churns{0}, errors{0};
std::mutex printing;

// The hand-out as the operators met it: when each report was acknowledged
// (by its number), when each event was handed out (by its id), and when
// operators with the right were answered "IDLE".
std::mutex handOutGuard;
std::vector<Clock::time_point> ackedAt;
std::map<long long, std::vector<Clock::time_point>> handedAt;
std::vector<Clock::time_point> idleToEntitled;
std::atomic<long> leaves{0}, toUnentitled{0};

void note(const std::string& what) {
    std::lock_guard<std::mutex> hold(printing);
    std::fprintf(stderr, "  %s\n", what.c_str());
}

// Sleeps up to `ms` in short steps; false once the run is stopping.
bool pause(long ms) {
    for (long waited = 0; waited < ms && !stopping.load(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stopping.load();
}

// Loopback in a network namespace of its own: nothing else on the machine
// meets its ports. False when it cannot be made.
bool privateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags |= IFF_UP | IFF_RUNNING) &&
                    ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (s >= 0) ::close(s);
    return up;
}

// A field of /proc/<pid>/status in kB.
long statusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// One mapping of /proc/<pid>/smaps: its range, rights, name and resident kB.
struct Mapping {
    unsigned long from = 0, to = 0;
    std::string rights, name;
    long rssKb = 0;
};

std::vector<Mapping> readSmaps(const std::string& text) {
    std::vector<Mapping> maps;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        char rights[8] = {};
        int nameAt = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &from, &to, rights, &nameAt) >= 3 && nameAt > 0 &&
            line.find(':') > line.find(' ')) {
            maps.push_back({from, to, rights, line.substr(static_cast<size_t>(nameAt)), 0});
        } else if (line.rfind("Rss:", 0) == 0 && !maps.empty()) {
            maps.back().rssKb = std::stol(line.substr(4));
        }
    }
    return maps;
}

// Resident kB of the server by kind of mapping. An arena other than the
// main one is a 64 MiB-aligned anonymous block; a thread's stack is an
// anonymous block right above a guard mapping without rights.
std::string smapsSummary(const std::vector<Mapping>& maps) {
    long heap = 0, arenas = 0, stacks = 0, files = 0, otherAnon = 0, rest = 0;
    int stackCount = 0, arenaCount = 0;
    constexpr unsigned long kArenaAlign = 64ul << 20;
    for (size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        const bool anonymous = m.name.empty();
        if (m.name == "[heap]") heap += m.rssKb;
        else if (!anonymous && m.name[0] != '[') files += m.rssKb;
        else if (!anonymous) rest += m.rssKb;
        else if (m.rights[0] == 'r' && m.from % kArenaAlign == 0) arenas += m.rssKb, ++arenaCount;
        else if (m.rights[0] == 'r' && i > 0 && maps[i - 1].to == m.from && maps[i - 1].name.empty() &&
                 maps[i - 1].rights.rfind("---", 0) == 0)
            stacks += m.rssKb, ++stackCount;
        else otherAnon += m.rssKb;
    }
    char line[256];
    std::snprintf(line, sizeof line, "heap %ld arenas %ld (%d) stacks %ld (%d) files %ld other_anon %ld special %ld",
                  heap, arenas, arenaCount, stacks, stackCount, files, otherAnon, rest);
    return line;
}

void saveSmaps(pid_t pid, const std::string& dir, int minute) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char name[32];
    std::snprintf(name, sizeof name, "/smaps-%02d", minute);
    std::ofstream(dir + name) << text;
    std::ofstream(dir + "/summary.txt", std::ios::app) << minute << " " << smapsSummary(readSmaps(text)) << "\n";
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

// The server itself: `root` or the descendant of it whose name begins with
// "orvaserver" (under heaptrack the server is its child).
pid_t serverPid(pid_t root) {
    DIR* d = opendir("/proc");
    if (!d) return root;
    pid_t found = root;
    while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == root) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("orvaserver", 0) != 0) continue;
        for (pid_t p = parentOf(pid); p > 1; p = parentOf(p))
            if (p == root) {
                found = pid;
                break;
            }
    }
    closedir(d);
    return found;
}

long fileKb(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : -1;
}

std::unique_ptr<WorkstationClient> loggedIn(int port, const std::string& login) {
    auto ws = std::make_unique<WorkstationClient>(WorkstationClient::Options{.port = port, .timeoutMs = 60000});
    const std::string verdict = ws->open(login, "pw");
    if (verdict != "#OK") throw WorkstationClient::Error("login of " + login + ": " + verdict);
    return ws;
}

// The events the register lists as taken by `login` and not handled (his
// again when he is back within the grace).
std::vector<long long> takenBy(WorkstationClient& ws, const std::string& login) {
    std::vector<long long> ids;
    if (ws.request("TABLE") != "TABLE") throw WorkstationClient::ProtocolError("TABLE");
    ws.send("x");
    for (std::string page = ws.receiveAndAnswer("#OK"); page != "#PUSTO"; page = ws.receiveAndAnswer("#OK"))
        for (size_t at = page.find("##"); at != std::string::npos; at = page.find("##", at + 2)) {
            const std::string record = page.substr(at);
            if (recordField(record, 9) == login && (std::stoi("0" + recordField(record, 7)) & 15) == 1)
                ids.push_back(std::stoll(recordField(record, 0)));
        }
    ws.receive();
    return ids;
}

// His notices: those that hand him an event put it in `mine`.
void readNotices(WorkstationClient& ws, const std::string& login, std::vector<long long>* mine) {
    for (int n = 0; n < 200; ++n) {
        const std::optional<CheckedNotice> got = checkNotice(ws);
        if (!got) break;
        ++notices;
        if (got->kind == "NEW" && recordField(got->text, 9) == login &&
            (std::stoi("0" + recordField(got->text, 7)) & 15) == 1)
            mine->push_back(std::stoll(recordField(got->text, 0)));
    }
}

// An operator: his notices, the alarms handed to him, a SELECT now and then;
// now and then he leaves after a hand-out (an operator with the right).
void operatorLoop(int port, int i, int maxRows, bool entitled) {
    const std::string login = "op" + std::to_string(i);
    std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1);
    while (!stopping.load()) {
        try {
            auto ws = loggedIn(port, login);
            std::vector<long long> mine = takenBy(*ws, login);
            auto nextSelect = Clock::now() + std::chrono::seconds(5 + random() % 30);
            bool left = false;
            while (!stopping.load() && !left) {
                readNotices(*ws, login, &mine);
                for (long long id : mine) {
                    if (ws->request("ACTION_EVENT") != "ACTION_EVENT") throw WorkstationClient::ProtocolError("ACTION_EVENT");
                    ws->sendArgs({"4", std::to_string(id)});
                    if (ws->receive() == "#OK") ++handled;
                }
                mine.clear();
                ws->send("READY");
                const std::string answer = ws->receive();
                if (answer == "IDLE" && entitled) {
                    std::lock_guard<std::mutex> hold(handOutGuard);
                    idleToEntitled.push_back(Clock::now());
                } else if (answer == "READY") {
                    if (!entitled) ++toUnentitled;
                    const unsigned dice = entitled ? static_cast<unsigned>(random() % 100) : 100;
                    if (dice == 0) break;  // his link drops before the acknowledgement
                    ws->send("#OK");
                    ws->receive();
                    const Clock::time_point at = Clock::now();
                    const size_t before = mine.size();
                    readNotices(*ws, login, &mine);
                    {
                        std::lock_guard<std::mutex> hold(handOutGuard);
                        for (size_t n = before; n < mine.size(); ++n) handedAt[mine[n]].push_back(at);
                    }
                    if (dice == 1) break;  // his link drops: the alarm is his, not handled
                    if (dice == 2) {
                        ws->request("LOGOFF");
                        left = true;
                    } else if (dice == 3) {
                        ws->waitClosed(120000);  // silent until the server ends his session
                        left = true;
                    }
                }
                if (left) break;
                if (i == 0) {
                    // Watches the first picture device.
                    ws->request("REAL_TIME_DUV");
                    ws->send("CHECKCAM0000100");
                    if (ws->receiveAndAnswer("#OK") == "PICTURE") {
                        ws->receiveAndAnswer("#OK");
                        ws->receiveBlob();
                        ++watchedPictures;
                    }
                    ws->receive();
                }
                if (Clock::now() >= nextSelect) {
                    // Mostly a screenful, now and then the whole history:
                    // spread evenly over the logarithm of the count.
                    const int rows = static_cast<int>(
                        std::pow(static_cast<double>(maxRows), std::uniform_real_distribution<double>(0, 1)(random)));
                    if (ws->request("SELECT") != "SELECT") throw WorkstationClient::ProtocolError("SELECT");
                    ws->send("SELECT id, kiedy, ident, kind, text, obsl, kto FROM Zdarzenie ORDER BY id DESC LIMIT " +
                             std::to_string(rows) + ";");
                    ws->receivePacked();
                    ++statements;
                    selectRows += rows;
                    nextSelect = Clock::now() + std::chrono::seconds(30 + random() % 60);
                }
                pause(500 + static_cast<long>(random() % 500));
            }
            if (stopping.load()) {
                ws->request("LOGOFF");
                break;
            }
            // He left: back within 0 to 120 s, before or after his grace.
            ++leaves;
            ws.reset();
            pause(static_cast<long>(random() % 120000));
        } catch (std::exception& e) {
            ++errors;
            note(login + ": " + e.what());
            pause(1000);
        }
    }
}

// The hand-out's figures, once the run is over: the alarms' stored rows in
// id order are the acknowledged reports in order.
void printHandOut(const TestInstallation& inst, const std::string& serverOutput) {
    std::vector<double> firstWaitMs;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> waiting;  // from 1 s after the store to the first hand-out
    long again = 0, never = 0;
    const auto rows = inst.query("SELECT id FROM Zdarzenie WHERE linia=3 AND XYZ='130' ORDER BY id;");
    std::lock_guard<std::mutex> hold(handOutGuard);
    for (size_t k = 0; k < rows.size() && k < ackedAt.size(); ++k) {
        const auto at = handedAt.find(std::stoll(rows[k][0]));
        if (at == handedAt.end() || at->second.empty()) {
            ++never;
            waiting.emplace_back(ackedAt[k] + std::chrono::seconds(1), Clock::time_point::max());
            continue;
        }
        const Clock::time_point first = *std::min_element(at->second.begin(), at->second.end());
        firstWaitMs.push_back(std::chrono::duration<double, std::milli>(first - ackedAt[k]).count());
        waiting.emplace_back(ackedAt[k] + std::chrono::seconds(1), first);
        if (at->second.size() > 1) ++again;
    }
    // Each IDLE answer counts once, however many alarms waited then.
    std::vector<Clock::time_point> idle = idleToEntitled;
    std::sort(idle.begin(), idle.end());
    std::vector<int> cover(idle.size() + 1, 0);
    for (const auto& [from, to] : waiting) {
        if (to <= from) continue;
        cover[std::lower_bound(idle.begin(), idle.end(), from) - idle.begin()]++;
        cover[std::lower_bound(idle.begin(), idle.end(), to) - idle.begin()]--;
    }
    long idleWhileWaiting = 0;
    for (size_t n = 0, open = 0; n < idle.size(); ++n)
        if ((open += cover[n]) > 0) ++idleWhileWaiting;
    size_t givenBack = 0;
    for (size_t at = serverOutput.find("waits again, no session of his"); at != std::string::npos;
         at = serverOutput.find("waits again, no session of his", at + 1))
        ++givenBack;
    std::printf("hand-out: %zu alarms handed out, wait from store to first hand-out: median %.0f ms, p90 %.0f ms, "
                "longest %.0f ms; %ld never handed out; %zu given back after their taker's grace, %ld handed out "
                "more than once; operators leaving after a hand-out: %ld; \"IDLE\" to operators with the right: %zu, "
                "%ld of them while an alarm had waited over 1 s; handed to operators without the right: %ld\n",
                firstWaitMs.size(), bench::percentile(firstWaitMs, 0.5), bench::percentile(firstWaitMs, 0.9),
                firstWaitMs.empty() ? 0.0 : *std::max_element(firstWaitMs.begin(), firstWaitMs.end()), never,
                givenBack, again, leaves.load(), idle.size(), idleWhileWaiting, toUnentitled.load());
}

// A picture device: inputs and pictures; a fresh login every 10 minutes.
void deviceLoop(int k) {
    const std::string id = "CAM0000" + std::to_string(k);
    std::mt19937 random(static_cast<unsigned>(k));
    uint32_t index = 0;
    while (!stopping.load()) {
        try {
            DuvDevice dev(kPictureDevicePort);
            if (dev.login(id, "cam" + std::to_string(k), "pw").back() != "#OK") throw std::runtime_error("login");
            const auto relogin = Clock::now() + std::chrono::minutes(10);
            for (int tick = 0; !stopping.load() && Clock::now() < relogin; ++tick) {
                if (dev.input(id, 1 + tick % 4, 1 + tick % 8) == "#OK") ++inputs;
                if (tick % 3 == 2) {
                    ++index;
                    if (dev.picture(DuvDevice::obr(2026, 1, 2, 3, 4, tick % 60, 1, 2, index),
                                    DuvDevice::jpeg(20000 + random() % 40000, static_cast<int>(index))) == "#OK")
                        ++pictures;
                }
                pause(3000);
            }
            dev.logout();
        } catch (std::exception& e) {
            ++errors;
            note(id + ": " + e.what());
            pause(1000);
        }
    }
}

// The card chain: bursts of reports; at the end the report under way is
// served until it is acknowledged.
void chainLoop(FakeSerialDevice* serial) {
    FakeCardChain chain(serial);
    std::mt19937 random(3);
    long current = 0;
    auto nextBurst = Clock::now() + std::chrono::seconds(5);
    long burstLeft = 0;
    bool offered = false;
    const auto finish = [&] { return stopping.load() && !offered; };
    while (!finish()) {
        if (!offered && burstLeft > 0 && !stopping.load()) {
            offered = true;
            ++reportsSent;
        }
        if (chain.serve(static_cast<int>(current), offered)) {
            {
                std::lock_guard<std::mutex> hold(handOutGuard);
                ackedAt.push_back(Clock::now());
            }
            ++current;
            ++reportsAcked;
            offered = false;
            --burstLeft;
        }
        if (burstLeft == 0 && Clock::now() >= nextBurst) {
            burstLeft = 5 + static_cast<long>(random() % 16);
            nextBurst = Clock::now() + std::chrono::seconds(15);
        }
        if (stopping.load() && offered && Clock::now() > nextBurst + std::chrono::minutes(2)) break;
    }
}

// A reload every `seconds`, asked by a workstation that leaves at once.
void reloadLoop(int port, int seconds) {
    while (pause(seconds * 1000L)) {
        try {
            auto ws = loggedIn(port, "boss");
            if (ws->request("ORVA") != "ORVA") throw WorkstationClient::ProtocolError("ORVA");
            ws->sendArgs({"REST"});
            ++reloads;
        } catch (std::exception& e) {
            ++errors;
            note(std::string("reload: ") + e.what());
        }
    }
}

void backupLoop(const TestInstallation& inst, int seconds) {
    while (pause(seconds * 1000L)) {
        std::string out;
        const int rc = runProgram({ServerProcess::buildProgram("orvactl"), "backup", "-f", "soak.bak"},
                                  {"ORVA2_CONFIG=" + inst.configPath()}, &out, "", inst.dir());
        if (rc == 0) ++backups;
        else {
            ++errors;
            note("backup: " + out);
        }
        ::unlink(inst.file("soak.bak").c_str());
    }
}

// The supervisor: his notices, never a READY.
void supervisorLoop(int port) {
    while (!stopping.load()) {
        try {
            auto ws = loggedIn(port, "chief");
            while (pause(1000))
                while (checkNotice(*ws)) ++notices;
            ws->request("LOGOFF");
        } catch (std::exception& e) {
            ++errors;
            note(std::string("chief: ") + e.what());
            pause(1000);
        }
    }
}

// Logins that log off or drop their connection.
void churnLoop(int port) {
    for (long n = 0; pause(5000); ++n) {
        try {
            auto ws = loggedIn(port, "churn" + std::to_string(n % 4));
            ws->request("POLL");
            while (checkNotice(*ws)) {
            }
            if (n % 2 == 0) ws->request("LOGOFF");
            ++churns;
        } catch (std::exception& e) {
            ++errors;
            note(std::string("churn: ") + e.what());
        }
    }
}

void mallocInfo(pid_t pid, const std::string& file) {
    std::string out;
    runProgram({"/usr/bin/gdb", "-batch", "-p", std::to_string(pid), "-ex",
                "call (void*)fopen(\"" + file + "\", \"w\")", "-ex", "call (int)malloc_info(0, $1)", "-ex",
                "call (int)fclose($1)"},
               {}, &out);
    if (access(file.c_str(), R_OK) != 0) note("malloc_info: " + out);
}

const char* stringArgument(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = bench::argument(argc, argv, "--minutes", 60);
    const int operators = bench::argument(argc, argv, "--operators", 16);
    const int rows = bench::argument(argc, argv, "--rows", 45000);
    const int reloadSeconds = bench::argument(argc, argv, "--reload", 120);
    const int backupSeconds = bench::argument(argc, argv, "--backup", 300);
    const std::string server = stringArgument(argc, argv, "--server", "");
    const std::string heaptrack = stringArgument(argc, argv, "--heaptrack", "");
    const std::string mallocPrefix = stringArgument(argc, argv, "--malloc-info", "");
    const std::string smapsDir = stringArgument(argc, argv, "--smaps", "");
    if (!smapsDir.empty()) mkdir(smapsDir.c_str(), 0755);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool ownNetwork = privateNetwork();
    std::printf("network: %s\n", ownNetwork ? "private namespace" : "the machine's (port 3010 shared)");
    // In a network of its own the soak needs none of the machine-wide test
    // locks (port 3010 above all), which are files in TMPDIR: with a folder
    // of its own it does not keep other test runs on the machine waiting for
    // the hour it runs.
    std::optional<orva::test::TempDir> ownTemp;
    if (ownNetwork) {
        ownTemp.emplace();
        setenv("TMPDIR", ownTemp->path().c_str(), 1);
    }
    signal(SIGPIPE, SIG_IGN);

    FakeSerialDevice serial;
    auto installation = chainInstallation(serial);
    TestInstallation& inst = *installation;
    std::string sql = "INSERT INTO Pracownik (imie, password, upr) VALUES ('boss', 'pw', 2), ('chief', 'pw', 2)";
    // The last two operators lack the hand-out right.
    const auto entitled = [operators](int i) { return i < operators - 2; };
    for (int i = 0; i < operators; ++i) sql += ", ('op" + std::to_string(i) + "', 'pw', " + (entitled(i) ? "2" : "0") + ")";
    for (int i = 0; i < 4; ++i) sql += ", ('churn" + std::to_string(i) + "', 'pw', 2)";
    inst.exec(sql + ";");
    // The card's station, so that its reports are alarms for the operators.
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES (1451, 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (1451, (SELECT max(abonent_id) FROM Abonent), 1)");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', 1, 'cam1', 'pw'), "
              "('CAM00002', 2, 'cam2', 'pw');");
    inst.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
              ") INSERT INTO Zdarzenie (linia, kiedy, ident, kind, text, obsl, kto, systemTime) "
              "SELECT 1, '2025-06-01 00:00:00', 1000 + x % 500, 1, 'history ' || x, 18, 'op1', "
              "'2025-06-01 00:00:00' FROM c;");

    std::vector<std::string> args;
    std::string program = server;
    if (!heaptrack.empty()) {
        args = {"-o", heaptrack, server.empty() ? ServerProcess::buildProgram("orvaserver") : server};
        program = "/usr/bin/heaptrack";
    }
    ServerProcess process(inst, args, program);
    if (!process.waitFor("Server ready", std::chrono::seconds(120))) {
        std::printf("the server did not start:\n%s\n", process.output().c_str());
        return 1;
    }
    const pid_t pid = serverPid(process.pid());
    std::printf("server %d, %d operators, SELECTs up to %d rows, %d minutes\n", pid, operators, rows, minutes);

    std::vector<std::thread> threads;
    threads.emplace_back(supervisorLoop, inst.port());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // in before the operators
    for (int i = 0; i < operators; ++i) threads.emplace_back(operatorLoop, inst.port(), i, rows, entitled(i));
    for (int k = 1; k <= 2; ++k) threads.emplace_back(deviceLoop, k);
    threads.emplace_back(chainLoop, &serial);
    threads.emplace_back(reloadLoop, inst.port(), reloadSeconds);
    threads.emplace_back(backupLoop, std::cref(inst), backupSeconds);
    threads.emplace_back(churnLoop, inst.port());

    std::printf("min  rss_kB  least_kB  reports_sent  acked  handled  selects  select_rows  notices  inputs  pictures "
                "watched  reloads  backups  churns  errors  db_kB  page_cache_bound_kB  anon_kB  file_kB  shmem_kB\n");
    std::vector<long> rss, lows;  // at each minute's end, and the least seen in it
    std::vector<long> anon, file;  // the RSS's anonymous and file-backed parts at each minute's end
    const Clock::time_point start = Clock::now();
    for (int minute = 1; minute <= minutes; ++minute) {
        long low = -1;
        // The console reader stops for 30 s every 3 minutes.
        while (Clock::now() < start + std::chrono::minutes(minute)) {
            const long into = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() % 180;
            if (into >= 60 && into < 90) process.pauseOutput();
            else process.resumeOutput();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long now = statusKb(pid, "VmRSS");
            if (now > 0) low = low < 0 ? now : std::min(low, now);
        }
        rss.push_back(statusKb(pid, "VmRSS"));
        anon.push_back(statusKb(pid, "RssAnon"));
        file.push_back(statusKb(pid, "RssFile"));
        lows.push_back(low);
        if (!smapsDir.empty()) saveSmaps(pid, smapsDir, minute);
        const long dbKb = fileKb(inst.file("ORVA.db"));
        {
            std::lock_guard<std::mutex> hold(printing);
            std::printf("%3d %7ld %9ld %13ld %6ld %8ld %8ld %12ld %8ld %7ld %9ld %7ld %8ld %8ld %7ld %7ld %6ld %6ld %8ld %8ld %9ld\n", minute,
                        rss.back(), low, reportsSent.load(), reportsAcked.load(), handled.load(), statements.load(),
                        selectRows.load(), notices.load(), inputs.load(), pictures.load(), watchedPictures.load(),
                        reloads.load(), backups.load(), churns.load(), errors.load(), dbKb, std::min(dbKb, kCacheBoundKb),
                        anon.back(), file.back(), statusKb(pid, "RssShmem"));
        }
        if (!mallocPrefix.empty() && minute % 10 == 0) mallocInfo(pid, mallocPrefix + "-" + std::to_string(minute) + ".xml");
        if (!process.running()) break;
    }
    process.resumeOutput();
    stopping = true;
    for (auto& t : threads) t.join();
    ::kill(pid, SIGTERM);
    const int rc = process.wait(std::chrono::seconds(120));

    // Each acknowledged report stored once: report i carries zone i % 1000.
    std::map<std::string, long> expected, stored;
    for (long i = 0; i < reportsAcked.load(); ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03ld", i % 1000);
        ++expected[zone];
    }
    for (const auto& row : inst.query("SELECT CCC, count(*) FROM Zdarzenie WHERE linia=3 AND XYZ='130' GROUP BY CCC;"))
        stored[row[0]] = std::stol(row[1]);
    long storedTotal = 0;
    for (const auto& [zone, n] : stored) storedTotal += n;
    const size_t half = rss.size() / 2;
    std::printf("\nexit code %d; reports sent %ld, acknowledged %ld, stored %ld: %s\n", rc, reportsSent.load(),
                reportsAcked.load(), storedTotal, stored == expected ? "each acknowledged report stored once" : "MISMATCH");
    if (half >= 1)
        std::printf("RSS: %ld kB at minute 1, %ld kB at minute %zu, %ld kB at the end: %+ld kB over the last half; "
                    "least in the minute: %ld, %ld, %ld kB: %+ld kB\n",
                    rss.front(), rss[half - 1], half, rss.back(), rss.back() - rss[half - 1], lows.front(), lows[half - 1],
                    lows.back(), lows.back() - lows[half - 1]);
    if (half >= 1)
        std::printf("anonymous: %ld kB at minute %zu, %ld kB at the end: %+ld kB; file-backed: %ld kB, %ld kB: %+ld kB\n",
                    anon[half - 1], half, anon.back(), anon.back() - anon[half - 1], file[half - 1], file.back(),
                    file.back() - file[half - 1]);
    std::printf("database file %ld kB; page cache bound %ld kB (cache_size -2000)\n", fileKb(inst.file("ORVA.db")),
                kCacheBoundKb);
    printHandOut(inst, process.output());
    return stored == expected && rc == 0 ? 0 : 1;
}
