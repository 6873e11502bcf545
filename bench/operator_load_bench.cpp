// Alarms against what operators and outsiders can do to the server: how long
// one operator statement holds the database lock, and how long a report waits
// from its arrival to its acknowledgement while operators and peers without
// credentials press on the server.
//
// The server runs in this process: the database of 1,000 stations
// (BenchDatabase.h) in a memory-backed directory, the container the tests
// assemble, the workstation listener and the picture-device listener with
// their accept loops (no accept pace unless a load says so), a session
// thread per connection, and a line-less receiver whose reports go through the event
// road (Decoder) one after another, each acknowledged by a line stand-in that
// notes the moment. The workstations are the tests' own client, one thread
// each; the operator time limit is 1 s throughout.
//
// In one run:
//   1. The longest lock hold of one operator statement whose text function
//      is called once over operands of megabytes (instr over 2 MB and 1 MB;
//      LIKE and GLOB over 2 MB with a 40,001-byte pattern, below SQLite's
//      50,000-byte pattern limit; trim over 2 MB with a set of 1 MB; replace
//      over 2 MB and 1 MB), each run alone three times, beside the time the
//      same call takes on a connection with SQLite's own functions (run in a
//      child process, killed past --builtin-cap seconds), which is how long
//      it would hold the lock without the bounded replacements.
//   2. Reports offered at random moments, --rate a second on average, for
//      --seconds seconds under each load: none; one operator sending those
//      statements back to back; three operators sending statements that run
//      into the limit back to back; 100 connections from one address
//      trickling a device login a byte a second on the picture-device port
//      (closed ones are made again at once), while a device from another
//      address logs in and reports its input 20 times; the same with 80
//      connections from 20 addresses, more than the places there are; 120
//      connections from 60 addresses trickling their first frame on the
//      workstation port, with the caps of connections not logged in raised
//      to hold them all, at their defaults, and at their defaults with the
//      accept pace of 5 s per address; eight operators whose SELECTs of many NULL cells are
//      not read. The latency runs from a report's arrival (a report held up
//      delays the ones after it, as on a line) to its acknowledgement: p50,
//      p99, max; and, "road max", the longest from the road's call to the
//      acknowledgement (the report's own wait, without the ones before it).
//   3. The peak RSS growth of this process (VmHWM after resetting it through
//      /proc/self/clear_refs, against VmRSS before) while eight operators
//      each select 20,000 rows of 500 NULL columns and stop reading, and
//      while eight select 2,600 such rows, a result just under
//      max_select_bytes, so that the total over all workstations
//      (max_select_total_bytes) is what bounds them. Goal: below
//      max_select_total_bytes plus 64 MB. The readers leave their replies
//      unread until every statement has been answered and --hold seconds
//      more, then close.
//      The same with eight results of 30,000 rows of 17 columns of
//      25-character texts (each under max_select_bytes, the eight together
//      over max_select_total_bytes); and what such a result really takes
//      from the allocator per cell (mallinfo2, one result kept alone)
//      beside what it is charged.
//      The same while six operators select 5 rows of one 12 MiB text each
//      and acknowledge one frame of the reply every 8 s: the session holds
//      the page it is sending besides the result.
//   4. The login times of ten operators (each from its own address,
//      trying again when refused) during the first-frame floods of 2, and
//      how long the trickling connections lived.
//   5. Alarms measured where they wait, at the card: a real card chain line
//      with its default waits serves card 3 on a pseudo-terminal, which
//      takes a report into its queue every --card-every seconds for
//      --card-minutes minutes and sends the first of its queue, repeated
//      every 40 ms until acknowledged. With the default operator time limit
//      (5 s), no operator, then 1, 3 and 10 operators send statements that
//      run into the limit back to back. For each minute: p50 and max of the
//      delay from a report's entry into the card's queue to its
//      acknowledgement (by the minute it entered), and each operator's
//      statements in that minute.
//
// Usage: bench_operator_load_bench [--seconds N] [--rate N] [--hold N]
// [--builtin-cap N] [--card-minutes N] [--card-every N] [--only memory|card]
// [--card-operators N] (defaults 30, 1, 2, 30, 5, 2; --builtin-cap 0 skips
// the built-in runs; --only runs 3. or 5. alone; --card-operators runs 5.
// with that many operators only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "BenchDatabase.h"
#include "BenchLine.h"
#include "BenchServer.h"
#include "Card/OrvaComm.h"
#include "Card/OrvaSystem.h"
#include "Card/TimerCard.h"
#include "DataBase/DataBase.h"
#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "TCP/Admission.h"
#include "TCP/OperatorSql.h"
#include "TCP/ThreadDuv.h"
#include "app/AcceptThread.h"
#include "platform/Memory.h"
#include "platform/Settings.h"
#include "support/DuvDevice.h"
#include "support/FakeCardChain.h"
#include "support/Loopback.h"
#include "support/Tricklers.h"
#include "support/WorkstationClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::test::Tricklers;
using orva::test::WorkstationClient;

constexpr int kLimitMs = 1000;
constexpr int kOperators = 40;  // op0 .. op39, password "pw"
FILE* report = stdout;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string op(int i) { return "op" + std::to_string(i); }

// ----- the statements -----

struct Statement {
    const char* name;
    std::string sql;
};

// One call of a text function over operands of megabytes; instr, LIKE and
// trim first.
std::vector<Statement> longCalls() {
    const std::string two = "printf('%.*c', 2000000, 'a')";
    const std::string one = "printf('%.*c', 1000000, 'a') || 'b'";
    const std::string pattern = "printf('%.*c', 40000, 'a') || 'b'";
    return {
        {"instr", "SELECT instr(" + two + ", " + one + ");"},
        {"LIKE", "SELECT " + two + " LIKE '%' || " + pattern + ";"},
        // The character that matches comes last in the set.
        {"trim", "SELECT trim(" + two + ", printf('%.*c', 1000000, 'b') || 'a');"},
        {"GLOB", "SELECT " + two + " GLOB '*' || " + pattern + ";"},
        {"replace", "SELECT replace(" + two + ", " + one + ", 'x');"},
    };
}

const char* const kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";

// 30,000 rows of 17 columns of 25-character texts.
std::string shortTexts() {
    std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000) SELECT ";
    for (int i = 0; i < 17; ++i) sql += std::string(i ? ", " : "") + "printf('%025d', x + " + std::to_string(i) + ")";
    return sql + " FROM c;";
}

// `rows` rows of 500 NULL columns.
std::string nullCells(int rows) {
    std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                      std::to_string(rows) + ") SELECT NULL";
    for (int i = 1; i < 500; ++i) sql += ", NULL";
    return sql + " FROM c;";
}

// How long the statement runs on a connection with SQLite's own functions,
// in a child process killed after `capSeconds`: ms, or -1 when killed.
// Called before any thread starts.
double builtInMs(const std::string& sql, int capSeconds) {
    int fds[2];
    if (pipe(fds) != 0) return -2;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 30);
        const Clock::time_point t0 = Clock::now();
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        const double ms = msBetween(t0, Clock::now());
        (void)!write(fds[1], &ms, sizeof ms);
        _exit(0);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    double ms = -1;
    if (poll(&p, 1, capSeconds * 1000) == 1 && read(fds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -2;
    if (ms == -1) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    return ms;
}

// ----- the server -----

// The receiver line's stand-in: notes when the road acknowledges a report.
class AckLine : public OrvaComm {
public:
    AckLine() : OrvaComm(ZTString("---"), nullptr) {}
    bool confirmToCard(int) override {
        acked = Clock::now();
        return true;
    }
    Clock::time_point acked;
};

class Server {
public:
    explicit Server(DataBase* db) : kontener(db) {
        wsPort = orva::test::listenOnFreePort(workstations);
        devicePort = orva::test::listenOnFreePort(devices);
    }
    ~Server() {
        ::close(workstations.getSocket());
        ::close(devices.getSocket());
    }
    // The way in and the accept loops, as the program has them; the
    // settings are read by threads from here on.
    void start() {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        admission = std::make_unique<Admission>(static_cast<int64_t>(r.rlim_cur));
        const int wsDoor = admission->addDoor(CClient::door(&kontener, &workstations));
        const int deviceDoor = admission->addDoor(ThreadDuv::door(&kontener));
        admission->threadStart(false);
        wsAcceptor.reset(AcceptThread::workstations(&workstations, [this, wsDoor](SOCKET s, sockaddr_in peer) {
            admission->admit(wsDoor, s, peer);
            return true;
        }));
        deviceAcceptor.reset(AcceptThread::pictureDevices(&devices, [this, deviceDoor](SOCKET s, sockaddr_in peer) {
            admission->admit(deviceDoor, s, peer);
            return true;
        }));
        wsAcceptor->threadStart(false);
        deviceAcceptor->threadStart(false);
    }
    // The accept loops stop and every session ends: the settings may change.
    void stop() {
        wsAcceptor->threadStop(5);
        deviceAcceptor->threadStop(5);
        wsAcceptor.reset();
        deviceAcceptor.reset();
        admission.reset();
        kontener.endSessions();
        const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
        while ((CClient::liveSessions() > 0 || ThreadDuv::liveSessions() > 0) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::Thread::joinEnded(true);
    }

    bench::ServerKontener kontener;
    CTCP workstations, devices;
    int wsPort = 0, devicePort = 0;
    std::unique_ptr<Admission> admission;
    std::unique_ptr<AcceptThread> wsAcceptor, deviceAcceptor;
};

// ----- the loads -----

// A logged-in workstation of operator i.
std::unique_ptr<WorkstationClient> loggedIn(int port, int i, int receiveBuffer = 0) {
    WorkstationClient::Options o;
    o.port = port;
    // Ten operators into the limit each wait for the nine others and their
    // share: far more than a minute.
    o.timeoutMs = 300000;
    o.receiveBufferBytes = receiveBuffer;
    auto ws = std::make_unique<WorkstationClient>(o);
    if (ws->open(op(i), "pw") != "#OK") throw WorkstationClient::Error("login of " + op(i) + " refused");
    return ws;
}

// Operators sending SELECTs back to back, each in turn from `sqls`.
class Operators {
public:
    Operators(int port, std::vector<int> logins, std::vector<std::string> sqls) : each(logins.size()) {
        for (size_t j = 0; j < logins.size(); ++j) threads.emplace_back([this, port, i = logins[j], j, sqls] {
                try {
                    auto ws = loggedIn(port, i);
                    for (size_t n = 0; !stop.load(); ++n) {
                        if (ws->request("SELECT") != "SELECT") throw WorkstationClient::ProtocolError("SELECT");
                        ws->send(sqls[n % sqls.size()]);
                        for (const std::string& page : ws->receivePacked())
                            if (page.find("interrupted") != std::string::npos) ++interrupted;
                        ++statements;
                        ++each[j];
                    }
                    ws->request("LOGOFF");
                } catch (std::exception& e) {
                    std::fprintf(report, "operator %d: %s\n", i, e.what());
                }
            });
    }
    ~Operators() {
        stop = true;
        for (auto& t : threads) t.join();
    }
    std::atomic<int> statements{0}, interrupted{0};
    std::vector<std::atomic<int>> each;  // statements answered, per operator

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Operators whose SELECT of NULL cells is sent and then not read; the
// replies are left unread until release(), then the connections close.
class StoppedReaders {
public:
    StoppedReaders(int port, std::vector<int> logins, const std::string& sql) {
        for (int i : logins) {
            // A small receive buffer: the reply stays on the server's side.
            readers.push_back(loggedIn(port, i, 4096));
            if (readers.back()->request("SELECT") != "SELECT") throw WorkstationClient::ProtocolError("SELECT");
        }
        for (auto& ws : readers) ws->send(sql);
    }
    // Waits until every statement has been answered (the first frame of
    // each reply is there, not read): false after 60 s.
    bool waitAnswered() {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
        for (auto& ws : readers) {
            pollfd p{ws->socket(), POLLIN, 0};
            while (poll(&p, 1, 50) == 0)
                if (Clock::now() > until) return false;
        }
        return true;
    }
    // What each statement gave, from the first page of its reply: "rows",
    // or the refusal ("more than N bytes", "interrupted").
    std::string outcomes() {
        std::map<std::string, int> seen;
        for (auto& ws : readers) {
            std::string what = "no reply";
            try {
                ws->receiveAndAnswer("#OK");  // the page count
                const std::string page = ws->receiveBlob();
                const std::string marker = "SQLITE3_ERROR||";
                const size_t from = page.find(marker);
                what = from == std::string::npos
                           ? "rows"
                           : page.substr(from + marker.size(), page.find("||", from + marker.size()) - from - marker.size());
            } catch (WorkstationClient::Error&) {
            }
            ++seen[what];
        }
        std::string out;
        for (const auto& [what, n] : seen) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        return out;
    }
    void release() { readers.clear(); }

private:
    std::vector<std::unique_ptr<WorkstationClient>> readers;
};

// Operators reading the reply of their SELECT slowly: each frame is
// acknowledged `everyMs` after it came, until stop(). What a session holds
// while it waits (its result and the page it is sending) stays alive.
class SlowReaders {
public:
    SlowReaders(int port, std::vector<int> logins, const std::string& sql, int everyMs) {
        for (int i : logins) {
            auto ws = loggedIn(port, i);
            if (ws->request("SELECT") != "SELECT") throw WorkstationClient::ProtocolError("SELECT");
            readers.push_back(std::move(ws));
        }
        for (auto& ws : readers)
            threads.emplace_back([this, ws = ws.get(), sql, everyMs] {
                try {
                    ws->send(sql);
                    for (int n = 0; !stopped.load(); ++n) {
                        const std::string frame = ws->receive();
                        // The second frame is the first page's length: a
                        // refusal's page is a short record.
                        if (n == 1) (std::stol(frame) > 1000000 ? admitted : refused)++;
                        std::unique_lock<std::mutex> lock(m);
                        if (cv.wait_for(lock, std::chrono::milliseconds(everyMs), [this] { return stopped.load(); }))
                            break;
                        lock.unlock();
                        ws->send("#OK");
                    }
                } catch (std::exception&) {
                }
            });
    }
    ~SlowReaders() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            stopped = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
        readers.clear();
    }
    std::atomic<int> admitted{0}, refused{0};

private:
    std::vector<std::unique_ptr<WorkstationClient>> readers;
    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> stopped{false};
};

// ----- measuring -----

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// The peak RSS starts again from the current one; false when the kernel
// does not allow it.
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

struct Latency {
    std::vector<double> ms;      // from its arrival (due moment)
    std::vector<double> roadMs;  // from the road's call
    int offered = 0;
    int notAcknowledged = 0;
};

// The reports of one load: offered at `rate` a second for `seconds`, each
// decoded by the road and acknowledged; `during` runs on the main thread
// meanwhile (it may be empty).
Latency offerReports(Decoder& road, AckLine& line, int seconds, int rate, int* serial,
                     const std::function<void()>& during = {}) {
    Latency out;
    std::thread reports([&] {
        const char* codes[] = {"1401", "3401", "1130", "1602"};
        // Arrivals at random moments (exponential gaps of mean 1/rate), so
        // that they do not keep step with statements of a fixed length.
        std::mt19937 random(static_cast<unsigned>(*serial) + 1);
        std::exponential_distribution<double> gap(rate);
        Clock::time_point due = Clock::now();
        out.offered = seconds * rate;
        for (int i = 0; i < out.offered; ++i) {
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random)));
            std::this_thread::sleep_until(due);
            const int n = (*serial)++;
            char rec[64];
            std::snprintf(rec, sizeof rec, "0Ad215032215%04X%s%02d%03d", bench::kFirstStation + n % bench::kStations,
                          codes[n % 4], 1 + n % 4, 1 + n % 8);
            cidEvent e(ZTString(rec), false);
            line.acked = Clock::time_point();
            const Clock::time_point called = Clock::now();
            road.decode(&e, false);
            if (line.acked == Clock::time_point()) {
                ++out.notAcknowledged;
            } else {
                out.ms.push_back(msBetween(due, line.acked));
                out.roadMs.push_back(msBetween(called, line.acked));
            }
        }
    });
    if (during) during();
    reports.join();
    return out;
}

void printLatency(const char* load, const Latency& l, const std::string& note) {
    std::fprintf(report, "  %-42s %4d/%-4d %8.1f %8.1f %8.1f %9.1f  %s\n", load, static_cast<int>(l.ms.size()),
                 l.offered, bench::percentile(l.ms, 0.5), bench::percentile(l.ms, 0.99), bench::percentile(l.ms, 1.0),
                 bench::percentile(l.roadMs, 1.0), note.c_str());
    std::fflush(report);
}

// Ten operators log in at once, each from its own address (127.0.0.3 up),
// each trying again while it is refused: their times in ms, -1 for one not
// in after 60 s.
std::vector<double> loginTimes(int port, int firstLogin) {
    std::vector<double> times(10, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            const Clock::time_point t0 = Clock::now();
            while (Clock::now() - t0 < std::chrono::seconds(60)) {
                try {
                    WorkstationClient::Options o;
                    o.port = port;
                    o.sourceAddress = "127.0.0." + std::to_string(3 + i);
                    o.timeoutMs = 30000;
                    WorkstationClient ws(o);
                    if (ws.open(op(firstLogin + i), "pw") == "#OK") {
                        times[static_cast<size_t>(i)] = msBetween(t0, Clock::now());
                        ws.request("LOGOFF");
                        return;
                    }
                } catch (WorkstationClient::Error&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    for (auto& t : threads) t.join();
    return times;
}

// A picture device from 127.0.0.2 logs in, reports its input 3 and logs
// out, `times` times one after another: how many went through, and the
// longest in ms.
std::string deviceNote(int port, int times) {
    int done = 0;
    double longest = 0;
    for (int i = 0; i < times; ++i) {
        const Clock::time_point t0 = Clock::now();
        try {
            orva::test::DuvDevice dev(port, "127.0.0.2");
            if (dev.login("CAM00001", "cam1", "pw1").back() == "#OK" && dev.input("CAM00001", 1, 3) == "#OK" &&
                dev.logout() == "#OK")
                ++done;
        } catch (std::exception&) {
        }
        longest = std::max(longest, msBetween(t0, Clock::now()));
    }
    char b[96];
    std::snprintf(b, sizeof b, "device from another address: %d of %d in, longest %.0f ms", done, times, longest);
    return b;
}

// How long the trickling connections the server closed had lived: those
// closed at once (under 1 s: no place for them) apart from those that held
// one.
std::string lifetimeNote(const Tricklers& flood) {
    std::vector<double> held;
    int atOnce = 0;
    for (double ms : flood.lifetimesMs()) {
        if (ms < 1000) ++atOnce;
        else held.push_back(ms);
    }
    char b[160];
    std::snprintf(b, sizeof b, "tricklers closed %d (%d at once); those that held a place lived p50 %.1f s, max %.1f s",
                  atOnce + static_cast<int>(held.size()), atOnce, bench::percentile(held, 0.5) / 1000.0,
                  bench::percentile(held, 1.0) / 1000.0);
    return b;
}

std::string loginNote(const std::vector<double>& times) {
    std::string s = "operator logins ms:";
    for (double t : times) {
        char b[16];
        std::snprintf(b, sizeof b, " %.0f", t);
        s += b;
    }
    return s;
}

// What one result of shortTexts() really takes from the allocator, and
// what it is charged: "B bytes per cell from the allocator, C charged".
std::string cellCostNote(DataBase& db) {
    auto taken = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    OperatorSql(&db, "op0").select(shortTexts());  // the page cache is filled first
    const double before = taken();
    OperatorSql::Outcome out = OperatorSql(&db, "op0").select(shortTexts());
    out.table();  // the table view the packed send reads
    const double cells = static_cast<double>(out.rows.rows() + 1) * out.rows.columns();
    char b[160];
    std::snprintf(b, sizeof b, "%.1f bytes per cell from the allocator, %.1f charged (%s)", (taken() - before) / cells,
                  static_cast<double>(OperatorSql::resultBytesInUse()) / cells, out.ok() ? "rows" : out.message.c_str());
    return b;
}

// 5., one load: `operators` operators (op0 on) send statements into the
// limit back to back while the card takes a report into its queue every
// `everyMs` for `minutes` minutes; a real line serves the card.
void cardQueue(Server& server, int operators, int minutes, int everyMs) {
    orva::test::FakeSerialDevice dev;
    dev.mapAs("COMBENCH");
    orva::test::FakeCardChain chain(&dev);
    OrvaSystem registry(&server.kontener);
    Clock::time_point t0 = Clock::now();
    while (!chain.isIdentified() && Clock::now() - t0 < std::chrono::seconds(60)) chain.serve(0, false);
    std::vector<int> logins;
    for (int i = 0; i < operators; ++i) logins.push_back(i);
    std::unique_ptr<Operators> load;
    if (operators > 0) load = std::make_unique<Operators>(server.wsPort, logins, std::vector<std::string>{kEndless});
    const int total = minutes * 60000 / everyMs;
    std::vector<std::vector<double>> delays(static_cast<size_t>(minutes));
    std::vector<std::vector<int>> statements(static_cast<size_t>(minutes), std::vector<int>(logins.size(), 0));
    std::vector<int> counted(logins.size(), 0);
    size_t minute = 0;
    auto countStatements = [&] {
        for (size_t j = 0; j < logins.size(); ++j) {
            const int n = load->each[j].load();
            statements[minute][j] = n - counted[j];
            counted[j] = n;
        }
        ++minute;
    };
    int acked = 0;
    t0 = Clock::now();
    const Clock::time_point until = t0 + std::chrono::minutes(minutes) + std::chrono::minutes(2);
    while (chain.isIdentified() && acked < total && Clock::now() < until) {
        const double elapsed = msBetween(t0, Clock::now());
        while (minute < delays.size() && elapsed >= static_cast<double>(minute + 1) * 60000) countStatements();
        const int takenIn = std::min(total, static_cast<int>(elapsed / everyMs) + 1);
        if (chain.serve(acked, acked < takenIn)) {
            const double entered = static_cast<double>(acked) * everyMs;
            delays[std::min(delays.size() - 1, static_cast<size_t>(entered / 60000))].push_back(
                msBetween(t0, Clock::now()) - entered);
            ++acked;
        }
    }
    while (minute < delays.size()) countStatements();  // the last minute, up to the last acknowledgement
    load.reset();
    registry.clearConfig();
    const std::string name = operators == 0 ? "none" : std::to_string(operators);
    if (acked < total)
        std::fprintf(report, "  %-9s %d of %d reports acknowledged%s\n", name.c_str(), acked, total,
                     chain.isIdentified() ? "" : " (the line did not identify the card)");
    for (size_t m = 0; m < delays.size(); ++m) {
        std::string each;
        for (int n : statements[m]) each += std::to_string(n) + " ";
        std::fprintf(report, "  %-9s %6zu %8zu %8.2f %8.2f   %s\n", name.c_str(), m + 1, delays[m].size(),
                     bench::percentile(delays[m], 0.5) / 1000, bench::percentile(delays[m], 1.0) / 1000,
                     each.empty() ? "-" : each.c_str());
    }
    std::fflush(report);
}

// The text after "--name" among the arguments, or "".
std::string textArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = bench::argument(argc, argv, "--seconds", 30);
    const int rate = bench::argument(argc, argv, "--rate", 1);
    const int holdSeconds = bench::argument(argc, argv, "--hold", 2, 0);
    const int builtinCap = bench::argument(argc, argv, "--builtin-cap", 30, 0);
    const int cardMinutes = bench::argument(argc, argv, "--card-minutes", 5);
    const int cardEvery = bench::argument(argc, argv, "--card-every", 2);
    const std::string only = textArgument(argc, argv, "--only");
    const bool all = only.empty();

    // The program log echoes every line on standard output: the report goes
    // to the original standard output, the echo to /dev/null.
    const int reportFd = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    report = fdopen(reportFd, "w");
    signal(SIGPIPE, SIG_IGN);

    // SQLite's own functions first: the children are forked before any
    // thread starts.
    const std::vector<Statement> calls = longCalls();
    std::vector<double> builtIn(calls.size(), 0);
    if (builtinCap > 0 && all)
        for (size_t i = 0; i < calls.size(); ++i) builtIn[i] = builtInMs(calls[i].sql, builtinCap);

    bench::ScratchDir dir(false, "orva-operator-load");
    const std::string file = dir.path() + "/ORVA.db";
    bench::useBenchKeys();
    orva::Settings& s = orva::Settings::get();
    // The allocator as the server sets it at start, before its threads.
    orva::limitAllocatorArenas(s.limit("malloc_arenas"));
    orva::keepLargeBlocksApart();
    s.baseDir = dir.path();
    s.keyLink = orva::test::kTestLinkKey;
    s.setTimingMs("accept_delay", 0);
    s.setTimingMs("operator_sql_limit", kLimitMs);
    {
        sqlite3* db = bench::makeDatabase(file, bench::kDatabaseKey);
        for (int i = 0; i < kOperators; ++i)
            bench::exec(db, "INSERT INTO Pracownik (imie, password, upr) VALUES ('" + op(i) + "', 'pw', 2);");
        // The operators log in from 127.0.0.x.
        bench::exec(db, "INSERT INTO IPAccept (a, b, c, d) VALUES ('127', '0', '0', '*');");
        // A picture device whose input 3 is a burglary of the first station.
        bench::exec(db, "INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', " +
                            std::to_string(bench::kFirstStation) + ", 'cam1', 'pw1');");
        bench::exec(db, "INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) "
                        "VALUES ('CAM00001', 3, '1', '130', '01', '005', 'true');");
        sqlite3_close(db);
    }
    DataBase db;
    if (!db.Open(file.c_str(), bench::kDatabaseKey)) {
        std::fprintf(report, "cannot open the database\n");
        return 1;
    }

    // 1. One statement alone: the longest hold of the lock.
    if (all) {
        std::fprintf(report, "Operator statements alone, time limit %d ms (3 runs each; built-in: the same call with "
                             "SQLite's own functions, cap %d s)\n", kLimitMs, builtinCap);
        std::fprintf(report, "  %-8s %16s %18s  %-14s %s\n", "call", "longest hold ms", "statement ms", "outcome",
                     "built-in ms");
        for (size_t i = 0; i < calls.size(); ++i) {
            double hold = 0, took = 0;
            std::string outcome;
            for (int run = 0; run < 3; ++run) {
                db.resetLongestHold();
                const Clock::time_point t0 = Clock::now();
                const OperatorSql::Outcome out = OperatorSql(&db, "op0").select(calls[i].sql);
                took = std::max(took, msBetween(t0, Clock::now()));
                hold = std::max(hold, static_cast<double>(db.getLongestHoldUs()) / 1000.0);
                outcome = out.ok() ? "done" : out.message;
            }
            char b[32] = "skipped";
            if (builtIn[i] >= 0 && builtinCap > 0) std::snprintf(b, sizeof b, "%.0f", builtIn[i]);
            if (builtIn[i] == -1) std::snprintf(b, sizeof b, "> %d000 (killed)", builtinCap);
            std::fprintf(report, "  %-8s %16.1f %18.1f  %-14s %s\n", calls[i].name, hold, took, outcome.c_str(), b);
            std::fflush(report);
        }
    }

    // 2. to 4. Reports under each load.
    Server server(&db);
    AckLine line;
    Decoder road(&server.kontener, &line);
    int serial = 0;
    auto latencyHeader = [&] {
        std::fprintf(report, "\nReport latency, arrival to acknowledgement, %d reports/s on average for %d s per load\n",
                     rate, seconds);
        std::fprintf(report, "  %-42s %9s %8s %8s %8s %9s  %s\n", "load", "acked", "p50 ms", "p99 ms", "max ms",
                     "road max", "notes");
    };
    auto phase = [&](const std::function<void()>& configure, const std::function<void()>& body) {
        configure();
        server.start();
        db.resetLongestHold();
        body();
        server.stop();
    };
    auto holdNote = [&] {
        char b[48];
        std::snprintf(b, sizeof b, "longest hold %.1f ms", static_cast<double>(db.getLongestHoldUs()) / 1000.0);
        return std::string(b);
    };
    auto defaults = [&] {
        s.setLimit("max_pending_workstations", 32);
        s.setLimit("max_pending_per_address", 4);
    };

    if (all) {
        latencyHeader();
        phase(defaults, [&] { printLatency("none", offerReports(road, line, seconds, rate, &serial), holdNote()); });

        phase(defaults, [&] {
            Operators load(server.wsPort, {1}, {calls[0].sql, calls[1].sql, calls[2].sql});
            const Latency l = offerReports(road, line, seconds, rate, &serial);
            printLatency("instr/LIKE/trim back to back, 1 operator", l,
                         holdNote() + ", statements " + std::to_string(load.statements.load()) + " (" +
                             std::to_string(load.interrupted.load()) + " cut)");
        });

        phase(defaults, [&] {
            Operators load(server.wsPort, {2, 3, 4}, {kEndless});
            const Latency l = offerReports(road, line, seconds, rate, &serial);
            printLatency("statements into the limit, 3 operators", l,
                         holdNote() + ", statements " + std::to_string(load.statements.load()) + " (" +
                             std::to_string(load.interrupted.load()) + " cut)");
        });

        phase(defaults, [&] {
            Tricklers flood(server.devicePort, std::vector<std::string>(100, "127.0.0.1"),
                            std::string("\x0a\x00\x00\x00", 4) + "LOGDUV1.00");
            std::string devices;
            const Latency l = offerReports(road, line, seconds, rate, &serial, [&] {
                const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
                while (flood.closed() < 100 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                devices = deviceNote(server.devicePort, 20);
            });
            printLatency("100 device-port tricklers, one address", l, devices + "; " + lifetimeNote(flood));
        });

        phase(defaults, [&] {
            std::vector<std::string> twenty;
            for (int i = 0; i < 80; ++i) twenty.push_back("127.0.2." + std::to_string(1 + i / 4));
            Tricklers flood(server.devicePort, twenty, std::string("\x0a\x00\x00\x00", 4) + "LOGDUV1.00");
            std::string devices;
            const Latency l = offerReports(road, line, seconds, rate, &serial, [&] {
                // The flood in full swing, its first places old enough to be taken.
                std::this_thread::sleep_for(std::chrono::seconds(4));
                devices = deviceNote(server.devicePort, 20);
            });
            printLatency("80 device-port tricklers, 20 addresses", l, devices + "; " + lifetimeNote(flood));
        });

        // The first frame under the opening key: 4 bytes of length, 10 of text.
        const std::string firstFrame = WorkstationClient({.port = server.wsPort}).wire("PUBLIC_KEY");
        std::vector<std::string> sixty;
        for (int i = 0; i < 120; ++i) sixty.push_back("127.0.1." + std::to_string(1 + i / 2));
        auto firstFrameFlood = [&](const char* name, int firstLogin) {
            Tricklers flood(server.wsPort, sixty, firstFrame);
            std::vector<double> logins;
            const Latency l = offerReports(road, line, seconds, rate, &serial, [&] {
                // The flood in full swing first.
                const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
                while (flood.open() < 100 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                logins = loginTimes(server.wsPort, firstLogin);
            });
            printLatency(name, l, loginNote(logins) + "; " + lifetimeNote(flood));
        };
        phase(
            [&] {
                s.setLimit("max_pending_workstations", 130);
                s.setLimit("max_pending_per_address", 10);
            },
            [&] { firstFrameFlood("120 first-frame tricklers, caps 130/10", 10); });
        phase(defaults, [&] { firstFrameFlood("120 first-frame tricklers, caps 32/4", 20); });
        phase(
            [&] {
                defaults();
                s.setTimingMs("accept_delay", 5000);
            },
            [&] { firstFrameFlood("120 first-frame tricklers, caps 32/4, pace 5 s", 30); });
        s.setTimingMs("accept_delay", 0);
    }

    // 3. Result memory with the readers stopped.
    if (all || only == "memory") {
        const int64_t total = s.limit("max_select_total_bytes");
        std::fprintf(report, "\nPeak RSS growth, eight operators whose SELECTs are not read until all "
                             "are answered and %d s more (goal: below max_select_total_bytes %lld MiB + 64 MB)\n",
                     holdSeconds, static_cast<long long>(total >> 20));
        std::fprintf(report, "  one result of 30000 x 17 texts of 25 characters alone: %s\n", cellCostNote(db).c_str());
        if (!all) latencyHeader();
        struct ResultLoad {
            std::string name, sql;
        };
        const ResultLoad results[] = {
            {"20000 rows x 500 NULL, 8 readers stopped", nullCells(20000)},
            {"2600 rows x 500 NULL, 8 readers stopped", nullCells(2600)},
            {"30000 x 17 texts of 25, 8 readers stopped", shortTexts()},
        };
        for (const ResultLoad& result : results) {
            phase(defaults, [&] {
                long before = 0, peak = 0;
                int64_t counted = 0;
                std::string outcomes;
                const Latency l = offerReports(road, line, seconds, rate, &serial, [&] {
                    const bool reset = resetPeak();
                    before = statusKb("VmRSS");
                    StoppedReaders readers(server.wsPort, {30, 31, 32, 33, 34, 35, 36, 37}, result.sql);
                    if (!readers.waitAnswered()) std::fprintf(report, "  (not every statement answered in 60 s)\n");
                    std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
                    counted = OperatorSql::resultBytesInUse();
                    peak = statusKb("VmHWM");
                    outcomes = readers.outcomes();
                    readers.release();
                    if (!reset) std::fprintf(report, "  (the peak could not be reset: growth since the start)\n");
                });
                char note[200];
                std::snprintf(note, sizeof note, "peak RSS growth %.1f MiB, results alive %.1f MiB counted; %s",
                              static_cast<double>(peak - before) / 1024.0, static_cast<double>(counted) / 1048576.0,
                              outcomes.c_str());
                printLatency(result.name.c_str(), l, note);
            });
        }
    }

    // 3b. Result memory with slow readers of large cells.
    if (all || only == "memory") {
        const int64_t total = s.limit("max_select_total_bytes");
        const int slowSeconds = 8 * 3 + 4;
        std::fprintf(report, "\nPeak RSS growth, six operators whose SELECTs of 5 rows of one 12 MiB text are read "
                             "one frame every 8 s, over %d s (goal: below max_select_total_bytes %lld MiB + 64 MB)\n",
                     slowSeconds, static_cast<long long>(total >> 20));
        phase(defaults, [&] {
            long before = 0, peak = 0;
            int64_t counted = 0;
            int admitted = 0, refused = 0;
            const Latency l = offerReports(road, line, seconds, rate, &serial, [&] {
                const bool reset = resetPeak();
                before = statusKb("VmRSS");
                SlowReaders readers(server.wsPort, {30, 31, 32, 33, 34, 35},
                                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                                    "SELECT printf('%.*c', 12582912, 'a') FROM c;",
                                    8000);
                std::this_thread::sleep_for(std::chrono::seconds(slowSeconds));
                counted = OperatorSql::resultBytesInUse();
                peak = statusKb("VmHWM");
                admitted = readers.admitted.load();
                refused = readers.refused.load();
                readers.stop();
                if (!reset) std::fprintf(report, "  (the peak could not be reset: growth since the start)\n");
            });
            char note[200];
            std::snprintf(note, sizeof note, "peak RSS growth %.1f MiB, results alive %.1f MiB counted; %d admitted, %d refused",
                          static_cast<double>(peak - before) / 1024.0, static_cast<double>(counted) / 1048576.0,
                          admitted, refused);
            printLatency("6 x 5 rows of 12 MiB, read slowly", l, note);
        });
    }

    // 5. Alarms at the card, the default time limit.
    if (all || only == "card") {
        db.insertSQL(ZTString("INSERT INTO config (name, value, kind, serial, beeper, ring) "
                              "VALUES ('card', '3', 1, 'COMBENCH', 'true', '1');"));
        bench::setLineWaits(true);
        s.setTimingMs(TimerCard::kTickSetting, 1000);
        s.setTimingMs("operator_sql_limit", 5000);
        std::fprintf(report, "\nAlarms at the card: a report into the card's queue every %d s for %d min, the line's "
                             "default waits, statements into the limit (5 s) back to back; delay from entry into "
                             "the queue to acknowledgement, by the minute the report entered\n",
                     cardEvery, cardMinutes);
        std::fprintf(report, "  %-9s %6s %8s %8s %8s   %s\n", "operators", "minute", "reports", "p50 s", "max s",
                     "statements per operator in the minute");
        const int one = bench::argument(argc, argv, "--card-operators", -1, 0);
        for (int operators : {0, 1, 3, 10})
            if (one < 0 || operators == one) phase(defaults, [&] { cardQueue(server, operators, cardMinutes, cardEvery * 1000); });
    }

    db.Close();
    return 0;
}
