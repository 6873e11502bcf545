/*
 * Plays a picture device's side of the protocol over a loopback socket or a pseudo-terminal behind
 * one Transport interface. Frames are built by wire and parsed by takeFrame from the inbox buffer,
 * which receive fills. The key set by setKey applies to both directions. The dialogue helpers
 * (login, input, picture) chain request calls and stop at the first unexpected reply.
 */
#include "support/DuvDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "support/FakeSerialDevice.h"
#include "support/Loopback.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using Steady = std::chrono::steady_clock;

// Clamps at 0 so a passed deadline reads as no time left rather than a negative wait.
int msLeft(Steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Low byte first: 0x01020304 with 2 bytes gives "\x04\x03".
std::string littleEndian(uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Reads 4 bytes from `at` without bounds checks, so callers must ensure at + 4 <= s.size().
uint32_t readLittleEndian(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

}  // namespace

class DuvDevice::Transport {
public:
    virtual ~Transport() = default;
    virtual void write(const std::string& bytes) = 0;
    // What arrives within ms ("" for none); Closed when the peer is gone.
    virtual std::string read(int ms) = 0;
    virtual void close() = 0;
    // Bytes sent and received so far (serial lines count them).
    virtual size_t lineBytes() const { return 0; }
};

class DuvDevice::SocketTransport : public Transport {
public:
    // A failed connect throws Closed at construction, so a built transport always starts with an
    // open socket.
    SocketTransport(int port, const std::string& source) : fd_(connectLoopback(port, source)) {
        if (fd_ < 0) throw Closed("connect failed");
    }
    ~SocketTransport() override { close(); }
    void write(const std::string& bytes) override {
        if (fd_ < 0 || !writeAll(fd_, bytes)) throw Closed("send failed");
    }
    std::string read(int ms) override {
        if (fd_ < 0) throw Closed("closed");
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        // A poll timeout or poll error both read as nothing arrived; only a recv of 0 or less
        // means the peer is gone.
        if (r <= 0) return std::string();
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw Closed("closed by the server");
        return std::string(buf, static_cast<size_t>(n));
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// With a speed, a serial line of that many baud (8N1: 10 bits a byte) in
// each direction: what the device sends leaves at that pace, and what the
// server sends is seen only once its bytes would have crossed the line.
class DuvDevice::SerialTransport : public Transport {
public:
    // 8N1 spends 10 bits per byte, so 9600 baud carries 960 bytes a second; a baud of 0 or less
    // disables pacing.
    SerialTransport(FakeSerialDevice* line, int baud) : line_(line), bytesPerSecond_(baud / 10.0) {}
    void write(const std::string& bytes) override {
        lineBytes_ += bytes.size();
        if (bytesPerSecond_ <= 0) {
            line_->send(bytes);
            return;
        }
        // In pieces a few milliseconds long, each sent once it has crossed.
        constexpr size_t kPiece = 16;
        // Starting after outFree_ queues a write behind the previous one still crossing, as one
        // line would.
        const Steady::time_point start = std::max(Steady::now(), outFree_);
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            const size_t n = std::min(kPiece, bytes.size() - at);
            // Each piece waits until its last byte has crossed: 40 bytes at 960 bytes a second go
            // out at about 16.7, 33.3 and 41.7 ms.
            std::this_thread::sleep_until(start + lineTime(at + n));
            line_->send(bytes.substr(at, n));
        }
        outFree_ = start + lineTime(bytes.size());
    }
    std::string read(int ms) override {
        if (bytesPerSecond_ <= 0) {
            const std::string got = line_->readBytes(1, ms);
            lineBytes_ += got.size();
            return got;
        }
        const Steady::time_point end = Steady::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const Steady::time_point now = Steady::now();
            std::string seen;
            // Only bytes whose crossing moment has passed are handed out, in arrival order.
            while (!crossing_.empty() && crossing_.front().first <= now) {
                seen += crossing_.front().second;
                crossing_.erase(crossing_.begin());
            }
            if (!seen.empty() || now >= end) return seen;
            // Sleeps no longer than until the next queued crossing, so held bytes are released on
            // time.
            const Steady::time_point until = crossing_.empty() ? end : std::min(end, crossing_.front().first);
            // At least 1 ms, so a crossing due now does not make readBytes return immediately in a
            // tight spin.
            const int wait = std::max(1, msLeft(until));
            const std::string got = line_->readBytes(1, wait);
            if (got.empty()) continue;
            lineBytes_ += got.size();
            // Arrivals queue behind bytes still crossing: each chunk becomes visible only after
            // inFree_ plus its own line time.
            inFree_ = std::max(Steady::now(), inFree_) + lineTime(got.size());
            crossing_.emplace_back(inFree_, got);
        }
    }
    void close() override { line_->closeMaster(); }
    size_t lineBytes() const override { return lineBytes_; }

private:
    Steady::duration lineTime(size_t bytes) const {
        return std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
    }

    FakeSerialDevice* line_;
    double bytesPerSecond_;
    size_t lineBytes_ = 0;
    // The moment the outgoing direction finishes its last queued byte.
    Steady::time_point outFree_{};
    Steady::time_point inFree_{};
    // Bytes from the server with the moment they have crossed the line.
    std::vector<std::pair<Steady::time_point, std::string>> crossing_;
};

DuvDevice::DuvDevice(int port, const std::string& sourceAddress)
    : transport_(std::make_unique<SocketTransport>(port, sourceAddress)) {}

DuvDevice::DuvDevice(FakeSerialDevice* line, int baud)
    : transport_(std::make_unique<SerialTransport>(line, baud)), serial_(true) {}

size_t DuvDevice::lineBytes() const { return transport_->lineBytes(); }

DuvDevice::~DuvDevice() = default;

std::string DuvDevice::wire(const std::string& payload) const {
    // Without a key the payload goes in clear; login sets the key only after the server accepts
    // the key text.
    const std::string body = key_.empty() ? payload : WorkstationClient::encipher(key_, payload);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    if (!serial_) return littleEndian(length, 4) + body;
    // Serial frames add the FF FF marker and the inverted length, 10 header bytes before the body.
    return std::string("\xFF\xFF", 2) + littleEndian(length, 4) + littleEndian(~length, 4) + body;
}

void DuvDevice::send(const std::string& payload) { transport_->write(wire(payload)); }

void DuvDevice::sendRaw(const std::string& bytes) { transport_->write(bytes); }

bool DuvDevice::takeFrame(std::string* payload) {
    size_t at = 0;
    if (serial_) {
        while (at + 1 < inbox_.size() && !(inbox_[at] == '\xFF' && inbox_[at + 1] == '\xFF')) ++at;
        // Needs the marker plus both length fields: 2 + 4 + 4 bytes from the marker.
        if (at + 10 > inbox_.size()) return false;
        at += 2;
    } else if (inbox_.size() < 4) {
        return false;
    }
    const uint32_t length = readLittleEndian(inbox_, at);
    // Serial skips the length and its inverse; TCP has only the length.
    const size_t head = at + (serial_ ? 8 : 4);
    // A partial body leaves the inbox untouched so the next read can complete it.
    if (inbox_.size() < head + length) return false;
    const std::string body = inbox_.substr(head, length);
    inbox_.erase(0, head + length);
    *payload = key_.empty() ? body : WorkstationClient::decipher(key_, body);
    return true;
}

std::string DuvDevice::receive(int timeoutMs) {
    const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
    std::string payload;
    // Frames already buffered are returned without reading, so one read carrying two frames serves
    // two calls.
    while (!takeFrame(&payload)) {
        const int left = msLeft(end);
        if (left == 0) throw Timeout("no frame from the server");
        inbox_ += transport_->read(left);
    }
    return payload;
}

bool DuvDevice::waitClosed(int timeoutMs) {
    const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
    // Unconsumed frame bytes are moved into drained_ first, so received() holds everything that
    // came after the last taken frame.
    drained_ = inbox_;
    inbox_.clear();
    try {
        while (msLeft(end) > 0) drained_ += transport_->read(msLeft(end));
    } catch (const Closed&) {
        // Only a Closed from the transport counts as the server's close; reaching the deadline
        // returns false.
        return true;
    }
    return false;
}

void DuvDevice::close() { transport_->close(); }

std::vector<std::string> DuvDevice::login(const std::string& id, const std::string& user,
                                          const std::string& password, const std::string& mode,
                                          const std::string& hello) {
    std::vector<std::string> got;
    // Records every reply before comparing, so the returned list ends with the first unexpected
    // one.
    auto step = [&](const std::string& frame, const std::string& expected) {
        got.push_back(request(frame));
        return got.back() == expected;
    };
    if (!step(hello, "LOGDUV")) return got;
    // The key exchange: the length, then one piece per frame asked for.
    const std::string length = request("KEY");
    got.push_back(length);
    // The key exchange needs exactly a 4-byte little-endian length; anything else ends the login
    // there.
    if (length.size() != 4) return got;
    announced_ = static_cast<int>(readLittleEndian(length, 0));
    modulus_.clear();
    pieces_.clear();
    // Keeps asking for pieces until their total reaches the announced length, accumulating
    // modulus_ and the pieces as received.
    while (static_cast<int>(modulus_.size()) < announced_) {
        pieces_.push_back(request("N"));
        modulus_ += pieces_.back();
    }
    if (!step(keyText, "#OK")) return got;
    // The key text frame and its reply travel in clear; every frame after this one is enciphered.
    setKey(keyText);
    if (!step(id, "#OK") || !step(user, "#OK") || !step(password, "#OK")) return got;
    // The mode's reply is recorded but ends the sequence either way, since it is the last step.
    step(mode, "#OK");
    return got;
}

std::string DuvDevice::input(const std::string& id, int reaction, int inputNumber) {
    // Any reply other than the echo aborts with Closed before id and bytes are sent.
    if (request("DUV") != "DUV") throw Closed("no DUV echo");
    request(id);
    request(std::string(1, static_cast<char>(reaction)));
    return request(std::string(1, static_cast<char>(inputNumber)));
}

std::string DuvDevice::obr(int year, int month, int day, int hour, int minute, int second, int camera, int type,
                           uint32_t index) {
    // Layout: "OBR", 2-byte year, seven single bytes, 4-byte index, 16 bytes in all.
    std::string f = "OBR" + littleEndian(static_cast<uint32_t>(year), 2);
    for (int b : {month, day, hour, minute, second, camera, type}) f += static_cast<char>(b);
    return f + littleEndian(index, 4);
}

std::string DuvDevice::size(uint32_t bytes) { return littleEndian(bytes, 4); }

std::string DuvDevice::jpeg(size_t n, int seed) {
    // Starts with the JPEG start and APP0 markers and ends with the end marker; filler comes from
    // a seeded xorshift, so equal seeds give equal pictures.
    std::string s = "\xFF\xD8\xFF\xE0";
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    // Total length is n when n >= 6: for n = 10, 4 marker bytes, 4 filler, 2 end bytes; smaller n
    // still gives 6.
    while (s.size() + 2 < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += static_cast<char>(x & 0xFF);
    }
    return s + "\xFF\xD9";
}

std::string DuvDevice::picture(const std::string& header, const std::string& data, int piece) {
    std::string reply = request(header);
    if (reply != "#OK") return reply;
    reply = request(size(static_cast<uint32_t>(data.size())));
    if (reply != "#OK") return reply;
    // The last piece may be shorter: 10000 bytes in pieces of 4000 send 4000, 4000 and 2000.
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece)) {
        reply = request(data.substr(at, static_cast<size_t>(piece)));
        if (reply != "#OK") return reply;
    }
    // Reached only when every data frame got "#OK"; the END reply is the picture's answer.
    return request("END");
}

}  // namespace orva::test
