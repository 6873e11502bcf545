#include "IO/StreamDataComm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IO/DataOutputStream.h"
#include "IO/MyRijndael.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"

namespace {

constexpr int kHeaderSize = 10;

}  // namespace

StreamDataComm::StreamDataComm() { setTimeOut(10); }

StreamDataComm::~StreamDataComm() {
    cipher.reset();
    close();
}

void StreamDataComm::setEnigma(ZTString key) {
    cipher.reset();
    encipher = false;
    if (key.length() == 0) return;
    cipher = std::make_unique<MyRijndael>(key, Rijndael::Key32Bytes);
    encipher = true;
}

bool StreamDataComm::sendData(const ByteArray& data) { return write(data); }

bool StreamDataComm::sendData(const ByteArray& data, const ByteArray& ack) {
    try {
        return write(data, ack);
    } catch (OrvaException&) {
        return false;
    }
}

ByteArray StreamDataComm::buildFrame(const ByteArray& data, bool encipherPayload) const {
    const int length = data.getLength();
    ByteArray frame(length + kHeaderSize);
    DataOutputStream out(&frame);
    out.writeByte(static_cast<char>(0xFF));
    out.writeByte(static_cast<char>(0xFF));
    out.writeInt(length);
    out.writeInt(~length);
    if (length > 0) {
        frame.setBytes(data.getArray(), 0, kHeaderSize, length);
        if (encipherPayload && encipher && cipher) cipher->encode(frame.getArray(), kHeaderSize, length);
    }
    return frame;
}

void StreamDataComm::sendHeaderData(const ByteArray& data) {
    // Frames go out unconfirmed; the answer frame is the confirmation.
    write(buildFrame(data, true));
}

bool StreamDataComm::sendHeaderData(const ByteArray& data, const ByteArray& ack) {
    return sendData(buildFrame(data, false), ack);
}

ByteArray StreamDataComm::readData(int n) { return read(n); }

bool StreamDataComm::wordFollows(const char* rest, bool whileComing) {
    // Byte by byte, so a mismatch is known at once and nothing more is read
    // than was needed to see it.
    std::string seen;
    for (const char* c = rest; *c; ++c) {
        if (whileComing && !awaitByte()) {
            unread(seen);
            return false;
        }
        char b = 0;
        readRS(&b, 1);
        seen += b;
        if (b != *c) {
            // Not the word: these bytes may hold the marker of the frame
            // that follows (or the start of a word), so the hunt looks at
            // them again.
            unread(seen);
            return false;
        }
    }
    return true;
}

namespace {

const std::string kNoCarrier = "NO CARRIER";

int32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}

// The payload length the header at `at` announces; -1 where no header is:
// no marker, a length its complement does not agree with, or one outside
// 0..kMaxFrame.
int headerAt(const std::string& bytes, size_t at) {
    if (bytes.size() < at + kHeaderSize || bytes[at] != '\xFF' || bytes[at + 1] != '\xFF') return -1;
    const int32_t length = le32(bytes, at + 2);
    if (le32(bytes, at + 6) != ~length || length < 0 || length > StreamDataComm::kMaxFrame) return -1;
    return length;
}

// The bytes of a frame being read, from its marker on.
class FrameBytes {
public:
    FrameBytes(CRS& port, std::string marker) : bytes(std::move(marker)), port(port) {}

    // Reads until `n` bytes are in, taking what waits at once, so a frame
    // is read as fast as it comes (a byte at a time only while it trickles).
    // A wait for the next byte after "NO CARRIER" came raises: the carrier
    // was lost inside the frame, and what came after the word (the rings of
    // the next call) must not fill it.
    void take(size_t n) {
        while (bytes.size() < n) {
            const int waiting = port.queue_in();
            if (waiting <= 0) {
                // From the payload on, and back over a word begun before.
                const size_t back = kNoCarrier.size() - 1;
                const size_t from = std::max<size_t>(kHeaderSize, looked > back ? looked - back : 0);
                if (bytes.find(kNoCarrier, from) != std::string::npos) {
                    ZTPrintStream::println("Frame NO CARRIER- break thread ");
                    ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: NO CARRIER");
                }
                looked = bytes.size();
            }
            append(std::min(std::max(waiting, 1), static_cast<int>(n - bytes.size())));
        }
    }
    // Reads on toward `n` bytes while they keep coming; false when they end
    // first (no byte within one empty poll's pause). Once they have ended
    // it waits no more, taking only what is there.
    bool takeWhileComing(size_t n) {
        while (bytes.size() < n) {
            const int waiting = port.queue_in();
            if (waiting <= 0 && (ended || !port.awaitByte())) {
                ended = true;
                return false;
            }
            append(std::min(std::max(port.queue_in(), 1), static_cast<int>(n - bytes.size())));
        }
        return true;
    }

    std::string bytes;

private:
    void append(int n) {
        const ByteArray part = port.read(n);
        bytes.append(part.getArray(0), static_cast<size_t>(n));
    }

    CRS& port;
    size_t looked = kHeaderSize;  // bytes already looked through for "NO CARRIER"
    bool ended = false;
};

}  // namespace

ByteArray StreamDataComm::readFrame(const std::string& header) {
    FrameBytes frame(*this, header);
    // Another reading may agree too: a stray FF before the marker makes the
    // header read one byte early agree with itself (FF L0 L1 L2 against
    // L3 C0 C1 C2, as long as L is below 2^24), and an FF of a length may
    // begin a marker. Each marker inside this header whose own header lies
    // within this frame and comes at once is read too, and the frame is the
    // reading whose end is where the bytes end: the device sends a frame
    // and waits for its answer.
    struct Reading {
        size_t at, end;
    };
    std::vector<Reading> readings{{0, kHeaderSize + static_cast<size_t>(headerAt(header, 0))}};
    for (size_t at = 1; at < kHeaderSize && at + kHeaderSize <= readings[0].end; ++at) {
        if (frame.bytes[at] != '\xFF') continue;
        if (!frame.takeWhileComing(at + 2)) break;
        if (frame.bytes[at + 1] != '\xFF') continue;
        if (!frame.takeWhileComing(at + kHeaderSize)) break;
        const int length = headerAt(frame.bytes, at);
        if (length >= 0) readings.push_back({at, at + kHeaderSize + static_cast<size_t>(length)});
    }
    std::stable_sort(readings.begin(), readings.end(),
                     [](const Reading& a, const Reading& b) { return a.end < b.end; });
    // Every reading holds the bytes up to the nearest end.
    frame.take(readings[0].end);
    size_t chosen = 0;
    while (chosen + 1 < readings.size() && frame.takeWhileComing(readings[chosen + 1].end)) ++chosen;
    const Reading& r = readings[chosen];
    // Bytes read past it belong to what comes next.
    if (frame.bytes.size() > r.end) unread(frame.bytes.substr(r.end));
    const int length = static_cast<int>(r.end - r.at) - kHeaderSize;
    ByteArray payload(length);
    if (length > 0) payload.setBytes(frame.bytes.data(), static_cast<int>(r.at) + kHeaderSize, 0, length);
    return payload;
}

ByteArray StreamDataComm::readHeaderData() {
    // Once a header was refused, its bytes are looked through again, and
    // only while bytes keep coming: when they end with no frame found, the
    // header is refused for good.
    bool refused = false;
    auto refuseWhenEnded = [&] {
        if (refused && !awaitByte()) ORVA_THROW(OrvaException, "Niepoprawny naglowek danych");
    };
    for (;;) {
        refuseWhenEnded();
        ByteArray first = read(1);
        const int b = first.getByte(0);
        ZTPrintStream::println("0x%02X  - %c", b, b);
        if (b == 0xFF) {
            refuseWhenEnded();
            ByteArray second = read(1);
            if (second.getByte(0) != 0xFF) {
                unread(std::string(1, static_cast<char>(second.getByte(0))));
                continue;
            }
            ZTPrintStream::println("Header 0xFFFF ");
            FrameBytes header(*this, "\xFF\xFF");
            if (refused) {
                if (!header.takeWhileComing(kHeaderSize)) ORVA_THROW(OrvaException, "Niepoprawny naglowek danych");
            } else {
                header.take(kHeaderSize);
            }
            ZTPrintStream::println("Header len= %d ", le32(header.bytes, 2));
            if (headerAt(header.bytes, 0) < 0) {
                // No frame's header here (a stray FF before the marker, a
                // damaged frame): look again from the byte after this FF.
                unread(header.bytes.substr(1));
                refused = true;
                continue;
            }
            ByteArray payload = readFrame(header.bytes);
            const int length = payload.getLength();
            if (encipher && cipher && length > 0) cipher->decode(payload.getArray(), 0, length);
            return payload;
        } else if (b == 'R') {
            if (wordFollows("ING", refused)) {
                ZTPrintStream::println("Header RING - break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: RING");
            }
        } else if (b == 'E') {
            if (wordFollows("RROR", refused)) {
                ZTPrintStream::println("Header ERROR- break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: ERROR");
            }
        } else if (b == 'N') {
            if (wordFollows("O CARRIER", refused)) {
                ZTPrintStream::println("Header NO CARRIER- break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: NO CARRIER");
            }
        }
    }
}

ByteArray StreamDataComm::readDataTerminated(const ByteArray& terminator, int max) {
    const size_t termLen = static_cast<size_t>(terminator.getLength());
    std::vector<char> bytes;
    for (;;) {
        char c = 0;
        readRS(&c, 1);
        ZTPrintStream::print("%c", c);
        bytes.push_back(c);
        if (static_cast<int64_t>(bytes.size()) >= max) ORVA_THROW(CommException, "Read terminated max len");
        if (bytes.size() >= termLen &&
            (termLen == 0 || std::memcmp(bytes.data() + bytes.size() - termLen, terminator.getArray(), termLen) == 0)) {
            break;
        }
    }
    const int keep = static_cast<int>(bytes.size() - termLen);
    ByteArray result(keep);
    if (keep > 0) result.setBytes(bytes.data(), 0, 0, keep);
    return result;
}
