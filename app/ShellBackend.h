#pragma once
// What the shell's front-ends (the control socket, the tray) need from the
// running server, as one narrow table of calls. The shell itself (app/Shell)
// only builds texts and decides refusals; everything that reads the server's
// state or changes it goes through here, so the shell is tested on a fake
// and the program entry connects it to the container in a few lines.
//
// Every call runs on the main thread (the window thread of the tray).
#include <string>

namespace orva {

// The six values of the status dialog, as texts ready to show.
struct ShellStatus {
    std::string start;         // `ring` of configuration row `server`
    std::string address;       // "<address> : <port>"
    std::string workstations;  // connected workstations
    std::string events;        // events stored since the start
    std::string ports;         // serial ports of the configured cards, "COM1, COM3"
    std::string cards;         // configured cards
};

class ShellBackend {
public:
    virtual ~ShellBackend() = default;

    virtual ShellStatus status() = 0;
    // The database's schema version ("1.0d").
    virtual std::string databaseVersion() = 0;
    // Whether an operator row has this login and password (connected or not).
    virtual bool loginExists(const std::string& login, const std::string& password) = 0;
    // The orderly stop naming the login: in the server it does not return
    // (exit code 1).
    virtual void closeProgram(const std::string& login) = 0;
    // Writes a backup archive of the installation to `path`; false with the
    // reason in *error. The server runs on either way.
    virtual bool backup(const std::string& path, std::string* error) = 0;
    // Reads and checks the archive at `path` once and keeps what it read
    // ready, touching nothing of the installation; false with the reason in
    // *error.
    virtual bool checkRestore(const std::string& path, std::string* error) = 0;
    // Restores exactly the archive checked just before (it is not read
    // again): replaces the files, keeping the replaced database. True when
    // the archive's database is in place; *text says what was kept, or why
    // the commit failed. Either way the server ends afterwards.
    virtual bool restore(const std::string& path, std::string* text) = 0;
    // Removes what the last check laid out, when it will not be restored.
    virtual void discardRestore() {}
    // Ends the server once a restore's answer went out (exit code 1).
    virtual void endAfterRestore() = 0;
    // The tray icon's state as the receiver lines last set it: 2 activity,
    // anything else idle. Read by the tray only.
    virtual int taskIconState() { return 1; }
    // Whether the end of the process has begun other than by the shell's
    // own commit (a stop signal, a workstation's CLOSEDOWN). Read by any
    // thread.
    virtual bool ending() const { return false; }
};

}  // namespace orva
