// orvactl: asks the running server, through its control socket, for its
// status or about line, the exit check, a backup or a restore.
//
//   orvactl status | about | exit LOGIN | backup [-f] FILE | restore FILE
//
// The exit password is read by the tools' one prompt
// (platform/PasswordPrompt.h), never taken from the command line. Exit codes: 0 done,
// 1 refused or failed (a listener served by another user among them), 2 wrong
// usage, no server to ask or no answer. An
// orvactl that gives up waiting or is interrupted (SIGINT, SIGTERM, SIGHUP)
// has closed its connection: the server then abandons an exit or a restore
// it has not yet begun. Interrupted, it says what it had asked and that the
// outcome is unknown, and exits 2.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/ControlClient.h"
#include "app/ControlProtocol.h"
#include "app/Shell.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/PasswordPrompt.h"
#include "platform/Settings.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
    std::fprintf(stderr, "usage: orvactl status | about | exit LOGIN | backup [-f] FILE | restore FILE\n");
    return kUsage;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// What a request that changes the server may have done when its answer
// never came.
constexpr const char* kWhatMayHaveRun =
    "the server abandons an exit or a restore it has not yet begun, but one it had begun, or a backup, may still "
    "have been carried out";

// What an interruption says, made before the request goes out: a signal
// handler may only write it.
std::string g_interrupted;

extern "C" void onInterrupt(int) {
    const ssize_t written = write(STDERR_FILENO, g_interrupted.data(), g_interrupted.size());
    (void)written;
    _exit(kUsage);
}

// From here on an interruption says what was asked of the server.
void sayWhenInterrupted(const std::string& asked, bool changes) {
    g_interrupted = "orvactl: interrupted: " + asked + " was asked of the server and its outcome is unknown";
    if (changes) g_interrupted += std::string("; ") + kWhatMayHaveRun;
    g_interrupted += "\n";
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    using orva::control::Command;
    if (argc < 2) return usage();
    orva::Settings& settings = orva::Settings::get();
    // The settings file's folder stands for the base directory: the server's
    // paths are found from the file alone, wherever this runs.
    const std::string config = orva::Settings::configPath(".");
    settings.baseDir = orva::directoryOf(config);
    std::string error;
    if (!settings.load(config, &error) && orva::pathExists(config)) {  // none: the defaults
        std::fprintf(stderr, "orvactl: %s\n", error.c_str());
        return kUsage;
    }

    const std::string verb = argv[1];
    orva::control::Request request;
    if (verb == "status" && argc == 2) {
        request.command = Command::Status;
    } else if (verb == "about" && argc == 2) {
        request.command = Command::About;
    } else if (verb == "exit" && argc == 3) {
        request.command = Command::Exit;
        std::string password;
        orva::readPassword(STDIN_FILENO, STDERR_FILENO, &password);  // none: refused as an empty password
        // Typed in the locale's character set; the control socket carries
        // UTF-8, and the server keeps them in the installation's code page.
        const std::string charset = orva::localeCharset();
        std::string login8, password8;
        const bool readable = orva::convertText(argv[2], charset, "UTF-8", &login8) &&
                              orva::convertText(password, charset, "UTF-8", &password8);
        explicit_bzero(password.data(), password.size());
        if (!readable) {
            explicit_bzero(password8.data(), password8.size());
            std::fprintf(stderr, "orvactl: the login or the password is no valid %s text\n", charset.c_str());
            return kRefused;
        }
        request.args = {login8, password8};
        explicit_bzero(password8.data(), password8.size());
    } else if (verb == "backup" && (argc == 3 || (argc == 4 && std::string(argv[2]) == "-f"))) {
        const bool force = argc == 4;
        const std::string path = orva::absolutePath(orva::Shell::withBackupExtension(argv[argc - 1]));
        if (!force && exists(path)) {
            std::fprintf(stderr, "%s exists; use -f to replace it\n", path.c_str());
            return kRefused;
        }
        request.command = Command::Backup;
        request.args = {path};
    } else if (verb == "restore" && argc == 3) {
        const std::string path = orva::absolutePath(argv[2]);
        if (!exists(path)) {
            std::fprintf(stderr, "%s: no such file\n", path.c_str());
            return kRefused;
        }
        request.command = Command::Restore;
        request.args = {path};
    } else {
        return usage();
    }

    orva::control::Reply reply;
    const Command command = request.command;
    const bool changes = orva::control::changesServer(command);
    // The first word names the login or the file; an exit's password, the
    // second, is not named.
    sayWhenInterrupted(request.args.empty() ? verb : verb + " " + request.args[0], changes);
    const orva::control::AskResult asked = orva::control::request(
        settings.controlSocketPath(), std::move(request), orva::control::replyLimitMs(), &reply, &error);
    if (asked == orva::control::AskResult::Untrusted) {
        // A refusal of ours: nothing was sent, nothing happened.
        std::fprintf(stderr, "orvactl: %s\n", error.c_str());
        return kRefused;
    }
    if (asked != orva::control::AskResult::Answered) {
        // Giving up closes the connection: a server that has not yet begun
        // a restore or an exit abandons it; what it had begun goes on.
        if (asked == orva::control::AskResult::NoReply && changes)
            error += std::string("; given up: ") + kWhatMayHaveRun;
        std::fprintf(stderr, "orvactl: %s\n", error.c_str());
        return kUsage;
    }
    for (const std::string& line : reply.lines) std::fprintf(reply.ok ? stdout : stderr, "%s\n", line.c_str());
    return reply.ok ? kDone : kRefused;
}
