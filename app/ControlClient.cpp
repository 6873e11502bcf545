#include "app/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Settings.h"

namespace orva::control {

AskResult ask(const std::string& socketPath, const std::string& request, int64_t replyLimitMs, std::string* reply,
              std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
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
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The limit is on silence: a server still working says so every second.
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
        if (r <= 0) continue;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply->append(chunk, static_cast<size_t>(n));
        limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyLimitMs);
    }
    close(fd);
    return AskResult::Answered;
}

AskResult request(const std::string& socketPath, Request request, int64_t replyLimitMs, Reply* reply,
                  std::string* error) {
    std::string bytes, answer;
    const bool encoded = encodeRequest(request, &bytes, error);
    for (std::string& arg : request.args) explicit_bzero(arg.data(), arg.size());
    if (!encoded) return AskResult::Unsent;
    const AskResult result = ask(socketPath, bytes, replyLimitMs, &answer, error);
    explicit_bzero(bytes.data(), bytes.size());
    if (result != AskResult::Answered) return result;
    if (!decodeReply(answer, reply)) {
        *error = "the server ended the connection without a reply";
        return AskResult::NoReply;
    }
    return AskResult::Answered;
}

int64_t replyLimitMs() { return Settings::get().timingMs("control_reply", 600000); }

}  // namespace orva::control
