#pragma once
// CardExchange: the confirmed write of a serial port (CRS::write with an
// expected answer) for a device that may confirm in more than one way.
//
// The QELM module confirms its general configuration with the address byte
// and "+XX" or "+xx": which of the two the module sends is not settled, so
// both count. The answers share their first bytes (the address byte and
// "+"); the port's own confirmed write waits for those, with its clearing,
// its three reads and its echo rule, and the rest is then read and must be
// the rest of one of the answers, or of the message itself (an echo).
#include <vector>

#include "Util/ByteArray.h"

class CRS;

class CardExchange {
public:
    // True when the device confirmed; raises OrvaException as CRS::write
    // does ("Comm timeout", or "Niewlasciwe potwierdzenie danych przez
    // urzadzenie RS: "), never returns false. The answers must all have the
    // same length and share at least their first byte; one answer is the
    // port's confirmed write itself.
    static bool write(CRS* port, const ByteArray& message, const std::vector<ByteArray>& answers);
};
