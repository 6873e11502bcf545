// The shell through the real programs: orvaserver on an installation made
// by orva-mkinstall, asked by orvactl over its control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"
#include "tests/app/ShellTestSupport.h"

namespace {

// The program entry serves the control socket once the shell is wired into
// it; until then these tests have nothing to talk to.
constexpr bool kEntryServesControlSocket = true;

using orva::test::ServerProcess;
using orva::test::TestInstallation;
using shelltest::T;

class ShellProgram : public shelltest::TextsTest {
protected:

    void SetUp() override {
        if (!kEntryServesControlSocket) GTEST_SKIP() << "orvaserver does not serve the control socket yet";
        inst = std::make_unique<TestInstallation>();
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    }

    void startServer() {
        server = std::make_unique<ServerProcess>(*inst);
        // The socket is made once the single-instance lock is held.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && !isSocket(inst->file("orvaserver.ctl")))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(isSocket(inst->file("orvaserver.ctl"))) << server->output();
    }

    static bool isSocket(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    // orvactl in the installation's directory; its exit code, output in `out`.
    int orvactl(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{ServerProcess::buildProgram("orvactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        out.clear();
        return orva::test::runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath()}, &out, input, inst->dir());
    }

    std::string login(orva::test::WorkstationClient& ws) { return ws.open("op1", "secret1"); }

    std::unique_ptr<TestInstallation> inst;
    std::unique_ptr<ServerProcess> server;
    std::string out;
};

TEST_F(ShellProgram, ExitRefusesAWrongPasswordAndStopsOnTheRightOne) {
    startServer();
    orva::test::WorkstationClient ws({.port = inst->port()});
    ws.connect();
    EXPECT_EQ(login(ws), "#OK");  // op1 is connected: that does not matter to the check

    EXPECT_EQ(orvactl({"exit", "op1"}, "wrong\n"), 1);
    EXPECT_EQ(out, T(622) + "\n");
    EXPECT_TRUE(server->running());
    orva::test::WorkstationClient second({.port = inst->port()});
    second.connect();
    second.exchangeKeys();  // still serving workstations

    EXPECT_EQ(orvactl({"exit", "op1"}, "secret1\n"), 0);
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(inst->scalar("SELECT kind FROM config WHERE name='server'"), "1");
    const std::string newest = inst->scalar("SELECT text FROM Zdarzenie ORDER BY id DESC LIMIT 1");
    EXPECT_NE(newest.find("op1"), std::string::npos) << newest;
}

TEST_F(ShellProgram, StatusAndAboutShowTheServersValues) {
    inst->exec("INSERT INTO config (name, serial) VALUES ('card', 'COM3'), ('card', 'COM1')");
    startServer();
    orva::test::WorkstationClient ws({.port = inst->port()});
    ws.connect();
    EXPECT_EQ(login(ws), "#OK");

    ASSERT_EQ(orvactl({"status"}), 0) << out;
    const std::string ring = inst->scalar("SELECT ring FROM config WHERE name='server'");
    const std::string events = inst->scalar("SELECT COUNT(*) FROM Zdarzenie WHERE kiedy>=?", {ring});
    EXPECT_NE(out.find(T(607) + " " + ring + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(T(608) + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" : " + std::to_string(inst->port()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(T(609) + " 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(T(610) + " " + events + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(T(611) + " COM1, COM3\n"), std::string::npos) << out;
    EXPECT_NE(out.find(T(612) + " 2\n"), std::string::npos) << out;

    ASSERT_EQ(orvactl({"about"}), 0) << out;
    EXPECT_EQ(out, T(600) + "\nv.1.1.2.1  dbv.1.0d\n");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(ShellProgram, BackupThenRestoreEndsTheServer) {
    startServer();
    const std::string key = orva::test::readFile(inst->file("icon.dll"));
    ASSERT_EQ(orvactl({"backup", "out"}), 0) << out;
    const std::string archive = orva::test::readFile(inst->file("out.bak"));
    EXPECT_GE(archive.size(), key.size() + 2);
    EXPECT_EQ(archive.substr(0, key.size()), key);
    EXPECT_EQ(orvactl({"backup", "out"}), 1);  // exists: only with -f
    EXPECT_EQ(orvactl({"backup", "-f", "out"}), 0) << out;

    // Change the database, then restore the archive over it.
    orva::test::WorkstationClient ws({.port = inst->port()});
    ws.connect();
    EXPECT_EQ(login(ws), "#OK");
    const std::string archived = orva::test::readFile(inst->file("out.bak"));
    EXPECT_EQ(orvactl({"restore", "out.bak"}), 0) << out;
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(orva::test::readFile(inst->file("icon.dll")), key);
    EXPECT_EQ(orva::test::readFile(inst->file("ORVA.db")),
              archived.substr(key.size() + 1, archived.size() - key.size() - 2));
}

}  // namespace
