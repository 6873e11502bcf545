// The Visonic and KELTA receivers' report reading, as tables of lines and
// against a receiver on a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>

#include "Card/KeltaCard.h"
#include "Card/VisonicCard.h"
#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "support/FakeSerialDevice.h"

using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

// 26 characters of the receiver's own before the account.
const std::string kHead(26, 'x');

struct LineCase {
    std::string line;  // without its CR
    const char* tag;
    const char* data;  // after the time
};

// An unreadable line that is a report's head run into that report whole,
// against lines that only look alike.
TEST(VisonicLines, ACutCopyRunIntoItsWholeReportIsKnown) {
    const std::string report = kHead + "1A2B 3C";
    const VisonicCard card(0, "COM3");
    EXPECT_TRUE(card.isCutCopyOfReport(report.substr(0, 5) + report + "\r"));
    EXPECT_TRUE(card.isCutCopyOfReport(report.substr(0, 29) + report));
    EXPECT_FALSE(card.isCutCopyOfReport(report + "\r"));                       // a report itself
    EXPECT_FALSE(card.isCutCopyOfReport("1A2B" + report));                     // not its own head
    EXPECT_FALSE(card.isCutCopyOfReport(std::string(31, 'y') + "\r"));         // too short
    EXPECT_FALSE(card.isCutCopyOfReport(kHead + "12G4 5" + kHead + "12G4 5"));  // no report in it
}

TEST(VisonicLines, ReportsBecomeTwoCharacterCodeRecords) {
    const LineCase cases[] = {
        {"", AnswerDecodeTag::CARD, ""},
        {std::string(31, 'x'), AnswerDecodeTag::ERROR_TCP, ""},
        {kHead + "1A2B" + " " + "3C", AnswerDecodeTag::EVENT, "1A2B3C00"},   // 33 characters
        {kHead + "1A2B" + " " + "E 5", AnswerDecodeTag::EVENT, "1A2BE500"},  // other characters ignored
        {kHead + "1A2B" + " " + "1F4", AnswerDecodeTag::EVENT, "1A2B1F400"},
        {kHead + "abcd" + " " + "7", AnswerDecodeTag::EVENT, "abcd0700"},     // account as received
        {kHead + "1A2B" + " " + "-", AnswerDecodeTag::EVENT, "1A2B0000"},     // no code digit: 0
        {kHead + "12G4" + " " + "3C", AnswerDecodeTag::ERROR_TCP, ""},
        {kHead + "-123" + " " + "3C", AnswerDecodeTag::ERROR_TCP, ""},
        {kHead + "1A2B" + " " + "123456789", AnswerDecodeTag::ERROR_TCP, ""},  // no record holds it
        // Line noise in the line: a copy cut short, noise, and the next copy
        // read as one line; noise inside the code; noise in the head.
        {kHead + "1A2B" + "\x89\xA9" + kHead + "1A2B 3C", AnswerDecodeTag::ERROR_TCP, ""},
        {kHead + "1A2B" + " " + "3\xB7" + "C", AnswerDecodeTag::ERROR_TCP, ""},
        {"\xFE" + kHead.substr(1) + "1A2B" + " " + "3C", AnswerDecodeTag::ERROR_TCP, ""},
    };
    const VisonicCard card(4, "COM3");
    for (const LineCase& c : cases) {
        const AnswerCard a = card.decodeLine(ByteArray(c.line.c_str()), ZTString("24121430"));
        EXPECT_EQ(a.getDecode().str(), c.tag) << c.line;
        EXPECT_EQ(a.getAddress(), 4);
        if (std::string(c.tag) == AnswerDecodeTag::EVENT) {
            EXPECT_EQ(textOf(a.getCommand()), "d0") << c.line;
            EXPECT_EQ(textOf(a.getData()), std::string("24121430") + c.data) << c.line;
        } else if (std::string(c.tag) == AnswerDecodeTag::CARD) {
            EXPECT_EQ(textOf(a.getCommand()), "vs");
        } else {
            EXPECT_EQ(a.getData().getLength(), 0) << c.line;
        }
    }
    EXPECT_EQ(textOf(VisonicCard(4, "COM3").getTestCommand()), "?");
}

TEST(KeltaReports, FixedBlocksBecomeTwoCharacterCodeRecords) {
    const LineCase cases[] = {
        {"\n1234 3A 001 AB 01\r", AnswerDecodeTag::EVENT, "12343A00"},
        {"\n0042 ff 999 -- 99\r", AnswerDecodeTag::EVENT, "0042FF00"},
        {"\n0000 3A 001 AB 01\r", AnswerDecodeTag::TEST, ""},
        {"\n12A4 3A 001 AB 01\r", AnswerDecodeTag::ERROR, ""},
        {"\n1234 3G 001 AB 01\r", AnswerDecodeTag::ERROR, ""},
        {"\n1234 3A 0x1 AB 01\r", AnswerDecodeTag::ERROR, ""},
        {"\n1234 3A 001 AB 0 \r", AnswerDecodeTag::ERROR, ""},
        {"\n-123 3A 001 AB 01\r", AnswerDecodeTag::ERROR, ""},
    };
    const KeltaCard card(2, "COM4");
    for (const LineCase& c : cases) {
        const AnswerCard a = card.decodeReport(ByteArray(c.line.c_str()), ZTString("24121430"));
        EXPECT_EQ(a.getDecode().str(), c.tag) << FakeSerialDevice::hex(c.line);
        if (std::string(c.tag) == AnswerDecodeTag::EVENT) {
            EXPECT_EQ(textOf(a.getCommand()), "d0");
            EXPECT_EQ(textOf(a.getData()), std::string("24121430") + c.data);
        }
    }
    EXPECT_EQ(card.getKind(), CARD_KELTA);
    EXPECT_EQ(card.getFailure(), 20);
}

class ReceiverPort : public ::testing::Test {
protected:
    void TearDown() override { orva::Clock::setReal(); }
    void open(int mode) {
        ASSERT_TRUE(orva::test::openOn(dev, port, "COM3", mode));
        // A fixed local time, so the records carry a known DDMMhhmm.
        orva::Clock::setManual(Date(2026, 12, 24, 14, 30, 5).makeTime() * 1000, true);
    }
    FakeSerialDevice dev;
    StreamDataComm port;
};

TEST_F(ReceiverPort, VisonicReadsOneLineAndNotesTheReport) {
    open(CRS::VISONIC);
    VisonicCard card(0, "COM3");
    ASSERT_TRUE(sendVisible(dev, port, kHead + "1A2B 3C\r" + std::string(5, 'y') + "\r" + "\r"));
    AnswerCard a = card.onRead(&port);
    EXPECT_EQ(a.getDecode().str(), AnswerDecodeTag::EVENT);
    EXPECT_EQ(textOf(a.getData()), "241214301A2B3C00");
    EXPECT_TRUE(card.getLastCommand()->getActual().equals(a));

    const int64_t before = orva::Clock::sleptMs();
    a = card.onRead(&port);
    EXPECT_EQ(a.getDecode().str(), AnswerDecodeTag::ERROR_TCP);
    EXPECT_GE(orva::Clock::sleptMs() - before, 300);  // a short line's pause

    a = card.onRead(&port);
    EXPECT_EQ(a.getDecode().str(), AnswerDecodeTag::CARD);
    EXPECT_EQ(port.queue_in(), 0);
}

TEST_F(ReceiverPort, AVisonicLineTooLongIsDroppedUpToItsCrAndTheNextReportIsRead) {
    open(CRS::VISONIC);
    VisonicCard card(0, "COM3");
    // 200 characters whose tail (from the read's cut on) would look like a
    // report with an account of its own.
    const std::string longLine = std::string(150, 'x') + std::string(26, 'q') + "9999 19" + std::string(17, 'w');
    ASSERT_EQ(longLine.size(), 200u);
    const std::string next = kHead + "0042 5\r";
    ASSERT_TRUE(sendVisible(dev, port, longLine + "\r" + next));
    EXPECT_THROW(card.onRead(&port), CommException);
    EXPECT_TRUE(card.isDiscarding());
    EXPECT_EQ(card.onRead(&port).getDecode().str(), AnswerDecodeTag::EMPTY);
    const AnswerCard a = card.onRead(&port);
    EXPECT_EQ(a.getDecode().str(), AnswerDecodeTag::EVENT);
    EXPECT_EQ(textOf(a.getData()), "24121430004205" "00");
}

TEST_F(ReceiverPort, AVisonicLineCutByTheReceiverLosesItsRestToo) {
    open(CRS::VISONIC);
    VisonicCard card(0, "COM3");
    ASSERT_TRUE(sendVisible(dev, port, kHead.substr(0, 10)));
    EXPECT_THROW(card.onRead(&port), CommException);
    // The rest comes later: read away with its CR, then the next report.
    ASSERT_TRUE(sendVisible(dev, port, kHead.substr(10) + "1A2B 3C\r" + kHead + "0001 10\r"));
    EXPECT_EQ(card.onRead(&port).getDecode().str(), AnswerDecodeTag::EMPTY);
    EXPECT_EQ(textOf(card.onRead(&port).getData()), "24121430" "0001" "1000");
}

// A block out of step (the tail of a report, then the head of the next) is
// no report; the next read starts at its next LF, where a report may start.
// Bytes before an LF can begin no report: a read drops them up to the next
// LF as line noise ("#EMPTY"), and the next read begins at the LF. A block
// that begins with LF and has no CR at its end is out of step: it is read
// again from its next LF.
TEST_F(ReceiverPort, KeltaReadsFixedBlocksDropsNoiseAndReadsAnUnframedOneAgainFromItsNextLf) {
    open(CRS::KELTA);
    KeltaCard card(0, "COM3");
    ASSERT_TRUE(sendVisible(dev, port, "\n1234 3A 001 AB 01\r"));
    const AnswerCard a = card.onRead(&port);
    EXPECT_EQ(textOf(a.getData()), "2412143012343A00");
    EXPECT_TRUE(card.getLastCommand()->getActual().equals(a));

    ASSERT_TRUE(sendVisible(dev, port, "34 3A 001 AB 01\r" "\n1235 3A 001 AB 01\r"));
    EXPECT_EQ(card.onRead(&port).getDecode().str(), "#EMPTY");
    EXPECT_EQ(textOf(card.onRead(&port).getData()), "2412143012353A00");
    EXPECT_EQ(port.queue_in(), 0);

    ASSERT_TRUE(sendVisible(dev, port, "\n12\n1236 3A 001 AB 01\r"));
    EXPECT_THROW(card.onRead(&port), OrvaException);
    EXPECT_EQ(textOf(card.onRead(&port).getData()), "2412143012363A00");
    EXPECT_EQ(port.queue_in(), 0);

    ASSERT_TRUE(sendVisible(dev, port, "x1234 3A 001 AB 01\r"));
    EXPECT_EQ(card.onRead(&port).getDecode().str(), "#EMPTY");
    EXPECT_EQ(port.queue_in(), 0) << "no LF in it: nothing to read again";
}

}  // namespace
