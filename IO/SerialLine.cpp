#include "IO/SerialLine.h"

namespace orva {

speed_t profileSpeed(int mode) {
    switch (mode) {
        case kProfileCards:
        case kProfileGsm:
        case kProfileVisonic:
        case kProfileKelta:
            return B4800;
        case kProfileModem:
            return B38400;
        default:
            return B0;
    }
}

termios lineTermios(const termios& current, int mode) {
    termios t = current;
    // cfmakeraw would also force CS8 and clear the parity, which an unknown
    // mode must leave alone, so the raw flags are cleared by hand here.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    speed_t speed = profileSpeed(mode);
    if (speed == B0) return t;

    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    if (mode == kProfileCards) {
        t.c_cflag |= PARENB;  // even parity: PARODD stays clear
        t.c_iflag |= INPCK;
        t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR);
    } else {
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    }
    return t;
}

}  // namespace orva
