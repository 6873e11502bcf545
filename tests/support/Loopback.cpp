/*
 * Test helpers over real TCP sockets on the loopback interface. LoopbackPair builds a connected
 * pair: it listens on a kernel-chosen port, connects to it, accepts, then closes the listener. The
 * free functions open a client from an optional source address, write and read exact byte counts
 * within time limits, build length-prefixed frames and convert between strings and ByteArray.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "IO/CTCP.h"

namespace orva::test {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

LoopbackPair::LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, and getsockname writes the chosen port back into a
    // for the connect below.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("loopback listener");
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect completes against the listen backlog before accept is called, so a single thread
    // can set up both ends.
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("loopback connect");
    server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (server_ < 0) throw std::runtime_error("loopback accept");
}

LoopbackPair::~LoopbackPair() {
    closeClient();
    closeServer();
}

void LoopbackPair::closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
}

void LoopbackPair::closeServer() {
    if (server_ >= 0) ::close(server_);
    server_ = -1;
}

int listenOnFreePort(CTCP& listener) {
    // A 0 from InitSocket is passed on as 0; otherwise the port the kernel gave the listener is
    // read back from its socket.
    if (listener.InitSocket(0) == 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener.getSocket(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int connectLoopback(int port, const std::string& sourceAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, and a send
        // of 0 bytes is taken as failure.
        ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::string readExact(int fd, size_t n, int timeoutMs) {
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        // The time limit covers the whole call, not each read.
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Each recv asks for no more than is still missing, so bytes past n stay in the socket for
        // the next read.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = ::recv(fd, buf, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string plainFrame(const std::string& payload) {
    uint32_t len = static_cast<uint32_t>(payload.size());
    std::string f;
    // The length goes out low byte first: a 300-byte payload gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(len >> (8 * i)));
    return f + payload;
}

ByteArray bytes(const std::string& s) {
    ByteArray a(static_cast<int>(s.size()));
    // setBytes is skipped for an empty string, leaving a zero-length array.
    if (!s.empty()) a.setBytes(s.data(), 0, 0, static_cast<int>(s.size()));
    return a;
}

std::string str(const ByteArray& a) {
    // An empty array gives "" without calling getArray.
    return a.getLength() ? std::string(a.getArray(0), static_cast<size_t>(a.getLength())) : "";
}

}  // namespace orva::test
