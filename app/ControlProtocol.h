#pragma once
// The control socket's small line protocol, spoken by the server and by
// `orvactl`. One request per connection:
//
//   STATUS
//   ABOUT
//   EXIT <LF> login <LF> password
//   BACKUP <LF> absolute path
//   RESTORE <LF> absolute path
//   ICON                       (the tray icon's state: "OK" and "1" idle or "2" activity)
//
// each line ended by LF and at most kMaxLine bytes, no control bytes but
// TAB. The reply is "OK" and then its text lines, or one line "ERR " and
// the refusal text; then the server closes the connection. Before it, while
// the action is still running or waits its turn, the server sends the line
// "WAIT" every quarter of a second; the asking side waits on as long as it
// hears it.
#include <string>
#include <vector>

#include "app/Shell.h"

namespace orva::control {

inline constexpr size_t kMaxLine = 1024;
// The keep-alive line of a reply still being worked on.
inline constexpr const char* kKeepAlive = "WAIT\n";

enum class Command { Status, About, Exit, Backup, Restore, Icon };

struct Request {
    Command command = Command::Status;
    std::vector<std::string> args;  // login and password; or the path
};

// The command named by a request's first line; false for an unknown word.
bool commandFromWord(const std::string& word, Command* command);
// How many argument lines follow the command's line.
size_t argumentCount(Command command);
// Whether the command may change the server's files or end it (an exit, a
// backup, a restore).
bool changesServer(Command command);
// Whether a line may be sent: short enough and free of control bytes.
bool validLine(const std::string& line);
// A request's bytes; false (with the reason) when an argument cannot be sent
// or a path is not absolute.
bool encodeRequest(const Request& request, std::string* out, std::string* error);
// Checks the arguments of a complete request (path absolute); the refusal text.
bool checkRequest(const Request& request, std::string* error);

// A reply's bytes. Line ends inside a text become blanks.
std::string encodeReply(const ShellReply& reply);
std::string encodeRefusal(const std::string& text);

struct Reply {
    bool ok = false;
    std::vector<std::string> lines;  // OK: the text lines; ERR: the refusal text
};
// Reads a whole reply, keep-alive lines skipped; false when it is neither form.
bool decodeReply(const std::string& bytes, Reply* reply);

}  // namespace orva::control
