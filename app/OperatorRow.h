#pragma once
// The operator row of a login and a password, the one look-up behind every
// login: a workstation's, the exit check of `orvactl` and the tray.
//
// Logins and passwords are stored and compared in the installation's code
// page ([codepage] ansi). An `orva-installer create` of an older release
// stored its operator in UTF-8 bytes instead: such a row is found by the
// UTF-8 form of what was given, and is then converted to the code page once,
// with a log line, so that every tool and every later look-up finds it.
#include <string>

class DataBase;

namespace orva {

// True with the row's rights and status (0 for a cell that is no number)
// when an operator has this login and password, both in the code page. The
// password is bound, never written into a statement text or the log.
bool operatorRow(DataBase* db, const std::string& login, const std::string& password, int* rights, int* status);

// A login or password in UTF-8 (as the tools and the control socket carry
// it) in the installation's code page; false when it holds a character the
// code page lacks.
bool toCodePage(const std::string& utf8, std::string* out);

}  // namespace orva
