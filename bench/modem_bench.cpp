// A picture device's call on the answering modem, end to end at the line's
// speed: the device (the tests' own, which shares no code with the server's
// frames) logs in, reports 2 inputs, uploads a picture of 20 or 60 KB in
// pieces of 4000 bytes, sends KAL and logs off; the server side is the
// session as the modem line runs it, inline on a thread holding the port
// lock, over the modem line's serial stream (38,400 baud, a poll pause of
// modem_read_poll, 1000 ms), on the database of 1,000 stations with the RSA
// key size of the server.
//
// A pseudo-terminal has no speed, so the device plays the line: what it
// sends leaves at 3,840 bytes a second (8N1), and what the server sends is
// seen once its bytes would have crossed. The report gives the call's time
// (from the opening frame to the answer to OFF), its bytes' time at the
// line's speed (both ways), and their ratio (the goal: within 1.3), side by
// side for a stream whose empty polls sleep their whole pause (wake 0, the
// line before) and one that reads a frame as its bytes arrive (wake 1, as
// the modem line sets its stream now).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "BenchDatabase.h"
#include "BenchServer.h"
#include "Card/OrvaModem.h"
#include "DataBase/DataBase.h"
#include "IO/StreamDataComm.h"
#include "QuietMain.h"
#include "TCP/DuvLink.h"
#include "TCP/ThreadDuv.h"
#include "platform/Settings.h"
#include "support/DuvDevice.h"
#include "support/FakeSerialDevice.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBaud = 38400;
constexpr double kBytesPerSecond = kBaud / 10.0;

struct Server {
    Server() : dir(false, "orva-modem-bench") {
        const std::string file = dir.path() + "/ORVA.db";
        bench::useBenchKeys();
        orva::Settings::get().baseDir = dir.path();
        std::filesystem::create_directories(dir.path() + "/files");  // the program log's
        sqlite3* raw = bench::makeDatabase(file, bench::kDatabaseKey);
        bench::exec(raw, "INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', " +
                             std::to_string(bench::kFirstStation) + ", 'cam1', 'pw1');");
        bench::exec(raw, "INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) "
                         "VALUES ('CAM00001', 3, '1', '130', '01', '005', 'true');");
        sqlite3_close(raw);
        if (!db.Open(file.c_str(), bench::kDatabaseKey)) std::abort();
        kontener = std::make_unique<bench::ServerKontener>(&db);
    }
    bench::ScratchDir dir;
    DataBase db;
    std::unique_ptr<bench::ServerKontener> kontener;
};

Server* g_server = nullptr;

// One call; its time in seconds, and the bytes both ways in *bytes.
double oneCall(bool wake, size_t pictureBytes, int seed, size_t* bytes) {
    orva::test::FakeSerialDevice line;
    StreamDataComm stream;
    stream.setMode(CRS::MODEM);
    stream.setTimeOut(static_cast<int>(orva::Settings::get().timingMs(OrvaModem::kReadPollSetting)));
    if (!stream.open(ZTString(line.slavePath().c_str()))) std::abort();
    stream.setWakeOnInput(wake);
    std::thread call([&] {
        stream.lock();
        DuvSerialLink link(&stream, [] { return false; });
        (new ThreadDuv(g_server->kontener.get(), &link))->runProcess();  // frees itself
        stream.unlock();
    });
    orva::test::DuvDevice dev(&line, kBaud);
    const SteadyClock::time_point t0 = SteadyClock::now();
    bool ok = dev.login("CAM00001", "cam1", "pw1").back() == "#OK";
    ok = ok && dev.input("CAM00001", 1, 3) == "#OK" && dev.input("CAM00001", 1, 3) == "#OK";
    ok = ok && dev.picture(orva::test::DuvDevice::obr(2024, 1, 2, 3, 4, 5, 1, 2, static_cast<uint32_t>(seed)),
                           orva::test::DuvDevice::jpeg(pictureBytes, seed)) == "#OK";
    ok = ok && dev.request("KAL") == "#OK" && dev.logout() == "#OK";
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    call.join();
    if (!ok) std::fprintf(stderr, "modem_bench: the call was not answered as expected\n");
    *bytes = dev.lineBytes();
    return seconds;
}

void BM_ModemCall(benchmark::State& state) {
    const bool wake = state.range(0) != 0;
    const size_t pictureBytes = static_cast<size_t>(state.range(1)) * 1024;
    double callSeconds = 0, lineSeconds = 0;
    int seed = 0;
    for (auto _ : state) {
        size_t bytes = 0;
        const double s = oneCall(wake, pictureBytes, ++seed, &bytes);
        state.SetIterationTime(s);
        callSeconds += s;
        lineSeconds += static_cast<double>(bytes) / kBytesPerSecond;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["call_s"] = callSeconds / n;
    state.counters["bytes_s"] = lineSeconds / n;
    state.counters["ratio"] = callSeconds / lineSeconds;
}
BENCHMARK(BM_ModemCall)
    ->ArgNames({"wake", "picture_kb"})
    ->Args({0, 20})
    ->Args({1, 20})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runQuiet(argc, argv, [] { g_server = new Server(); });
}
