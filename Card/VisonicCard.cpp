#include "Card/VisonicCard.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "Util/Thread.h"
#include "platform/Settings.h"

namespace {

constexpr int kAccountAt = 26;
constexpr int kAccountLength = 4;
constexpr int kCodeAt = 31;
// More code digits than a record can carry make the line malformed.
constexpr int kMaxCodeDigits = 8;

}  // namespace

VisonicCard::VisonicCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_VISONIC);
}

VisonicCard::~VisonicCard() = default;

ByteArray VisonicCard::getTestCommand() { return ByteArray("?"); }

AnswerCard VisonicCard::decodeLine(const ByteArray& line, const ZTString& ddmmhhmm) const {
    AnswerCard answer;
    answer.setAddress(getAddress());
    const int length = line.getLength();
    if (length == 0) {
        answer.setCommand(ByteArray("vs"));
        answer.setDecode(AnswerDecodeTag::CARD);
        return answer;
    }
    answer.setDecode(AnswerDecodeTag::ERROR_TCP);
    const std::string text(line.getArray(), static_cast<size_t>(length));
    if (!readsAsReport(text)) return answer;
    const std::string account = text.substr(kAccountAt, kAccountLength);
    uint32_t code = 0;
    for (int i = kCodeAt; i < length; ++i) {
        const char c = text[static_cast<size_t>(i)];
        if (std::isxdigit(static_cast<unsigned char>(c))) code = code * 16 + static_cast<uint32_t>(Integer::hexdecimal(c));
    }
    const ZTString data = ZTString::format("%s%s%02X00", ddmmhhmm.cstr(), account.c_str(), code);
    answer.setCommand(ByteArray("d0"));
    answer.setData(ByteArray(data.cstr()));
    answer.setDecode(AnswerDecodeTag::EVENT);
    return answer;
}

bool VisonicCard::readsAsReport(const std::string& line) {
    if (line.size() < static_cast<size_t>(kMinReport)) return false;
    // A receiver's line is text: a byte above it is line noise, and the
    // account and code of such a line come from wherever the noise left
    // them (a copy cut short, noise, and the next copy run into one line
    // read an account from the first and a code from the second).
    for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x7F) return false;
    for (int i = kAccountAt; i < kAccountAt + kAccountLength; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)]))) return false;
    int digits = 0;
    for (size_t i = kCodeAt; i < line.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(line[i])) && ++digits > kMaxCodeDigits) return false;
    return true;
}

bool VisonicCard::isCutCopyOfReport(const std::string& read) const {
    const std::string line = !read.empty() && read.back() == '\r' ? read.substr(0, read.size() - 1) : read;
    for (size_t cut = 1; cut + kMinReport <= line.size(); ++cut) {
        if (line.compare(0, cut, line, cut, cut) != 0) continue;
        ByteArray whole(static_cast<int>(line.size() - cut));
        whole.setBytes(line.data(), static_cast<int>(cut), 0, whole.getLength());
        if (decodeLine(whole, ZTString("01010000")).getDecode().equals(AnswerDecodeTag::EVENT)) return true;
    }
    return false;
}

bool VisonicCard::isCutLineRunIntoReport(const std::string& read) const {
    const std::string line = !read.empty() && read.back() == '\r' ? read.substr(0, read.size() - 1) : read;
    for (size_t cut = 1; cut < static_cast<size_t>(kMinReport) && cut + kMinReport <= line.size(); ++cut) {
        const size_t head = std::min(cut, static_cast<size_t>(kAccountAt));
        if (line.compare(0, head, line, cut, head) != 0) continue;
        ByteArray rest(static_cast<int>(line.size() - cut));
        rest.setBytes(line.data(), static_cast<int>(cut), 0, rest.getLength());
        if (decodeLine(rest, ZTString("01010000")).getDecode().equals(AnswerDecodeTag::EVENT)) return true;
    }
    return false;
}

namespace {

// The bytes up to the next CR (without it), in `bytes`. CommException when
// the line reaches kMaxLine bytes with its CR, or when the port runs dry;
// `bytes` holds what was read then.
void readToCR(StreamDataComm* stream, std::string& bytes) {
    for (;;) {
        const char c = static_cast<char>(stream->readData(1).getByte(0));
        if (c == '\r') return;
        bytes += c;
        if (bytes.size() + 1 >= static_cast<size_t>(VisonicCard::kMaxLine))
            ORVA_THROW(CommException, "Read terminated max len");
    }
}

}  // namespace

AnswerCard VisonicCard::onRead(StreamDataComm* stream) {
    std::string bytes;
    if (discardToCR) {
        // The rest of a line whose read failed, or the bytes after noise:
        // dropped unanswered, at most a line's length in one read.
        try {
            readToCR(stream, bytes);
        } catch (CommException&) {
            stream->noteNoise(bytes.size());
            throw;
        }
        stream->noteNoise(bytes.size());
        discardToCR = false;
        ZTPrintStream::println("Visonic: reszta przerwanej linii odrzucona");
        AnswerCard none;
        none.setAddress(getAddress());
        none.setDecode(AnswerDecodeTag::EMPTY);
        return none;
    }
    try {
        readToCR(stream, bytes);
    } catch (CommException&) {
        discardToCR = true;
        throw;
    }
    ByteArray line(static_cast<int>(bytes.size()));
    line.setBytes(bytes.data(), 0, 0, static_cast<int>(bytes.size()));
    ZTPrintStream::println("%s", line.getString().cstr());
    const AnswerCard answer = decodeLine(line, Date(ZTString("now")).toString(Date::DDMMHHmm));
    if (answer.getDecode().equals(AnswerDecodeTag::CARD)) return answer;
    if (line.getLength() < kMinReport)
        Thread::sleepCurrent(orva::Settings::get().timingMs(kShortPauseSetting));
    getLastCommand()->setActual(answer);
    return answer;
}
