#include "app/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "IO/CTCP.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "app/MainLoop.h"
#include "app/Startup.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace orva {

namespace {

// How long one wait lasts before the stop flag is looked at.
constexpr int kSliceMs = 200;
// From its whole request to its answer, a peer hears a keep-alive line this
// often: well inside the shortest silence an asker allows ([timing]
// control_reply, at least 1000 ms), however late the thread wakes.
constexpr int64_t kKeepAliveMs = 250;
// Actions handed to the main thread at once, exit checks counted apart from
// the others (an exit check runs before them); further whole requests wait
// their turn here, each peer hearing the keep-alive meanwhile.
constexpr size_t kMaxInHand = 8;
// Connections still sending their request at once; a new one past them
// closes the one that has waited longest.
constexpr size_t kMaxReading = 32;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool fillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        *error = "control socket path empty or too long: " + path;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether some process accepts connections on the socket file; *who names
// the user it runs as.
bool somebodyListens(const sockaddr_un& addr, std::string* who) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (live && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        *who = " (user " + std::to_string(cred.uid) + ", process " + std::to_string(cred.pid) + ")";
    close(fd);
    return live;
}

void sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the peer went away or is not reading: nothing more to do
        off += static_cast<size_t>(n);
    }
}

std::string describe(const control::Request& r) {
    switch (r.command) {
        case control::Command::Status: return "STATUS";
        case control::Command::About: return "ABOUT";
        case control::Command::Exit: return "EXIT " + r.args[0];  // the login, never the password
        case control::Command::Backup: return "BACKUP " + r.args[0];
        case control::Command::Restore: return "RESTORE " + r.args[0];
        case control::Command::Icon: return "ICON";
    }
    return "?";
}

// Takes the wake-ups of finished actions off the eventfd (non-blocking).
void clearWakes(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

// One request's action with the shell; an exception becomes a failed reply.
ShellReply act(Shell& shell, const control::Request& request, const std::function<bool()>& askerGone) {
    try {
        switch (request.command) {
            case control::Command::Status: return shell.status();
            case control::Command::About: return shell.about();
            case control::Command::Exit: return shell.exitCheck(request.args[0], request.args[1], askerGone);
            case control::Command::Backup: return shell.backup(request.args[0]);
            case control::Command::Restore: return shell.restore(request.args[0], askerGone);
            case control::Command::Icon: return shell.iconState();
        }
    } catch (const CException& e) {
        // A command that raised is refused with its message; the server runs on.
        return Shell::failure(e.getMessage().str());
    } catch (const std::exception& e) {
        return Shell::failure(e.what());
    }
    return ShellReply{};
}

}  // namespace

ControlSocket::ControlSocket(MainLoop& loop, Shell& shell)
    : loop_(loop), shell_(shell), wakeFd_(new int(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* fd) {
          if (*fd >= 0) close(*fd);
          delete fd;
      }) {}

ControlSocket::~ControlSocket() {
    endThread();
    closeListener();
}

bool ControlSocket::peerAllowed(uid_t server, uid_t peer) { return server == peer; }

void ControlSocket::removeFile() {
    if (listenFd_ < 0) return;
    // Remove the file only while it is still the one made here.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
}

void ControlSocket::closeListener() {
    if (listenFd_ < 0) return;
    removeFile();
    close(listenFd_);
    listenFd_ = -1;
}

void ControlSocket::endListening() {
    if (listenFd_ < 0) return;
    // A later asker finds no file, and one that found it before it went is
    // refused by the listener: nothing more joins the backlog.
    removeFile();
    shutdown(listenFd_, SHUT_RD);
    for (const Reading& r : reading_) refuse(r.fd, Shell::kEnding);
    reading_.clear();
    int fd;
    while (acceptOne(&fd))
        if (fd >= 0) refuse(fd, Shell::kEnding);
    close(listenFd_);
    listenFd_ = -1;
}

bool ControlSocket::stopping() const { return isStopped() || loop_.ended(nullptr); }

bool ControlSocket::open(const std::string& path, const InstanceLock& lock, std::string* error) {
    if (!lock.held()) {
        *error = "the control socket belongs to the holder of the single-instance lock";
        return false;
    }
    sockaddr_un addr;
    if (!fillAddress(path, &addr, error)) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "not a socket, left alone: " + path;
            return false;
        }
        std::string who;
        if (somebodyListens(addr, &who)) {
            *error = "another program" + who + " listens on " + path;
            return false;
        }
        unlink(path.c_str());  // stale: left by a server that did not end in order
    }
    // Not blocking: the end drains the backlog until nothing waits.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The file is born owner-only; the mode is then set and checked exactly.
    const mode_t old = umask(077);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErrno = errno;
    umask(old);
    if (bound != 0) {
        *error = "bind " + path + ": " + std::strerror(bindErrno);
        close(fd);
        return false;
    }
    chmod(path.c_str(), 0600);
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 ||
        st.st_uid != geteuid()) {
        *error = "control socket is not an owner-only socket of ours: " + path;
        close(fd);
        unlink(path.c_str());
        return false;
    }
    if (listen(fd, 8) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    closeListener();
    listenFd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool ControlSocket::start(const std::string& path, const InstanceLock& lock) {
    std::string error;
    if (!open(path, lock, &error) || !threadStart(false)) {
        if (error.empty()) error = "the control socket's thread could not be started";
        notice("Control socket", error + "; the server serves on without its control socket");
        return false;
    }
    ZTPrintStream::println("Control socket %s", path.c_str());
    return true;
}

int ControlSocket::threadMain(void*) {
    std::vector<pollfd> fds;
    while (!isStopped()) {
        // Every connection is taken at once, however many actions are in
        // hand: one left in the backlog would hear nothing while it waits.
        fds.assign({{*wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
        int64_t waitMs = untilKeepAlive();
        const int64_t now = nowMs();
        for (const Reading& r : reading_) {
            fds.push_back({r.fd, POLLIN, 0});
            waitMs = std::min(waitMs, std::max<int64_t>(0, r.deadlineMs - now));
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(waitMs)) > 0) {
            if (fds[0].revents & POLLIN) clearWakes(*wakeFd_);
            // fds[2 + i] is reading_[i] as it was when polled.
            size_t i = 2;
            for (auto it = reading_.begin(); it != reading_.end(); ++i)
                it = fds[i].revents != 0 && readSome(*it) ? reading_.erase(it) : it + 1;
            int fd;
            if ((fds[1].revents & POLLIN) && acceptOne(&fd) && fd >= 0) startReading(fd);
        }
        expire();
        settle();
    }
    // The end of the process: every connection made is answered, a request
    // still being read and one not yet begun with the ending's refusal
    // (neither is ever carried out), what has begun once it is done.
    endListening();
    while (settle()) {
        pollfd p{*wakeFd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(untilKeepAlive())) > 0) clearWakes(*wakeFd_);
    }
    return 0;
}

int64_t ControlSocket::untilKeepAlive() const {
    int64_t waitMs = kSliceMs;
    const int64_t now = nowMs();
    for (const Asked& f : asked_) waitMs = std::min(waitMs, std::max<int64_t>(0, f.keepAliveAt - now));
    return waitMs;
}

bool ControlSocket::acceptOne(int* fd) {
    *fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (*fd < 0) return errno == EINTR || errno == ECONNABORTED;  // none waits, unless it was cut short
    served_.fetch_add(1);
    // A peer that stops reading cannot hold the thread past the read time.
    const int64_t limitMs = Settings::get().timingMs("control_read");
    timeval tv{static_cast<time_t>(limitMs / 1000), static_cast<suseconds_t>((limitMs % 1000) * 1000)};
    setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ucred cred{};
    socklen_t len = sizeof cred;
    const uid_t self = geteuid();
    if (getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peerAllowed(self, cred.uid)) {
        ZTPrintStream::println("Control socket: user %d refused", static_cast<int>(cred.uid));
        refuse(*fd, "permission denied");
        *fd = -1;
    }
    return true;
}

void ControlSocket::startReading(int fd) {
    const int64_t limitMs = Settings::get().timingMs("control_read");
    if (reading_.size() >= kMaxReading) {
        // A local flood closes one connection per new one: one line a minute.
        int skipped = 0;
        if (evictions_.due(&skipped))
            ZTPrintStream::println(
                "Control socket: %zu connections still sending; the one waiting longest is closed (%d since the "
                "last line)",
                reading_.size(), skipped + 1);
        close(reading_.front().fd);
        reading_.erase(reading_.begin());
    }
    Reading r;
    r.fd = fd;
    r.deadlineMs = nowMs() + limitMs;
    reading_.push_back(std::move(r));
}

void ControlSocket::refuse(int fd, const std::string& refusal) {
    if (!refusal.empty()) sendAll(fd, control::encodeRefusal(refusal));
    close(fd);
}

void ControlSocket::expire() {
    const int64_t now = nowMs();
    for (auto it = reading_.begin(); it != reading_.end();) {
        if (now < it->deadlineMs) {
            ++it;
            continue;
        }
        refuse(it->fd, "request timed out");
        it = reading_.erase(it);
    }
}

bool ControlSocket::readSome(Reading& r) {
    char chunk[512];
    const ssize_t n = recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
        // Gone before its request was whole: nothing to answer.
        close(r.fd);
        return true;
    }
    r.buffer.append(chunk, static_cast<size_t>(n));
    // The connection is done with once its request is refused.
    auto refused = [&](const std::string& why) {
        refuse(r.fd, why);
        return true;
    };
    for (;;) {
        const size_t lf = r.buffer.find('\n');
        if (lf == std::string::npos && r.buffer.size() <= control::kMaxLine) return false;
        if (lf == std::string::npos || lf > control::kMaxLine) return refused("line too long");
        const std::string line = r.buffer.substr(0, lf);
        r.buffer.erase(0, lf + 1);
        if (!control::validLine(line)) return refused("control characters in the request");
        if (r.lines.empty()) {
            if (!control::commandFromWord(line, &r.request.command)) return refused("unknown request");
            r.wanted += control::argumentCount(r.request.command);
        }
        r.lines.push_back(line);
        if (r.lines.size() < r.wanted) continue;
        r.request.args.assign(r.lines.begin() + 1, r.lines.end());
        std::string refusal;
        if (!control::checkRequest(r.request, &refusal))
            refuse(r.fd, refusal);
        else
            handOn(r.fd, r.request);
        return true;
    }
}

void ControlSocket::handOn(int fd, const control::Request& request) {
    // The tray asks for its icon's state several times a second: not logged.
    if (request.command != control::Command::Icon)
        ZTPrintStream::println("Control socket: %s", describe(request).c_str());
    // Nothing is handed to a main thread that will not run it, nor what the
    // server's end forbids.
    if (stopping() || (control::changesServer(request.command) && shell_.ending())) {
        refuse(fd, Shell::kEnding);
        return;
    }
    // The queue of those waiting for room in hand never grows past its limit.
    if (!roomInHand(request.command) &&
        static_cast<int64_t>(std::count_if(asked_.begin(), asked_.end(), [](const Asked& a) { return !a.pending; })) >=
            Settings::get().limit("max_control_waiting")) {
        refuse(fd, kTooManyWaiting);
        return;
    }
    asked_.push_back(Asked{fd, request, nullptr, nowMs() + kKeepAliveMs});
    handOnWaiting();
}

bool ControlSocket::roomInHand(control::Command command) const {
    const bool exit = command == control::Command::Exit;
    return static_cast<size_t>(std::count_if(asked_.begin(), asked_.end(), [exit](const Asked& a) {
               return a.pending && (a.request.command == control::Command::Exit) == exit;
           })) < kMaxInHand;
}

void ControlSocket::handOnWaiting() {
    for (Asked& a : asked_) {
        if (a.pending || !roomInHand(a.request.command)) continue;
        a.pending = post(a.request, a.fd);
        // Its arguments (an exit's password) now live with the action only.
        for (std::string& arg : a.request.args) explicit_bzero(arg.data(), arg.size());
    }
}

struct ControlSocket::Pending {
    std::mutex mutex;
    // Begun on the main thread; given up before it began; done.
    bool started = false;
    bool dropped = false;
    bool ready = false;
    ShellReply reply;
    // The asker's connection, for as long as the action may look at it.
    int peer = -1;
    std::shared_ptr<int> wake;
    ~Pending() {
        if (peer >= 0) close(peer);
    }
};

std::shared_ptr<ControlSocket::Pending> ControlSocket::post(const control::Request& request, int fd) {
    auto pending = std::make_shared<Pending>();
    pending->peer = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    pending->wake = wakeFd_;
    Shell* shell = &shell_;
    MainLoop* loop = &loop_;
    auto action = [pending, shell, loop, request] {
        {
            std::lock_guard<std::mutex> g(pending->mutex);
            if (pending->dropped) return;
            pending->started = true;
        }
        ShellReply r =
            perform(*shell, request, [&pending] { return pending->peer >= 0 && askerGone(pending->peer); });
        // Past its commit point the stop is certain: a backup this exit
        // check ran inside gives up at once.
        if (r.committed && r.finish) loop->stopComing();
        {
            std::lock_guard<std::mutex> g(pending->mutex);
            pending->reply = std::move(r);
            pending->ready = true;
        }
        const uint64_t one = 1;
        while (write(*pending->wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    };
    // An exit check may stop a backup under way: it does not wait for it.
    if (request.command == control::Command::Exit)
        loop_.postUrgent(std::move(action));
    else
        loop_.post(std::move(action));
    return pending;
}

bool ControlSocket::settle() {
    // Once the thread or the loop is stopped, an action not begun never will be.
    const bool stopping = this->stopping();
    const bool ending = shell_.ending();
    for (auto it = asked_.begin(); it != asked_.end();) {
        ShellReply reply;
        bool ready = false, started = false;
        if (!it->pending) {
            // Still waiting for room in hand: it never runs once the end
            // forbids it.
            if (stopping || (ending && control::changesServer(it->request.command))) {
                reply = Shell::failure(Shell::kEnding);
                ready = true;
            }
        } else {
            std::lock_guard<std::mutex> g(it->pending->mutex);
            ready = it->pending->ready;
            started = it->pending->started;
            if (ready) reply = std::move(it->pending->reply);
            // A waiting request that will never run, or that the server's
            // end forbids, is refused now, not when (or whether) the main
            // thread comes to it.
            if (!started && (stopping || (ending && control::changesServer(it->request.command)))) {
                // The action never runs: the connection closes with ours.
                it->pending->dropped = true;
                if (it->pending->peer >= 0) close(it->pending->peer);
                it->pending->peer = -1;
                reply = Shell::failure(Shell::kEnding);
                ready = true;
            }
        }
        if (!ready) {
            if (nowMs() >= it->keepAliveAt) {
                // Its action is still working (a backup, a restore's check)
                // or waits behind another's: the peer keeps waiting as long
                // as it hears this.
                sendAll(it->fd, control::kKeepAlive);
                it->keepAliveAt = nowMs() + kKeepAliveMs;
            }
            ++it;
            continue;
        }
        sendAll(it->fd, control::encodeReply(reply));
        shutdown(it->fd, SHUT_WR);
        // The stop or the end after a restore goes after the answer,
        // whether or not the asker was still there to read it.
        if (reply.finish) loop_.postStop(std::move(reply.finish));
        close(it->fd);
        it = asked_.erase(it);
    }
    // Room made in hand goes to those waiting, in the order they came.
    if (!stopping) handOnWaiting();
    return !asked_.empty();
}

bool ControlSocket::askerGone(int fd) {
    // The asker sends nothing after its request: the only news from its
    // side is that it closed.
    return CTCP::peerHungUp(fd);
}

ShellReply ControlSocket::perform(Shell& shell, const control::Request& request,
                                  const std::function<bool()>& askerGone) {
    ShellReply r = act(shell, request, askerGone);
    if (r.abandoned) ZTPrintStream::println("Control socket: %s %s", describe(request).c_str(), Shell::kAskerGone);
    return r;
}

}  // namespace orva
