/*
 * Encodes and decodes the control protocol's lines. A single table of command words with their
 * argument counts serves parsing, counting and encoding. Requests are the command word and then
 * one line per argument, each checked before sending. Replies are "OK" plus text lines, or a
 * single "ERR " line; decoding skips the leading keep-alive lines first.
 */
#include "app/ControlProtocol.h"

namespace orva::control {

namespace {

struct Word {
    const char* text;
    Command command;
    size_t arguments;
};

// The argument count is the number of lines after the word: 2 for EXIT (login, password), 1 path
// for BACKUP and RESTORE.
constexpr Word kWords[] = {
    {"STATUS", Command::Status, 0}, {"ABOUT", Command::About, 0},     {"EXIT", Command::Exit, 2},
    {"BACKUP", Command::Backup, 1}, {"RESTORE", Command::Restore, 1}, {"ICON", Command::Icon, 0},
};

const Word& wordOf(Command command) {
    for (const Word& w : kWords)
        if (w.command == command) return w;
    // Each `Command` enumerator has a row, so this fallback is reached only by a value outside
    // them.
    return kWords[0];
}

bool takesPath(Command command) { return command == Command::Backup || command == Command::Restore; }

// A text for one reply line: line ends become blanks.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

bool commandFromWord(const std::string& word, Command* command) {
    for (const Word& w : kWords) {
        if (word == w.text) {
            *command = w.command;
            return true;
        }
    }
    return false;
}

size_t argumentCount(Command command) { return wordOf(command).arguments; }

bool changesServer(Command command) {
    return command == Command::Exit || command == Command::Backup || command == Command::Restore;
}

bool validLine(const std::string& line) {
    if (line.size() > kMaxLine) return false;
    // TAB passes and so do bytes from 0x80 up, so UTF-8 text is accepted; a 1024-byte line passes,
    // a 1025-byte one does not.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool checkRequest(const Request& request, std::string* error) {
    if (request.args.size() != argumentCount(request.command)) {
        *error = "wrong number of arguments";
        return false;
    }
    // Example: "/srv/b" passes, "srv/b" and "" are refused. The count check comes first, so
    // `args[0]` exists here.
    if (takesPath(request.command) && (request.args[0].empty() || request.args[0][0] != '/')) {
        *error = "the path must be absolute";
        return false;
    }
    return true;
}

bool encodeRequest(const Request& request, std::string* out, std::string* error) {
    if (!checkRequest(request, error)) return false;
    // Example: BACKUP with "/srv/b" becomes "BACKUP\n/srv/b\n".
    std::string bytes = std::string(wordOf(request.command).text) + "\n";
    for (const std::string& arg : request.args) {
        if (!validLine(arg)) {
            *error = "an argument is too long or holds control characters";
            return false;
        }
        bytes += arg + "\n";
    }
    *out = std::move(bytes);
    return true;
}

std::string encodeReply(const ShellReply& reply) {
    // A refusal carries only its first line, and one with no lines gives "ERR " and an empty text.
    if (!reply.ok) return encodeRefusal(reply.lines.empty() ? std::string() : reply.lines.front());
    std::string bytes = "OK\n";
    for (const std::string& line : reply.lines) bytes += oneLine(line) + "\n";
    return bytes;
}

std::string encodeRefusal(const std::string& text) { return "ERR " + oneLine(text) + "\n"; }

bool decodeReply(const std::string& bytes, Reply* reply) {
    // A final LF means every `find` below succeeds, so `end` is never npos.
    if (bytes.empty() || bytes.back() != '\n') return false;
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string keepAlive = kKeepAlive;
    while (bytes.compare(start, keepAlive.size(), keepAlive) == 0) start += keepAlive.size();
    // A reply made only of keep-alives has no answer.
    if (start == bytes.size()) return false;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // A bare "OK\n" is an accepted reply with no lines.
    if (lines.front() == "OK") {
        reply->ok = true;
        reply->lines.assign(lines.begin() + 1, lines.end());
        return true;
    }
    // The ERR line must stand alone; `rfind` at 0 tests the prefix, and `substr(4)` drops "ERR ".
    if (lines.size() == 1 && lines.front().rfind("ERR ", 0) == 0) {
        reply->ok = false;
        reply->lines = {lines.front().substr(4)};
        return true;
    }
    return false;
}

}  // namespace orva::control
