// The answering modem's AT dialogue against a scripted modem on a pseudo-terminal.
#include "Card/ModemCard.h"

#include <gtest/gtest.h>

#include <string>

#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "PacedClock.h"
#include "platform/Clock.h"
#include "support/FakeSerialDevice.h"
#include "support/ScopedTiming.h"

using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

// Fixture over one fake serial device opened as a modem port on COM9. Each test shares one card at
// address 1 and the StreamDataComm it reads through.
class Modem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orva::test::openOn(dev, port, "COM9", CRS::MODEM));
    }
    // Tests and read() switch to the manual clock, so every test ends by going back to the real
    // one.
    void TearDown() override { orva::Clock::setReal(); }

    // The modem sends the lines; the card reads one reply (its polls pass at
    // once on the program clock).
    AnswerCard read(const std::string& bytes) {
        orva::Clock::setManual(1700000000000, true);
        // An empty script sends nothing, which is how the "silence" case is modelled.
        if (!bytes.empty()) {
            EXPECT_TRUE(sendVisible(dev, port, bytes));
        }
        return card.onRead(&port);
    }

    FakeSerialDevice dev;
    StreamDataComm port;
    ModemCard card{1, "COM9"};
};

TEST_F(Modem, CommandsCarryTheAddressByte) {
    // The address byte comes first and "\r\n" last, so "ATA" at address 2 becomes 02, 'A', 'T',
    // 'A', CR, LF.
    EXPECT_EQ(FakeSerialDevice::hex(textOf(ModemCard(2, "COM9").getCommand("ATA"))), "02 41 54 41 0D 0A");
    EXPECT_EQ(textOf(card.getTestCommand()), "\x01" "ATE0V1Q0S0\r\n");
    EXPECT_EQ(card.getKind(), 6);
    EXPECT_EQ(card.getRingNow(), 10);
}

// The modem answers on the fake device's own thread.
class ModemThreaded : public Modem {};

TEST_F(ModemThreaded, InitialisesWhenTheModemAnswersOk) {
    // Only the confirmed "AT" gets an OK. The reset and the setting before it go unanswered.
    dev.reply("\x01" "AT\r\n", "\r\nOK\r\n").start();
    bool answered = false;
    std::vector<int64_t> waits;
    {
        PacedClock clock;
        answered = card.onConfig(&port);
        waits = clock.longWaits();
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_TRUE(answered);
    EXPECT_EQ(waits, (std::vector<int64_t>{5000, 500}));
    // The card writes the reset, then the setting, then "AT", each with its own address byte.
    EXPECT_EQ(dev.received(), "\x01" "ATZ\r\n" "\x01" "ATE0V1Q0S0\r\n" "\x01" "AT\r\n");
}

TEST_F(ModemThreaded, InitialisationFailsWithoutOk) {
    // Silence: every wait of the confirmed write passes at once.
    orva::Clock::setManual(1700000000000, true);
    EXPECT_FALSE(card.onConfig(&port));
    orva::Clock::setReal();
    // A failed initialisation still writes all three commands. readFor(30) collects them after the
    // real clock is back.
    EXPECT_EQ(dev.readFor(30), "\x01" "ATZ\r\n" "\x01" "ATE0V1Q0S0\r\n" "\x01" "AT\r\n");

    // A wrong answer: the modem answers at once, its three reads come quickly.
    orva::test::ScopedTiming ackStep(CRS::kAckStepSetting, 1, 5);
    dev.reply("\x01" "AT\r\n", "\r\nERROR\r\n").start();
    bool answered = true;
    {
        PacedClock clock;
        answered = card.onConfig(&port);
    }
    EXPECT_EQ(dev.finish(), "");
    // One reply means the modem answered the "AT" once, with ERROR.
    EXPECT_EQ(dev.replies(), 1);
    EXPECT_FALSE(answered);
}

TEST_F(Modem, Replies) {
    struct Case {
        const char* name;
        std::string lines;
        const char* tag;
        std::string command;
    } cases[] = {
        {"OK", "OK\r\n", "#OK", "OK\r\n"},
        {"OK and more", "OK there\r\n", "#OK", "OK there\r\n"},
        {"an empty line first", "\r\nOK\r\n", "#OK", "OK\r\n"},
        {"CONNECT", "CONNECT 9600\r\n", "#CONNECT", "CONNECT 9600\r\n"},
        {"NO CARRIER", "NO CARRIER\r\n", "#NOCARRIER", "NO CARRIER\r\n"},
        {"BUSY", "BUSY\r\n", "#ELSE", "BUSY\r\n"},
        {"silence", "", "#ELSE", ""},
    };
    // The cases share one card and port. The empty input queue after each case shows each read
    // took its whole reply, so the next case starts clean.
    for (const Case& c : cases) {
        const AnswerCard a = read(c.lines);
        EXPECT_EQ(a.getDecode().str(), c.tag) << c.name;
        EXPECT_EQ(textOf(a.getCommand()), c.command) << c.name;
        EXPECT_EQ(a.getAddress(), 1) << c.name;
        EXPECT_EQ(port.queue_in(), 0) << c.name;
    }
}

TEST_F(Modem, EndlessEmptyLinesGiveElse) {
    std::string blanks;
    for (int i = 0; i < 60; ++i) blanks += "\r\n";
    const AnswerCard a = read(blanks);
    EXPECT_EQ(a.getDecode().str(), "#ELSE");
    // 60 blank lines are 120 bytes. After 50 lines are read, 10 lines (20 bytes) stay queued.
    EXPECT_EQ(port.queue_in(), 20) << "50 empty lines read, the rest left";
}

TEST_F(Modem, CountsRings) {
    auto rings = [&](int n) {
        std::string tags;
        for (int i = 0; i < n; ++i) tags += read("RING\r\n").getDecode().str() + " ";
        return tags;
    };
    card.setRing(1);
    // With setting 1, every single ring reaches the setting.
    EXPECT_EQ(rings(3), "#H0 #H0 #H0 ");

    card.setRing(3);
    // A count of 10 is already above the setting of 3, so the next ring answers at once.
    card.setRingNow(10);
    EXPECT_EQ(rings(1), "#H0 ") << "the first call after start";
    EXPECT_EQ(rings(3), "#RING #RING #H0 ");
    EXPECT_EQ(rings(1), "#RING ") << "a call that stops after one ring";
    EXPECT_EQ(card.getRingNow(), 1);
    // The count of 1 left over from the last call becomes 2 (#RING), then 3, which reaches the
    // setting (#H0).
    EXPECT_EQ(rings(2), "#RING #H0 ") << "the count carries over";
}

}  // namespace
