/*
 * Sends one request over the control socket and collects the whole reply. `ask` connects, reads
 * the listener's user with SO_PEERCRED and refuses before sending anything unless that user is
 * this one or root. It then sends every byte and reads until the server closes, giving up only
 * after a full reply limit passes with nothing heard. `request` wraps `ask`: it encodes the
 * request with the protocol helpers, wipes the argument and encoded bytes, and decodes what came
 * back.
 */
#include "app/ControlClient.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Settings.h"

namespace orva::control {

namespace {

// "uid N (name)", or "uid N" for a user without a name.
std::string describeUser(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    std::string text = "uid " + std::to_string(uid);
    // On any lookup failure, or a uid with no entry, the text keeps just the number.
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) text += std::string(" (") + pw.pw_name + ")";
    return text;
}

}  // namespace

// Example: self 1000 with listener 1000 or 0 gives true; listener 1001 gives false.
bool listenerTrusted(uid_t self, uid_t listener) { return listener == self || listener == 0; }

AskResult ask(const std::string& socketPath, const std::string& request, int64_t replyLimitMs, std::string* reply,
              std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `sun_path` must also hold the terminating NUL, so a path as long as the field is refused.
    if (socketPath.size() >= sizeof addr.sun_path) {
        *error = "control socket path too long: " + socketPath;
        return AskResult::NoServer;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "no server at " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return AskResult::NoServer;
    }
    ucred cred{};
    socklen_t credLength = sizeof cred;
    // The listener's user is checked after the connect and before the first send.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0) {
        *error = "refused: cannot tell which user serves the control socket " + socketPath + ": " +
                 std::strerror(errno) + "; nothing was sent";
        close(fd);
        return AskResult::Untrusted;
    }
    if (!listenerTrusted(geteuid(), cred.uid)) {
        *error = "refused: the control socket " + socketPath + " is served by " + describeUser(cred.uid) +
                 ", not by this user (" + describeUser(geteuid()) + ") or root; nothing was sent";
        close(fd);
        return AskResult::Untrusted;
    }
    size_t off = 0;
    // A partial send moves `off` on and EINTR retries; on an error the loop stops quietly and the
    // reply is still awaited. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The limit is on silence: a server still working says so every quarter
    // of a second.
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyLimitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *error = "no reply from the server";
            close(fd);
            return AskResult::NoReply;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        // A poll timeout or interruption loops back, and `left` is recomputed from the same
        // deadline.
        if (r <= 0) continue;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream is the normal finish. A read error also ends here as Answered, leaving
        // `decodeReply` to judge the bytes.
        if (n <= 0) break;
        reply->append(chunk, static_cast<size_t>(n));
        // Every chunk, keep-alive lines included, restarts the window. Example: a 1000 ms limit
        // with "WAIT" every 250 ms never runs out.
        limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyLimitMs);
    }
    close(fd);
    return AskResult::Answered;
}

AskResult request(const std::string& socketPath, Request request, int64_t replyLimitMs, Reply* reply,
                  std::string* error) {
    std::string bytes, answer;
    const bool encoded = encodeRequest(request, &bytes, error);
    // The arguments are wiped even when encoding fails. Only this function's own by-value copy is
    // cleared.
    for (std::string& arg : request.args) explicit_bzero(arg.data(), arg.size());
    if (!encoded) return AskResult::Unsent;
    const AskResult result = ask(socketPath, bytes, replyLimitMs, &answer, error);
    explicit_bzero(bytes.data(), bytes.size());
    if (result != AskResult::Answered) return result;
    // Undecodable bytes count as no reply, so Answered always comes with `*reply` filled.
    if (!decodeReply(answer, reply)) {
        *error = "the server ended the connection without a reply";
        return AskResult::NoReply;
    }
    return AskResult::Answered;
}

int64_t replyLimitMs() { return Settings::get().timingMs("control_reply"); }

}  // namespace orva::control
