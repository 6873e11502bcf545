/*
 * Answers the status dialog and the operator check from the database. status() gathers each value
 * from its own query; the start time is read first because the event count counts from it, and the
 * address and workstation count come from the derived class. A failed query gives the text "ERROR"
 * in place of a value, while a query with no rows gives an empty string. The operator lookup
 * converts both texts to the code page first and wipes the converted password afterwards.
 */
#include "app/DataBaseShellBackend.h"

#include <cstring>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "DataBase/QueryRows.h"
#include "app/OperatorRow.h"

namespace orva {

namespace {

const char* const kFailed = "ERROR";

// The first cell of a one-value query, or "ERROR" when the query failed.
std::string firstCell(DataBase* db, const SQLStatement& query) {
    QueryRows rows(db, query);
    // Only row 0, column 0 is read; a failure gives "ERROR", and no rows gives an empty string.
    if (rows.failed()) return kFailed;
    return rows.size() > 0 ? rows.text(0, 0).str() : std::string();
}

}  // namespace

ShellStatus DataBaseShellBackend::status() {
    ShellStatus s;
    s.start = startTime();
    s.address = serverAddress();
    s.workstations = std::to_string(connectedWorkstations());
    // Depends on s.start, which is why startTime() runs before this line.
    s.events = eventsSince(s.start);
    s.ports = cardPorts();
    s.cards = cardCount();
    return s;
}

std::string DataBaseShellBackend::startTime() {
    QueryRows rows(db_, "SELECT value, ring FROM config WHERE name='server';");
    if (rows.failed()) return kFailed;
    // The start time is the second column, `ring`, not `value`.
    return rows.size() > 0 ? rows.text(0, 1).str() : std::string();
}

std::string DataBaseShellBackend::eventsSince(const std::string& start) {
    // The times compare as texts, as they are stored.
    return firstCell(db_, SQLStatement("SELECT COUNT ('EVENT COUNT') FROM zdarzenie WHERE kiedy>='%s';",
                                       {ZTString(start)}));
}

std::string DataBaseShellBackend::cardPorts() {
    QueryRows rows(db_, "SELECT serial FROM config WHERE name='card' GROUP BY serial;");
    if (rows.failed()) return kFailed;
    std::string ports;
    for (int i = 0; i < rows.size(); ++i) {
        // The serials are joined with ", ": rows "A" and "B" give "A, B", and no rows give an
        // empty string.
        if (i > 0) ports += ", ";
        ports += rows.text(i, 0).str();
    }
    return ports;
}

std::string DataBaseShellBackend::cardCount() {
    return firstCell(db_, SQLStatement("SELECT COUNT ('CARD COUNT') FROM config WHERE name='card';", {}));
}

std::string DataBaseShellBackend::databaseVersion() { return db_->getVersion().str(); }

bool DataBaseShellBackend::loginExists(const std::string& login, const std::string& password) {
    // The shell's texts are UTF-8; the rows keep the installation's code page.
    std::string storedLogin, storedPassword;
    int rights = 0, status = 0;
    // The && short-circuits, so a failed conversion skips the lookup and counts as no match.
    const bool found = toCodePage(login, &storedLogin) && toCodePage(password, &storedPassword) &&
                       operatorRow(db_, storedLogin, storedPassword, &rights, &status);
    // Wipes whatever the conversion wrote, whether or not a match was found.
    explicit_bzero(storedPassword.data(), storedPassword.size());
    return found;
}

}  // namespace orva
