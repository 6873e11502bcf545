#pragma once
// Line settings of the receiver profiles as termios values. Kept apart from
// the port so the settings can be checked without a device: a pseudo-terminal
// shows the speed but not the parity or the flow control.
#include <termios.h>

namespace orva {

// The line profiles a port can be opened with (the values of CRS::LineMode).
enum SerialProfile {
    kProfileCards = 1,   // card chain: 4800 baud, even parity
    kProfileGsm = 2,     // GSM module: 4800 baud, no parity
    kProfileModem = 3,   // modem: 38400 baud, no parity
    kProfileVisonic = 4, // Visonic receiver: 4800 baud, no parity
    kProfileKelta = 5,   // KELTA receiver: 4800 baud, no parity
};

// The speed of a profile, or B0 for a value that is no profile.
speed_t profileSpeed(int mode);

// The settings to write for a profile, starting from the settings the port has.
// Every port is made raw (no CR/LF translation, no XON/XOFF, no bit
// stripping, no echo), reads return at once (VMIN = VTIME = 0, the port polls)
// and flow control is off, whatever the mode. A profile 1 to 5 then sets its
// speed, 8 data bits, 1 stop bit, CLOCAL|CREAD and its parity (even with the
// parity check on for the card chain, none otherwise); any other mode keeps
// the speed, character size and parity the port has.
termios lineTermios(const termios& current, int mode);

}  // namespace orva
