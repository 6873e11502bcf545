#include "platform/PasswordPrompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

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

// A signal that ends the program at the prompt (Ctrl-C, Ctrl-\, a hang-up,
// a kill) must not leave the user's terminal without echo: while echo is off,
// each one whose action is the default first puts the terminal back, then
// ends the program as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
int g_terminal = -1;
termios g_saved{};

void putBackAndEnd(int sig) {
    tcsetattr(g_terminal, TCSANOW, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered, with its default action, once this returns
}

class EchoGuard {
public:
    EchoGuard(int fd, const termios& saved) {
        g_terminal = fd;
        g_saved = saved;
        struct sigaction ours {};
        ours.sa_handler = putBackAndEnd;
        sigfillset(&ours.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            installed_[i] = sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler == SIG_DFL && sigaction(kEndingSignals[i], &ours, nullptr) == 0;
        }
    }
    ~EchoGuard() {
        tcsetattr(g_terminal, TCSAFLUSH, &g_saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

private:
    struct sigaction previous_[std::size(kEndingSignals)] {};
    bool installed_[std::size(kEndingSignals)] {};
};

}  // namespace

bool readPassword(int inputFd, int promptFd, std::string* password) {
    termios saved{};
    if (!isatty(inputFd) || tcgetattr(inputFd, &saved) != 0) return readLine(inputFd, password);
    static const char kPrompt[] = "Password: ";
    writeAll(promptFd, kPrompt, sizeof kPrompt - 1);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    EchoGuard guard(inputFd, saved);
    tcsetattr(inputFd, TCSAFLUSH, &quiet);
    return readLine(inputFd, password);
}

}  // namespace orva
