// The whole-program tests' process support itself.
#include "support/ServerProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace orva::test {
namespace {

// Whether the process has ended (gone, or a zombie its new parent has not
// reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state)) return true;
    return state == "Z" || state == "X";
}

// A program a test started ends with the test process, also when that is
// killed (as a time-out kills it): a server left behind would keep port
// 3010 and open its gone port's path again, taking the pseudo-terminal of a
// later test that got the same number.
TEST(ServerProcessSupport, AProgramEndsWithTheTestProcessThatStartedIt) {
    TempDir dir;
    const std::string pidFile = dir.file("pid");
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        std::string out;
        runProgram({"/bin/sh", "-c", "echo $$ > " + pidFile + ".part && mv " + pidFile + ".part " + pidFile +
                                         " && exec sleep 600"},
                   {}, &out);
        _exit(0);
    }
    pid_t program = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program == 0 && std::chrono::steady_clock::now() < limit) {
        std::ifstream in(pidFile);
        if (!(in >> program)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    ASSERT_GT(program, 0) << "the program did not start";
    const auto endLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended(program) && std::chrono::steady_clock::now() < endLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool gone = ended(program);
    if (!gone) kill(program, SIGKILL);
    EXPECT_TRUE(gone) << "program " << program << " outlived the test process that started it";
}

// Whether this process holds, or waits for, a flock on the file at `path`
// (as the system's table of locks tells).
bool locksFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string word, pid, file;
        words >> word;  // "N:"
        if (!(words >> word)) continue;
        if (word == "->") words >> word;
        if (word != "FLOCK") continue;
        words >> word >> word >> pid >> file;  // ADVISORY WRITE pid major:minor:inode
        if (pid == std::to_string(getpid()) && file.substr(file.rfind(':') + 1) == std::to_string(st.st_ino))
            return true;
    }
    return false;
}

// A test process with a network of its own has a port 3010 of its own: its
// server takes no turn on the machine's 3010 with other test processes,
// binds its own, and is reached there from any loopback address.
// A program that ends without reading its input (a refusal needs none)
// leaves the test process running: the input it was given, more than the
// pipe holds, finds the reader gone.
TEST(ServerProcessSupport, InputToAProgramThatHasEndedEndsNotTheTest) {
    std::string out;
    EXPECT_EQ(runProgram({"/bin/true"}, {}, &out, std::string(1 << 20, 'x')), 0);
}

TEST(ServerProcessSupport, ANetworkOfItsOwnHasAPort3010OfItsOwn) {
    if (!ownNetwork()) GTEST_SKIP() << "the test process runs on the machine's network";
    const auto network = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
    };
    EXPECT_NE(network(getpid()), network(getppid()));

    TestInstallation inst;
    ServerProcess server(inst);
    ASSERT_TRUE(server.started({"Server ready"}));
    EXPECT_FALSE(locksFile(machineLockFile("port" + std::to_string(ServerProcess::kPictureDevicePort))));
    const int device = connectLoopback(ServerProcess::kPictureDevicePort, "127.0.0.7");
    EXPECT_GE(device, 0);
    if (device >= 0) close(device);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace orva::test
