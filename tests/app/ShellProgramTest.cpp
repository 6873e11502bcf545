// The shell through the real programs: orvaserver on an installation made
// by orva-mkinstall, asked by orvactl over its control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Files.h"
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

    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult startServer() {
        server = std::make_unique<ServerProcess>(*inst);
        // The socket is made once the single-instance lock is held.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && !isSocket(inst->file("orvaserver.ctl")) && server->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (isSocket(inst->file("orvaserver.ctl"))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no control socket; the server's output:\n" << server->output();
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
    ASSERT_TRUE(startServer());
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
    ASSERT_TRUE(startServer());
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
    ASSERT_TRUE(startServer());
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

// A restore checks the whole archive before anything is replaced. Archives
// cut inside the database part (also where the last two bytes happen to be
// equal, as the repeat byte would have them), a FIFO and a directory are all
// refused with exit code 1: the live database keeps a row written after the
// backup and the server answers on. The whole archive then restores and the
// next start succeeds on it.
TEST_F(ShellProgram, RestoreRefusesACutArchiveAndRestoresAWholeOne) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    const std::string good = orva::test::readFile(inst->file("good.bak"));
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");

    const size_t dbStart = 34622;
    std::vector<size_t> cuts = {dbStart + 50, dbStart + 4096, dbStart + 4096 + 1};
    std::vector<size_t> equalEnds;
    for (size_t end = dbStart + 2; end < good.size() - 1; ++end)
        if (good[end - 1] == good[end - 2]) equalEnds.push_back(end);
    ASSERT_GT(equalEnds.size(), 8u);
    for (size_t i = 0; i < equalEnds.size(); i += equalEnds.size() / 6) cuts.push_back(equalEnds[i]);
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        orva::test::writeFile(inst->file("cut.bak"), good.substr(0, cut));
        EXPECT_EQ(orvactl({"restore", "cut.bak"}), 1) << out;
        EXPECT_FALSE(out.empty());
    }
    ASSERT_EQ(mkfifo(inst->file("fifo.bak").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(inst->file("dir.bak").c_str(), 0700), 0);
    for (const char* name : {"fifo.bak", "dir.bak"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(orvactl({"restore", name}), 1) << out;
        EXPECT_NE(out.find("not a regular file"), std::string::npos) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_TRUE(server->running());
    ASSERT_EQ(orvactl({"status"}), 0) << out;
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "1");
    EXPECT_FALSE(orva::pathExists(inst->file("ORVA.restore.db")));

    EXPECT_EQ(orvactl({"restore", "good.bak"}), 0) << out;
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "0");
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(server->waitFor("Control socket ")) << server->output();
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Not even -f writes a backup over the live database, the key file or the
// settings file.
TEST_F(ShellProgram, BackupRefusesTheInstallationsOwnFiles) {
    ASSERT_TRUE(startServer());
    const std::string key = orva::test::readFile(inst->file("icon.dll"));
    for (const char* target : {"ORVA.db", "icon.dll", "orva2.conf"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(orvactl({"backup", "-f", target}), 1) << out;
        EXPECT_NE(out.find("installation's own file"), std::string::npos) << out;
    }
    EXPECT_EQ(orva::test::readFile(inst->file("icon.dll")), key);
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='op1'"), "1");
    ASSERT_EQ(orvactl({"status"}), 0) << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

}  // namespace
