// The admission of connections under a flood from fresh addresses: the real
// `orvaserver` of the build (or --server PATH) on an installation made by
// `orva-mkinstall`, under a limit of --descriptors (1024) open descriptors
// (prlimit), so that the flood fills what the server holds; and on each
// listener in turn a flood whose connections each come from an address
// never used before, stay silent and are followed, when the server closes
// one, by the next (support/Tricklers.h, ConnectionFlood), as fast as the
// server closes them, with as many open at once as the limit. After a
// warm-up of 2 s it prints, for --seconds N (10) on each port: the
// connections made a second, those the listener closed at once (refused,
// within 100 ms of their connect) and later (taken to make room, or ended at
// their limit), the server's CPU over that time (user and system,
// /proc/<pid>/stat, in % of one processor) and its CPU per connection made.
// It uses the picture-device port 3010: run it while no test runs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BenchServer.h"
#include "support/ServerProcess.h"
#include "support/Tricklers.h"

namespace {

using orva::test::ConnectionFlood;
using orva::test::ServerProcess;
using orva::test::TestInstallation;
using Clock = std::chrono::steady_clock;

// CPU seconds, user and system, of process `pid` so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line, the 12th and 13th after it.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string stringArgument(int argc, char** argv, const char* name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

void floodOne(const char* name, int port, pid_t pid, int seconds, int concurrent) {
    ConnectionFlood flood(ConnectionFlood::Options{.port = port, .concurrent = concurrent});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int atOnce0 = flood.closedAtOnce(), later0 = flood.closedLater(), made0 = flood.made();
    const double cpu0 = cpuSeconds(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    const int made = flood.made() - made0;

    std::printf("%-16s made %7.0f/s  refused %7.0f/s  taken or ended %6.0f/s  server CPU %5.1f%%  %5.1f us a connection\n",
                name, made / wall, (flood.closedAtOnce() - atOnce0) / wall, (flood.closedLater() - later0) / wall,
                100.0 * cpu / wall, made > 0 ? 1e6 * cpu / made : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = bench::argument(argc, argv, "--seconds", 10);
    const int descriptors = bench::argument(argc, argv, "--descriptors", 1024);
    const std::string server = stringArgument(argc, argv, "--server", "");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    TestInstallation inst({.settings = {{"timing", "accept_delay = 5000"}}});
    std::unique_ptr<ServerProcess> process = ServerProcess::withDescriptorLimit(inst, descriptors, server);
    if (!process) {
        std::printf("no prlimit\n");
        return 1;
    }
    if (!process->waitFor("Server ready", std::chrono::seconds(120))) {
        std::printf("the server did not start:\n%s\n", process->output().c_str());
        return 1;
    }
    floodOne("workstations", inst.port(), process->pid(), seconds, descriptors);
    floodOne("picture devices", ServerProcess::kPictureDevicePort, process->pid(), seconds, descriptors);
    process->signal(SIGTERM);
    const int code = process->wait();
    if (code == 0) return 0;
    const std::string out = process->output();
    std::printf("the server ended with %d; its last output:\n%s\n", code,
                out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    return 1;
}
