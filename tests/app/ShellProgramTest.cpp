// The shell through the real programs: orvaserver on an installation made
// by orva-mkinstall, asked by orvactl over its control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/ControlClient.h"
#include "app/ControlProtocol.h"
#include "app/Shell.h"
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

// "Józef" with the password "Żółw-12", kept in the installation's code page
// (CP1250) as a workstation sends them: the workstation logs in with those
// bytes, orvactl with the UTF-8 its locale gives; a character the code page
// lacks is refused, naming it, and nothing stops. The stop's record names
// him in the code page.
TEST_F(ShellProgram, NationalLettersLogInFromTheWorkstationAndOrvactl) {
    const std::string jozef = "J\xF3zef", zolw = "\xAF\xF3\xB3w-12";
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, 1)", {jozef, zolw});
    ASSERT_TRUE(startServer());
    orva::test::WorkstationClient ws({.port = inst->port()});
    ws.connect();
    EXPECT_EQ(ws.open(jozef, zolw), "#OK");

    const auto exitAs = [&](const std::string& who, const std::string& password) {
        std::vector<std::string> argv{ServerProcess::buildProgram("orvactl"), "exit", who};
        out.clear();
        return orva::test::runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath(), "LC_ALL=C.UTF-8"}, &out, password + "\n",
                                      inst->dir());
    };
    EXPECT_EQ(exitAs("J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-13"), 1);
    EXPECT_EQ(out, T(622) + "\n");
    EXPECT_EQ(exitAs("J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-\xCE\xA9"), 1);  // an omega
    EXPECT_NE(out.find("code page CP1250 lacks"), std::string::npos) << out;
    EXPECT_TRUE(server->running());

    EXPECT_EQ(exitAs("J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-12"), 0) << out;
    EXPECT_EQ(server->wait(), 1);
    const std::string newest = inst->scalar("SELECT text FROM Zdarzenie ORDER BY id DESC LIMIT 1");
    EXPECT_NE(newest.find(jozef), std::string::npos) << newest;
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

// After an exit or a restore is answered the server lives on for its end.
// Backups, restores and exits asked meanwhile, one every 50 to 150 ms until
// the process has ended and once more after, are each refused as the server
// is ending (exit code 1) or find no server; none is left without a reply,
// and the socket file goes with the server.
TEST_F(ShellProgram, RequestsWhileTheServerEndsAreRefusedOrFindNoServer) {
    const std::string socket = inst->file("orvaserver.ctl");
    const std::vector<std::vector<std::string>> requests = {
        {"backup", "-f", "late"}, {"restore", "round.bak"}, {"exit", "op1"}};
    std::mt19937 random(79);
    for (int round = 0; round < 4; ++round) {
        const bool restore = round % 2 == 1;
        SCOPED_TRACE(restore ? "after a restore" : "after an exit");
        ASSERT_TRUE(startServer());
        ASSERT_TRUE(server->waitFor("Control socket ")) << server->output();
        ASSERT_EQ(orvactl({"backup", "-f", "round"}), 0) << out;
        if (restore)
            ASSERT_EQ(orvactl({"restore", "round.bak"}), 0) << out;
        else
            ASSERT_EQ(orvactl({"exit", "op1"}, "secret1\n"), 0) << out;
        struct Asked {
            std::vector<std::string> argv;
            int code = -1;
            std::string said;
        };
        std::vector<std::unique_ptr<Asked>> asked;
        std::vector<std::thread> askers;
        for (bool ended = false; !ended;) {
            ended = !server->running();  // one more once it has ended
            auto a = std::make_unique<Asked>();
            a->argv = {ServerProcess::buildProgram("orvactl")};
            const auto& args = requests[asked.size() % requests.size()];
            a->argv.insert(a->argv.end(), args.begin(), args.end());
            Asked* p = a.get();
            // Only the exit reads its standard input: a backup or a restore
            // may be gone before the password would be written to it.
            const std::string input = args[0] == "exit" ? "secret1\n" : "";
            askers.emplace_back([this, p, input] {
                p->code = orva::test::runProgram(p->argv, {"ORVA2_CONFIG=" + inst->configPath()}, &p->said, input,
                                                 inst->dir());
            });
            asked.push_back(std::move(a));
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 101));
        }
        for (std::thread& t : askers) t.join();
        EXPECT_EQ(server->wait(), 1) << server->output();
        for (const auto& a : asked) {
            SCOPED_TRACE(a->argv[1]);
            const bool refused = a->code == 1 && a->said == std::string(orva::Shell::kEnding) + "\n";
            const bool noServer = a->code == 2 && a->said.starts_with("orvactl: no server at " + socket + ": ");
            EXPECT_TRUE(refused || noServer) << a->code << " " << a->said;
        }
        EXPECT_FALSE(isSocket(socket));
    }
}

// STATUS and ABOUT waiting behind a restore or an exit (sent with it while
// the server is held stopped, SIGSTOP) and asked at once after its answer:
// each gets a true answer or the ending's refusal, never what a closed
// database gives; asked after the answer, they may also find no server.
TEST_F(ShellProgram, StatusAndAboutBehindARestoreOrAnExitAreTrueOrRefused) {
    const std::string socket = inst->file("orvaserver.ctl");
    auto send = [&](const std::string& request) {
        const int fd = shelltest::connectTo(socket);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    };
    auto answer = [](int fd) {
        std::string bytes;
        char buf[2048];
        ssize_t n;
        while (fd >= 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        orva::control::Reply reply;
        if (!orva::control::decodeReply(bytes, &reply)) reply.lines = {"no reply: " + bytes};
        return reply;
    };
    auto ask = [&](orva::control::Command command) {
        orva::control::Request request;
        request.command = command;
        orva::control::Reply reply;
        std::string error;
        const auto result = orva::control::request(socket, request, 30000, &reply, &error);
        if (result == orva::control::AskResult::NoServer) reply.lines = {"no server"};
        else if (result != orva::control::AskResult::Answered) reply.lines = {"no reply: " + error};
        return reply;
    };
    const std::vector<std::string> ending = {orva::Shell::kEnding};
    auto trueOrRefused = [&](const orva::control::Reply& r, bool status) {
        if (!r.ok) return r.lines == ending;
        if (!status) return r.lines == std::vector<std::string>{T(600), "v.1.1.2.1  dbv.1.0d"};
        return r.lines.size() == 7 && r.lines[0] == T(601) && r.lines[2].starts_with(T(608) + " ") &&
               r.lines[2].ends_with(" : " + std::to_string(inst->port()));
    };
    for (int round = 0; round < 6; ++round) {
        const bool restore = round % 2 == 0;
        SCOPED_TRACE(std::string(restore ? "restore" : "exit") + " round " + std::to_string(round));
        ASSERT_TRUE(startServer());
        ASSERT_TRUE(server->waitFor("Control socket ")) << server->output();
        ASSERT_EQ(orvactl({"backup", "-f", "round"}), 0) << out;
        server->signal(SIGSTOP);
        const int ender = send(restore ? "RESTORE\n" + inst->file("round.bak") + "\n" : "EXIT\nop1\nsecret1\n");
        const int status = send("STATUS\n");
        const int about = send("ABOUT\n");
        server->signal(SIGCONT);
        const orva::control::Reply ended = answer(ender);
        EXPECT_TRUE(ended.ok) << ::testing::PrintToString(ended.lines);
        const orva::control::Reply statusAfter = ask(orva::control::Command::Status);
        const orva::control::Reply aboutAfter = ask(orva::control::Command::About);
        const orva::control::Reply statusWith = answer(status), aboutWith = answer(about);
        EXPECT_TRUE(trueOrRefused(statusWith, true)) << ::testing::PrintToString(statusWith.lines);
        EXPECT_TRUE(trueOrRefused(aboutWith, false)) << ::testing::PrintToString(aboutWith.lines);
        for (const auto& [reply, isStatus] : {std::pair{statusAfter, true}, std::pair{aboutAfter, false}})
            EXPECT_TRUE(reply.lines == std::vector<std::string>{"no server"} || trueOrRefused(reply, isStatus))
                << ::testing::PrintToString(reply.lines);
        EXPECT_EQ(server->wait(), 1) << server->output();
    }
}

}  // namespace
