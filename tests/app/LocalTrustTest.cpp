// Whom the server and its shell trust on the local machine, and where their
// files are: the real orvaserver on an installation made by orva-mkinstall,
// asked by the real orvactl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/ServerProcess.h"

namespace {

using orva::test::ServerProcess;
using orva::test::TempDir;
using orva::test::TestInstallation;

// An installation whose lock files (and so its control socket) lie in the
// folder "locks" beside its settings file, named by a relative path.
class LocalTrust : public ::testing::Test {
protected:
    LocalTrust() : inst({.settings = {{"paths", "lock_dir = locks"}}}) { mkdir(inst.file("locks").c_str(), 0700); }

    std::string socketPath() const { return inst.file("locks/orvaserver.ctl"); }

    // Starts the server in `workDir` (the installation's own folder by
    // default) and waits for its control socket.
    std::unique_ptr<ServerProcess> startServer(const std::string& workDir = "") {
        auto server = std::make_unique<ServerProcess>(inst, std::vector<std::string>{}, "", workDir);
        EXPECT_TRUE(server->waitFor("Control socket " + socketPath())) << server->output();
        return server;
    }

    // orvactl run in `workDir` with ORVA2_CONFIG naming the installation's
    // settings file; its exit code, its output in `out`.
    int orvactl(const std::vector<std::string>& args, const std::string& workDir, const std::string& input = "") {
        std::vector<std::string> argv{ServerProcess::buildProgram("orvactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        out.clear();
        return orva::test::runProgram(argv, {"ORVA2_CONFIG=" + inst.configPath()}, &out, input, workDir);
    }

    TestInstallation inst;
    std::string out;
};

// A relative path in the settings file means the same place to orvactl run
// from any folder as to the server.
TEST_F(LocalTrust, OrvactlFromAnotherFolderFindsTheServer) {
    auto server = startServer();
    TempDir elsewhere;
    EXPECT_EQ(orvactl({"status"}, elsewhere.path()), 0) << out;
    EXPECT_EQ(orvactl({"about"}, "/"), 0) << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Two servers started from different folders with one settings file share
// its lock folder: the second ends at once with 1, naming the lock file.
TEST_F(LocalTrust, SecondServerFromAnotherFolderNamesTheLock) {
    auto first = startServer();
    TempDir elsewhere;
    ServerProcess second(inst, {}, "", elsewhere.path());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.output(), "another process holds the lock file " + inst.file("locks/Orva-2_server.lock") +
                                   ": a server already runs on this installation\n");
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

}  // namespace
