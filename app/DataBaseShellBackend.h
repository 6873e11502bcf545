#pragma once
// The part of the shell's backend that is the database's: the status
// dialog's start time, event count, card ports and card count, the schema
// version, and the exit check's operator lookup. The server's backend
// derives from it and adds what only the running server knows (its address
// and port, the connected workstations, the stop, the backup and restore).
//
// A query that fails shows "ERROR" in its status value and never counts as
// data; a failed operator lookup is no match.
#include <string>

#include "app/ShellBackend.h"

class DataBase;

namespace orva {

class DataBaseShellBackend : public ShellBackend {
public:
    explicit DataBaseShellBackend(DataBase* db) : db_(db) {}

    ShellStatus status() override;
    std::string databaseVersion() override;
    // The lookup of an operator row by `imie` and `password`, both bound;
    // the log shows the statement with its parameters unfilled.
    bool loginExists(const std::string& login, const std::string& password) override;

    // The status values the database gives, one query each.
    std::string startTime();
    std::string eventsSince(const std::string& start);
    std::string cardPorts();
    std::string cardCount();

protected:
    // "<address> : <port>" of the workstation listener.
    virtual std::string serverAddress() = 0;
    virtual int connectedWorkstations() = 0;

    DataBase* db_;
};

}  // namespace orva
