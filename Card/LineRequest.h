#pragma once
// LineRequest: what a workstation command or the minute scheduler leaves on
// a receiver line for its next pass to carry out under the port lock (they
// never wait for a port themselves): bytes for a card (a card-bus command),
// the minute's clock, a card's settings reload.
//
// A request outlives the line it was left on only to move to the line that
// replaces it on the same port (the registry decides, see OrvaSystem);
// every request that is given up is logged by name().
#include <cstdint>
#include <string>

#include "Util/ByteArray.h"

struct LineRequest {
    enum Kind { WRITE, CLOCK, CONFIG };

    Kind kind = WRITE;
    ByteArray bytes;   // WRITE, CLOCK: what goes to the port
    int address = -1;  // the card it is for; -1 the whole line (the clock)
    int64_t minute = 0;  // CLOCK: the wall minute (seconds / 60) its bytes hold

    // Bytes for the card whose address is their first byte.
    static LineRequest write(const ByteArray& message);
    // The clock command of the given wall minute.
    static LineRequest clock(const ByteArray& command, int64_t minute);
    static LineRequest config(int address);

    // Whether the request can still be carried out at this wall minute: a
    // clock only in its own minute.
    bool isDue(int64_t nowMinute) const { return kind != CLOCK || minute == nowMinute; }
    // For log lines: "card 3 ODB", "clock 09:05", "card 3 settings reload".
    std::string name() const;
    // The log line of a request given up on `port`, saying why.
    void logDropped(const std::string& port, const std::string& why) const;
};
