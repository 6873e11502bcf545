/*
 * Exercises ZTSystem::runAndWait, which starts a program by its path with at most one argument and
 * waits within the process_wait timing from Settings. It returns true when the program ran and
 * ended, whatever its exit status. Each test writes a /bin/sh script into a TempDir. The script
 * finds its own directory through $d and reports by writing files there, then moving them into
 * place, so the test never reads half a file. The cases cover argument passing, inherited
 * descriptors, time-outs, start failures, extra environment variables and stopping the calling
 * thread.
 */
#include "Util/ZTSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Util/Thread.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace {

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

// The descriptor the test leaves open (without close-on-exec) to show that
// the child does not inherit it.
constexpr int kLeakFd = 200;

class ZTSystemTest : public ::testing::Test {
protected:
    // Settings::get() outlives each test, so the test value is set here and TearDown puts back the
    // 300000 ms that later tests expect.
    void SetUp() override { orva::Settings::get().setTimingMs("process_wait", 20000); }
    void TearDown() override { orva::Settings::get().setTimingMs("process_wait", 300000); }

    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir.file(name);
        // The header sets d to the script's own directory, which every body uses for its report
        // files.
        writeFile(path, "#!/bin/sh\nd=$(dirname \"$0\")\n" + body);
        // Mode 0700 makes the script executable; the non-executable case relies on writeFile alone
        // not doing so.
        chmod(path.c_str(), 0700);
        return path;
    }

    // True once the process is gone or only a zombie waiting for someone else.
    static bool gone(pid_t pid) {
        // Signal 0 only tests whether the pid exists. A zombie still exists, so its state is read
        // from /proc. The state follows the last ')' and a space, because the name in parentheses
        // may hold either; in "7 (sleep) Z", close+2 is 'Z'.
        if (kill(pid, 0) != 0) return true;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }

    static bool waitGone(pid_t pid) {
        // Polls every 2 ms and gives up with false after 10 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!gone(pid)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    TempDir dir;
};

}  // namespace

TEST_F(ZTSystemTest, PassesTheArgumentAsOneElementAndWaits) {
    const std::string prog = script("show-args.sh",
                                    "printf '%s\\n' \"$#\" > \"$d/out.tmp\"\n"
                                    "printf '%s' \"$1\" >> \"$d/out.tmp\"\n"
                                    "cat > \"$d/stdin\"\n"  // returns at once: input is /dev/null
                                    "if [ -e /proc/$$/fd/200 ]; then echo leaked > \"$d/fd\"; fi\n"
                                    "mv \"$d/out.tmp\" \"$d/out\"\n");
    const int fd = open(prog.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    // If runAndWait lets descriptor 200 through, /proc/$$/fd/200 exists inside the script and it
    // writes "leaked".
    ASSERT_EQ(dup2(fd, kLeakFd), kLeakFd);
    close(fd);

    // Each text carries spaces, quotes or shell syntax. Output of exactly "1\n" plus the text
    // shows that it arrived as one argument, unexpanded.
    const char* args[] = {
        "two words",
        "say \"hi\" and 'bye'",
        "$(touch pwned); rm -rf x | & > y `id` \\ *",
        "-",
    };
    for (const char* arg : args) {
        // The report is removed first so that the previous argument's file cannot satisfy this
        // check.
        std::remove(dir.file("out").c_str());
        EXPECT_TRUE(ZTSystem::runAndWait(ZTString(prog.c_str()), ZTString(arg))) << arg;
        // The wait ended only after the script did: its last step is done.
        EXPECT_EQ(readFile(dir.file("out")), std::string("1\n") + arg) << arg;
        EXPECT_EQ(readFile(dir.file("stdin")), "");
        EXPECT_EQ(readFile(dir.file("fd")), "");
    }
    close(kLeakFd);
    EXPECT_EQ(readFile(dir.file("pwned")), "");
    struct stat st;
    // This checks for pwned relative to the test's own working directory, since the temp-dir check
    // above does not cover it.
    EXPECT_NE(stat("pwned", &st), 0);

    // An empty argument text passes no argument at all.
    EXPECT_TRUE(ZTSystem::runAndWait(ZTString(prog.c_str()), ZTString("")));
    // With no argument, $# is 0 and $1 is empty, so the report is just "0\n".
    EXPECT_EQ(readFile(dir.file("out")), "0\n");
}

TEST_F(ZTSystemTest, KillsAChildThatOutlivesTheTimeOut) {
    // The script starts a grandchild too; both must end with the time-out.
    const std::string prog = script("hang.sh",
                                    "sleep 60 &\n"
                                    "echo $! > \"$d/grandchild\"\n"
                                    "echo $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"\n"
                                    "wait\n");
    // A short time-out, lengthened only when a slow machine killed the script
    // before it could name its processes.
    std::string pid;
    // Tries 100, 200, … 6400 ms, seven calls at most, stopping as soon as the script managed to
    // write its pid.
    for (int64_t timeoutMs = 100; pid.empty() && timeoutMs <= 6400; timeoutMs *= 2) {
        orva::Settings::get().setTimingMs("process_wait", timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ZTSystem::runAndWait(ZTString(prog.c_str()), ZTString("x")));
        // Each call must return within its time-out plus 5 s, far short of the script's 60 s
        // sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs + 5000));
        pid = readFile(dir.file("pid"));
    }
    const std::string grandchild = readFile(dir.file("grandchild"));
    ASSERT_FALSE(pid.empty());
    ASSERT_FALSE(grandchild.empty());
    // Our own child is reaped: not even a zombie remains.
    EXPECT_NE(kill(std::stoi(pid), 0), 0);
    // The grandchild is not the test's child, so it may linger as a zombie; waitGone accepts that.
    EXPECT_TRUE(waitGone(std::stoi(grandchild)));
}

TEST_F(ZTSystemTest, AProgramThatCannotStartReturnsAtOnce) {
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString(dir.file("missing").c_str()), ZTString("a")));
    writeFile(dir.file("not-executable"), "#!/bin/sh\n");
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString(dir.file("not-executable").c_str()), ZTString("a")));
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString(""), ZTString("a")));
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString(), ZTString()));
    // A program is run by its path, never looked up or handed to a shell.
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString("true"), ZTString()));
    EXPECT_FALSE(ZTSystem::runAndWait(ZTString("/bin/true; touch pwned"), ZTString()));
    EXPECT_EQ(ZTSystem::HeapUsage(), 0);
}

TEST_F(ZTSystemTest, AFailingProgramStillCountsAsRunAndEnded) {
    const std::string prog = script("fail.sh", "exit 3\n");
    // Exit status 3 still yields true: the result means started and ended, not succeeded.
    EXPECT_TRUE(ZTSystem::runAndWait(ZTString(prog.c_str()), ZTString("a")));
}

TEST_F(ZTSystemTest, AddsTheExtraVariablesToTheChildsEnvironment) {
    const std::string prog = script("env.sh",
                                    "printf '%s|%s|%s' \"$ORVA2_GSM_PORT\" \"$ORVA2_GSM_DEVICE\" \"$HOME\" > "
                                    "\"$d/env.tmp\"\n"
                                    "mv \"$d/env.tmp\" \"$d/env\"\n");
    // The test process holds an old value; the child must see the extra one instead, while HOME
    // still comes from the inherited environment.
    setenv("ORVA2_GSM_PORT", "old", 1);
    const ZTSystem::Environment extra = {{"ORVA2_GSM_PORT", "COM12"}, {"ORVA2_GSM_DEVICE", "/dev/a b;$(x)"}};
    EXPECT_TRUE(ZTSystem::runAndWait(ZTString(prog.c_str()), ZTString("12"), extra));
    // Removed again so that no other test sees it.
    unsetenv("ORVA2_GSM_PORT");
    const char* home = getenv("HOME");
    EXPECT_EQ(readFile(dir.file("env")), std::string("COM12|/dev/a b;$(x)|") + (home ? home : ""));
}

namespace {

// A Thread that runs one program and notes the result.
class RunnerThread : public Thread {
public:
    explicit RunnerThread(std::string program) : program_(std::move(program)) {}
    ~RunnerThread() override { endThread(); }
    int threadMain(void*) override {
        // result stays -1 until this finishes, then holds 1 or 0.
        result = ZTSystem::runAndWait(ZTString(program_.c_str()), ZTString("x")) ? 1 : 0;
        return 0;
    }
    std::atomic<int> result{-1};

private:
    std::string program_;
};

}  // namespace

TEST_F(ZTSystemTest, TheWaitEndsAndTheChildIsKilledWhenTheCallingThreadStops) {
    // exec makes the recorded pid the sleeping process itself, so killing it ends the script.
    const std::string prog = script("slow.sh", "echo $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"\nexec sleep 60\n");
    RunnerThread runner(prog);
    ASSERT_TRUE(runner.threadStart(false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(dir.file("pid")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string pid = readFile(dir.file("pid"));
    ASSERT_FALSE(pid.empty());
    const auto start = std::chrono::steady_clock::now();
    // Stopping the thread must break the wait within 5 s, with runAndWait returning false and the
    // child reaped.
    runner.threadStop(5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(runner.result.load(), 0);
    EXPECT_NE(kill(std::stoi(pid), 0), 0);
}
