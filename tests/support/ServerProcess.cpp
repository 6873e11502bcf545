#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/TestDatabase.h"

extern char** environ;

namespace orva::test {

namespace {

std::string binaryDir() {
#ifdef ORVA_BINARY_DIR
    return ORVA_BINARY_DIR;
#else
    return ".";
#endif
}

std::string sourceDir() {
#ifdef ORVA_SOURCE_DIR
    return ORVA_SOURCE_DIR;
#else
    return ".";
#endif
}

TestDatabase::Options existingIn(const std::string& dir) {
    TestDatabase::Options o;
    o.dir = dir;
    o.existing = true;
    return o;
}

// Fills the pipe through its write end, which keeps its flags.
void fillPipe(int writeFd) {
    const int flags = fcntl(writeFd, F_GETFL);
    fcntl(writeFd, F_SETFL, flags | O_NONBLOCK);
    // Pages first, then the last bytes one by one (a page goes whole or not at all).
    const std::string filler(4096, '.');
    while (write(writeFd, filler.data(), filler.size()) > 0) {
    }
    while (write(writeFd, filler.data(), 1) > 0) {
    }
    fcntl(writeFd, F_SETFL, flags);
}

// Starts a program with `input` on its standard input and its standard
// output and error into a pipe, in workDir (unless empty), with extra
// environment entries; the pipe's read end goes to *outFd (-1 with
// ReaderGone, when it is closed before the start).
pid_t spawnCollected(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, const std::string& workDir, int* outFd, int pipeBytes = 0,
                     ServerProcess::Output output = ServerProcess::Output::Collected) {
    int fds[2];
    int in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipeBytes > 0 && fcntl(fds[0], F_SETPIPE_SZ, pipeBytes) < 0) throw std::runtime_error("F_SETPIPE_SZ");
    if (output == ServerProcess::Output::FullUnread) fillPipe(fds[1]);
    if (output == ServerProcess::Output::ReaderGone) {
        close(fds[0]);
        fds[0] = -1;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A variable given here takes the place of the inherited one.
    const auto given = [&env](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const auto& e : env)
            if (e.starts_with(name)) return true;
        return false;
    };
    std::vector<std::string> envCopy;
    for (char** e = environ; *e; ++e)
        if (!given(*e)) envCopy.emplace_back(*e);
    for (const auto& e : env) envCopy.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child tells a failed start through this pipe, which its exec closes.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) {
        for (int fd : {fds[0], fds[1], in[0], in[1]})
            if (fd >= 0) close(fd);
        throw std::runtime_error("pipe");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    const int forkError = pid < 0 ? errno : 0;
    if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process. The
        // program ends with the test process, also when that is killed (a
        // time-out): a server left behind keeps port 3010, and keeps
        // opening its gone port's path again, so it takes the
        // pseudo-terminal of a later test that got the same number ("port in
        // use" for that test's servers).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == parent && dup2(in[0], 0) >= 0 && dup2(fds[1], 1) >= 0 && dup2(fds[1], 2) >= 0 &&
            (workDir.empty() || chdir(workDir.c_str()) == 0))
            execve(args[0], args.data(), envp.data());
        const int error = errno;
        (void)!write(started[1], &error, sizeof error);
        _exit(127);
    }
    close(started[1]);
    close(fds[1]);
    close(in[0]);
    int error = 0;
    ssize_t told = -1;
    do {
        told = pid > 0 ? read(started[0], &error, sizeof error) : 0;
    } while (told < 0 && errno == EINTR);
    close(started[0]);
    if (told > 0) waitpid(pid, nullptr, 0);
    const int rc = pid < 0 ? forkError : told > 0 ? error : 0;
    if (rc != 0) {
        if (fds[0] >= 0) close(fds[0]);
        close(in[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // The input is a few lines: the pipe takes it whole before the child reads.
    // A program that has already ended (a refusal needs no input) closed its
    // end: the write fails with EPIPE, and its SIGPIPE, held back for this
    // thread, is taken off again instead of ending the test process.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(in[1], input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(in[1]);
    *outFd = fds[0];
    return pid;
}

}  // namespace

pid_t startProgram(const TestInstallation& inst, const std::string& program, const std::vector<std::string>& args,
                   const std::string& outputFile, const std::string& inputFile) {
    std::vector<std::string> words{ServerProcess::buildProgram(program)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string config = "ORVA2_CONFIG=" + inst.configPath();
    char* envp[] = {config.data(), nullptr};
    const std::string dir = inst.dir();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int in = inputFile.empty() ? null : open(inputFile.c_str(), O_RDONLY);
        const int out = outputFile.empty() ? null : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || in < 0 || out < 0) _exit(90);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(dir.c_str()) != 0) _exit(90);
        execve(argv[0], argv.data(), envp);
        _exit(91);
    }
    return pid;
}

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
               const std::string& input, const std::string& workDir) {
    int fd = -1;
    pid_t pid = spawnCollected(argv, env, input, workDir, &fd);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TestInstallation::freePort() { return reservePort(); }

void TestInstallation::keepPortFree() const {
    if (!portChosen_ || portFreeEverywhere(port_)) return;
    port_ = reservePort();
    exec("UPDATE config SET value=? WHERE name='port';", {std::to_string(port_)});
}

TestInstallation::TestInstallation() : TestInstallation(Options{}) {}

TestInstallation::TestInstallation(const Options& options) {
    portChosen_ = options.port == 0;
    port_ = portChosen_ ? freePort() : options.port;
    std::map<std::string, std::string> sections;
    sections["keys"] = std::string("database = ") + kTestDatabaseKey + "\nlanguage = " + kTestLanguageKey +
                       "\nlog = " + kTestLogKey + "\nlink = " + kTestLinkKey + "\n";
    sections["timing"] = "accept_delay = 50\nduv_accept_pause = 50\n";
    for (const auto& [section, line] : options.settings) sections[section] += line + "\n";
    std::string conf;
    for (const auto& [section, body] : sections) conf += "[" + section + "]\n" + body;
    writeFile(configPath(), conf);
    chmod(configPath().c_str(), 0600);
    int rc = runProgram({ServerProcess::buildProgram("orva-mkinstall"), dir(), sourceDir()},
                      {"ORVA2_CONFIG=" + configPath()}, &mkinstallOutput_);
    if (rc != 0) throw std::runtime_error("orva-mkinstall failed: " + mkinstallOutput_);
    exec("UPDATE config SET value=? WHERE name='port';", {std::to_string(port_)});
}

void TestInstallation::exec(const std::string& sql, const std::vector<std::string>& params) const {
    TestDatabase db(existingIn(dir()));
    if (params.empty()) db.exec(sql);
    else db.exec(sql, params);
}

std::vector<std::vector<std::string>> TestInstallation::query(const std::string& sql,
                                                              const std::vector<std::string>& params) const {
    TestDatabase db(existingIn(dir()));
    return db.query(sql, params);
}

std::string TestInstallation::scalar(const std::string& sql, const std::vector<std::string>& params) const {
    TestDatabase db(existingIn(dir()));
    return db.scalar(sql, params);
}

PictureDevicePortTurn::PictureDevicePortTurn() {
    if (!ownNetwork())
        lock_ = std::make_unique<MachineLock>("port" + std::to_string(ServerProcess::kPictureDevicePort));
}

std::string ServerProcess::buildProgram(const std::string& name) { return binaryDir() + "/" + name; }

std::unique_ptr<ServerProcess> ServerProcess::withDescriptorLimit(const TestInstallation& inst, int descriptors,
                                                                  const std::string& program) {
    static const char* const kPrlimit = "/usr/bin/prlimit";
    if (::access(kPrlimit, X_OK) != 0) return nullptr;
    const std::string n = std::to_string(descriptors);
    return std::make_unique<ServerProcess>(
        inst,
        std::vector<std::string>{"--nofile=" + n + ":" + n, "--", program.empty() ? buildProgram("orvaserver") : program},
        kPrlimit);
}

ServerProcess::ServerProcess(const TestInstallation& inst, std::vector<std::string> args, std::string program,
                             std::string workDir, int outputPipeBytes, Output output) {
    if (program.empty()) program = buildProgram("orvaserver");
    inst.keepPortFree();
    // The lock keeps out the tests that take it; a server that does not
    // (an older build's) is waited for a while.
    const auto portLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!heldHere(kPictureDevicePort) && !portFreeEverywhere(kPictureDevicePort) &&
           std::chrono::steady_clock::now() < portLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (workDir.empty()) workDir = inst.dir();
    std::vector<std::string> argv{program};
    for (auto& a : args) argv.push_back(a);
    paused_ = output == Output::FullUnread;
    pid_ = spawnCollected(argv, {"ORVA2_CONFIG=" + inst.configPath()}, "", workDir, &outFd_, outputPipeBytes,
                          output);
    if (outFd_ < 0) {
        collected_ = true;
        return;
    }
    reader_ = std::thread([this] { collect(); });
}

ServerProcess::~ServerProcess() {
    resumeOutput();
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
}

void ServerProcess::collect() {
    char buf[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> g(mutex_);
            resumed_.wait(g, [this] { return !paused_; });
        }
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> g(mutex_);
            output_.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    collected_ = true;
}

void ServerProcess::pauseOutput() {
    std::lock_guard<std::mutex> g(mutex_);
    paused_ = true;
}

bool ServerProcess::isPaused() {
    std::lock_guard<std::mutex> g(mutex_);
    return paused_;
}

void ServerProcess::resumeOutput() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        paused_ = false;
    }
    resumed_.notify_all();
}

int ServerProcess::unreadOutput() {
    int n = 0;
    return ioctl(outFd_, FIONREAD, &n) == 0 ? n : -1;
}

bool ServerProcess::outputPipeFull() {
    // A writing end of our own of the same pipe, only to ask poll().
    const std::string path = "/proc/self/fd/" + std::to_string(outFd_);
    const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return false;
    pollfd p{w, POLLOUT, 0};
    const bool full = poll(&p, 1, 0) == 0;
    close(w);
    return full;
}

std::string ServerProcess::output() {
    std::lock_guard<std::mutex> g(mutex_);
    return output_;
}

bool ServerProcess::waitFor(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (output().find(needle) != std::string::npos) return true;
        // A program that has ended writes no more: its output is whole once
        // the collector has read to its end.
        if (!running() && collected_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output().find(needle) != std::string::npos;
}

::testing::AssertionResult ServerProcess::started(const std::vector<std::string>& lines,
                                                  std::chrono::milliseconds limit) {
    for (const std::string& line : lines) {
        if (waitFor(line, limit)) continue;
        return ::testing::AssertionFailure() << "the server did not write \"" << line << "\""
                                             << (running() ? "" : " (it has ended)") << "; its output:\n" << output();
    }
    return ::testing::AssertionSuccess();
}

void ServerProcess::signal(int sig) {
    if (!ended_) kill(pid_, sig);
}

bool ServerProcess::running() {
    if (ended_) return false;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) ended_ = true;
    return !ended_;
}

int ServerProcess::wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reader may still be behind the end of the process's output
    // (unless it was told not to read).
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!collected_ && !isPaused() && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -1000 - WTERMSIG(status_);
    return -1;
}

}  // namespace orva::test
