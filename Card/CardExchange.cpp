#include "Card/CardExchange.h"

#include <cstring>

#include "IO/CRS.h"
#include "Util/CException.h"

namespace {

// Whether `rest` equals the bytes of `whole` from `from` on, as far as it goes.
bool sameTail(const ByteArray& rest, const ByteArray& whole, int from) {
    const int n = rest.getLength();
    if (whole.getLength() < from + n) return false;
    return n == 0 || std::memcmp(rest.getArray(), whole.getArray(from), static_cast<size_t>(n)) == 0;
}

}  // namespace

bool CardExchange::write(CRS* port, const ByteArray& message, const std::vector<ByteArray>& answers) {
    if (answers.empty()) return port->write(message, ByteArray());
    const int length = answers[0].getLength();
    for (const ByteArray& a : answers) {
        if (a.getLength() != length) ORVA_THROW(OrvaException, "CardExchange: answers of different lengths");
    }
    int head = length;
    for (const ByteArray& a : answers) {
        int same = 0;
        while (same < head && a.getByte(same) == answers[0].getByte(same)) ++same;
        head = same;
    }
    if (head == length) return port->write(message, answers[0]);
    if (head == 0) ORVA_THROW(OrvaException, "CardExchange: answers without a common head");

    ByteArray first(head);
    first.setBytes(answers[0].getArray(), 0, 0, head);
    // The port's write takes the head either as such or as the echo of the
    // message's first bytes; the rest must then continue the same way.
    port->write(message, first);

    ByteArray rest;
    try {
        rest = port->read(length - head);
    } catch (CommException&) {
        ORVA_THROW(OrvaException, "Comm timeout");
    }
    for (const ByteArray& a : answers) {
        if (sameTail(rest, a, head)) return true;
    }
    if (sameTail(rest, message, head)) return true;
    rest.printf();
    ORVA_THROW(OrvaException, "Niewlasciwe potwierdzenie danych przez urzadzenie RS: ");
}
