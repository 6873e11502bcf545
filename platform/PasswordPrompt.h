#pragma once
// The one password prompt of the command-line tools (`orvactl exit`,
// `orva-installer create`): a password is never an argument, where other
// users could read it in the process list or a shell history.
//
// On a terminal the prompt "Password: " goes to `promptFd` and the line is
// read without echo (the terminal's settings are put back afterwards, also
// when Ctrl-C or another ending signal comes at the prompt, and the line end
// the user typed still shows). Anything else gives its first line.
// Either way the line end (LF or CR LF) is not part of the password, and
// nothing after the first line is read.
#include <string>

namespace orva {

// False when the input ended before a single byte came.
bool readPassword(int inputFd, int promptFd, std::string* password);

}  // namespace orva
