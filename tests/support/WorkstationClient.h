#pragma once
// WorkstationClient: an operator workstation as the server meets it, for
// tests that drive the workstation port over loopback.
//
// It is written from the protocol alone, on POSIX sockets, nettle and GMP,
// and shares no code with the server's socket, frame and cipher layers: a
// fault on the server's side shows up as a disagreement with this peer
// instead of being mirrored by it.
//
// The link, as this client speaks it:
// - A frame is a 4-byte little-endian length L, then L payload bytes. The
//   client refuses frames over 8192 bytes from the server (ProtocolError).
// - The payload is enciphered with the link key: AES-256 keyed by a text (its
//   first 32 characters, padded with '0' to 32), each whole 16-byte block by
//   itself, a final partial block XORed with the last cipher block (with the
//   enciphered all-zero block when the payload is shorter than 16 bytes).
// - The link starts under the opening key; the key exchange replaces it with
//   the session key, the decimal text of a number k that travels as
//   c = k^e mod n.
//
// A session:
//     WorkstationClient ws({.port = port});
//     ws.connect();
//     ws.exchangeKeys();                 // e (acknowledged), n, "#OK"
//     ws.login("oper1", "secret");       // "LOG", "4", "#OK", verdict
//     ws.request("REAL_TIME");           // a command word and its first reply
// or `ws.open("oper1", "secret")` for the first three steps.
//
// Misbehaviour for tests of the server's limits: `sendRaw` a part of
// `wire(frame)` and send nothing more (a stall inside a frame), `trickle`
// bytes slowly, or stop calling receive. A client that stops reading holds
// up the server's sends only once the path is full: its own receive buffer
// (Options::receiveBufferBytes trims it) and, mostly, the server's send
// buffer, which on Linux grows up to net.ipv4.tcp_wmem's maximum (4 MB by
// default) unless the server sets SO_SNDBUF.
//
// Failures are exceptions: Timeout (no whole frame, or no room to send,
// within the wait; bytes of a frame received so far are kept for the next
// receive), Closed (the server ended the connection), ProtocolError (the
// server broke the protocol: an oversize frame, a bad piece, a reply that
// is not allowed where it came). One client is used by one thread.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace orva::test {

class WorkstationClient {
public:
    static constexpr int kMaxFrame = 8192;
    static constexpr int kPieceBytes = 1500;
    static constexpr const char* kVersion = "1.1.0.8";

    struct Options {
        int port = 0;
        std::string host = "127.0.0.1";
        // The connecting end is bound here first (e.g. "127.0.0.9"); "" any.
        std::string sourceAddress = "";
        // The link key until the session key replaces it; "" plain frames.
        std::string openingKey = kTestLinkKey;
        // The session key k, a decimal number below n; "" a random one.
        std::string sessionKey = "";
        // The longest wait of one connect, receive or send.
        int timeoutMs = 10000;
        // The socket's receive buffer, set before connecting; 0 the system's.
        int receiveBufferBytes = 0;
    };

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class Timeout : public Error {
    public:
        using Error::Error;
    };
    class Closed : public Error {
    public:
        using Error::Error;
    };
    class ProtocolError : public Error {
    public:
        using Error::Error;
    };

    explicit WorkstationClient(Options options);
    ~WorkstationClient();  // closes the connection
    WorkstationClient(const WorkstationClient&) = delete;
    WorkstationClient& operator=(const WorkstationClient&) = delete;

    // --- Connection ---
    // Connects (from Options::sourceAddress when set) under the opening key.
    void connect();
    void close();
    bool connected() const { return fd_ >= 0; }
    int socket() const { return fd_; }
    // The dotted address of the connecting end, as the server sees it.
    std::string localAddress() const;

    // --- Link key ---
    // The key of both directions from the next frame on; "" plain frames.
    void setKey(const std::string& keyText);
    const std::string& key() const { return key_; }

    // --- Session ---
    // "PUBLIC_KEY", then the server's e (acknowledged "#OK"), n, the client's
    // c, the server's "#OK"; the link then runs under the session key. The
    // result is the frames the server sent; the exchange stops at the first
    // one that is not what the protocol says there (e or n not a decimal
    // number, or not "#OK"), and the link keeps the opening key.
    std::vector<std::string> exchangeKeys();
    // "LOG" -> "LOG", version -> "4", login -> "#OK", password -> verdict.
    // The result is the frames the server sent; it stops at the first one
    // that differs from the expected "LOG", "4", "#OK", so its last frame
    // is the verdict or the refusal.
    std::vector<std::string> login(const std::string& login, const std::string& password,
                                   const std::string& version = kVersion);
    // login() in two halves: up to the "#OK" after the login name, with the
    // password not yet sent (the result as login()'s); then the password
    // and the verdict.
    std::vector<std::string> beginLogin(const std::string& login, const std::string& version = kVersion);
    std::string finishLogin(const std::string& password);
    // connect(), exchangeKeys() and login(): the last frame the server sent
    // ("#OK" when logged in).
    std::string open(const std::string& login, const std::string& password, const std::string& version = kVersion);

    // --- Frames ---
    // One frame, not waited.
    void send(const std::string& payload);
    // One frame, deciphered; waits Options::timeoutMs, or timeoutMs.
    std::string receive();
    std::string receive(int timeoutMs);
    // send(), then receive() one frame.
    std::string request(const std::string& payload);
    // A waited send: the frame goes again on every "#ER" (at most maxResends
    // times; one more "#ER" is a ProtocolError) until another reply comes.
    // It is done when that reply is "#OK" or the frame's own text (an echo);
    // "IDLE", "ERROR" and anything else are returned for the caller to judge.
    struct Waited {
        std::string reply;    // the reply that ended the wait
        bool echoed = false;  // the reply was the frame's own text
        int sends = 0;        // how often the frame went
        bool done() const { return reply == "#OK" || echoed; }
    };
    Waited sendWaited(const std::string& payload, int maxResends = 10);
    // Receives one frame and answers it not waited with the given reply
    // ("#OK", "#ER", "IDLE", "ERROR", ...), or with its own text.
    std::string receiveAndAnswer(const std::string& reply);
    std::string receiveAndEcho();
    // The last received frame as it crossed the wire (length and enciphered payload).
    const std::string& lastWire() const { return lastWire_; }

    // --- Packed transfers ---
    // A download: the length in bytes (decimal), then pieces "%08d" + data,
    // numbered from 0, 1500 data bytes each but the last (1 to 1500); each
    // frame is acknowledged "#OK". The data; any deviation is a ProtocolError.
    std::string receiveBlob();
    // A packed result: the count (acknowledged), that many downloads, then a
    // closing "#OK" (not acknowledged). The downloads' data in order.
    std::vector<std::string> receivePacked();
    // An upload: the piece count P, "#OK", then pieces uploadPiece(i, data)
    // of pieceBytes each but the last, each waited for "#OK" (resent on "#ER").
    void sendUpload(const std::string& data, int pieceBytes = kPieceBytes);
    // An argument list: the count, "#OK", then each argument and its "#OK".
    void sendArgs(const std::vector<std::string>& args);
    // An upload piece: the number as 8 upper-case hex digits, then the data.
    static std::string uploadPiece(int number, const std::string& data);

    // --- Misbehaviour ---
    // The bytes of a frame as it goes on the wire under the current key.
    std::string wire(const std::string& payload) const;
    // Writes exactly these bytes.
    void sendRaw(const std::string& bytes);
    // Writes the bytes bytesPerStep at a time with pauseMs between steps;
    // false when the server ended the connection on the way.
    bool trickle(const std::string& bytes, int bytesPerStep, int pauseMs);
    // Discards what arrives until the server ends the connection (true) or
    // timeoutMs pass (false).
    bool waitClosed(int timeoutMs);

    // --- The cipher rule itself, for checks ---
    static std::string encipher(const std::string& keyText, const std::string& plain);
    static std::string decipher(const std::string& keyText, const std::string& data);

private:
    class Cipher;

    void writeAll(const std::string& bytes);
    void readSome(long long deadlineMs);

    Options options_;
    int fd_ = -1;
    std::string key_;
    std::unique_ptr<Cipher> cipher_;
    std::string inbox_;  // bytes received and not yet taken as a frame
    std::string lastWire_;
};

}  // namespace orva::test
