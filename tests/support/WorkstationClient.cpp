/*
 * Drives a test-side client of the workstation protocol over one non-blocking TCP socket. Each
 * frame is a 4-byte little-endian length followed by the payload, enciphered by Cipher whenever a
 * key is set; connect starts each link under the opening key, and exchangeKeys moves it to a
 * session key made with GMP. request sends a frame and waits for the next one; the methods built
 * on it (login, downloads, uploads, argument lists) check each reply and throw ProtocolError when
 * it is not the one expected. readSome and writeAll own all socket I/O and turn its failures into
 * Closed, Timeout or Error.
 */
#include "support/WorkstationClient.h"

#include <arpa/inet.h>
#include <gmp.h>
#include <netinet/in.h>
#include <nettle/aes.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace orva::test {
namespace {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isDecimal(const std::string& s) {
    // Accepts only the digits 0-9, so signs, spaces and the empty string are rejected before any
    // number is parsed.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A piece of a text for an error message: its length and its start.
std::string shown(const std::string& s) {
    // Shows at most the first 24 bytes, with "..." when the text is longer.
    const std::string head = s.substr(0, 24);
    return "\"" + head + (s.size() > head.size() ? "...\"" : "\"") + " (" + std::to_string(s.size()) + " bytes)";
}

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The errors that mean the peer is gone; callers throw Closed for these instead of Error.
bool lostLink(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ECONNABORTED; }

// The session key k and its travelling form c = k^e mod n, as decimal texts.
struct SessionKey {
    std::string k;
    std::string c;
};

SessionKey makeSessionKey(const std::string& eText, const std::string& nText, const std::string& chosen) {
    mpz_t e, n, k, c;
    mpz_inits(e, n, k, c, nullptr);
    mpz_set_str(e, eText.c_str(), 10);
    mpz_set_str(n, nText.c_str(), 10);
    // n must exceed 1 for a number in [0, n) to be worth sending.
    bool ok = mpz_cmp_ui(n, 1) > 0;
    if (ok && chosen.empty()) {
        // Any number below n will do; the server keys the link with the
        // first 32 characters of its decimal text.
        std::random_device device;
        gmp_randstate_t rng;
        gmp_randinit_default(rng);
        mpz_t seed;
        mpz_init(seed);
        // Eight 32-bit draws, shifted in one after another, make a 256-bit seed.
        for (int i = 0; i < 8; ++i) {
            mpz_mul_2exp(seed, seed, 32);
            mpz_add_ui(seed, seed, device());
        }
        gmp_randseed(rng, seed);
        // Draws k uniformly from [0, n).
        mpz_urandomm(k, rng, n);
        mpz_clear(seed);
        gmp_randclear(rng);
    } else if (ok) {
        // A chosen key must be plain decimal and below n; otherwise no key is made and the error
        // below is thrown.
        ok = isDecimal(chosen) && mpz_set_str(k, chosen.c_str(), 10) == 0 && mpz_cmp(k, n) < 0;
    }
    SessionKey out;
    if (ok) {
        mpz_powm(c, k, e, n);
        auto text = [](const mpz_t v) {
            // mpz_sizeinbase may count one digit more than needed, and room is left for a sign and
            // the NUL; the string is then cut at the NUL.
            std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
            mpz_get_str(s.data(), 10, v);
            s.resize(std::strlen(s.c_str()));
            return s;
        };
        out.k = text(k);
        out.c = text(c);
    }
    mpz_clears(e, n, k, c, nullptr);
    if (!ok) throw WorkstationClient::Error("session key: no number below n = " + shown(nText));
    return out;
}

}  // namespace

// The link cipher: AES-256 under a text key, whole blocks each by itself,
// the tail XORed with the last cipher block (or the enciphered zero block).
class WorkstationClient::Cipher {
public:
    // Only the first 32 bytes of the key text are used, and a shorter text is padded with '0'
    // characters.
    explicit Cipher(const std::string& keyText) {
        uint8_t key[32];
        std::memset(key, '0', sizeof key);
        std::memcpy(key, keyText.data(), std::min(keyText.size(), sizeof key));
        aes256_set_encrypt_key(&encrypt_, key);
        aes256_set_decrypt_key(&decrypt_, key);
        const uint8_t zero[16] = {};
        // The enciphered zero block is what a text shorter than one block is XORed with.
        aes256_encrypt(&encrypt_, 16, zeroBlock_, zero);
    }

    // Works in place and keeps the length: for a 20-byte text, bytes 0-15 are enciphered and bytes
    // 16-19 are XORed with the first 4 bytes of that cipher block.
    void encode(std::string& text) const {
        uint8_t* p = reinterpret_cast<uint8_t*>(text.data());
        const uint8_t* last = zeroBlock_;
        size_t i = 0;
        for (; i + 16 <= text.size(); i += 16) {
            aes256_encrypt(&encrypt_, 16, p + i, p + i);
            last = p + i;
        }
        for (size_t j = 0; i + j < text.size(); ++j) p[i + j] ^= last[j];
    }

    // The last cipher block is saved before it is deciphered, so the tail is XORed with the same
    // bytes that encode used.
    void decode(std::string& text) const {
        uint8_t* p = reinterpret_cast<uint8_t*>(text.data());
        uint8_t last[16];
        std::memcpy(last, zeroBlock_, 16);
        size_t i = 0;
        for (; i + 16 <= text.size(); i += 16) {
            std::memcpy(last, p + i, 16);
            aes256_decrypt(&decrypt_, 16, p + i, p + i);
        }
        for (size_t j = 0; i + j < text.size(); ++j) p[i + j] ^= last[j];
    }

private:
    aes256_ctx encrypt_;
    aes256_ctx decrypt_;
    uint8_t zeroBlock_[16];
};

// The link starts under the opening key: wire() says so before a connect too.
WorkstationClient::WorkstationClient(Options options) : options_(std::move(options)) { setKey(options_.openingKey); }

WorkstationClient::~WorkstationClient() { close(); }

void WorkstationClient::connect() {
    // Any earlier link is closed first, and unread bytes are dropped with it.
    close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error(systemError("socket"));
    auto fail = [&](const std::string& what) {
        ::close(fd);
        throw Error(what);
    };
    // The receive buffer is set before connecting, because the window the link opens with is based
    // on it.
    if (options_.receiveBufferBytes > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBufferBytes, sizeof options_.receiveBufferBytes) != 0)
        fail(systemError("SO_RCVBUF"));
    if (!options_.sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, options_.sourceAddress.c_str(), &source.sin_addr) != 1)
            fail("bad source address " + options_.sourceAddress);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            fail(systemError(("bind " + options_.sourceAddress).c_str()));
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (inet_pton(AF_INET, options_.host.c_str(), &server.sin_addr) != 1) fail("bad host " + options_.host);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS) fail(systemError("connect"));
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, options_.timeoutMs);
        } while (ready < 0 && errno == EINTR);
        // No answer within timeoutMs is a Timeout; a refusal shows up in SO_ERROR below.
        if (ready == 0) {
            ::close(fd);
            throw Timeout("connect: no answer from port " + std::to_string(options_.port));
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (ready < 0 || err != 0) {
            // errno is set to the socket's error so the message names why the connect failed.
            errno = err;
            fail(systemError("connect"));
        }
    }
    fd_ = fd;
    // Each new link starts under the opening key again, even after an earlier link switched to a
    // session key.
    setKey(options_.openingKey);
}

void WorkstationClient::close() {
    // Also clears the inbox, so bytes of an old link are never read as frames of the next.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    inbox_.clear();
}

std::string WorkstationClient::localAddress() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Gives "" when not connected or when the address cannot be read.
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

void WorkstationClient::setKey(const std::string& keyText) {
    key_ = keyText;
    // An empty key means no cipher: frames then go in plain text.
    if (keyText.empty())
        cipher_.reset();
    else
        cipher_ = std::make_unique<Cipher>(keyText);
}

// Returns the replies received so far: it stops at the first reply that is not a number, so the
// last frame says where the exchange ended.
std::vector<std::string> WorkstationClient::exchangeKeys() {
    std::vector<std::string> frames;
    frames.push_back(request("PUBLIC_KEY"));
    if (!isDecimal(frames.back())) return frames;
    const std::string e = frames.back();
    frames.push_back(request("#OK"));  // e comes waited
    // The second reply is the modulus n that the session key is made under.
    if (!isDecimal(frames.back())) return frames;
    const SessionKey session = makeSessionKey(e, frames.back(), options_.sessionKey);
    frames.push_back(request(session.c));
    // The #OK reply is still read under the old key; the session key applies from the next frame
    // on.
    if (frames.back() == "#OK") setKey(session.k);
    return frames;
}

std::vector<std::string> WorkstationClient::beginLogin(const std::string& login, const std::string& version) {
    // Each step pairs what is sent with the reply it needs; a different reply ends the login, and
    // that reply is the last frame returned.
    const std::string steps[][2] = {{"LOG", "LOG"}, {version, "4"}, {login, "#OK"}};
    std::vector<std::string> frames;
    for (const auto& step : steps) {
        frames.push_back(request(step[0]));
        if (frames.back() != step[1]) break;
    }
    return frames;
}

std::string WorkstationClient::finishLogin(const std::string& password) { return request(password); }

std::vector<std::string> WorkstationClient::login(const std::string& login, const std::string& password,
                                                  const std::string& version) {
    std::vector<std::string> frames = beginLogin(login, version);
    // The password goes only when all three steps got their replies.
    if (frames.size() == 3 && frames.back() == "#OK") frames.push_back(finishLogin(password));
    return frames;
}

std::string WorkstationClient::open(const std::string& login, const std::string& password,
                                    const std::string& version) {
    connect();
    const std::vector<std::string> keyFrames = exchangeKeys();
    // The result is the last reply: the one where key exchange stopped, or else the last reply of
    // the login.
    if (keyFrames.size() != 3 || keyFrames.back() != "#OK") return keyFrames.back();
    return this->login(login, password, version).back();
}

void WorkstationClient::send(const std::string& payload) { writeAll(wire(payload)); }

std::string WorkstationClient::receive() { return receive(options_.timeoutMs); }

std::string WorkstationClient::receive(int timeoutMs) {
    // The deadline covers the whole frame, however many reads it takes.
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        if (inbox_.size() >= 4) {
            uint32_t length = 0;
            // Bytes 0-3 are the length, least significant first: 05 00 00 00 is a 5-byte payload.
            for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(inbox_[static_cast<size_t>(i)]);
            // An oversized length is refused as soon as the header arrives, without waiting for
            // the body.
            if (length > static_cast<uint32_t>(kMaxFrame))
                throw ProtocolError("frame of " + std::to_string(length) + " bytes");
            if (inbox_.size() >= 4 + length) {
                // lastWire_ keeps the frame as it came in, header included and still enciphered.
                lastWire_ = inbox_.substr(0, 4 + length);
                inbox_.erase(0, 4 + length);
                std::string payload = lastWire_.substr(4);
                if (cipher_) cipher_->decode(payload);
                return payload;
            }
        }
        readSome(deadline);
    }
}

std::string WorkstationClient::request(const std::string& payload) {
    send(payload);
    return receive();
}

// A "#ER" reply makes the same payload go again; with maxResends 2, up to three sends are made,
// and a third "#ER" throws.
WorkstationClient::Waited WorkstationClient::sendWaited(const std::string& payload, int maxResends) {
    Waited w;
    send(payload);
    w.sends = 1;
    for (;;) {
        std::string reply = receive();
        if (reply == "#ER") {
            if (w.sends > maxResends) throw ProtocolError("refused " + std::to_string(w.sends) + " times: " + shown(payload));
            send(payload);
            ++w.sends;
            continue;
        }
        // echoed tells whether the server sent the payload back unchanged.
        w.echoed = reply == payload;
        w.reply = std::move(reply);
        return w;
    }
}

std::string WorkstationClient::receiveAndAnswer(const std::string& reply) {
    std::string frame = receive();
    send(reply);
    return frame;
}

std::string WorkstationClient::receiveAndEcho() {
    std::string frame = receive();
    send(frame);
    return frame;
}

std::string WorkstationClient::receiveBlob() {
    const std::string lengthText = receive();
    // At most nine digits, so the length fits in the stoul result.
    if (!isDecimal(lengthText) || lengthText.size() > 9) throw ProtocolError("download length " + shown(lengthText));
    const size_t length = std::stoul(lengthText);
    send("#OK");
    std::string data;
    // Pieces are numbered from 0 with an 8-digit decimal prefix; each holds kPieceBytes bytes
    // except the last, which holds what is left, and each is answered with #OK. A length of 0
    // reads no pieces.
    for (int i = 0; data.size() < length; ++i) {
        const std::string piece = receive();
        char number[16];
        std::snprintf(number, sizeof number, "%08d", i);
        const size_t want = std::min<size_t>(kPieceBytes, length - data.size());
        if (piece.compare(0, 8, number) != 0 || piece.size() != 8 + want)
            throw ProtocolError("download piece " + std::to_string(i) + " of " + lengthText + " bytes: " + shown(piece));
        data.append(piece, 8);
        send("#OK");
    }
    return data;
}

std::vector<std::string> WorkstationClient::receivePacked() {
    const std::string count = receive();
    // At most six digits, so std::stoi can parse the count.
    if (!isDecimal(count) || count.size() > 6) throw ProtocolError("packet count " + shown(count));
    send("#OK");
    std::vector<std::string> items;
    // Each packet is a whole download of its own, read by receiveBlob.
    for (int i = std::stoi(count); i > 0; --i) items.push_back(receiveBlob());
    const std::string end = receive();
    if (end != "#OK") throw ProtocolError("after the packets " + shown(end));
    return items;
}

void WorkstationClient::sendUpload(const std::string& data, int pieceBytes) {
    if (pieceBytes < 1) throw Error("piece size " + std::to_string(pieceBytes));
    const size_t size = static_cast<size_t>(pieceBytes);
    // The count rounds up: 10 bytes in 4-byte pieces make 3 pieces of 4, 4 and 2 bytes; empty data
    // sends the count "0" and no pieces.
    const size_t pieces = (data.size() + size - 1) / size;
    const std::string answer = request(std::to_string(pieces));
    if (answer != "#OK") throw ProtocolError("upload count answered " + shown(answer));
    for (size_t i = 0; i < pieces; ++i) {
        // Each piece is resent on "#ER" as sendWaited allows, and must finally be answered with
        // #OK.
        const Waited w = sendWaited(uploadPiece(static_cast<int>(i), data.substr(i * size, size)));
        if (w.reply != "#OK") throw ProtocolError("upload piece " + std::to_string(i) + " answered " + shown(w.reply));
    }
}

void WorkstationClient::sendArgs(const std::vector<std::string>& args) {
    std::string answer = request(std::to_string(args.size()));
    if (answer != "#OK") throw ProtocolError("argument count answered " + shown(answer));
    for (const std::string& arg : args) {
        answer = request(arg);
        if (answer != "#OK") throw ProtocolError("argument " + shown(arg) + " answered " + shown(answer));
    }
}

std::string WorkstationClient::uploadPiece(int number, const std::string& data) {
    char text[16];
    // Upload pieces carry an 8-digit upper-case hexadecimal number, where downloads use decimal:
    // piece 26 is "0000001A".
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(number));
    return text + data;
}

std::string WorkstationClient::wire(const std::string& payload) const {
    // The header gives the plain payload's length, which the cipher keeps unchanged: 300 bytes
    // give 2C 01 00 00.
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::string frame;
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(length >> (8 * i)));
    std::string body = payload;
    if (cipher_) cipher_->encode(body);
    return frame + body;
}

// Bytes go out just as given, with no header and no cipher.
void WorkstationClient::sendRaw(const std::string& bytes) { writeAll(bytes); }

bool WorkstationClient::trickle(const std::string& bytes, int bytesPerStep, int pauseMs) {
    // A step below 1 byte counts as 1, and a pause comes only between steps, not before the first.
    const size_t step = static_cast<size_t>(std::max(1, bytesPerStep));
    for (size_t i = 0; i < bytes.size(); i += step) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        try {
            writeAll(bytes.substr(i, step));
        } catch (Closed&) {
            return false;
        }
    }
    return true;
}

bool WorkstationClient::waitClosed(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    try {
        for (;;) {
            // Whatever arrives is dropped; only the end of the link, or the deadline, ends the
            // loop.
            inbox_.clear();
            readSome(deadline);
        }
    } catch (Closed&) {
        return true;
    } catch (Timeout&) {
        return false;
    }
}

// Uses a Cipher made just for this call, so it needs no connection and leaves the link's key as it
// is.
std::string WorkstationClient::encipher(const std::string& keyText, const std::string& plain) {
    std::string out = plain;
    Cipher(keyText).encode(out);
    return out;
}

std::string WorkstationClient::decipher(const std::string& keyText, const std::string& data) {
    std::string out = data;
    Cipher(keyText).decode(out);
    return out;
}

void WorkstationClient::writeAll(const std::string& bytes) {
    if (fd_ < 0) throw Closed("not connected");
    // The deadline is per call: all the bytes must go within timeoutMs.
    const long long deadline = nowMs() + options_.timeoutMs;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && lostLink(errno)) throw Closed(systemError("send"));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw Error(systemError("send"));
        const long long left = deadline - nowMs();
        if (left <= 0)
            throw Timeout("send: no room for " + std::to_string(bytes.size() - done) + " more bytes");
        // Waits for room until the deadline, then tries send again; what poll returns is not
        // needed, because the next send shows it.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// Returns after one successful read, with the bytes appended to the inbox; callers loop until they
// have what they need.
void WorkstationClient::readSome(long long deadline) {
    if (fd_ < 0) throw Closed("not connected");
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            inbox_.append(buffer, static_cast<size_t>(n));
            return;
        }
        // Zero bytes from recv means the server ended the stream.
        if (n == 0) throw Closed("the server closed the connection");
        if (errno == EINTR) continue;
        if (lostLink(errno)) throw Closed(systemError("recv"));
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error(systemError("recv"));
        const long long left = deadline - nowMs();
        if (left <= 0) throw Timeout("receive: no whole frame in time");
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace orva::test
