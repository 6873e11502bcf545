// Whom the server and its shell trust on the local machine, and where their
// files are: the real orvaserver on an installation made by orva-mkinstall,
// asked by the real orvactl.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ServerProcess.h"

namespace {

using orva::test::ServerProcess;
using orva::test::TempDir;
using orva::test::TestInstallation;

// A user id no account has.
uid_t unusedUid() {
    uid_t uid = 47000;
    while (getpwuid(uid)) ++uid;
    return uid;
}

// Another local user who binds a socket's path before the server does: a
// forked child that takes the user id `uid` and then only listens, counting
// every byte any connection brings. Its bytes are read once it is stopped.
class Stranger {
public:
    Stranger(const std::string& path, uid_t uid) {
        int control[2], report[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(control[1]);
            close(report[0]);
            listen(path, uid, control[0], report[1]);  // never returns
        }
        close(control[0]);
        close(report[1]);
        control_ = control[1];
        report_ = report[0];
        char ready = 0;
        ready_ = pid_ > 0 && read(report_, &ready, 1) == 1 && ready == 'R';
    }
    ~Stranger() { stop(); }

    bool ready() const { return ready_; }

    // Ends the child after it has taken what is still queued; every byte it
    // received on any connection, or -1.
    long stop() {
        if (pid_ <= 0) return -1;
        close(control_);
        long bytes = -1;
        if (read(report_, &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
        close(report_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return bytes;
    }

private:
    // The child: only system calls from here on, and _exit.
    [[noreturn]] static void listen(const std::string& path, uid_t uid, int control, int report) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        umask(0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) _exit(3);
        if (write(report, "R", 1) != 1) _exit(4);
        long bytes = 0;
        pollfd fds[34] = {{control, POLLIN, 0}, {fd, POLLIN, 0}};
        nfds_t n = 2;
        bool stopping = false;
        for (;;) {
            // Once stopped, one last pass takes what is queued without waiting.
            const int ready = poll(fds, n, stopping ? 0 : -1);
            if (ready <= 0 && stopping) break;
            if (fds[0].revents) {
                stopping = true;
                fds[0].fd = -1;
            }
            if (fds[1].revents) {
                for (int c; n < 34 && (c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) fds[n++] = {c, POLLIN, 0};
            }
            for (nfds_t i = 2; i < n; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buffer[512];
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) bytes += got;
                if (got == 0 || (got < 0 && errno != EAGAIN)) {  // ended: no more to count
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        _exit(write(report, &bytes, sizeof bytes) == sizeof bytes ? 0 : 5);
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int report_ = -1;
    bool ready_ = false;
};

// An installation whose lock files (and so its control socket) lie in the
// folder "locks" beside its settings file, named by a relative path.
class LocalTrust : public ::testing::Test {
protected:
    LocalTrust() : inst({.settings = {{"paths", "lock_dir = locks"}, {"timing", "control_reply = 2000"}}}) {
        mkdir(inst.file("locks").c_str(), 0700);
    }

    std::string socketPath() const { return inst.file("locks/orvaserver.ctl"); }

    // Starts the server in `workDir` (the installation's own folder by
    // default) and waits for its control socket.
    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult startServer(std::unique_ptr<ServerProcess>* server,
                                                       const std::string& workDir = "") {
        *server = std::make_unique<ServerProcess>(inst, std::vector<std::string>{}, "", workDir);
        return (*server)->started({"Control socket " + socketPath()});
    }

    // Makes the lock folder one that everybody may write, as the system's
    // lock folder is, and lets other users reach it.
    void shareTheLockFolder() {
        ASSERT_EQ(chmod(inst.dir().c_str(), 0711), 0);
        ASSERT_EQ(chmod(inst.file("locks").c_str(), 01777), 0);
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
    std::unique_ptr<ServerProcess> server;
    ASSERT_TRUE(startServer(&server));
    TempDir elsewhere;
    EXPECT_EQ(orvactl({"status"}, elsewhere.path()), 0) << out;
    EXPECT_EQ(orvactl({"about"}, "/"), 0) << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Two servers started from different folders with one settings file share
// its lock folder: the second ends at once with 1, naming the lock file.
TEST_F(LocalTrust, SecondServerFromAnotherFolderNamesTheLock) {
    std::unique_ptr<ServerProcess> first;
    ASSERT_TRUE(startServer(&first));
    TempDir elsewhere;
    ServerProcess second(inst, {}, "", elsewhere.path());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.output(), "another process holds the lock file " + inst.file("locks/Orva-2_server.lock") +
                                   ": a server already runs on this installation\n");
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// Another user binds the control socket's path before the server: the
// server says so and serves on without it, and orvactl refuses to talk to
// that user's listener, sends it no byte (no password), and fails.
TEST_F(LocalTrust, OrvactlSendsNothingToAnotherUsersListener) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    shareTheLockFolder();
    const uid_t stranger = unusedUid();
    Stranger listener(socketPath(), stranger);
    ASSERT_TRUE(listener.ready());

    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("[Control socket] another program (user " + std::to_string(stranger)))
        << server.output();
    EXPECT_NE(server.output().find("listens on " + socketPath() +
                                   "; the server serves on without its control socket"),
              std::string::npos)
        << server.output();
    EXPECT_TRUE(server.running());

    // A refusal: the exit code that says so, not the one of a missing server.
    EXPECT_EQ(orvactl({"exit", "admin"}, inst.dir(), "the-operators-password\n"), 1);
    EXPECT_NE(out.find("refused: the control socket " + socketPath() + " is served by uid " +
                       std::to_string(stranger)),
              std::string::npos)
        << out;
    EXPECT_EQ(listener.stop(), 0);

    EXPECT_TRUE(server.running());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

}  // namespace
