/*
 * Checks two startup helpers. chooseBaseDirectory yields the resolved directory of the executable
 * only for the single argument /STARTUP, and '.' otherwise. InstanceLock lets one holder have a
 * directory's lock file and reports Busy or Failed with a message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Startup.h"
#include "support/TestEnv.h"

using orva::test::TempDir;

namespace {

// Builds a null-terminated argv that points into args, which lives until the call returns.
std::string callWith(std::vector<std::string> args, const std::string& exe) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return orva::chooseBaseDirectory(static_cast<int>(args.size()), argv.data(), exe);
}

TEST(Startup, BaseDirectoryOnlyForTheExactArgument) {
    TempDir dir;
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0700);
    const std::string exe = bin + "/orvaserver";
    orva::test::writeFile(exe, "x");
    const std::string link = dir.file("link-to-server");
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(bin.c_str(), real));

    struct Case {
        std::vector<std::string> args;
        std::string exe;
        std::string expected;
    } cases[] = {
        {{"orvaserver", "/STARTUP"}, exe, real},
        {{"orvaserver", "/STARTUP"}, link, real},  // through a symlink: the real directory
        {{"orvaserver", "/startup"}, exe, "."},
        {{"orvaserver", "/STARTUP "}, exe, "."},
        {{"orvaserver", "/STARTUP", "x"}, exe, "."},
        {{"orvaserver"}, exe, "."},
    };
    // Changing the argument's case, adding a trailing space, adding an extra argument or giving
    // none all yield '.'. A symlinked executable yields the real bin directory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(callWith(c.args, c.exe), c.expected);
    }
}

TEST(Startup, BaseDirectoryOfTheRunningProgram) {
    char real[PATH_MAX];
    ASSERT_TRUE(realpath("/proc/self/exe", real));
    std::string self = real;
    // Expected value: the real path of this test binary up to its last '/'.
    EXPECT_EQ(callWith({"x", "/STARTUP"}, "/proc/self/exe"), self.substr(0, self.rfind('/')));
}

TEST(Startup, SecondInstanceIsBusy) {
    TempDir dir;
    orva::InstanceLock first;
    ASSERT_EQ(first.acquire(dir.path()), orva::InstanceLock::Acquired);
    orva::InstanceLock second;
    std::string error;
    // A second lock on the same directory is Busy, and its error names the lock file.
    EXPECT_EQ(second.acquire(dir.path(), &error), orva::InstanceLock::Busy);
    EXPECT_NE(error.find("another process holds the lock file " + dir.file("Orva-2_server.lock")), std::string::npos)
        << error;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("Orva-2_server.lock").c_str(), &st), 0);
    // The lock file has mode 0600, and a stat of ORVA-2_server.lock must succeed as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stat(dir.file("ORVA-2_server.lock").c_str(), &st), 0);
}

TEST(Startup, UnopenableLockFileFails) {
    orva::InstanceLock lock;
    std::string error;
    // A directory that cannot be opened gives Failed, with 'cannot open' in the error.
    EXPECT_EQ(lock.acquire("/nonexistent/dir", &error), orva::InstanceLock::Failed);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
