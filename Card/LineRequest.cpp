/*
 * Builds the three kinds of line request and names them for log lines; each factory fills only the
 * fields its kind uses, and the rest keep the struct's defaults.
 */
#include "Card/LineRequest.h"

#include <cctype>
#include <cstdio>

#include "IO/ZTPrintStream.h"

LineRequest LineRequest::write(const ByteArray& message) {
    LineRequest r;
    r.kind = WRITE;
    r.bytes = message;
    // An empty message has no address byte, so the address stays -1, as for the whole line.
    r.address = message.getLength() > 0 ? message.getByte(0) : -1;
    return r;
}

LineRequest LineRequest::clock(const ByteArray& command, int64_t minute) {
    LineRequest r;
    r.kind = CLOCK;
    r.bytes = command;
    r.minute = minute;
    return r;
}

LineRequest LineRequest::config(int address) {
    LineRequest r;
    r.kind = CONFIG;
    r.address = address;
    return r;
}

void LineRequest::logDropped(const std::string& port, const std::string& why) const {
    ZTPrintStream::println("Orva %s: request %s dropped: %s", port.c_str(), name().c_str(), why.c_str());
}

std::string LineRequest::name() const {
    // 64 bytes hold each formatted piece; snprintf truncates anything longer.
    char text[64];
    switch (kind) {
        case CLOCK:
            // The hour and minute bytes are BCD: their hex digits read as the time.
            if (bytes.getLength() >= 6) {
                std::snprintf(text, sizeof text, "clock %02X:%02X", static_cast<unsigned>(bytes.getByte(4)),
                              static_cast<unsigned>(bytes.getByte(5)));
                return text;
            }
            return "clock";
        case CONFIG:
            std::snprintf(text, sizeof text, "card %d settings reload", address);
            return text;
        case WRITE:
        default: {
            std::snprintf(text, sizeof text, "card %d ", address);
            std::string shown = text;
            // Byte 0 is the address already shown, so the text starts at byte 1; a non-printable
            // byte is shown as \xNN, e.g. CR as \x0D.
            for (int i = 1; i < bytes.getLength(); ++i) {
                const int b = bytes.getByte(i);
                if (std::isprint(b)) {
                    shown += static_cast<char>(b);
                } else {
                    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(b));
                    shown += text;
                }
            }
            return shown;
        }
    }
}
