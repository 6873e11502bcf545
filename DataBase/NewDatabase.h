#pragma once
// The rows a new installation's database gets besides its scripts: the
// installer's first event row and the first operator. Both the installer
// library and the tools that make an installation add them through here, so
// there is one form of each.
#include <cstdint>
#include <string>

class DataBase;

namespace orva {

// The rights word of the first operator: every bit but the sign. The
// workstation program gives the bits their meaning.
inline constexpr int64_t kFirstOperatorRights = 2147483647;
// The longest password the exit check accepts, in characters.
inline constexpr size_t kMaxOperatorPassword = 15;

// The first event row of a new database: an information event (kind 8)
// "ORVA-2", already finished (18), whose time and system time are both now
// on the program clock, in local time "YYYY-MM-DD hh:mm:ss".
std::string firstRowStatement();

// Whether a login and password, both in the installation's code page
// ([codepage] ansi, as the workstations send them), may make the first
// operator: a login of at least one character and a password of 1 to
// kMaxOperatorPassword characters. False, with the reason in *error,
// otherwise (bytes that are no text in the code page included).
bool checkFirstOperator(const std::string& login, const std::string& password, std::string* error);

// Adds the first operator to table Pracownik, login and password bound, with
// kFirstOperatorRights. False, with the reason in *error, when the values are
// refused or the insert fails (a login already taken included).
bool insertFirstOperator(DataBase& db, const std::string& login, const std::string& password,
                         std::string* error);

}  // namespace orva
