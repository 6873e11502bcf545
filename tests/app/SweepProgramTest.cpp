// The sweeps of unfinished files against live runs, through the real
// programs: an upgrade or a server start while a backup or an archive is
// under way removes nothing the run uses, a backup target the installation
// keeps for its own files is refused at once, and nothing named like a
// record that is no regular file holds a sweep.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "platform/Files.h"
#include "support/DatabaseHolder.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

namespace orva::test {
namespace {

const char* const kReady = "Server ready";

// A program of the build run in a child of its own in the installation's
// folder, its output in a file: to be held stopped, or waited for with a
// bound, so that a run that would block ends the test instead of holding it.
class Child {
public:
    Child(const TestInstallation& inst, const std::string& program, const std::vector<std::string>& args)
        : pid_(startProgram(inst, program, args, io_.file("out"))) {}
    ~Child() {
        if (pid_ > 0 && code_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Its exit code, or kRunning when it has not ended within `limit` (it
    // is then killed).
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (code_ == kRunning) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGCONT);
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return code_;
    }
    std::string output() const { return readFile(io_.file("out")); }

    static constexpr int kRunning = -1;

private:
    TempDir io_;
    pid_t pid_ = -1;
    int code_ = kRunning;
};

// The names in the installation's folder that begin with `prefix`.
std::vector<std::string> namesLike(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
}

class SweepProgram : public ::testing::Test {
protected:
    void SetUp() override { freshInstallation(); }

    // A backup held back by the test's lock waits for it up to a minute.
    void freshInstallation() {
        server.reset();
        inst = std::make_unique<TestInstallation>(
            TestInstallation::Options{.settings = {{"timing", "backup_wait = 60000"}}});
    }

    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult startServer() {
        server = std::make_unique<ServerProcess>(*inst);
        return server->started({kReady, "Control socket "});
    }

    void stopServer() {
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
    }

    int run(const std::string& program, const std::vector<std::string>& args) {
        Child child(*inst, program, args);
        const int code = child.wait();
        out = child.output();
        return code;
    }

    // Waits until the run's scratch copy is there beside the database: its
    // copy has begun. Its name, or empty when none came.
    std::string waitForScratchCopy() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<std::string> copies = namesLike(inst->dir(), "ORVA.copy-");
            if (!copies.empty()) return copies[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }

    // Whether the archive at `path` is whole: its database part passes the
    // restore's check.
    static ::testing::AssertionResult wholeArchive(const std::string& path) {
        TempDir part;
        std::string keyPart, error;
        int64_t highest = 0;
        if (extractBackupArchive(path, TestDatabase::key(), UINT64_MAX, part.file("ORVA.db"), &keyPart, &highest,
                                 &error))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << ": " << error;
    }

    std::unique_ptr<TestInstallation> inst;
    std::unique_ptr<ServerProcess> server;
    std::string out;
};

// A backup by the server or an archive by the installer is held with its
// scratch copy made (a lock of the test's own on the database keeps the copy
// from going on, then the run is stopped by SIGSTOP), an upgrade or a server
// start sweeps meanwhile, and the run goes on: it ends whole, and the
// sweeper either is refused at once (the server holds the installation) or
// has done its work, removing nothing the run uses.
TEST_F(SweepProgram, AnUpgradeOrAStartDuringABackupOrAnArchiveRemovesNothingItUses) {
    enum class Run { ServerBackup, InstallerArchive };
    enum class Sweeper { Upgrade, ServerStart };
    struct Case {
        const char* name;
        Run run;
        Sweeper sweeper;
        int sweeperCode;     // the upgrade's exit code
        const char* said;    // in the upgrade's output; empty: nothing asked
    };
    const Case cases[] = {
        {"an upgrade during the server's backup", Run::ServerBackup, Sweeper::Upgrade, 1,
         "the installation is in use, nothing upgraded"},
        {"an upgrade during the installer's archive", Run::InstallerArchive, Sweeper::Upgrade, 0, ""},
        {"a server start during the installer's archive", Run::InstallerArchive, Sweeper::ServerStart, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) freshInstallation();
        const std::string target = inst->file("out.bak");
        std::optional<std::thread> backup;
        int backupCode = -1;
        std::string backupOut;
        std::unique_ptr<Child> archiver;
        pid_t runner = -1;
        std::string copy;
        if (c.run == Run::ServerBackup) {
            ASSERT_TRUE(startServer());
        }
        {
            DatabaseHolder holder(inst->file("ORVA.db"));
            if (c.run == Run::ServerBackup) {
                backup.emplace([&] {
                    std::vector<std::string> argv{ServerProcess::buildProgram("orvactl"), "backup", "-f", target};
                    backupCode = runProgram(argv, {"ORVA2_CONFIG=" + inst->configPath()}, &backupOut, "", inst->dir());
                });
                runner = server->pid();
            } else {
                archiver = std::make_unique<Child>(*inst, "orva-installer",
                                                   std::vector<std::string>{"archive", inst->dir(), target});
                runner = archiver->pid();
            }
            copy = waitForScratchCopy();
            // Held where it is: it holds no lock on the database once the
            // test's own lock has kept it waiting.
            kill(runner, SIGSTOP);
        }
        if (copy.empty()) {
            kill(runner, SIGCONT);
            if (backup) backup->join();
            FAIL() << "no scratch copy was made";
        }
        const std::vector<std::string> records = namesLike(inst->dir(), "ORVA.unfinished-");
        EXPECT_EQ(records.size(), 1u);

        if (c.sweeper == Sweeper::Upgrade) {
            EXPECT_EQ(run("orva-installer", {"upgrade", inst->dir()}), c.sweeperCode) << out;
            if (*c.said) {
                EXPECT_NE(out.find(c.said), std::string::npos) << out;
            }
        } else {
            ServerProcess second(*inst);
            EXPECT_TRUE(second.started({kReady}));
            second.signal(SIGTERM);
            EXPECT_EQ(second.wait(), 0);
        }
        // Nothing the run uses is gone.
        EXPECT_TRUE(pathExists(inst->file(copy))) << copy;
        for (const std::string& record : records) EXPECT_TRUE(pathExists(inst->file(record))) << record;

        kill(runner, SIGCONT);
        if (backup) {
            backup->join();
            EXPECT_EQ(backupCode, 0) << backupOut;
            stopServer();
        } else {
            EXPECT_EQ(archiver->wait(), 0) << archiver->output();
        }
        EXPECT_TRUE(wholeArchive(target));
        EXPECT_EQ(namesLike(inst->dir(), "ORVA.copy-"), std::vector<std::string>{});
        EXPECT_EQ(namesLike(inst->dir(), "ORVA.unfinished-"), std::vector<std::string>{});
    }
}

// A backup or an archive beside the database under a name the installation
// keeps for its own unfinished files would be taken for one and removed by
// a later sweep: both are refused at once, saying why, and nothing is
// written. Such a file put there by hand stays through two starts.
TEST_F(SweepProgram, ATargetNamedAsTheInstallationsOwnFilesIsRefusedAtOnce) {
    const std::vector<std::string> reserved = {"ORVA.copy-2024-05-01.db", "ORVA.copy-monday.db",
                                               "ORVA.unfinished-Monday",  "ORVA.restore.db",
                                               "icon.dll.restore",        "ORVA.new.db",
                                               "ORVA.new.db-journal",     "ORVA.before-restore.db.new"};
    const char* const said = "has a name the installation keeps for its own unfinished files";
    ASSERT_TRUE(startServer());
    for (const std::string& name : reserved) {
        SCOPED_TRACE(name);
        // By another name of the same folder, too.
        for (const std::string& target : {inst->file(name), inst->file("files/../" + name)}) {
            EXPECT_EQ(run("orvactl", {"backup", "-f", target}), 1) << out;
            EXPECT_NE(out.find(said), std::string::npos) << out;
            EXPECT_EQ(run("orva-installer", {"archive", inst->dir(), target}), 1) << out;
            EXPECT_NE(out.find(said), std::string::npos) << out;
            EXPECT_FALSE(pathExists(inst->file(name)));
        }
    }
    stopServer();

    const std::vector<std::string> byHand = {"ORVA.copy-2024-05-01.db", "ORVA.copy-monday.db"};
    for (const std::string& name : byHand) writeFile(inst->file(name), "an administrator's backup");
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(startServer());
        stopServer();
    }
    for (const std::string& name : byHand) EXPECT_EQ(readFile(inst->file(name)), "an administrator's backup") << name;
}

// `orvactl backup -f DIR/` names a folder, as `orva-installer archive` takes
// it: both refuse it, and nothing is written inside it.
TEST_F(SweepProgram, AFolderAsTargetIsRefusedByBothTools) {
    ASSERT_TRUE(startServer());
    TempDir folder;
    for (const std::string& target : {folder.path() + "/", folder.path() + "/."}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(run("orvactl", {"backup", "-f", target}), 1) << out;
        EXPECT_NE(out.find("is a folder"), std::string::npos) << out;
        EXPECT_EQ(run("orva-installer", {"archive", inst->dir(), target}), 1) << out;
        EXPECT_NE(out.find("is a folder"), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    stopServer();
}

// Something named like a record that is no regular file (a FIFO, a link to
// one) is no record: the start, a backup and an archive sweep past it
// without waiting on it, and leave it where it is.
TEST_F(SweepProgram, AFifoNamedLikeARecordHoldsNoSweep) {
    const std::string fifo = inst->file("ORVA.unfinished-Fifo01");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), inst->file("ORVA.unfinished-Link01").c_str()), 0);
    EXPECT_EQ(run("orva-installer", {"archive", inst->dir(), inst->file("a.bak")}), 0) << out;
    EXPECT_TRUE(wholeArchive(inst->file("a.bak")));
    ASSERT_TRUE(startServer());
    EXPECT_EQ(run("orvactl", {"backup", "b"}), 0) << out;
    EXPECT_TRUE(wholeArchive(inst->file("b.bak")));
    stopServer();
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(pathExists(inst->file("ORVA.unfinished-Link01")));
}

}  // namespace
}  // namespace orva::test
