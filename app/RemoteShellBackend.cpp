#include "app/RemoteShellBackend.h"

#include <cstdio>

#include "IO/CFile.h"
#include "app/ControlClient.h"

namespace orva {

namespace {

// The icon is asked for several times a second: a busy server (a restore's
// check) must not hold the tray's own loop for long.
constexpr int64_t kIconReplyMs = 1000;

// A status line "<label> <value>" without its label (texts 607 to 612).
std::string valueOf(const std::vector<std::string>& lines, size_t row) {
    if (row + 1 >= lines.size()) return "ERROR";
    const std::string label = CFile::getText(607 + static_cast<int>(row)).str() + " ";
    const std::string& line = lines[row + 1];
    return line.rfind(label, 0) == 0 ? line.substr(label.size()) : line;
}

}  // namespace

RemoteShellBackend::RemoteShellBackend(std::string socketPath, std::function<void()> serverGone)
    : socketPath_(std::move(socketPath)), serverGone_(std::move(serverGone)) {}

bool RemoteShellBackend::request(control::Command command, std::vector<std::string> args, int64_t replyLimitMs,
                                 control::Reply* reply, std::string* error) {
    control::Request r;
    r.command = command;
    r.args = std::move(args);
    const control::AskResult result = control::request(socketPath_, std::move(r), replyLimitMs, reply, error);
    // Someone else at the socket's name is no server of ours either.
    if ((result == control::AskResult::NoServer || result == control::AskResult::Untrusted) && serverGone_) {
        if (result == control::AskResult::Untrusted) std::fprintf(stderr, "orva-tray: %s\n", error->c_str());
        serverGone_();
    }
    if (result != control::AskResult::Answered) return false;
    if (!reply->ok) {
        *error = reply->lines.empty() ? std::string() : reply->lines.front();
        return false;
    }
    return true;
}

ShellStatus RemoteShellBackend::status() {
    control::Reply reply;
    std::string error;
    ShellStatus s;
    if (!request(control::Command::Status, {}, control::replyLimitMs(), &reply, &error)) {
        s.start = s.address = s.workstations = s.events = s.ports = s.cards = "ERROR";
        return s;
    }
    // The reply's first line is the title, then the six rows in order.
    s.start = valueOf(reply.lines, 0);
    s.address = valueOf(reply.lines, 1);
    s.workstations = valueOf(reply.lines, 2);
    s.events = valueOf(reply.lines, 3);
    s.ports = valueOf(reply.lines, 4);
    s.cards = valueOf(reply.lines, 5);
    return s;
}

std::string RemoteShellBackend::databaseVersion() {
    control::Reply reply;
    std::string error;
    if (!request(control::Command::About, {}, control::replyLimitMs(), &reply, &error) || reply.lines.size() < 2)
        return "ERROR";
    const std::string& line = reply.lines[1];
    const size_t at = line.rfind("dbv.");
    return at == std::string::npos ? line : line.substr(at + 4);
}

bool RemoteShellBackend::loginExists(const std::string& login, const std::string& password) {
    // The server's exit check: on a match it stops at once.
    control::Reply reply;
    std::string error;
    return request(control::Command::Exit, {login, password}, control::replyLimitMs(), &reply, &error);
}

void RemoteShellBackend::closeProgram(const std::string&) {
    if (serverGone_) serverGone_();
}

bool RemoteShellBackend::backup(const std::string& path, std::string* error) {
    control::Reply reply;
    return request(control::Command::Backup, {path}, control::replyLimitMs(), &reply, error);
}

bool RemoteShellBackend::checkRestore(const std::string& path, std::string* error) {
    // The server checks, restores and answers once the archive is in place
    // (or why it is not), then ends.
    control::Reply reply;
    restoreAnswer_.clear();
    if (!request(control::Command::Restore, {path}, control::replyLimitMs(), &reply, error)) return false;
    if (!reply.lines.empty()) restoreAnswer_ = reply.lines.front();
    return true;
}

bool RemoteShellBackend::restore(const std::string&, std::string* text) {
    *text = restoreAnswer_;
    return true;
}

void RemoteShellBackend::endAfterRestore() {
    if (serverGone_) serverGone_();
}

int RemoteShellBackend::taskIconState() {
    control::Reply reply;
    std::string error;
    if (!request(control::Command::Icon, {}, kIconReplyMs, &reply, &error) || reply.lines.empty()) return 1;
    return reply.lines.front() == "2" ? 2 : 1;
}

}  // namespace orva
