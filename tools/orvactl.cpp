// orvactl: asks the running server, through its control socket, for its
// status or about line, the exit check, a backup or a restore.
//
//   orvactl status | about | exit LOGIN | backup [-f] FILE | restore FILE
//
// The exit password is read by the tools' one prompt
// (platform/PasswordPrompt.h), never taken from the command line. Exit codes: 0 done,
// 1 refused or failed, 2 wrong usage or no server to ask. An orvactl that
// gives up waiting or is interrupted has closed its connection: the server
// then abandons an exit or a restore it has not yet begun.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/ControlClient.h"
#include "app/ControlProtocol.h"
#include "app/Shell.h"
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
        request.args = {argv[2], password};
        explicit_bzero(password.data(), password.size());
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
    const orva::control::AskResult asked = orva::control::request(
        settings.controlSocketPath(), std::move(request), orva::control::replyLimitMs(), &reply, &error);
    if (asked != orva::control::AskResult::Answered) {
        // Giving up closes the connection: a server that has not yet begun
        // a restore or an exit abandons it; what it had begun goes on.
        const bool changes = command == Command::Exit || command == Command::Restore || command == Command::Backup;
        if (asked == orva::control::AskResult::NoReply && changes)
            error += "; given up: the server abandons an exit or a restore it has not yet begun, but one it had "
                     "begun, or a backup, may still have been carried out";
        std::fprintf(stderr, "orvactl: %s\n", error.c_str());
        return kUsage;
    }
    for (const std::string& line : reply.lines) std::fprintf(reply.ok ? stdout : stderr, "%s\n", line.c_str());
    return reply.ok ? kDone : kRefused;
}
