// The whole-program tests' process support itself.
#include "support/ServerProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace orva::test
