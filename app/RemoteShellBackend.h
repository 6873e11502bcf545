#pragma once
// The shell's backend in the tray process: every call is a request to the
// running server over its control socket, so the desktop lives in a process
// of its own and losing the display ends only that process.
//
// The shell's own checks (password length, empty fields) run here as they
// do in the server; the server repeats them. An exit check that passes stops
// the server and a restore that passes its check ends it: the server has
// already done so when the reply comes, so the last steps here only end the
// tray. A server that is gone (nobody on the socket) ends the tray too.
#include <cstdint>
#include <functional>
#include <string>

#include "app/ControlProtocol.h"
#include "app/ShellBackend.h"

namespace orva {

class RemoteShellBackend : public ShellBackend {
public:
    // `serverGone` runs (on the calling thread) when no server answers on
    // the socket any more, and after the server was stopped or restored.
    RemoteShellBackend(std::string socketPath, std::function<void()> serverGone);

    ShellStatus status() override;
    std::string databaseVersion() override;
    bool loginExists(const std::string& login, const std::string& password) override;
    void closeProgram(const std::string& login) override;
    bool backup(const std::string& path, std::string* error) override;
    bool checkRestore(const std::string& path, std::string* error) override;
    bool restore(const std::string& path, std::string* text) override;
    void endAfterRestore() override;
    int taskIconState() override;

private:
    // One request; false with the reason (or the server's refusal) in *error.
    bool request(control::Command command, std::vector<std::string> args, int64_t replyLimitMs,
                 control::Reply* reply, std::string* error);

    std::string socketPath_;
    std::function<void()> serverGone_;
    // The server's answer to the last restore, which it gives once the
    // archive is in place.
    std::string restoreAnswer_;
};

}  // namespace orva
