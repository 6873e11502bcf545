#include "Card/KeltaCard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "IO/StreamDataComm.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"

namespace {

// The field at [from, from + n) as a number of the radix; -1 when it is not
// made of that radix's digits alone.
int field(const ByteArray& report, int from, int n, int radix) {
    int value = 0;
    for (int i = from; i < from + n; ++i) {
        const int c = report.getByte(i);
        const bool ok = radix == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
        if (!ok) return -1;
        value = value * radix + Integer::digit(static_cast<char>(c), radix);
    }
    return value;
}

}  // namespace

KeltaCard::KeltaCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_KELTA);
    setFailure(20);
}

KeltaCard::~KeltaCard() = default;

AnswerCard KeltaCard::decodeReport(const ByteArray& report, const ZTString& ddmmhhmm) const {
    AnswerCard answer;
    answer.setAddress(getAddress());
    const int account = field(report, 1, 4, 10);
    const int code = field(report, 6, 2, 16);
    if (account < 0 || code < 0 || field(report, 9, 3, 10) < 0 || field(report, 16, 2, 10) < 0) {
        answer.setDecode(AnswerDecodeTag::ERROR);
        answer.setData(report);
        return answer;
    }
    if (account == 0) {
        answer.setDecode(AnswerDecodeTag::TEST);
        return answer;
    }
    answer.setCommand(ByteArray("d0"));
    answer.setData(ByteArray(ZTString::format("%s%04d%02X00", ddmmhhmm.cstr(), account, code).cstr()));
    answer.setDecode(AnswerDecodeTag::EVENT);
    return answer;
}

AnswerCard KeltaCard::onRead(StreamDataComm* stream) {
    const ByteArray first = stream->readData(1);
    if (first.getByte(0) != '\n') {
        // Line noise: dropped up to the next LF, as far as it has come.
        size_t dropped = 1;
        for (int waiting = stream->queue_in(); waiting > 0; waiting = stream->queue_in()) {
            // A block at a time, so what goes back is less than a report.
            const ByteArray chunk = stream->readData(std::min(waiting, kReportLength));
            const std::string bytes(chunk.getArray(), static_cast<size_t>(chunk.getLength()));
            const size_t lf = bytes.find('\n');
            dropped += std::min(lf, bytes.size());
            if (lf == std::string::npos) continue;
            stream->unread(bytes.substr(lf));
            break;
        }
        stream->noteNoise(dropped);
        AnswerCard none;
        none.setAddress(getAddress());
        none.setDecode(AnswerDecodeTag::EMPTY);
        return none;
    }
    ByteArray report(kReportLength);
    report.setByte('\n', 0);
    const ByteArray rest = stream->readData(kReportLength - 1);
    report.setBytes(rest.getArray(), 0, 1, kReportLength - 1);
    if (report.getByte(kReportLength - 1) != '\r') {
        // Out of step (a report cut short, then the head of the next): the
        // bytes from the next LF on, where a report may start, are read
        // again, so the next whole report is read in step.
        const std::string bytes(report.getArray(), static_cast<size_t>(report.getLength()));
        const size_t next = bytes.find('\n', 1);
        if (next != std::string::npos) stream->unread(bytes.substr(next));
        ORVA_THROW(OrvaException, ZTString::format("Z karty KELTA przyszlo: %s", report.getString().cstr()));
    }
    const AnswerCard answer = decodeReport(report, Date(ZTString("now")).toString(Date::DDMMHHmm));
    if (answer.getDecode().equals(AnswerDecodeTag::EVENT)) getLastCommand()->setActual(answer);
    return answer;
}
