#pragma once
// The system's TCP layer: a listener (InitSocket, AcceptConnect) and the
// frame codec of the workstation and picture-device links (SendData,
// RecData), which enciphers the payload once a key is set.
//
// A frame is a 4-byte little-endian unsigned length L, then L payload bytes
// (enciphered when a key is set, of the same length). A receiver takes L up
// to kMaxFrame; a larger one means the peer is out of step or hostile.
//
// A CTCP never closes a socket it was handed: the connection's owner does.
//
// Both directions are bounded in time: a receive step waits one slice (and
// ends at once when the calling Thread is stopped), a frame being sent gets
// [timing] client_send_limit to leave. A peer that stops reading therefore
// costs the sender that limit once, then the connection counts as lost.
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class MyRijndael;

// The platform's socket handle.
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;

class CTCP {
public:
    static constexpr int kMaxFrame = 8192;
    // The listen backlog of InitSocket.
    static constexpr int kListenBacklog = 128;
    // The texts of the link's exceptions, as the peers' logs know them.
    static constexpr const char* kDisconnectedText = "Socket Error: disconected client";
    static constexpr const char* kUnnormalText = "Client send unnormal data";
    static constexpr const char* kReadTimedOutText = "Read timed out";
    static constexpr const char* kIdleText = "Client send IDLE";
    // RecData gives up a frame on this many empty slices plus one.
    static constexpr int kMaxTimeouts = 20;
    // [timing] setting of the time a whole frame may take to leave: the
    // limit on a peer that does not read.
    static constexpr const char* kSendLimitSetting = "client_send_limit";
    static int64_t sendLimitMs();

    CTCP();
    ~CTCP();
    CTCP(const CTCP&) = delete;
    CTCP& operator=(const CTCP&) = delete;

    // Listening socket bound to every local address on the port: the socket
    // handle, or 0 on failure. A failed bind logs, closes the socket and posts
    // a quit request, which ends the program only on the main thread.
    int InitSocket(int port);
    // Whether a listening socket can be opened on the port (bound to every
    // local address with SO_REUSEADDR, as InitSocket binds): it is opened and
    // closed again at once. Unlike InitSocket it shows nothing and never
    // posts a quit: a port in use is an answer, not a failure.
    static bool probePort(int port);
    // Whether the peer of a connected socket has hung up, looked at without
    // waiting and without reading what it sent.
    static bool peerHungUp(int fd);
    // Waits for one connection: 1 with the socket and peer filled in, or -1.
    int AcceptConnect(SOCKET* socketOut, sockaddr_in* addressOut);

    // Sends data as one frame on s: L + 4, or -1. The caller's bytes are not
    // touched (the payload is enciphered in a private copy). A frame that
    // has not left within sendLimitMs() (SO_SNDTIMEO) is a lost connection:
    // -1, and the socket is shut down both ways, so the peer and the
    // connection's own reads see the end at once; the owner still closes it.
    int SendData(SOCKET s, ByteArray* data);
    // A frame as it goes on the wire under the current key: the length, then
    // the payload (enciphered when a key is set).
    std::string frame(const std::string& payload) const;
    // The plain bytes of a payload that came under the current key.
    std::string plain(const std::string& payload) const;
    // The payload length a frame's first 4 bytes give.
    static uint32_t frameLength(const void* head);
    // Receives one frame into data (resized, deciphered): 1. Failures raise
    // SocketException "Socket Error: disconected client" or, for a length
    // above kMaxFrame, ClientException "Client send unnormal data".
    int RecData(SOCKET s, ByteArray* data, int sliceMs);

    // The key of both directions from the next frame on; empty: plain frames.
    void setEnigma(ZTString key);
    // A moment (orva::Clock::ticksMs) past which RecData gives up even on a peer
    // that keeps sending a byte now and then: SocketException "Read timed
    // out". 0: no such moment.
    void setDeadline(int64_t ticksMs) { deadline = ticksMs; }

    // One timed receive step: waits up to seconds + milliseconds for s to be
    // readable, then receives up to size bytes. The count (>= 1), or a
    // SocketTimeoutException "Read timed out" for a quiet peer, a
    // SocketException "Socket Error: disconected client" for a peer that has
    // closed its side or a failure, and also as soon as the calling Thread
    // is stopped.
    int recvtimeout(int s, char* buffer, int size, int seconds, int milliseconds);

    SOCKET getSocket() const { return socket; }
    void setSocket(SOCKET s) { socket = s; }
    sockaddr_in getSockAddr_In() const { return sockAddr_In; }
    void setSockAddr_In(sockaddr_in a) { sockAddr_In = a; }

    // Dotted IPv4 address of a host; the empty name is this computer (its
    // first non-loopback IPv4 address). "ERROR" when there is none.
    ZTString getIP(ZTString hostName);

    // The steps of InitSocket, one by one.
    bool BindSocket(int port);
    bool GetVersionRequested(unsigned char low, unsigned char high);
    bool CreateSocket();
    bool ListenSocket(int backlog);

protected:
    bool encipher = false;
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in sockAddr_In{};
    MyRijndael* cipher = nullptr;
    int64_t deadline = 0;

private:
    void closeListener();
};
