// What one console line costs, side by side: written at once (one write per
// line, as stdio's flush did) and queued for the console's writer thread
// (waiting for it every 256 lines, so nothing is dropped and its work is
// counted), into a pipe that a reader drains; and queued while nobody reads
// (the line is dropped and counted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/Console.h"

namespace {

const std::string kLine = "Z karty przyszlo: 3 : d2 : 0101120005AB113001000 : #EVENT \n";

// A pipe whose reader drains it on its own thread until the pipe closes.
struct DrainedPipe {
    DrainedPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        readEnd = fds[0];
        writeEnd = fds[1];
        reader = std::thread([this] {
            char buf[65536];
            while (::read(readEnd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        ::close(writeEnd);
        reader.join();
        ::close(readEnd);
    }
    int readEnd = -1;
    int writeEnd = -1;
    std::thread reader;
};

void BM_ConsoleLineAtOnce(benchmark::State& state) {
    DrainedPipe pipe;
    for (auto _ : state) benchmark::DoNotOptimize(::write(pipe.writeEnd, kLine.data(), kLine.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_ConsoleLineAtOnce);

void BM_ConsoleLineQueued(benchmark::State& state) {
    DrainedPipe pipe;
    orva::ConsoleWriter console(pipe.writeEnd, pipe.writeEnd);
    console.start(1 << 20);
    // Waiting for the writer now and then keeps the queue within its bound,
    // so every line is written and the time per line includes the writer's.
    int64_t n = 0;
    for (auto _ : state) {
        console.write(orva::ConsoleStream::Out, kLine);
        if (++n % 256 == 0) console.drain(10000);
    }
    console.stop(10000);
    state.counters["dropped"] = static_cast<double>(console.dropped());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_ConsoleLineQueued);

void BM_ConsoleLineNobodyReads(benchmark::State& state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    orva::ConsoleWriter console(fds[1], fds[1]);
    console.start(1 << 20);
    for (auto _ : state) console.write(orva::ConsoleStream::Out, kLine);
    console.stop(0);
    state.counters["dropped"] = static_cast<double>(console.dropped());
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_ConsoleLineNobodyReads);

}  // namespace

BENCHMARK_MAIN();
