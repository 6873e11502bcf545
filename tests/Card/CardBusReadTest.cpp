// The card-bus decoder against a scripted device on a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>

#include "Card/BaseCard.h"
#include "Card/IsaCard.h"
#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "platform/Clock.h"
#include "support/ClockStepper.h"
#include "support/FakeSerialDevice.h"

using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

// Two 16-character records that differ only in their last four characters, so a repeat can be told
// from a different record.
const std::string kRecordA = "0112345678901234";
const std::string kRecordB = "0112345678909999";

// Fixture that opens the port on a fake device behind a pseudo-terminal under the name COM5, so
// reads go through the real stream code.
class CardBusRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orva::test::openOn(dev, port, "COM5", CRS::CARDS));
        // Six empty polls of a cut answer pass at once on the program clock.
        orva::Clock::setManual(1700000000000, true);
    }
    // Puts the program clock back on real time so the manual clock does not leak into later tests.
    void TearDown() override { orva::Clock::setReal(); }

    // The device sends the bytes (after the address byte the line has read);
    // the card reads one answer.
    AnswerCard read(Card& card, const std::string& bytes) {
        // The bytes are queued on the device before onRead runs, so the read finds the whole
        // answer waiting or, when it is cut, runs out after the clock-driven empty polls.
        EXPECT_TRUE(sendVisible(dev, port, bytes));
        return card.onRead(&port);
    }

    FakeSerialDevice dev;
    StreamDataComm port;
};

TEST_F(CardBusRead, EveryAnswerCode) {
    // Payloads of 16 and 26 characters; each answer code must take exactly its own length.
    const std::string x16 = "ABCDEF0123456789";
    const std::string s26 = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string bytes;
        const char* tag;
        std::string data;
        int before;            // state word before
        int after;             // state word after
        const char* lastIdent;  // after (the card starts with "abcd")
        bool monitoringAfter;   // the card starts disarmed
    } cases[] = {
        {"rs", "#RS", "", 128, 0, "abcd", false},
        {"nl", "#N2", "", 8 | 64 | 32 | 128 | 1, 1, "abcd", false},
        {"ac", "#AC", "", 0, 0, "abcd", false},
        {"al", "#AL", "", 0, 1, "abcd", false},
        {"rl", "#RL", "", 1 | 128, 0, "abcd", false},
        {"me", "#ME", "", 0, 0, "abcd", false},
        {"id1234", "#ID", "1234", 0, 0, "1234", false},
        {"rg", "#RG", "", 0, 8, "----", true},
        {"nr", "#NR", "", 8, 0, "abcd", false},
        {"h1", "#OK", "", 0, 0, "abcd", false},
        {"h2", "#OK", "", 0, 0, "abcd", false},
        {"w1", "#WD", "", 0, 64, "abcd", false},
        {"w2", "#WD", "", 128, 64, "abcd", false},
        {"??", "#EMPTY", "", 128, 0, "abcd", false},
        {"ok", "#OK", "", 128, 0, "abcd", false},
        {"r0", "#CARD", "", 0, 0, "abcd", false},
        {"r5", "#CARD", "", 0, 0, "abcd", false},
        {"r?", "#CARD", "", 0, 0, "abcd", false},
        {"v1123", "#CARD", "123", 0, 0, "abcd", false},
        {"v?abc", "#CARD", "abc", 0, 0, "abcd", false},
        {"tg123456", "#CARD", "123456", 0, 0, "abcd", false},
        {"tv123", "#CARD", "123", 0, 0, "abcd", false},
        {"ti123", "#CARD", "123", 0, 0, "abcd", false},
        {"x0" + x16, "#X0", x16, 0, 0, x16.c_str(), false},
        {"x1" + x16, "#X1", x16, 0, 0, x16.c_str(), false},
        {"x2" + x16, "#X2", x16, 0, 0, x16.c_str(), false},
        {"x3" + x16, "#X3", x16, 0, 0, x16.c_str(), false},
        {"xu" + x16, "#XU", x16, 0, 0, x16.c_str(), false},
        {"st" + s26, "#ST", s26, 0, 0, "abcd", false},
        {"+XX", "#XX", "XX", 0, 0, "abcd", false},
        {"+xy", "#XX", "xy", 0, 0, "abcd", false},
        {"$8", "#TGMS", "", 0, 0, "abcd", false},
        {"d2" + kRecordA + "ABCDE", "#ERR", kRecordA + "ABCDE", 64, 32, "abcd", false},
        {"m2" + kRecordA + "ABCDE", "#ERR", kRecordA + "ABCDE", 0, 32, "abcd", false},
        {"d0" + kRecordA, "#ERR", kRecordA, 64 | 4, 32 | 4, "abcd", false},
        {"m0" + kRecordA, "#ERR", kRecordA, 0, 32, "abcd", false},
        {"d1" + kRecordA, "#ERR", kRecordA, 0, 32, "abcd", false},
        {"m1" + kRecordA, "#ERR", kRecordA, 0, 32, "abcd", false},
        {"d5" + kRecordA + kRecordA, "#ERR", kRecordA + kRecordA, 0, 32, "abcd", false},
        {"d6" + kRecordA + kRecordA + "ABCDE", "#ERR", kRecordA + kRecordA + "ABCDE", 0, 32, "abcd", false},
        {"zz", "#ERROR", "", 0, 128, "abcd", false},
        {"rZ", "#ERROR", "", 0, 128, "abcd", false},
        {"r@", "#ERROR", "", 0, 128, "abcd", false},
        {"vs", "#ERROR", "", 1, 129, "abcd", false},
    };
    // A fresh card for each case with the beeper off, so a record read sends nothing back to the
    // device.
    for (const Case& c : cases) {
        IsaCard card(7, "COM5");
        card.setBeeper(false);
        card.setLastIdent("abcd");
        card.getStateCard()->setState(c.before);
        const AnswerCard a = read(card, c.bytes);
        // The command is the first two bytes; for "+XX" and "+xy" the byte after '+' also opens
        // the data, so the data is the two bytes after '+'.
        const std::string code = c.bytes.substr(0, 2);
        EXPECT_EQ(a.getDecode().str(), c.tag) << code;
        EXPECT_EQ(a.getAddress(), 7) << code;
        EXPECT_EQ(textOf(a.getCommand()), code) << code;
        EXPECT_EQ(textOf(a.getData()), c.data) << code;
        EXPECT_EQ(card.getStateCard()->getState(), c.after) << code;
        EXPECT_EQ(card.getLastIdent().str(), c.lastIdent) << code;
        EXPECT_EQ(card.isMonitoring(), c.monitoringAfter) << code;
        // An empty input queue after each case shows the decoder read exactly the answer's length:
        // 16 bytes for "d0", 21 for "d2", 32 for "d5" and 37 for "d6".
        EXPECT_EQ(port.queue_in(), 0) << code << ": the whole answer was taken";
    }
}

// The first read of a record only marks it waiting; the same record read again becomes an event
// and, with the beeper on, sends two commands 200 ms apart.
TEST_F(CardBusRead, RecordCountsOnItsSecondReadAndBeeps) {
    IsaCard card(3, "COM5");
    card.setMonitoring(true);
    AnswerCard first = read(card, "d0" + kRecordA);
    EXPECT_EQ(first.getDecode().str(), "#ERR");
    EXPECT_EQ(textOf(first.getData()), kRecordA);
    // Bit 32 marks an event waiting, and the answer becomes the last command's actual answer,
    // which the second read is compared with.
    EXPECT_TRUE(card.getStateCard()->isSetFlag(32));
    EXPECT_EQ(card.getLastCommand()->getActual().getDecode().str(), "#ERR");
    EXPECT_EQ(dev.readFor(30), "") << "nothing is sent for a first read";

    ASSERT_TRUE(sendVisible(dev, port, "d0" + kRecordA));
    // Bit 4 is set by hand so the event can be seen to clear it.
    card.getStateCard()->setFlag(4);
    std::string atBeep;
    int64_t beepMs = -1;
    AnswerCard second;
    {
        // The stepper runs on each sleep; on the first one it records the slept time and what the
        // device received so far, then checks that nothing else came before the sleep ends.
        orva::test::ClockStepper stepper([&](int64_t n) {
            if (n != 1) return;
            beepMs = orva::Clock::sleptMs();
            atBeep = dev.readBytes(4);
            atBeep += dev.readFor(20);  // nothing more before the on-time has passed
        });
        second = card.onRead(&port);
    }
    EXPECT_EQ(second.getDecode().str(), "#EVENT");
    EXPECT_EQ(textOf(second.getData()), kRecordA);
    EXPECT_EQ(FakeSerialDevice::hex(atBeep), "03 42 50 53");
    EXPECT_EQ(beepMs, 200);
    // The second command comes after the sleep; together the two bring the card back from the
    // event to bits 32 and 4 cleared and monitoring off.
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(4)), "03 42 50 43");
    EXPECT_FALSE(card.getStateCard()->isSetFlag(32));
    EXPECT_FALSE(card.getStateCard()->isSetFlag(4));
    EXPECT_FALSE(card.isMonitoring());

    // A third identical read still counts as an event and beeps again, because the repeat is
    // checked against the answer before it.
    EXPECT_EQ(read(card, "d0" + kRecordA).getDecode().str(), "#EVENT") << "a third read";
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(8)), "03 42 50 53 03 42 50 43");
}

// Each record differs from the one before it, so every read is a first read and none becomes an
// event.
TEST_F(CardBusRead, DifferentRecordsInTurnNeverCount) {
    IsaCard card(3, "COM5");
    for (const std::string& record : {kRecordA, kRecordB, kRecordA})
        EXPECT_EQ(read(card, "d0" + record).getDecode().str(), "#ERR") << record;
    EXPECT_EQ(dev.readFor(30), "");
}

// With the beeper off, a repeat is still an event but no bytes go out and the clock never sleeps.
TEST_F(CardBusRead, BeeperOffSendsNothing) {
    IsaCard card(3, "COM5");
    card.setBeeper(false);
    EXPECT_EQ(read(card, "d0" + kRecordA).getDecode().str(), "#ERR");
    EXPECT_EQ(read(card, "d0" + kRecordA).getDecode().str(), "#EVENT");
    EXPECT_EQ(dev.readFor(50), "");
    EXPECT_EQ(orva::Clock::sleepCount(), 0);
}

// After an unknown code the rest of the input ("\x03junk") is dropped and bit 128 stays set until
// an understood answer such as "ok" clears it.
TEST_F(CardBusRead, UnknownCodeClearsTheInputUntilUnderstoodAgain) {
    IsaCard card(3, "COM5");
    const AnswerCard a = read(card, "zz\x03junk");
    EXPECT_EQ(a.getDecode().str(), "#ERROR");
    EXPECT_EQ(port.queue_in(), 0);
    EXPECT_TRUE(card.getStateCard()->isSetFlag(128));
    EXPECT_EQ(read(card, "ok").getDecode().str(), "#OK");
    EXPECT_FALSE(card.getStateCard()->isSetFlag(128));
}

// "d6" expects 37 data bytes but gets 16; after the empty polls the answer is "#EMPTY", and the
// command and bit 32 set before the cut stay.
TEST_F(CardBusRead, CutAnswerIsEmptyAndKeepsWhatItChanged) {
    IsaCard card(3, "COM5");
    card.getStateCard()->setState(128);
    const AnswerCard a = read(card, "d6" + kRecordA);
    EXPECT_EQ(a.getDecode().str(), "#EMPTY");
    EXPECT_EQ(textOf(a.getCommand()), "d6");
    EXPECT_EQ(card.getStateCard()->getState(), 128 | 32) << "bit 32 kept, bit 128 untouched";

    // With nothing sent, the answer is "#EMPTY" with the card's address and no command.
    const AnswerCard silent = card.onRead(&port);
    EXPECT_EQ(silent.getDecode().str(), "#EMPTY");
    EXPECT_EQ(silent.getAddress(), 3);
    EXPECT_EQ(silent.getCommand().getLength(), 0);

    const AnswerCard cutIdent = read(card, "id12");
    EXPECT_EQ(cutIdent.getDecode().str(), "#EMPTY");
    // A cut identification leaves the last ident at its "----" default rather than storing the
    // partial "12".
    EXPECT_EQ(card.getLastIdent().str(), "----");
}

// With count 3 and monitoring on, each life sign raises the tries; the third reaches the count, so
// it is tagged "#N1" and the tries start again from 0.
TEST_F(CardBusRead, MonitoringThresholdOnTheThirdLifeSign) {
    IsaCard card(3, "COM5");
    card.setTime(5);
    card.setCount(3);
    card.setMonitoring(true);
    EXPECT_EQ(read(card, "nl").getDecode().str(), "#N2");
    EXPECT_EQ(read(card, "nl").getDecode().str(), "#N2");
    EXPECT_EQ(card.getTries(), 2);
    EXPECT_EQ(read(card, "nl").getDecode().str(), "#N1");
    EXPECT_EQ(card.getTries(), 0);
}

}  // namespace
