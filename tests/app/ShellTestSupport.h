#pragma once
// Shared pieces of the shell tests: the installation's own language texts
// loaded from lang/data.txt, and a backend whose answers a test sets and
// whose calls it reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IO/CFile.h"
#include "Util/CException.h"
#include "app/DataBaseShellBackend.h"
#include "app/ShellBackend.h"
#include "platform/Settings.h"
#include "support/InstallationTexts.h"

namespace shelltest {

using orva::test::loadInstallationTexts;

inline std::string T(int number) { return CFile::getText(number).str(); }

// A suite that reads the installation's language texts.
class TextsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadInstallationTexts(); }
    static void TearDownTestSuite() { CFile::clearTable(); }
};

// The server's backend on a database of the test's: the database's part as
// the server has it, the rest answered at once.
class TestServerBackend : public orva::DataBaseShellBackend {
public:
    using DataBaseShellBackend::DataBaseShellBackend;
    void closeProgram(const std::string&) override {}
    bool backup(const std::string&, std::string*) override { return true; }
    bool checkRestore(const std::string&, std::string*) override { return true; }
    bool restore(const std::string&, std::string*) override { return true; }
    void endAfterRestore() override {}

protected:
    std::string serverAddress() override { return "192.0.2.7 : 3000"; }
    int connectedWorkstations() override { return 1; }
};

// Operator "op1" with password "secret1"; everything else is set by the test.
class FakeBackend : public orva::ShellBackend {
public:
    orva::ShellStatus statusValues{"2024-05-06 07:08:09", "192.0.2.7 : 3000", "2", "41", "COM1, COM3", "2"};
    std::string version = "1.0d";
    bool backupOk = true;
    bool restoreOk = true;
    // Whether a checked restore's commit succeeds, and how long it takes.
    bool commitOk = true;
    int restoreWaitMs = 0;
    // How long a backup takes; while holdBackup is set it goes on.
    int backupWaitMs = 0;
    std::atomic<bool> holdBackup{false};
    std::string failure = "cannot read icon.dll";
    std::atomic<int> iconState{1};
    // Called when the stop or the restore runs (the server would end there).
    std::function<void()> onEnd;

    std::mutex mutex;
    std::vector<std::string> calls;

    // When set, status() raises it as the container's getters may.
    std::string statusFailure;

    orva::ShellStatus status() override {
        if (!statusFailure.empty()) throw CException(__FILE__, __LINE__, ZTString(statusFailure));
        // A restore's commit closes the database: the port row is not read.
        if (restored_) throw CException(__FILE__, __LINE__, ZTString("getTCPPort: configuration row port is missing"));
        return statusValues;
    }
    std::string databaseVersion() override { return restored_ ? std::string() : version; }
    bool loginExists(const std::string& login, const std::string& password) override {
        record("loginExists " + login);
        // A restore's commit closes the database: no login is found after it.
        return !restored_ && login == "op1" && password == "secret1";
    }
    void closeProgram(const std::string& login) override {
        record("closeProgram " + login);
        if (onEnd) onEnd();
    }
    bool backup(const std::string& path, std::string* error) override {
        record("backup " + path);
        if (backupWaitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(backupWaitMs));
        while (holdBackup) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!backupOk) *error = failure;
        return backupOk;
    }
    bool checkRestore(const std::string& path, std::string* error) override {
        record("checkRestore " + path);
        if (!restoreOk) *error = failure;
        return restoreOk;
    }
    bool restore(const std::string& path, std::string* text) override {
        record("restore " + path);
        restored_ = true;
        if (restoreWaitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(restoreWaitMs));
        *text = commitOk ? "in place" : "cannot rename";
        return commitOk;
    }
    void endAfterRestore() override {
        record("endAfterRestore");
        if (onEnd) onEnd();
    }
    int taskIconState() override { return iconState.load(); }
    // Set when the end of the process has begun other than by the shell (a
    // stop signal, a workstation's CLOSEDOWN).
    std::atomic<bool> endBegun{false};
    bool ending() const override { return endBegun.load(); }

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    // Whether `call` has been made (and not yet taken).
    bool called(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

private:
    std::atomic<bool> restored_{false};

    void record(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(call);
    }
};

}  // namespace shelltest

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/ControlSocket.h"
#include "app/MainLoop.h"
#include "app/Shell.h"
#include "app/Startup.h"
#include "support/TestEnv.h"

namespace shelltest {

// A connection to the control socket at `path`; -1 when none could be made.
inline int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to a control socket, sends the bytes, reads until the server
// closes (at most `limit`); "" when no connection could be made. The
// keep-alive lines before the reply are left out, as an asker skips them.
inline std::string ask(const std::string& path, const std::string& bytes,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int fd = connectTo(path);
    if (fd < 0) return "";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const std::string keepAlive = orva::control::kKeepAlive;
    while (reply.starts_with(keepAlive)) reply.erase(0, keepAlive.size());
    return reply;
}

// A control socket served by this process: a lock directory that also
// holds the socket, the lock taken, the fake backend behind the shell, and
// the main loop that a test runs on its own thread while a client talks.
class ServedShell {
public:
    ServedShell() {
        EXPECT_EQ(lock.acquire(dir.path()), orva::InstanceLock::Acquired);
        backend.onEnd = [this] { loop.end(1); };  // the server would end here with 1
    }
    std::string socketPath() const { return dir.file("orvaserver.ctl"); }
    bool start() { return control.start(socketPath(), lock); }

    // Runs the main loop until `client` (on its own thread) is done; the
    // loop's exit code. With `ends`, the client's last request ends the loop
    // itself (a stop or a restore, posted after its reply), so the client
    // waits for that end before it would end the loop with 0.
    int serveWhile(const std::function<void()>& client, bool ends = false) {
        std::thread t([&] {
            client();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ends && !loop.ended(nullptr) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            loop.post([this] { loop.end(0); });
        });
        const int code = loop.run();
        t.join();
        return code;
    }

    orva::test::TempDir dir;
    orva::InstanceLock lock;
    FakeBackend backend;
    orva::Shell shell{backend};
    orva::MainLoop loop;
    orva::ControlSocket control{loop, shell};
};

}  // namespace shelltest
