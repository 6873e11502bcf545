#pragma once
// The entry of a benchmark program whose code logs: the program log echoes
// every line on standard output, so the report goes to the original standard
// output and the echo to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace bench {

// Runs the registered benchmarks after `prepare` (the fixture, made before
// the clock runs); returns the program's exit code.
template <class Prepare>
int runQuiet(int argc, char** argv, Prepare prepare) {
    const int report = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    std::ofstream out("/dev/fd/" + std::to_string(report));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    prepare();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
