/*
 * Tests check that orva::lineTermios turns a terminal's settings into a raw serial line for a
 * numeric line mode, and that orva::profileSpeed gives B0 for modes without a profile. Every test
 * starts from cookedDefaults, where each flag a raw line must clear is set, so any flag left on
 * shows up as a failure. The parameterised cases pin the speed and parity of modes 1 to 5. The
 * plain tests check that modes known or unknown come out raw without flow control, and that
 * unknown modes keep speed, size and parity.
 */
#include "IO/SerialLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A terminal's cooked defaults: everything a raw port must switch off is on.
termios cookedDefaults() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    // Seven bits, two stop bits and odd parity differ from every profile's frame, so each frame
    // check sees a real change.
    t.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    // Both are nonzero, so the raw test proves that lineTermios zeroes them.
    t.c_cc[VTIME] = 5;
    // 9600 is neither profile speed (4800, 38400), so an unknown mode that keeps it is told apart
    // from one that sets a speed.
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

// One profile row: the mode, the speed expected in both directions, and whether even parity is
// expected.
struct ProfileCase {
    int mode;
    speed_t speed;
    bool parity;
};

class SerialLineProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SerialLineProfile, SetsSpeedFrameAndParityOnARawLine) {
    const ProfileCase c = GetParam();
    termios t = orva::lineTermios(cookedDefaults(), c.mode);

    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & CSTOPB) << "one stop bit";
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_cflag & PARODD) << "never odd parity";
    // bool() is needed because the masked flag is a nonzero tcflag_t, not 1.
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parity);
    EXPECT_EQ(bool(t.c_iflag & INPCK), c.parity) << "the parity check follows the parity";
}

// Mode 1 is the only one with parity, and mode 3 is the only one at 38400.
INSTANTIATE_TEST_SUITE_P(Profiles, SerialLineProfile,
                         ::testing::Values(ProfileCase{1, B4800, true}, ProfileCase{2, B4800, false},
                                           ProfileCase{3, B38400, false}, ProfileCase{4, B4800, false},
                                           ProfileCase{5, B4800, false}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             // Names each case "Mode1" … "Mode5", so a failure names its mode.
                             return "Mode" + std::to_string(info.param.mode);
                         });

TEST(SerialLine, EveryModeIsRawWithoutFlowControl) {
    // 0, 6 and -1 have no profile, yet they must still come out raw.
    for (int mode : {0, 1, 2, 3, 4, 5, 6, -1}) {
        SCOPED_TRACE(mode);
        termios t = orva::lineTermios(cookedDefaults(), mode);
        // No byte is changed or swallowed on the way in...
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | PARMRK | BRKINT), 0u);
        // ...or on the way out, nothing is echoed, and no line discipline waits for a line.
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        // Reads return what is there at once; the port polls on its own.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(SerialLine, UnknownModeKeepsSpeedSizeAndParity) {
    termios before = cookedDefaults();
    for (int mode : {0, 6, 99}) {
        termios t = orva::lineTermios(before, mode);
        EXPECT_EQ(cfgetospeed(&t), B9600);
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD), before.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD));
        EXPECT_EQ(orva::profileSpeed(mode), B0);
    }
}

TEST(SerialLine, EvenParityReportsErrorsInsteadOfIgnoringThem) {
    termios t = orva::lineTermios(cookedDefaults(), 1);
    EXPECT_FALSE(t.c_iflag & IGNPAR);
}

}  // namespace
