#include "IO/CTCP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "IO/MyRijndael.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Thread.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Quit.h"
#include "platform/Settings.h"

// Polish letters of these fixed texts were lost long ago; they are shown as
// stored, with the replacement character.
#define ORVA_RC "\xEF\xBF\xBD"

namespace {

const char* const kTitleError = "B" ORVA_RC ORVA_RC "D";
const char* const kReadTimedOut = CTCP::kReadTimedOutText;
const char* const kDisconnected = CTCP::kDisconnectedText;

// A listening socket on descriptor 0 would read as the failure result of
// InitSocket; move it out of the way of the standard descriptors.
int awayFromStdio(int fd) {
    if (fd > 2 || fd < 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fd;
    ::close(fd);
    return moved;
}

}  // namespace

int64_t CTCP::sendLimitMs() {
    return orva::Settings::get().timingMs(kSendLimitSetting);
}

CTCP::CTCP() = default;

CTCP::~CTCP() { delete cipher; }

void CTCP::closeListener() {
    if (socket != INVALID_SOCKET) ::close(socket);
    socket = INVALID_SOCKET;
}

bool CTCP::GetVersionRequested(unsigned char, unsigned char) {
    // POSIX sockets need no start-up.
    return true;
}

bool CTCP::CreateSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        socket = INVALID_SOCKET;
        orva::notice(kTitleError, "Nie mo" ORVA_RC "na otworzy" ORVA_RC " gniazda TCP");
        return false;
    }
    socket = awayFromStdio(fd);
    // A quick restart must be able to bind again while old connections of
    // the previous run linger in TIME_WAIT.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return true;
}

bool CTCP::BindSocket(int port) {
    std::memset(&sockAddr_In, 0, sizeof sockAddr_In);
    sockAddr_In.sin_family = AF_INET;
    sockAddr_In.sin_port = htons(static_cast<uint16_t>(port));
    sockAddr_In.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&sockAddr_In), sizeof sockAddr_In) == 0)
        return true;
    ZTPrintStream::println("CTCP::BindSocket(%d) nie powiod" ORVA_RC "o si" ORVA_RC
                           ". Najprawdopodopodobniej port jest juz u" ORVA_RC "ywany",
                           port);
    closeListener();
    // Ends the program only when the failing bind runs on the main thread.
    orva::postQuit(0);
    return false;
}

bool CTCP::ListenSocket(int backlog) {
    if (::listen(socket, backlog) == 0) return true;
    orva::notice(kTitleError, "B" ORVA_RC ORVA_RC "d odczytu na sockecie.");
    closeListener();
    return false;
}

int CTCP::InitSocket(int port) {
    if (!GetVersionRequested(0, 2)) {
        orva::notice("ORVA", "Init WinSock.lib failure");
        return 0;
    }
    if (!CreateSocket()) return 0;
    if (!BindSocket(port)) return 0;
    // A connect flood must not leave the operators' connections waiting
    // for their SYN to be sent again: the accept loops take every
    // connection at once and pace sessions themselves.
    if (!ListenSocket(kListenBacklog)) return 0;
    return socket;
}

bool CTCP::peerHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool CTCP::probePort(int port) {
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

int CTCP::AcceptConnect(SOCKET* socketOut, sockaddr_in* addressOut) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        len = sizeof peer;
        fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        orva::notice(kTitleError, "CTCP::AcceptConnect()\nINVALID_SOCKET");
        return -1;
    }
    if (socketOut) *socketOut = fd;
    if (addressOut) *addressOut = peer;
    return 1;
}

std::string CTCP::frame(const std::string& payload) const {
    const uint32_t len = static_cast<uint32_t>(payload.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
    out += payload;
    if (encipher && cipher && len > 0) cipher->encode(out.data(), 4, static_cast<int>(len));
    return out;
}

uint32_t CTCP::frameLength(const void* head) {
    const auto* b = static_cast<const unsigned char*>(head);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

std::string CTCP::plain(const std::string& payload) const {
    std::string out = payload;
    if (encipher && cipher && !out.empty()) cipher->decode(out.data(), 0, static_cast<int>(out.size()));
    return out;
}

int CTCP::SendData(SOCKET s, ByteArray* data) {
    const int len = data ? data->getLength() : 0;
    // The payload is enciphered in the frame's own buffer, so a caller may
    // send the same array again or compare a reply with it.
    const std::string frame =
        this->frame(len > 0 ? std::string(data->getArray(0), static_cast<size_t>(len)) : std::string());

    using steady = std::chrono::steady_clock;
    const int64_t limitMs = sendLimitMs();
    const auto deadline = steady::now() + std::chrono::milliseconds(limitMs);
    size_t sent = 0;
    while (sent < frame.size()) {
        // The whole frame shares one limit: a peer that takes a few bytes
        // now and then does not hold the sender for longer.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        bool timedOut = left <= 0;
        ssize_t r = -1;
        if (!timedOut) {
            timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            r = ::send(s, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            timedOut = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        if (timedOut) {
            ZTPrintStream::println("CTCP::SendData: %zu of %zu bytes sent on %d within %lld ms; connection lost", sent,
                                   frame.size(), s, static_cast<long long>(limitMs));
            ::shutdown(s, SHUT_RDWR);
        }
        if (r <= 0) {
            ZTPrintStream::print("b" ORVA_RC ORVA_RC "d funkcji send()\n");
            return -1;
        }
        sent += static_cast<size_t>(r);
    }
    return len + 4;
}

int CTCP::recvtimeout(int s, char* buffer, int size, int seconds, int milliseconds) {
    // The wait is real time whatever the program's clock says: it is the
    // peer's silence that is being measured.
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(milliseconds);
    // Beside the socket: the stop of the Thread that waits here, so a
    // connection being stopped does not sit out its slices.
    pollfd pfd[2]{};
    pfd[0].fd = s;
    pfd[0].events = POLLIN;
    pfd[1].fd = Thread::currentStopFd();
    pfd[1].events = POLLIN;
    int ready;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left < 0) left = 0;
        ready = ::poll(pfd, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        break;
    }
    if (ready > 0 && (pfd[1].revents & POLLIN)) {
        ZTPrintStream::println("CTCP::recvtimeout stopped %d", s);
        throw SocketException(__FILE__, __LINE__, kDisconnected);
    }
    if (ready == 0) {
        ZTPrintStream::println("timeOut: %d", s);
        throw SocketTimeoutException(__FILE__, __LINE__, kReadTimedOut);
    }
    if (ready < 0) {
        ZTPrintStream::println("CTCP::recvtimeout error %d", s);
        throw SocketException(__FILE__, __LINE__, kDisconnected);
    }
    ssize_t n;
    do {
        n = ::recv(s, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        // The peer has closed its side: every further step would end the
        // same way at once, so the link is lost now, not counted as a quiet
        // slice to be tried again.
        ZTPrintStream::println("timeOut_1: %d", s);
        throw SocketException(__FILE__, __LINE__, kDisconnected);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Readable but nothing to take after all: a quiet slice.
            ZTPrintStream::println("timeOut: %d", s);
            throw SocketTimeoutException(__FILE__, __LINE__, kReadTimedOut);
        }
        ZTPrintStream::println("CTCP::recverror ret<0 error %d", s);
        throw SocketException(__FILE__, __LINE__, kDisconnected);
    }
    return static_cast<int>(n);
}

int CTCP::RecData(SOCKET s, ByteArray* data, int sliceMs) {
    int timeouts = 0;
    // One receive step; a quiet slice only counts, any other failure goes up.
    auto step = [&](char* buf, int size) -> int {
        for (;;) {
            if (timeouts > kMaxTimeouts) throw SocketException(__FILE__, __LINE__, kDisconnected);
            int wait = sliceMs;
            if (deadline > 0) {
                const int64_t left = deadline - orva::Clock::ticksMs();
                if (left <= 0) throw SocketTimeoutException(__FILE__, __LINE__, kReadTimedOut);
                if (left < wait) wait = static_cast<int>(left);
            }
            try {
                return recvtimeout(s, buf, size, 0, wait);
            } catch (SocketTimeoutException&) {
                ++timeouts;
            }
        }
    };

    unsigned char head[4];
    int have = 0;
    while (have < 4) have += step(reinterpret_cast<char*>(head) + have, 4 - have);
    const uint32_t len = frameLength(head);
    if (len > static_cast<uint32_t>(kMaxFrame))
        throw ClientException(__FILE__, __LINE__, kUnnormalText);

    const int L = static_cast<int>(len);
    data->setLength(L);
    int got = 0;
    while (got < L) {
        got += step(data->getArray(got), L - got);
        if (got < L) ZTPrintStream::print("RecData() countByte!= len %d z %d \n", got, L);
    }
    if (encipher && cipher && L > 0) cipher->decode(data->getArray(0), 0, L);
    return 1;
}

void CTCP::setEnigma(ZTString key) {
    delete cipher;
    cipher = nullptr;
    encipher = false;
    if (key.length() == 0) return;
    cipher = new MyRijndael(key, 2);
    encipher = true;
}

ZTString CTCP::getIP(ZTString hostName) {
    ZTString result("ERROR");
    if (hostName.length() == 0) {
        // This computer: its first IPv4 address that is not a loopback one.
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return result;
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                result = ZTString(text);
                break;
            }
        }
        freeifaddrs(list);
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return result;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) result = ZTString(text);
    freeaddrinfo(found);
    return result;
}
