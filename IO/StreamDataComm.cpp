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

bool StreamDataComm::wordFollows(const char* rest) {
    // Byte by byte, so a mismatch is known at once and nothing more is read
    // than was needed to see it.
    std::string seen;
    for (const char* c = rest; *c; ++c) {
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

ByteArray StreamDataComm::readPayload(int length) {
    static const std::string kNoCarrier = "NO CARRIER";
    std::string bytes;
    size_t looked = 0;  // bytes already looked through for the word
    while (static_cast<int>(bytes.size()) < length) {
        const int waiting = queue_in();
        if (waiting <= 0) {
            // The frame has to wait for its next byte: the carrier may be
            // gone, and what comes then is the modem's alone.
            const size_t from = looked >= kNoCarrier.size() ? looked - (kNoCarrier.size() - 1) : 0;
            if (bytes.find(kNoCarrier, from) != std::string::npos) {
                ZTPrintStream::println("Frame NO CARRIER- break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: NO CARRIER");
            }
            looked = bytes.size();
        }
        const int n = std::min(std::max(waiting, 1), length - static_cast<int>(bytes.size()));
        const ByteArray part = read(n);
        bytes.append(part.getArray(0), static_cast<size_t>(n));
    }
    ByteArray payload(length);
    if (length > 0) payload.setBytes(bytes.data(), 0, 0, length);
    return payload;
}

ByteArray StreamDataComm::readHeaderData() {
    for (;;) {
        ByteArray first = read(1);
        const int b = first.getByte(0);
        ZTPrintStream::println("0x%02X  - %c", b, b);
        if (b == 0xFF) {
            ByteArray second = read(1);
            if (second.getByte(0) == 0xFF) break;
            unread(std::string(1, static_cast<char>(second.getByte(0))));
        } else if (b == 'R') {
            if (wordFollows("ING")) {
                ZTPrintStream::println("Header RING - break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: RING");
            }
        } else if (b == 'E') {
            if (wordFollows("RROR")) {
                ZTPrintStream::println("Header ERROR- break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: ERROR");
            }
        } else if (b == 'N') {
            if (wordFollows("O CARRIER")) {
                ZTPrintStream::println("Header NO CARRIER- break thread ");
                ORVA_THROW(OrvaException, "Niepoprawny naglowek danych: NO CARRIER");
            }
        }
    }

    ZTPrintStream::println("Header 0xFFFF ");
    ByteArray header = read(8);
    const int32_t length = static_cast<int32_t>(header.getInteger(0, 4));
    const int32_t complement = static_cast<int32_t>(header.getInteger(4, 8));
    ZTPrintStream::println("Header len= %d ", length);
    if (complement != ~length || length < 0 || length > kMaxFrame) {
        ORVA_THROW(OrvaException, "Niepoprawny naglowek danych");
    }
    ByteArray payload = readPayload(length);
    if (encipher && cipher && length > 0) cipher->decode(payload.getArray(), 0, length);
    return payload;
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
