#include "platform/PasswordPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace orva {

namespace {

// One line, a byte at a time so that nothing after it is taken from the
// input; false when the input ended first with nothing read.
bool readLine(int fd, std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

}  // namespace

bool readPassword(int inputFd, int promptFd, std::string* password) {
    termios saved{};
    if (!isatty(inputFd) || tcgetattr(inputFd, &saved) != 0) return readLine(inputFd, password);
    static const char kPrompt[] = "Password: ";
    writeAll(promptFd, kPrompt, sizeof kPrompt - 1);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(inputFd, TCSAFLUSH, &quiet);
    const bool any = readLine(inputFd, password);
    tcsetattr(inputFd, TCSAFLUSH, &saved);
    return any;
}

}  // namespace orva
