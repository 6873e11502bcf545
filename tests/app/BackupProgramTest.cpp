// Backup, archive and restore through the real programs, while a card chain
// reports: orvaserver on an installation made by orva-mkinstall, asked by
// orvactl, and orva-installer archiving the same installation.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "app/ControlProtocol.h"
#include "app/Shell.h"
#include "DataBase/ScrambleVfs.h"
#include "platform/Files.h"
#include "support/DatabaseHolder.h"
#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/StdoutWatch.h"
#include "support/TestDatabase.h"
#include "support/WorkstationClient.h"
#include "tests/app/ShellTestSupport.h"

namespace orva::test {
namespace {

const char* const kReady = "Server ready";
constexpr size_t kDatabaseStart = kArchiveKeySize + 1;

// Card 3 reporting on its own thread: report i again until it is
// acknowledged, then the next one, at most one every `paceMs`.
class ReportingCard {
public:
    ReportingCard(FakeSerialDevice* dev, int paceMs) : chain_(dev), paceMs_(paceMs) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReportingCard() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Reports acknowledged so far: numbers 0 to acknowledged() - 1.
    int acknowledged() const { return acked_.load(); }
    // Waits until at least n reports are acknowledged.
    bool waitFor(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (acked_.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return acked_.load() >= n;
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            if (std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (chain_.serve(acked_.load())) {
                acked_.fetch_add(1);
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(paceMs_);
            }
        }
    }

    FakeCardChain chain_;
    int paceMs_;
    std::atomic<bool> stop_{false};
    std::atomic<int> acked_{0};
    std::thread thread_;
};

std::string zoneOf(int report) {
    char zone[8];
    std::snprintf(zone, sizeof zone, "%03d", report % 1000);
    return zone;
}

class BackupProgram : public ::testing::Test {
protected:
    void SetUp() override {
        inst = chainInstallation(dev);
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    }

    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult startServer() {
        server = std::make_unique<ServerProcess>(*inst);
        return server->started({kReady, "Control socket "});
    }

    // 32 MB of pages in table ballast (8 rows), made before the server starts.
    void addBallast() {
        inst->exec("CREATE TABLE ballast (b BLOB)");
        for (int i = 0; i < 8; ++i) inst->exec("INSERT INTO ballast VALUES (randomblob(4000000))");
    }

    // Ends the server as a signal does: exit code 0.
    void stopServer() {
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
    }

    int run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{ServerProcess::buildProgram(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        out.clear();
        return runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath()}, &out, "", inst->dir());
    }
    int orvactl(const std::vector<std::string>& args) { return run("orvactl", args); }

    // A program of the build in a child of its own, its standard input read
    // from the file `input` and its output dropped or written to the file
    // `output`, to be interrupted or killed.
    pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& output = "",
                const std::string& input = "") {
        return startProgram(*inst, program, args, output, input);
    }

    // An archive of the installation's key file and `database` as the
    // database part.
    std::string archiveOf(const std::string& database) const {
        const std::string key = readFile(inst->file("icon.dll"));
        return key + key.back() + database + database.back();
    }

    // The database part of an archive file, laid out as "ORVA.db" in `dir`.
    static void unpack(const std::string& archivePath, const std::string& dir) {
        const std::string archive = readFile(archivePath);
        writeFile(dir + "/ORVA.db", archive.substr(kDatabaseStart, archive.size() - kDatabaseStart - 1));
    }

    // Holds the database locked against a backup's copy while it lives.
    using Holder = DatabaseHolder;

    // Whether the process waits in poll: orvactl has sent its request and
    // waits for the reply.
    static bool waitsForReply(pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
            const long number = std::strtol(call.c_str(), nullptr, 10);
            if (!call.empty() && call[0] != 'r' && (number == SYS_poll || number == SYS_ppoll)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // What a backup to `target` under way has beside the database: its
    // scratch copy, its record and its unfinished archive.
    std::vector<std::string> backupFiles(const std::string& target) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(inst->dir())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("ORVA.copy-") || name.starts_with("ORVA.unfinished-") ||
                name.find(target) != std::string::npos)
                names.push_back(name);
        }
        return names;
    }
    // Waits until a backup's copy has begun: its scratch file is there.
    bool copyBegun() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            for (const std::string& name : backupFiles("ORVA.copy-"))
                if (name.starts_with("ORVA.copy-")) return true;
            if (std::chrono::steady_clock::now() >= limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    FakeSerialDevice dev;
    std::unique_ptr<TestInstallation> inst;
    std::unique_ptr<ServerProcess> server;
    std::string out;
};

// A restore of a database the server would not start on is refused with
// what is wrong; the server serves on and its database keeps a row written
// after the backup.
TEST_F(BackupProgram, RestoreRefusesADatabaseTheServerWouldNotStartOn) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");
    struct Case {
        const char* name;
        const char* change;  // on the archived database; empty: an unindexed row
        const char* message;
    };
    const Case cases[] = {
        {"version 1.0c", "UPDATE config SET version='1.0c' WHERE name='version'",
         "is of version 1.0c, where this server reads 1.0d"},
        {"no Zdarzenie", "DROP TABLE Zdarzenie", "has no table Zdarzenie"},
        {"torn: an index entry missing", "", "fails its integrity check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir part;
        unpack(inst->file("good.bak"), part.path());
        TestDatabase db(TestDatabase::Options{.dir = part.path(), .existing = true});
        if (*c.change)
            db.exec(c.change);
        else
            db.insertUnindexedRow("zdarzenie_kiedy", "INSERT INTO Zdarzenie (kiedy) VALUES ('2024-01-01 00:00:00')");
        writeFile(inst->file("bad.bak"), archiveOf(readFile(part.file("ORVA.db"))));
        EXPECT_EQ(orvactl({"restore", "bad.bak"}), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_TRUE(server->running());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "1");
    EXPECT_FALSE(pathExists(inst->file(kBeforeRestoreFileName)));
    EXPECT_FALSE(pathExists(inst->file("ORVA.restore.db")));
    stopServer();
}

// A good archive restored while the card reports: the answer names how many
// events the replaced database holds beyond the archive, that database is
// kept with every report acknowledged before the restore, and the next start
// serves the archive's database.
TEST_F(BackupProgram, RestoreWhileACardReportsKeepsEveryAcknowledgedReport) {
    ASSERT_TRUE(startServer());
    ReportingCard card(&dev, 20);
    ASSERT_TRUE(card.waitFor(3)) << server->output();
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    const int atBackup = card.acknowledged();
    ASSERT_TRUE(card.waitFor(atBackup + 5)) << server->output();

    ASSERT_EQ(orvactl({"restore", "good.bak"}), 0) << out;
    const std::string answer = out;
    EXPECT_EQ(server->wait(), 1);
    card.stop();
    const int acknowledged = card.acknowledged();

    // Every acknowledged report is in the kept database, once.
    TempDir kept;
    ASSERT_EQ(link(inst->file(kBeforeRestoreFileName).c_str(), kept.file("ORVA.db").c_str()), 0);
    TestDatabase before(TestDatabase::Options{.dir = kept.path(), .existing = true});
    for (int i = 0; i < acknowledged; ++i)
        EXPECT_EQ(before.scalar("SELECT COUNT(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zoneOf(i)}), "1") << i;
    // The answer counts the events above the archive's newest.
    const std::string newest = inst->scalar("SELECT MAX(id) FROM Zdarzenie");
    const std::string beyond = before.scalar("SELECT COUNT(*) FROM Zdarzenie WHERE id > ?", {newest});
    EXPECT_GE(std::stoi(beyond), acknowledged - atBackup);
    EXPECT_NE(answer.find(" holds " + beyond + " events stored after the archive's newest (id above " + newest + ")"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(inst->file(kBeforeRestoreFileName)), std::string::npos) << answer;
    struct stat st {};
    ASSERT_EQ(stat(inst->file(kBeforeRestoreFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next start serves the archive's database: the reports acknowledged
    // after the backup are not in it.
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zoneOf(acknowledged - 1)}),
              "0");
    ASSERT_TRUE(startServer());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

// A restore asked while an operator's statement holds the database lock
// across a minute boundary, the scheduler's minute pass waiting behind it:
// the answer is "Restore done", the server ends with exit code 1 and the
// next start serves the archive's database.
TEST_F(BackupProgram, ARestoreAskedDuringAMinutePassHeldUpByAnOperatorEnds) {
    // Longer than a minute: whenever it starts, the statement outlasts the
    // next minute boundary.
    inst = chainInstallation(dev, {{"timing", "operator_sql_limit = 65000"}});
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");

    WorkstationClient ws({.port = inst->port()});
    ASSERT_EQ(ws.open("op1", "secret1"), "#OK");
    const char* const firstStep = "getFunctionZone()->onUpdateStateDef()";
    const int passes = StdoutWatch::occurrences(server->output(), firstStep);
    ASSERT_EQ(ws.request("SELECT"), "SELECT");
    ws.send("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c;");
    // The minute pass begins while the statement runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    while (StdoutWatch::occurrences(server->output(), firstStep) == passes &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(StdoutWatch::occurrences(server->output(), firstStep), passes) << server->output();

    EXPECT_EQ(orvactl({"restore", "good.bak"}), 0) << out;
    EXPECT_NE(out.find("Restore done"), std::string::npos) << out;
    EXPECT_EQ(server->wait(std::chrono::seconds(90)), 1) << server->output();
    ws.close();

    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "0");
    ASSERT_TRUE(startServer());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

// A restore whose asker closes its connection the moment the commit keeps
// the replaced database: past its commit point the restore is carried out
// whole, the server ends by itself with exit code 1, and the next start
// serves the archive's database. The server is held stopped (SIGSTOP) while
// the asker goes, so that it goes before the answer.
TEST_F(BackupProgram, ARestoreWhoseAskerLeavesDuringTheCommitEndsTheServer) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");

    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, inst->dir().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", inst->file("orvaserver.ctl").c_str());
    const int asker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(asker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "RESTORE\n" + inst->file("good.bak") + "\n";
    ASSERT_EQ(send(asker, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The kept database's name appears inside the commit.
    bool kept = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!kept && std::chrono::steady_clock::now() < limit) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && std::string(e->name) == kBeforeRestoreFileName) kept = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (kept) server->signal(SIGSTOP);
    close(asker);
    close(watch);
    if (kept) server->signal(SIGCONT);
    ASSERT_TRUE(kept) << server->output();
    EXPECT_EQ(server->wait(std::chrono::seconds(30)), 1) << server->output();
    EXPECT_NE(server->output().find("Restore done"), std::string::npos) << server->output();

    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "0");
    ASSERT_TRUE(startServer());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

// Two restores asked at once, on two connections 5 ms apart, after a row
// was added past the backup: one is committed, the other refused because
// the server is ending, and the database the first replaced, which holds
// the row, is the one kept. The server ends with exit code 1.
TEST_F(BackupProgram, TwoRestoresAtOnceCommitOneAndKeepTheLiveDatabase) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");
    const std::string request = "RESTORE\n" + inst->file("good.bak") + "\n";
    std::string replies[2];
    std::thread second([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        replies[1] = shelltest::ask(inst->file("orvaserver.ctl"), request, std::chrono::seconds(60));
    });
    replies[0] = shelltest::ask(inst->file("orvaserver.ctl"), request, std::chrono::seconds(60));
    second.join();
    EXPECT_EQ(server->wait(), 1) << server->output();
    int done = 0, ending = 0;
    for (const std::string& bytes : replies) {
        control::Reply reply;
        ASSERT_TRUE(control::decodeReply(bytes, &reply)) << bytes;
        if (reply.ok && !reply.lines.empty() && reply.lines[0].starts_with("Restore done")) ++done;
        if (!reply.ok && reply.lines == std::vector<std::string>{Shell::kEnding}) ++ending;
    }
    EXPECT_EQ(done, 1) << replies[0] << replies[1];
    EXPECT_EQ(ending, 1) << replies[0] << replies[1];
    TempDir kept;
    ASSERT_EQ(link(inst->file(kBeforeRestoreFileName).c_str(), kept.file("ORVA.db").c_str()), 0);
    TestDatabase before(TestDatabase::Options{.dir = kept.path(), .existing = true});
    EXPECT_EQ(before.scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "1");
}

// A restore whose commit fails (the name the replaced database is kept under
// is taken by a directory) answers with exit code 1 and its reason; the
// server ends with the installation unchanged and starts on it again.
TEST_F(BackupProgram, AFailedCommitExitsOneAndChangesNothing) {
    ASSERT_TRUE(startServer());
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");
    ASSERT_EQ(mkdir(inst->file(kBeforeRestoreFileName).c_str(), 0700), 0);
    writeFile(inst->file(kBeforeRestoreFileName) + "/occupied", "x");
    EXPECT_EQ(orvactl({"restore", "good.bak"}), 1) << out;
    EXPECT_NE(out.find("Restore failed"), std::string::npos) << out;
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "1");
    EXPECT_FALSE(pathExists(inst->file("ORVA.restore.db")));
    EXPECT_FALSE(pathExists(inst->file("icon.dll.restore")));
    ASSERT_TRUE(startServer());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

// Reports go on being acknowledged while the server writes a backup, and
// the archive holds a whole database.
TEST_F(BackupProgram, ReportsAreAcknowledgedWhileABackupRuns) {
    addBallast();  // the copy takes many steps
    ASSERT_TRUE(startServer());
    ReportingCard card(&dev, 0);
    ASSERT_TRUE(card.waitFor(2)) << server->output();
    std::atomic<bool> running{true};
    std::atomic<int> duringBackup{-1};
    int code = -1;
    std::thread backup([&] {
        code = orvactl({"backup", "big"});
        running = false;
    });
    const int atStart = card.acknowledged();
    while (running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    duringBackup = card.acknowledged() - atStart;
    backup.join();
    ASSERT_EQ(code, 0) << out;
    EXPECT_GT(duringBackup.load(), 0);
    TempDir part;
    unpack(inst->file("big.bak"), part.path());
    TestDatabase copy(TestDatabase::Options{.dir = part.path(), .existing = true});
    EXPECT_EQ(copy.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM ballast"), "8");
    card.stop();
    stopServer();
}

// orva-installer's archive of an installation the server writes 10 reports a
// second into is a consistent snapshot or a failure naming orvactl backup;
// never an archive that exits 0 torn.
TEST_F(BackupProgram, InstallerArchiveIsWholeOrRefusedWhileTheServerWrites) {
    // A plain read of the file takes a while: one that ignored the
    // server's commits would catch them half done.
    addBallast();
    ASSERT_TRUE(startServer());
    ReportingCard card(&dev, 100);
    ASSERT_TRUE(card.waitFor(2)) << server->output();
    // One archive: true when whole, false when refused as it must be
    // (naming orvactl backup); an archive that exits 0 torn fails the test.
    auto archive = [&]() {
        const std::string name = inst->file("try.bak");
        unlink(name.c_str());
        if (run("orva-installer", {"archive", inst->dir(), name}) != 0) {
            EXPECT_NE(out.find("orvactl backup"), std::string::npos) << out;
            return false;
        }
        TempDir part;
        std::string keyPart, error;
        int64_t highest = 0;
        EXPECT_TRUE(extractBackupArchive(name, TestDatabase::key(), UINT64_MAX, part.file("ORVA.db"), &keyPart,
                                         &highest, &error))
            << error;
        return true;
    };
    // Up to 30 archives, but no new one after a minute: on a loaded machine
    // each takes several seconds, and fewer still show every archive whole
    // or refused.
    const auto lastStart = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int whole = 0;
    int tried = 0;
    for (; tried < 30 && (tried < 5 || std::chrono::steady_clock::now() < lastStart); ++tried) {
        SCOPED_TRACE(tried);
        if (archive()) ++whole;
    }
    // A commit that met one of the copy's read locks for longer than the
    // server's short busy wait failed, and its report was sent again: it is
    // counted, not an error (the check below finds every report once).
    std::printf("%d of %d archives whole, the others refused; %d commits met a lock\n", whole, tried,
                StdoutWatch::occurrences(server->output(), "database is locked"));
    const int acknowledged = card.acknowledged();
    card.stop();
    // How many of those were whole is for the machine's load to say; with
    // the card silent an archive is whole (the minute's life sign may still
    // meet one: then the next).
    bool wholeWhileIdle = false;
    for (int attempt = 0; attempt < 5 && !wholeWhileIdle; ++attempt) wholeWhileIdle = archive();
    EXPECT_TRUE(wholeWhileIdle);
    stopServer();
    // Nothing the card reported went missing on the way.
    for (int i = 0; i < acknowledged; ++i)
        EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zoneOf(i)}), "1") << i;
}

// Neither the server's backup nor the installer's archive goes over a file
// the installation uses, whatever name reaches it (every name SQLite may
// open beside the database among them), nor over anything that is not a
// regular file: each is refused with exit code 1 naming why, the target
// stays the very file it was, a report after each is stored, and the lock
// file still keeps a second server out.
TEST_F(BackupProgram, BackupAndArchiveRefuseTheInstallationsFilesAndNoRegularFiles) {
    ASSERT_TRUE(startServer());
    ReportingCard card(&dev, 50);
    TempDir other;
    ASSERT_EQ(symlink(inst->file("ORVA.db").c_str(), other.file("db-link.bak").c_str()), 0);
    ASSERT_EQ(link(inst->file("icon.dll").c_str(), other.file("key-link.bak").c_str()), 0);
    ASSERT_EQ(mkfifo(other.file("fifo.bak").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(other.file("folder.bak").c_str(), 0700), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", other.file("socket.bak").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    const char* const own = "installation's own file";
    struct Case {
        std::string target;
        const char* said;
        // A name SQLite may open beside the database: alarms are still stored after it.
        bool sqliteName = false;
    } cases[] = {
        {inst->file("ORVA.db"), own},
        {inst->file("ORVA.db-journal"), own, true},  // not there
        {inst->file("ORVA.db-wal"), own, true},
        {inst->file("ORVA.db-shm"), own, true},
        {inst->file("ORVA.db-mj1A2B3C9D4"), own, true},  // a super-journal
        {inst->file("icon.dll"), own},
        {inst->configPath(), own},
        {inst->file("data.dat"), own},
        {inst->file("Orva-2_server.lock"), own},
        {inst->file("ORVA-2_server.lock"), own},
        {inst->file("orvaserver.ctl"), own},
        {inst->file("files/log.dat"), own},
        {inst->file("files/../ORVA.before-restore.db"), own},  // not there
        {other.file("db-link.bak"), own},
        {other.file("key-link.bak"), own},
        {other.file("fifo.bak"), "is not a regular file"},
        {other.file("socket.bak"), "is not a regular file"},
        {other.file("folder.bak"), "is a folder"},
    };
    // Which file stands at the path: none, or its inode and type.
    auto identity = [](const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return std::string("none");
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode & S_IFMT);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string before = identity(c.target);
        EXPECT_EQ(orvactl({"backup", "-f", c.target}), 1) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_NE(run("orva-installer", {"archive", inst->dir(), c.target}), 0) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        // A journal the server's own writes make for a moment is no archive.
        struct stat st {};
        if (c.target.ends_with("-journal"))
            EXPECT_TRUE(stat(c.target.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < kDatabaseStart);
        else
            EXPECT_EQ(identity(c.target), before);
        if (c.sqliteName) {
            EXPECT_TRUE(card.waitFor(card.acknowledged() + 1, std::chrono::seconds(10)));
        }
    }
    card.stop();
    close(listener);
    // The lock file is still the one the server holds: a second server ends
    // at once naming it, and the control socket still answers.
    ServerProcess second(*inst);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.output().find("Orva-2_server.lock"), std::string::npos) << second.output();
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

// More orvactl than the server hands on at once, all asked behind a backup
// held up, each waiting through silence no longer than the least
// control_reply: every one is answered, a backup over the database and a
// restore of no archive refused (exit 1), the others done (exit 0). The
// test holds the backup back with a lock of its own on the database.
TEST_F(BackupProgram, EveryOrvactlBehindAHeldBackupIsAnswered) {
    inst = chainInstallation(dev, {{"timing", "backup_wait = 60000"}, {"timing", "control_reply = 1000"}});
    ASSERT_TRUE(startServer());
    writeFile(inst->file("bad.bak"), "no archive");
    auto holder = std::make_optional<Holder>(inst->file("ORVA.db"));
    if (::testing::Test::HasFailure()) return;
    TempDir said;
    struct Asker {
        std::vector<std::string> args;
        int code;
        pid_t pid = -1;
    };
    std::vector<Asker> askers{{{"backup", "held"}, 0}};
    for (int i = 0; i < 16; ++i) askers.push_back({{i % 2 ? "status" : "about"}, 0});
    askers.push_back({{"backup", "-f", inst->file("ORVA.db")}, 1});
    askers.push_back({{"restore", "bad.bak"}, 1});
    askers[0].pid = start("orvactl", askers[0].args, said.file("0"));
    const bool begun = copyBegun();
    for (size_t i = 1; begun && i < askers.size(); ++i) {
        askers[i].pid = start("orvactl", askers[i].args, said.file(std::to_string(i)));
        EXPECT_TRUE(waitsForReply(askers[i].pid)) << i;
    }
    // Longer than an asker waits through silence: each has heard the server
    // meanwhile, or given up.
    if (begun) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    holder.reset();
    for (size_t i = 0; i < askers.size(); ++i) {
        if (askers[i].pid < 0) continue;
        int status = 0;
        ASSERT_EQ(waitpid(askers[i].pid, &status, 0), askers[i].pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == askers[i].code)
            << askers[i].args[0] << " " << i << ": " << status << ": " << readFile(said.file(std::to_string(i)));
    }
    ASSERT_TRUE(begun) << server->output();
    EXPECT_NE(readFile(said.file(std::to_string(askers.size() - 2))).find("installation's own file"),
              std::string::npos);
    EXPECT_TRUE(pathExists(inst->file("held.bak")));
    stopServer();
}

// What a killed backup or restore left beside the database (each a whole
// copy of it) goes with the next start: a scratch copy by the record of its
// run; the replaced database a restore kept stays.
TEST_F(BackupProgram, AStartRemovesAKilledRunsLeftovers) {
    const std::vector<std::string> left = {"ORVA.copy-Ab12Cd.db", "ORVA.restore.db", "ORVA.restore.db-journal",
                                           "icon.dll.restore", "ORVA.before-restore.db.new", "ORVA.unfinished-Q1w2E3"};
    for (const std::string& name : left) writeFile(inst->file(name), "left");
    writeFile(inst->file("ORVA.unfinished-Q1w2E3"), inst->file("ORVA.copy-Ab12Cd.db") + "\n");
    writeFile(inst->file(kBeforeRestoreFileName), "kept");
    ASSERT_TRUE(startServer());
    for (const std::string& name : left) EXPECT_FALSE(pathExists(inst->file(name))) << name;
    EXPECT_EQ(readFile(inst->file(kBeforeRestoreFileName)), "kept");
    stopServer();
}

// A stop (SIGTERM) during a backup ends the backup: orvactl exits 1 saying
// no backup was written, no unfinished file is left, and the server ends
// within a few seconds. The test holds the backup back with a lock of its
// own on the database, for up to a minute.
TEST_F(BackupProgram, AStopDuringABackupEndsTheBackup) {
    inst = chainInstallation(dev, {{"timing", "backup_wait = 60000"}});
    ASSERT_TRUE(startServer());
    auto holder = std::make_optional<Holder>(inst->file("ORVA.db"));
    if (::testing::Test::HasFailure()) return;
    int code = -1;
    std::thread backup([&] { code = orvactl({"backup", "held"}); });
    // The copy has begun when its scratch file is there; the lock holds it.
    if (!copyBegun()) {
        holder.reset();
        backup.join();
        FAIL() << out << server->output();
    }
    const auto stop = std::chrono::steady_clock::now();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
    holder.reset();
    backup.join();
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("the server is stopping; no backup written"), std::string::npos) << out;
    EXPECT_EQ(backupFiles("held.bak"), std::vector<std::string>{});
}

// CLOSEDOWN and orvactl exit during a backup end it as a stop signal does:
// orvactl backup exits 1 saying no backup was written, its scratch copy and
// its record are gone, and the server ends with exit code 1. The test holds
// the copy back with a lock of its own on the database; for the exit check,
// which reads the database, the lock goes while the server is held stopped
// (SIGSTOP) with the request waiting, and the ballast keeps the copy at it
// for many steps after.
TEST_F(BackupProgram, EveryOrderlyStopEndsABackupTheSameWay) {
    enum class By { CloseDown, Exit };
    for (const By by : {By::CloseDown, By::Exit}) {
        SCOPED_TRACE(by == By::CloseDown ? "CLOSEDOWN" : "orvactl exit");
        inst = chainInstallation(dev, {{"timing", "backup_wait = 60000"}});
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
        addBallast();
        ASSERT_TRUE(startServer());
        std::unique_ptr<WorkstationClient> ws;
        if (by == By::CloseDown) {
            ws = std::make_unique<WorkstationClient>(WorkstationClient::Options{.port = inst->port()});
            ASSERT_EQ(ws->open("op1", "secret1"), "#OK");
        }
        auto holder = std::make_optional<Holder>(inst->file("ORVA.db"));
        if (::testing::Test::HasFailure()) return;
        int backupCode = -1;
        std::string backupOut;
        std::thread backup([&] {
            std::vector<std::string> argv{ServerProcess::buildProgram("orvactl"), "backup", "held"};
            backupCode = runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath()}, &backupOut, "", inst->dir());
        });
        if (!copyBegun()) {
            holder.reset();
            backup.join();
            FAIL() << backupOut << server->output();
        }
        pid_t stopper = -1;
        if (by == By::CloseDown) {
            EXPECT_EQ(ws->request("ORVA"), "ORVA");
            ws->sendArgs({"CLOSEDOWN"});
        } else {
            TempDir files;
            writeFile(files.file("password"), "secret1\n");
            server->signal(SIGSTOP);
            stopper = start("orvactl", {"exit", "op1"}, "", files.file("password"));
            // Its request waits in the socket while the server is stopped.
            EXPECT_TRUE(waitsForReply(stopper));
            holder.reset();
            server->signal(SIGCONT);
        }
        backup.join();
        holder.reset();
        EXPECT_EQ(server->wait(), 1) << server->output();
        EXPECT_EQ(backupCode, 1) << backupOut;
        EXPECT_NE(backupOut.find("the server is stopping; no backup written"), std::string::npos) << backupOut;
        if (stopper > 0) {
            int status = 0;
            ASSERT_EQ(waitpid(stopper, &status, 0), stopper);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(backupFiles("held.bak"), std::vector<std::string>{});
        if (ws) ws->close();
    }
}

// A backup or an archive killed (SIGKILL) while it writes leaves nothing,
// in the target's folder nor beside the database, once the next start or
// archive has run. The test holds the copy back with a lock of its own on
// the database; the unfinished archive is there before the copy begins, as
// an unnamed file the killed process holds open (or a named one).
class KilledWhileWriting : public BackupProgram {
protected:
    // The names in a folder, sorted; a database journal that comes and goes
    // with the server's commits is none of the run's.
    static std::vector<std::string> names(const std::string& dir) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "ORVA.db-journal") found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Waits until process `pid` writes an unfinished file in `folder`: one
    // it holds open there, unnamed ("... (deleted)") or named.
    static bool waitForUnfinished(pid_t pid, const std::string& folder) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const std::string where = std::filesystem::canonical(folder).string() + "/";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
                const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
                if (!ec && to.starts_with(where)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void SetUp() override {
        inst = chainInstallation(dev, {{"timing", "backup_wait = 60000"}});
        target = inst->dir() + "/out";
        std::filesystem::create_directory(target);
    }

    std::string target;
};

TEST_F(KilledWhileWriting, TheServersBackupLeavesNothingAfterTheNextStart) {
    ASSERT_TRUE(startServer());
    const std::vector<std::string> before = names(inst->dir());
    int code = -1;
    {
        Holder holder(inst->file("ORVA.db"));
        std::thread backup([&] { code = orvactl({"backup", "-f", target + "/a.bak"}); });
        const bool seen = waitForUnfinished(server->pid(), target);
        server->signal(SIGKILL);
        server->wait();
        backup.join();
        ASSERT_TRUE(seen) << out << server->output();
    }
    EXPECT_NE(code, 0) << out;
    ASSERT_TRUE(startServer());
    EXPECT_EQ(names(target), std::vector<std::string>{});
    EXPECT_EQ(names(inst->dir()), before);
    stopServer();
}

TEST_F(KilledWhileWriting, TheInstallersArchiveLeavesNothingAfterTheNextArchive) {
    const std::vector<std::string> before = names(inst->dir());
    {
        Holder holder(inst->file("ORVA.db"));
        const pid_t archiver = start("orva-installer", {"archive", inst->dir(), target + "/a.bak"});
        const bool seen = waitForUnfinished(archiver, target);
        kill(archiver, SIGKILL);
        int status = 0;
        waitpid(archiver, &status, 0);
        ASSERT_TRUE(seen);
    }
    ASSERT_EQ(run("orva-installer", {"archive", inst->dir(), target + "/b.bak"}), 0) << out;
    EXPECT_EQ(names(target), std::vector<std::string>{"b.bak"});
    EXPECT_EQ(names(inst->dir()), before);
}

// A restore or an exit whose asker has gone before its commit point (the
// start of the stop) is abandoned: the log says so, the database stays in
// place and the server serves on. The server is held stopped (SIGSTOP)
// while the asker goes, so that it cannot have begun.
class AskerGone : public BackupProgram {
protected:
    void SetUp() override {
        inst = chainInstallation(dev, {{"timing", "control_reply = 1000"}});
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
        ASSERT_TRUE(startServer());
    }

};

TEST_F(AskerGone, ARestoreWhoseOrvactlIsInterruptedIsAbandoned) {
    ASSERT_EQ(orvactl({"backup", "good"}), 0) << out;
    inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('after', 'backup', 1)");
    server->signal(SIGSTOP);
    TempDir said;
    const pid_t asker = start("orvactl", {"restore", "good.bak"}, said.file("out"));
    ASSERT_TRUE(waitsForReply(asker));
    kill(asker, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(asker, &status, 0), asker);
    server->signal(SIGCONT);
    // orvactl says what it had asked, and that its outcome is unknown.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(readFile(said.file("out")).find("orvactl: interrupted: restore " + inst->file("good.bak") +
                                               " was asked of the server and its outcome is unknown"),
              std::string::npos)
        << readFile(said.file("out"));
    ASSERT_TRUE(server->waitFor("RESTORE " + inst->file("good.bak") + " abandoned: its asker has gone"))
        << server->output();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    EXPECT_EQ(inst->scalar("SELECT COUNT(*) FROM Pracownik WHERE imie='after'"), "1");
    EXPECT_FALSE(pathExists(inst->file("ORVA.restore.db")));
    EXPECT_FALSE(pathExists(inst->file(kBeforeRestoreFileName)));
    stopServer();
}

TEST_F(AskerGone, AnExitThatGaveUpOnAStoppedServerIsAbandoned) {
    server->signal(SIGSTOP);
    out.clear();
    std::vector<std::string> argv{ServerProcess::buildProgram("orvactl"), "exit", "op1"};
    const int code = runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath()}, &out, "secret1\n", inst->dir());
    server->signal(SIGCONT);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("no reply from the server; given up: the server abandons an exit or a restore it has not yet "
                       "begun"),
              std::string::npos)
        << out;
    ASSERT_TRUE(server->waitFor("EXIT op1 abandoned: its asker has gone")) << server->output();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(orvactl({"status"}), 0) << out;
    stopServer();
}

}  // namespace
}  // namespace orva::test
