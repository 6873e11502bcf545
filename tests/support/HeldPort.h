#pragma once
// A listening socket held on a TCP port for as long as the object lives, bound
// the way the server binds its listeners (every local address, SO_REUSEADDR):
// a test's way to take a port away from the server, or to prove that a port
// is free (fd >= 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/TestPorts.h"

namespace orva::test {

struct HeldPort {
    int fd = -1;
    explicit HeldPort(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            fd = -1;
        } else {
            noteHeldHere(port, true);
        }
        port_ = port;
    }
    ~HeldPort() {
        if (fd < 0) return;
        close(fd);
        noteHeldHere(port_, false);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

private:
    int port_ = 0;
};

}  // namespace orva::test
