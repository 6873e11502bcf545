#pragma once
// Whole-program test support: an installation made by the real
// `orva-mkinstall` in a temporary directory, and the real `orvaserver`
// running on it as a child process whose standard output and error are
// collected, so a test can wait for a line, signal the server and read its
// exit code.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"
#include "support/TestPorts.h"

namespace orva::test {

// Runs a program to its end with standard output and error collected in
// *out and `input` on its standard input; its exit code (-1 when killed).
// `env` entries are added to the test's own environment, each in place of an
// inherited variable of its name; a non-empty
// `workDir` is its working directory.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
               const std::string& input = "", const std::string& workDir = "");

class TestInstallation;

// Starts a program of the build (ServerProcess::buildProgram) in a child of
// its own, in the installation's folder with ORVA2_CONFIG set to its file,
// standard input from the file `inputFile` (/dev/null when empty) and
// standard output and error into `outputFile` (dropped when empty); its pid,
// for the caller to signal and wait for.
pid_t startProgram(const TestInstallation& inst, const std::string& program, const std::vector<std::string>& args,
                   const std::string& outputFile = "", const std::string& inputFile = "");

// A test installation: settings with the test keys, shortened waits, a free
// workstation port, then `orva-mkinstall` (language file, database, key file,
// first operator).
class TestInstallation {
public:
    struct Options {
        // Extra "name = value" lines per section, e.g. {"timing", "accept_delay = 100"}.
        std::vector<std::pair<std::string, std::string>> settings;
        // Workstation port stored in row `port`; 0: one is reserved
        // (support/TestPorts.h), and chosen again should it be taken when a
        // server starts.
        int port = 0;
    };
    TestInstallation();
    explicit TestInstallation(const Options& options);

    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string configPath() const { return dir_.file("orva2.conf"); }
    int port() const { return port_; }
    // What orva-mkinstall printed (the first operator's password line among it).
    const std::string& mkinstallOutput() const { return mkinstallOutput_; }

    // A statement run on the installation's database (through the test key).
    void exec(const std::string& sql, const std::vector<std::string>& params = {}) const;
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::vector<std::string>& params = {}) const;
    std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) const;

    // A port no other process takes: reserved for this test process until
    // it ends, free on every address now (support/TestPorts.h).
    static int freePort();
    // Before a server starts: a port the installation chose itself that
    // something holds now is replaced by another reserved one, in row
    // `port` too. A port the test gave is left as it is.
    void keepPortFree() const;

private:
    TempDir dir_;
    mutable int port_ = 0;
    bool portChosen_ = false;
    std::string mkinstallOutput_;
};

// Port 3010, which every server binds: while this lives, the process has
// it to itself. On the machine's network a test process takes it in turns
// with the others (a MachineLock named after it); one with a network of its
// own (ownNetwork()) has a 3010 of its own and waits for nobody.
class PictureDevicePortTurn {
public:
    PictureDevicePortTurn();

private:
    std::unique_ptr<MachineLock> lock_;
};

// Runs a program of the build (by default `orvaserver`) with the given
// arguments and working directory, ORVA2_CONFIG set to the installation's file.
class ServerProcess {
public:
    // The picture-device port every server binds.
    static constexpr int kPictureDevicePort = 3010;

    // Where its standard output and error go: a pipe read as it comes
    // (Collected); a pipe already full when it starts and not read until the
    // end (FullUnread, output() empty until then); a pipe whose reader is
    // gone before it starts (ReaderGone, output() stays empty).
    enum class Output { Collected, FullUnread, ReaderGone };
    // `outputPipeBytes` sizes the pipe of its standard output and error
    // (0: the system's default).
    ServerProcess(const TestInstallation& inst, std::vector<std::string> args = {},
                  std::string program = "", std::string workDir = "", int outputPipeBytes = 0,
                  Output output = Output::Collected);
    ~ServerProcess();  // kills a server still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the collected output holds needle (true) or the time is
    // up; false at once when the program has ended without writing it.
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // For a helper that starts a server: success once the server has
    // written each of `lines`, in turn, each within `limit`; otherwise a
    // failure naming the line it did not write, with its output. The helper
    // returns it and its callers ASSERT_TRUE it, since an assertion inside
    // the helper would end only the helper, and the test would go on waiting
    // for a server that is not there.
    ::testing::AssertionResult started(const std::vector<std::string>& lines,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends a signal.
    void signal(int sig);
    // Waits for the end: the exit code, or -1000 - signal when killed by one,
    // or -1 when still running at the limit. Once it has ended, output()
    // holds everything it wrote (a child it left behind may delay that for
    // a few seconds at most).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running();
    // Everything written on standard output and error so far.
    std::string output();
    // The collector stops reading once the read under way has returned, as
    // a paused terminal would, until resumeOutput(); the pipe then fills.
    void pauseOutput();
    void resumeOutput();
    bool isPaused();
    // Bytes in the output pipe that nobody has read yet.
    int unreadOutput();
    // Whether the output pipe has no room left, as poll() tells a writer.
    bool outputPipeFull();

    // The path of a program of the build.
    static std::string buildProgram(const std::string& name);
    // The server `program` (the build's by default) under a limit of
    // `descriptors` open descriptors, soft and hard, set by prlimit; null
    // when the system has no prlimit (the caller skips).
    static std::unique_ptr<ServerProcess> withDescriptorLimit(const TestInstallation& inst, int descriptors,
                                                              const std::string& program = "");

private:
    void collect();

    PictureDevicePortTurn deviceListener_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::atomic<bool> collected_{false};  // the reader saw the end of the output
    std::mutex mutex_;
    std::condition_variable resumed_;
    bool paused_ = false;
    std::string output_;
    std::thread reader_;
};

}  // namespace orva::test
