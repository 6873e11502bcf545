// The real server as a child process on an installation made by the real
// installation tool.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/ChildProcess.h"
#include "support/HeldPort.h"
#include "support/Loopback.h"
#include "support/ProgramLog.h"
#include "support/ServerProcess.h"
#include "support/StdoutWatch.h"

using orva::test::HeldPort;
using orva::test::ServerProcess;
using orva::test::TestInstallation;

namespace {

constexpr int kPictureDevicePort = 3010;
const char* const kReady = "Server ready";

// The texts of the newest rows of Zdarzenie, newest first.
std::vector<std::string> newestTexts(TestInstallation& inst, int n) {
    std::vector<std::string> texts;
    for (auto& row : inst.query("SELECT text FROM Zdarzenie ORDER BY id DESC LIMIT ?;", {std::to_string(n)}))
        texts.push_back(row[0]);
    return texts;
}

bool accepts(int port) {
    int fd = orva::test::connectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(Server, StartsServesAndStopsOnASignal) {
    TestInstallation inst;
    inst.exec("INSERT INTO Zdarzenie (linia, kiedy, ident, kind, text, obsl, cid, systemTime) "
              "VALUES (1, '2026-01-02 03:04:05', 4660, 1, 'alarm', 0, 1, '2026-01-02 03:04:05');");
    {
        ServerProcess server(inst);
        ASSERT_TRUE(server.waitFor(kReady)) << server.output();
        EXPECT_NE(server.output().find("inInitEvent arrayEvent->size() = 1"), std::string::npos);
        EXPECT_TRUE(accepts(inst.port()));
        EXPECT_TRUE(accepts(kPictureDevicePort));
        // The first start after the installation's orderly state records the start only.
        EXPECT_EQ(newestTexts(inst, 2), (std::vector<std::string>{"Uruchomienie serwera", "alarm"}));
        EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "-1");

        // A second instance ends at once with 1 and one line naming the lock.
        ServerProcess second(inst);
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.output(), "another process holds the lock file " + inst.file("Orva-2_server.lock") +
                                       ": a server already runs on this installation\n");

        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
    // No close event: the next start finds the run unended.
    EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "-1");
    ServerProcess again(inst);
    ASSERT_TRUE(again.waitFor(kReady)) << again.output();
    EXPECT_EQ(newestTexts(inst, 2),
              (std::vector<std::string>{"Uruchomienie serwera", "Nieprawidłowe zamknięcie serwera"}));
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

TEST(Server, APortInUseEndsWithTwoAndNoCloseEvent) {
    // A port the test gives is kept even when taken; port 3010 is had
    // (support/ServerProcess.h) while the test holds it.
    TestInstallation inst({.settings = {}, .port = TestInstallation::freePort()});
    orva::test::PictureDevicePortTurn devices;
    for (int port : {inst.port(), kPictureDevicePort}) {
        SCOPED_TRACE(port);
        HeldPort held(port);
        ASSERT_GE(held.fd, 0);
        const std::string before = inst.scalar("SELECT max(id) FROM Zdarzenie;");
        ServerProcess server(inst);
        EXPECT_EQ(server.wait(), 2) << server.output();
        // Only the start record: no close event after it.
        EXPECT_EQ(newestTexts(inst, 1), (std::vector<std::string>{"Uruchomienie serwera"}));
        EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "-1");
    }
}

TEST(Server, AFailedDatabaseCheckStopsInOrderNamingTheSystem) {
    TestInstallation inst;
    inst.exec("DROP TABLE ArchiveEvent;");
    ServerProcess server(inst);
    EXPECT_EQ(server.wait(), 1);
    const std::string out = server.output();
    EXPECT_NE(out.find("UWAGA"), std::string::npos) << out;
    EXPECT_NE(out.find("SELECT name FROM sqlite_master WHERE type='table' AND name='ArchiveEvent';"),
              std::string::npos);
    auto rows = inst.query("SELECT text, kto FROM Zdarzenie ORDER BY id DESC LIMIT 1;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0].find("SYSTEM"), std::string::npos);
    EXPECT_EQ(inst.scalar("SELECT kind FROM config WHERE name='server';"), "1");
}

TEST(Server, StartupTakesTheExecutablesDirectory) {
    TestInstallation inst;
    // A copy of the program in a fresh folder (its lock and control socket
    // go there, not into the build folder another suite shares); the
    // installation lies beside a link to it. "/STARTUP" from another working
    // directory still finds the copy's folder.
    orva::test::TempDir programDir;
    const std::string program = programDir.file("orvaserver");
    std::filesystem::copy_file(ServerProcess::buildProgram("orvaserver"), program);
    const std::string link = inst.file("orvaserver");
    ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
    ServerProcess server(inst, {"/STARTUP"}, link, "/");
    // The link resolves to the copy's folder, which holds no database: the
    // check fails there, proving the real directory was taken.
    EXPECT_NE(server.wait(), 0);
    EXPECT_NE(server.output().find("Startup " + programDir.path()), std::string::npos) << server.output();
}

// The port the installation chose is taken by someone else before the
// server starts (a listener on one loopback address only, which a probe
// on 127.0.0.1 does not see): the server still starts, on another port.
TEST(Server, StartsWhenItsChosenPortIsTakenBeforeTheStart) {
    TestInstallation inst;
    const int chosen = inst.port();
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(chosen));
    inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor(kReady)) << server.output();
    EXPECT_NE(inst.port(), chosen);
    EXPECT_NE(server.output().find("workstations on port " + std::to_string(inst.port())), std::string::npos)
        << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    close(other);
}

// The README's run command makes its installation with orva-mkinstall and
// starts the server in it: the program log's folder is there and receives
// the start records. An installation made before the tool made the folder
// gets it from the server at start.
TEST(Server, ProgramLogFolderIsThereAndReceivesTheStartRecords) {
    TestInstallation inst;
    EXPECT_TRUE(std::filesystem::is_directory(inst.file("files")));
    for (bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "installation without the folder" : "installation of today");
        if (madeBefore) std::filesystem::remove_all(inst.file("files"));
        ServerProcess server(inst);
        ASSERT_TRUE(server.waitFor(kReady)) << server.output();
        const auto records =
            orva::test::decodeLogRecords(orva::test::readFile(inst.file("files/log.dat")), orva::test::kTestLogKey);
        bool started = false;
        for (const std::string& r : records) started = started || r.starts_with("startProgram");
        EXPECT_TRUE(started) << records.size() << " records";
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
}

}  // namespace

// The texts a missing language file or database raises name no cause; a
// line of the log beside each names the file and what is wrong.
TEST(Server, AMissingFileIsNamedBeforeItsMessage) {
    struct Case {
        std::string file;
        std::string cause;
        std::string message;
    } cases[] = {
        {"data.dat", ": cannot open it: No such file or directory", "Incorrect charset file data ./data.dat"},
        {"ORVA.db", ": 14 - unable to open database file (the file does not exist)",
         "Plik bazy jest uzywany przez inny program."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TestInstallation inst;
        std::filesystem::remove(inst.file(c.file));
        ServerProcess server(inst);
        EXPECT_NE(server.wait(), 0);
        // The cause is logged on the standard output and the message shown on
        // the error stream: which of them the merged output shows first is
        // not fixed, so each is looked for as a line of its own.
        const std::string out = "\n" + server.output();
        EXPECT_EQ(orva::test::StdoutWatch::occurrences(out, inst.file(c.file) + c.cause + "\n"), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Every setting is checked at start: a value that is not allowed ends the
// start with 3 and a line naming its section, setting, value and range; a
// name the program does not know gives one warning, and the server starts.
TEST(Server, SettingsAreCheckedAtStart) {
    TestInstallation inst;
    const std::string installed = orva::test::readFile(inst.configPath());
    // The line number of the n-th line after the section line that follows the installed text.
    auto at = [&](int n) { return std::to_string(std::count(installed.begin(), installed.end(), '\n') + 1 + n); };
    struct Case {
        std::string extra;
        std::string line;
        bool starts;
    } cases[] = {
        {"[timing]\ncard_timer_tick = 0\n",
         "[timing] card_timer_tick = \"0\" must be a whole number from 1 to 60000\n", false},
        {"[limits]\nmax_args = 64k\n", "[limits] max_args = \"64k\" must be a whole number from 1 to 65536\n", false},
        {"[timing]\ncard_timer_tick = 60000\n[limits]\nmax_arg = 5\n",
         "names [limits] max_arg, which this program does not know; it is ignored\n", true},
        // A bad folder given first and a good one after it: the last holds,
        // and the first does not pass unsaid.
        {"[paths]\nlock_dir = /nonexistent\nLOCK_DIR = .\n",
         "names [paths] LOCK_DIR, which is given twice, at lines " + at(1) + " and " + at(2) +
             "; the value at line " + at(2) + " holds\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        orva::test::writeFile(inst.configPath(), installed + c.extra);
        ServerProcess server(inst);
        if (!c.starts) {
            EXPECT_EQ(server.wait(), 3);
            EXPECT_EQ(server.output(), "settings file " + inst.configPath() + ": " + c.line);
            continue;
        }
        ASSERT_TRUE(server.waitFor(kReady)) << server.output();
        const std::string out = server.output();
        // The warning goes to the error stream and the log to the standard
        // one: which of them the merged output shows first is not fixed.
        EXPECT_NE(("\n" + out).find("\nwarning: settings file " + inst.configPath() + " " + c.line),
                  std::string::npos)
            << out;
        EXPECT_EQ(orva::test::StdoutWatch::occurrences(out, "warning:"), 1) << out;
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
}

namespace {

// A settings path that is a folder, missing or unreadable ends the start with
// 3 and one line naming the path and the cause, before anything else is
// said or read.
TEST(Server, ASettingsPathThatCannotBeReadEndsTheStartWithThree) {
    TestInstallation inst;
    const std::string closed = inst.file("closed.conf");
    orva::test::writeFile(closed, orva::test::readFile(inst.configPath()));
    chmod(closed.c_str(), 0600);
    struct Case {
        std::string path;
        std::string line;
        bool asStranger;  // read by a user that may not read it
    } cases[] = {
        {inst.dir(), "cannot read settings file " + inst.dir() + ": it is a folder\n", false},
        {inst.file("gone.conf"), "cannot open settings file " + inst.file("gone.conf") + ": No such file or directory\n",
         false},
        {closed, "cannot open settings file " + closed + ": Permission denied\n", true},
    };
    const std::string program = ServerProcess::buildProgram("orvaserver");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        orva::test::ChildResult r = orva::test::runInChild([&] {
            if (chdir(inst.dir().c_str()) != 0) _exit(91);
            if (c.asStranger) {
                // Root reads any file: the server runs as a user the file is closed to.
                if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(47999, 47999, 47999) != 0 ||
                                       setresuid(47999, 47999, 47999) != 0))
                    _exit(90);
                if (geteuid() != 0) chmod(c.path.c_str(), 0);
            }
            setenv("ORVA2_CONFIG", c.path.c_str(), 1);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(92);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out + r.err, c.line);
    }
}

}  // namespace
