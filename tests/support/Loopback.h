#pragma once
// Real TCP connections on 127.0.0.1 for tests: a connected pair of sockets,
// and a raw peer that writes and reads exact bytes.
#include <cstdint>
#include <string>

#include "Util/ByteArray.h"

class CTCP;

namespace orva::test {

// A connected TCP pair on loopback. Both ends are closed at destruction
// unless released.
class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    int server() const { return server_; }  // the accepted end
    int client() const { return client_; }  // the connecting end
    void closeClient();
    void closeServer();

private:
    int server_ = -1;
    int client_ = -1;
};

// Opens a server's listener (CTCP::InitSocket) on a free port: the port, or 0.
int listenOnFreePort(CTCP& listener);
// A client socket connected to 127.0.0.1:port, from `sourceAddress` (any
// loopback address, "127.0.0.2" say) when one is given; -1 on failure.
int connectLoopback(int port, const std::string& sourceAddress = "");
// Writes all bytes (no SIGPIPE); false on failure.
bool writeAll(int fd, const std::string& bytes);
// Reads exactly n bytes, waiting at most timeoutMs in all; fewer on time-out or close.
std::string readExact(int fd, size_t n, int timeoutMs = 5000);
// A frame as it crosses the wire in plain: 4-byte little-endian length, payload.
std::string plainFrame(const std::string& payload);
// A byte array holding the bytes of s, and the bytes of an array as a string.
ByteArray bytes(const std::string& s);
std::string str(const ByteArray& a);

}  // namespace orva::test
