// The GSM module's login and messages on a pseudo-terminal; the card reads a
// message right after the line has read its "$".
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "Card/GsmCard.h"
#include "Card/SmsRecordSource.h"
#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"
#include "support/FakeSerialDevice.h"
#include "support/ProgramLog.h"

using orva::test::bytesOf;
using orva::test::failureOf;
using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

// The records a sending card finds, oldest first.
class RecordQueue : public SmsRecordSource {
public:
    bool front(ByteArray* record) override {
        if (records.empty()) return false;
        *record = bytesOf(records.front());
        return true;
    }
    void popFront() override {
        if (!records.empty()) records.pop_front();
    }
    std::deque<std::string> records;
};

// A status: A and B as two hex digits each after two unused characters,
// then the caller's number padded with "F" to 20 characters.
std::string status(int a, int b, const std::string& caller = "") {
    char head[8];
    std::snprintf(head, sizeof head, "00%02X%02X", a, b);
    return std::string(head) + caller + std::string(20 - caller.size(), 'F');
}

// A short PDU: no service centre, first octet 04, the sender 48123456789
// (11 digits, international), PID 00, DCS 00, 2007-02-11 21:00:00, and the
// 7-bit text "Test" (4 septets).
const std::string kPdu = std::string("00") + "04" + "0B" + "91" + "8421436587F9" + "00" + "00" + "70201112000000" + "04" +
                         "D4F29C0E";

class GsmMessage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orva::test::openOn(dev, port, "COM7", CRS::GSM));
        // The card's pauses and the polls of a cut message pass at once on the program clock.
        orva::Clock::setManual(1700000000000, true);
    }
    void TearDown() override { orva::Clock::setReal(); }

    AnswerCard read(GsmCard& c, const std::string& bytes) {
        EXPECT_TRUE(sendVisible(dev, port, bytes));
        return c.onRead(&port);
    }

    FakeSerialDevice dev;
    StreamDataComm port;
    GsmCard card{0, "COM7", CARD_GSM};
};

TEST_F(GsmMessage, SendsEndOfSessionLoginAndMonitoringOnWithoutShowingThePassword) {
    orva::test::ProgramLogCapture log;
    card.setPassword("Qz9");
    card.setDirtyConfig(true);
    EXPECT_TRUE(card.onConfig(&port));
    const std::string login = std::string("\x00", 1) + "$01517A3954\r\n";
    const std::string expected = "$029D\r\n" + login + "$0C8C\r\n";
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(expected.size())), FakeSerialDevice::hex(expected));
    EXPECT_EQ(card.getConnect(), 1);
    EXPECT_TRUE(card.isDirtyConfig()) << "every configuration pass logs in again";

    std::string all;
    for (const std::string& r : log.records()) all += r;
    EXPECT_NE(all.find("0x24 0x30 0x31 0x2A 0x2A 0x2A 0x2A 0x2A 0x2A 0x2A 0x2A"), std::string::npos) << all;
    for (const char* secret : {"517A39", "0x35 0x31 0x37", "Qz9", "3954"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(GsmMessage, TrafficLogShowsTheLoginMasked) {
    orva::test::TempDir logs;
    orva::Settings::get().logDir = logs.path();
    port.close();
    ASSERT_TRUE(orva::test::openOn(dev, port, "COM7", CRS::GSM));  // the traffic log starts with the open
    card.setPassword("Qz9");
    card.setDirtyConfig(true);
    EXPECT_TRUE(card.onConfig(&port));
    dev.readBytes(7 + 14 + 7);
    orva::Settings::get().logDir.clear();
    const std::string traffic = orva::test::readFile(logs.file("logRS_COM7.txt"));
    EXPECT_NE(traffic.find("$01********"), std::string::npos) << traffic;
    EXPECT_EQ(traffic.find("517A39"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("$0C8C"), std::string::npos) << "other frames are logged as written";
}

TEST_F(GsmMessage, ChainCardLoginEndsAsItsOtherFrames) {
    GsmCard chainCard(3, "COM7", CARD_GSM_BUS);
    chainCard.setPassword("1234");
    chainCard.setDirtyConfig(true);
    EXPECT_TRUE(chainCard.onConfig(&port));
    const std::string expected = "\x03$029D\x1D\x1A" "\x03$013132333408\x1D\x1A" "\x03$0C8C\x1D\x1A";
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(expected.size())), FakeSerialDevice::hex(expected));
}

TEST_F(GsmMessage, LoginWithNothingWaitingWritesNothing) {
    card.setPassword("1234");
    EXPECT_TRUE(card.onConfig(&port));
    EXPECT_EQ(dev.readFor(30), "");
    EXPECT_EQ(card.getConnect(), 0);
}

TEST_F(GsmMessage, EveryCode) {
    struct Case {
        std::string bytes;
        const char* tag;
        std::string command;
        std::string data;
        int connectBefore;
        int connectAfter;
        bool orvaOnAfter;
        int delayAfter;
    } cases[] = {
        {"80" "31323334", "#CARD", "gg", "31323334", 0, 0, false, 40},
        {"81", "#G10", "1", "", 1, 2, false, 40},
        {"82", "#G10", "2", "", 1, 0, false, 40},
        {"82", "#G10", "2", "", 2, 0, false, 40},
        {"83", "", "3", "", 0, 0, false, 40},
        {"84", "", "4", "", 0, 0, false, 40},
        {"85" + status(0xA0, 0x40), "#G10", "5", status(0xA0, 0x40), 0, 0, true, 40},
        {"86" + kPdu + "\r\n", "#G5", "6", "", 0, 0, false, 0},
        {"87", "#EMPTY", "7", "", 0, 0, false, 40},
        {"88", "#EMPTY", "8", "", 0, 0, false, 0},
        {"89", "#EMPTY", "9", "", 0, 0, false, 40},
        {"8A", "", "A", "", 0, 0, false, 40},
        {"8B", "#EMPTY", "B", "", 0, 0, false, 40},
        {"8C", "#EMPTY", "C", "", 0, 0, true, 40},
        {"8D", "", "D", "", 0, 0, false, 40},
        {"8E", "", "E", "", 0, 0, false, 40},
        {"8F", "", "F", "", 0, 0, false, 40},
    };
    for (const Case& c : cases) {
        GsmCard module(5, "COM7", CARD_GSM);
        module.setConnect(c.connectBefore);
        module.setCounterDelay(10);
        module.getStateCard()->setState(STATE_NOT_ANSWERING | STATE_GSM_RESET);
        const AnswerCard a = read(module, c.bytes);
        const std::string code = c.bytes.substr(0, 2);
        EXPECT_EQ(a.getDecode().str(), c.tag) << code;
        EXPECT_EQ(a.getAddress(), 5) << code;
        EXPECT_EQ(textOf(a.getCommand()), c.command) << code;
        EXPECT_EQ(textOf(a.getData()), c.data) << code;
        EXPECT_EQ(module.getConnect(), c.connectAfter) << code;
        EXPECT_EQ(module.isOrvaOn(), c.orvaOnAfter) << code;
        EXPECT_EQ(module.getCounterDelay(), c.delayAfter) << code;
        EXPECT_EQ(module.getStateCard()->getState(), 0) << code << ": flags 128 and 2048 cleared";
        EXPECT_EQ(port.queue_in(), 0) << code << ": the whole message was taken";
    }
    EXPECT_EQ(dev.readFor(20), "") << "none of these messages is answered";
}

// An identification that comes while the line polls (a probe's answer
// late) is read up to the next message's "$": the confirmation behind it is
// the line's to read, not identification data.
TEST_F(GsmMessage, AnIdentificationEndsAtTheNextMessage) {
    const AnswerCard a = read(card, "80" "31323334" "$88$87");
    EXPECT_EQ(a.getDecode().str(), "#CARD");
    EXPECT_EQ(textOf(a.getData()), "31323334");
    ASSERT_EQ(port.queue_in(), 6) << "the messages behind it wait";
    EXPECT_EQ(port.readData(6).getString().str(), "$88$87");
}

TEST_F(GsmMessage, ResetReportAndWrongKindByte) {
    const AnswerCard reset = read(card, "F");
    EXPECT_EQ(reset.getAddress(), -1);
    EXPECT_EQ(reset.getDecode().str(), "");
    EXPECT_EQ(reset.getCommand().getLength(), 0);
    EXPECT_EQ(card.getCounterDelay(), 80);
    EXPECT_TRUE(card.getStateCard()->isSetFlag(STATE_GSM_RESET));

    ASSERT_TRUE(sendVisible(dev, port, "X"));
    EXPECT_EQ(failureOf<OrvaException>([&] { card.onRead(&port); }), "Z karty Gsm przyszlo: X - nie poprawny '$8'");
    ASSERT_TRUE(sendVisible(dev, port, "8G"));
    const std::string notHex = failureOf<NumberFormatException>([&] { card.onRead(&port); });
    EXPECT_TRUE(notHex != "no exception" && notHex.rfind("other exception", 0) != 0) << notHex;
    EXPECT_EQ(failureOf<CommException>([&] { card.onRead(&port); }), "Comm timeout") << "silence";
}

// "$F" is the module's reset report only with no hex digit right after it:
// a "$" of noise before a status's "F" padding or a number's digits is no
// reset report, and must not hold the line silent for 80 passes.
TEST_F(GsmMessage, AnFIsAResetReportOnlyWithNoDigitAfterIt) {
    const struct Case {
        std::string bytes;  // after the "$"
        bool reset;
        int left;  // bytes left for the line's next hunt
    } cases[] = {
        {"F", true, 0},
        {"F$8C", true, 3},    // the next message follows
        {"F\xFE", true, 1},  // noise follows
        {"FFFF", false, 2},   // a status's padding
        {"F04FF", false, 3},
        {"$F", false, 0},     // after a stray "$": a status's last F
    };
    for (const Case& c : cases) {
        GsmCard module(5, "COM7", CARD_GSM);
        ASSERT_TRUE(sendVisible(dev, port, c.bytes));
        if (c.reset) {
            EXPECT_EQ(module.onRead(&port).getDecode().str(), "") << c.bytes;
        } else {
            EXPECT_EQ(failureOf<OrvaException>([&] { module.onRead(&port); }),
                      "GSM: a \"$\" of noise before a message's digits, no reset report")
                << c.bytes;
        }
        EXPECT_EQ(module.getCounterDelay(), c.reset ? 80 : 0) << c.bytes;
        EXPECT_EQ(module.getStateCard()->isSetFlag(STATE_GSM_RESET), c.reset) << c.bytes;
        EXPECT_EQ(port.queue_in(), c.left) << c.bytes;
        port.clear_in();
    }
    // The "$" before it cut a status short: the F is that status's last.
    GsmCard module(5, "COM7", CARD_GSM);
    ASSERT_TRUE(sendVisible(dev, port, "85008040FFFF$F"));
    EXPECT_EQ(failureOf<OrvaException>([&] { module.onRead(&port); }), "GSM status cut short by a \"$\"");
    ASSERT_TRUE(module.takeDollarRead());
    EXPECT_EQ(failureOf<OrvaException>([&] { module.onRead(&port); }),
              "GSM: a \"$\" of noise before a message's digits, no reset report");
    EXPECT_EQ(module.getCounterDelay(), 0);
    // A message the line could not read before it (noise in its code's
    // place): the F is that message's padding; the one after is a reset.
    ASSERT_TRUE(sendVisible(dev, port, "F"));
    module.noteBrokenMessage();
    EXPECT_EQ(failureOf<OrvaException>([&] { module.onRead(&port); }),
              "GSM: a \"$\" of noise before a message's digits, no reset report");
    ASSERT_TRUE(sendVisible(dev, port, "F"));
    EXPECT_EQ(module.onRead(&port).getDecode().str(), "");
    EXPECT_EQ(module.getCounterDelay(), 80);
}

TEST_F(GsmMessage, ChainCardReadsCardBusAnswers) {
    GsmCard chainCard(3, "COM7", CARD_GSM_BUS);
    chainCard.setBeeper(false);
    EXPECT_EQ(read(chainCard, "ok").getDecode().str(), "#OK");
    const AnswerCard first = read(chainCard, "d0" "0112345678901234");
    EXPECT_EQ(first.getDecode().str(), "#ERR");
    EXPECT_EQ(first.getAddress(), 3);
    EXPECT_EQ(port.queue_in(), 0) << "the answer is taken off the bus";
}

TEST_F(GsmMessage, StatusSequence) {
    struct Step {
        int a;
        int b;
        std::string caller;
        int64_t laterMs;  // the clock moves on before the status
        const char* tag;
        int signal;
        int flags;
    };
    const Step callSteps[] = {
        {0x10, 0x80, "111", 0, "#GSMRS", 4, 0},         // a restart whatever B says
        {0x00, 0x80, "123456789", 0, "#G6", 4, STATE_RING},
        {0x00, 0x80, "123456789", 5000, "", 4, STATE_RING},
        {0x00, 0x80, "123456789", 6000, "#G9", 4, STATE_RING},  // 11 s after the call was first reported
        {0x00, 0x80, "123456789", 1000, "", 4, STATE_RING},
        {0x00, 0x00, "", 0, "#G1", 0, STATE_NO_COVERAGE},       // the call has ended
    };
    for (const Step& s : callSteps) {
        orva::Clock::advanceMs(s.laterMs);
        const AnswerCard a = read(card, "85" + status(s.a, s.b, s.caller));
        card.commitStatus();  // as the line does once the status's event is stored
        EXPECT_EQ(a.getDecode().str(), s.tag) << s.tag;
        EXPECT_EQ(card.getSignal(), s.signal) << s.tag;
        EXPECT_EQ(card.getStateCard()->getState(), s.flags) << s.tag;
    }
    EXPECT_EQ(card.getNumber().str(), "123456789");
    EXPECT_FALSE(card.isNowCall());

    GsmCard fresh(0, "COM7", CARD_GSM);
    const Step levelSteps[] = {
        {0x00, 0x00, "", 0, "#G1", 0, STATE_NO_COVERAGE},  // the signal starts at 4
        {0x00, 0x00, "", 0, "", 0, STATE_NO_COVERAGE},
        {5 << 5, 0x00, "", 0, "#G2", 5, 0},
        {3 << 5, 0x00, "", 0, "#G10", 5, 0},               // the new level is not stored
        {3 << 5, 0x05, "", 0, "#G8", 5, 0},                // SMS waiting wins over the failure bit
        {3 << 5, 0x04, "", 0, "#G3", 5, STATE_GSM_FAILURE},
        {3 << 5, 0x04, "", 0, "#G10", 5, STATE_GSM_FAILURE},
        {3 << 5, 0x00, "", 0, "#G4", 5, 0},
    };
    for (const Step& s : levelSteps) {
        const AnswerCard a = read(fresh, "85" + status(s.a, s.b, s.caller));
        fresh.commitStatus();
        EXPECT_EQ(a.getDecode().str(), s.tag) << s.a << "/" << s.b;
        EXPECT_EQ(fresh.getSignal(), s.signal) << s.a << "/" << s.b;
        EXPECT_EQ(fresh.getStateCard()->getState(), s.flags) << s.a << "/" << s.b;
    }
    EXPECT_EQ(fresh.getCounterDelay(), 0) << "the line's read request waits for its answer, not the delay";
    EXPECT_FALSE(fresh.isGsmFailure());
}

// A change of coverage or GSM failure counts once its event is stored: until
// the line commits it, the card is as it was and the next status reports
// the change again.
TEST_F(GsmMessage, AStatusChangeTakesEffectOnlyOnceCommitted) {
    struct Change {
        int a, b;
        const char* tag;
        int signal;
        int flags;
    };
    const Change changes[] = {
        {0x00, 0x00, "#G1", 0, STATE_NO_COVERAGE},
        {5 << 5, 0x00, "#G2", 5, 0},
        {3 << 5, 0x04, "#G3", 5, STATE_GSM_FAILURE},
        {3 << 5, 0x00, "#G4", 5, 0},
    };
    GsmCard fresh(0, "COM7", CARD_GSM);
    for (const Change& c : changes) {
        const int signalBefore = fresh.getSignal(), flagsBefore = fresh.getStateCard()->getState();
        for (int uncommitted = 0; uncommitted < 2; ++uncommitted) {
            EXPECT_EQ(read(fresh, "85" + status(c.a, c.b, "")).getDecode().str(), c.tag) << c.tag;
            EXPECT_EQ(fresh.getSignal(), signalBefore) << c.tag;
            EXPECT_EQ(fresh.getStateCard()->getState(), flagsBefore) << c.tag;
        }
        fresh.commitStatus();
        EXPECT_EQ(fresh.getSignal(), c.signal) << c.tag;
        EXPECT_EQ(fresh.getStateCard()->getState(), c.flags) << c.tag;
        EXPECT_NE(read(fresh, "85" + status(c.a, c.b, "")).getDecode().str(), c.tag) << c.tag << " once committed";
        fresh.commitStatus();
    }
}

TEST_F(GsmMessage, ConfirmationDropsOnlyTheOldestRecord) {
    RecordQueue queue;
    queue.records = {"first", "second"};
    card.setSmsSource(&queue);
    ByteArray frame;
    ASSERT_TRUE(card.getSendSmsCommand(&frame));
    const ByteArray first = bytesOf("first");
    EXPECT_EQ(textOf(frame), textOf(GsmCard::getCommand(0, CARD_GSM, GSM_SEND_SMS, &first)));
    card.startSmsConfirmWait();  // the line sent it
    read(card, "88");
    ASSERT_EQ(queue.records.size(), 1u);
    EXPECT_EQ(queue.records.front(), "second");
    ASSERT_TRUE(card.getSendSmsCommand(&frame));
    card.startSmsConfirmWait();
    read(card, "88");
    EXPECT_TRUE(queue.records.empty());
    EXPECT_FALSE(card.getSendSmsCommand(&frame));
    read(card, "88");
    card.setSmsSource(nullptr);
    EXPECT_EQ(read(card, "88").getDecode().str(), "#EMPTY") << "a card without a source";
}

// The module confirms each frame it took: a confirmation with no SMS of
// this card's sending unconfirmed (a second one of an SMS sent twice, one
// of the line before a reload) drops no record, which was never sent.
TEST_F(GsmMessage, AConfirmationDropsARecordOnlyWhenOneWasSentAndNotConfirmed) {
    RecordQueue queue;
    queue.records = {"first", "second", "third"};
    card.setSmsSource(&queue);
    ByteArray frame;
    auto send = [&] {
        ASSERT_TRUE(card.getSendSmsCommand(&frame));
        card.startSmsConfirmWait();
    };
    read(card, "88");
    EXPECT_EQ(queue.records.size(), 3u) << "nothing sent yet";
    send();
    send();  // sent again: its wait ran out
    EXPECT_EQ(read(card, "88").getDecode().str(), "#EMPTY");
    ASSERT_EQ(queue.records.size(), 2u);
    read(card, "88");
    ASSERT_EQ(queue.records.size(), 2u) << "the second confirmation of the first";
    EXPECT_EQ(queue.records.front(), "second");
    EXPECT_TRUE(card.smsConfirmWaitOver()) << "the wait is over";
    // The card stops sending (its line is being replaced) before the
    // confirmation of what it sent comes: that is dropped all the same,
    // so the next sender does not send it again.
    send();
    card.setSmsSource(nullptr);
    read(card, "88");
    ASSERT_EQ(queue.records.size(), 1u);
    EXPECT_EQ(queue.records.front(), "third");
}

TEST_F(GsmMessage, EndOfSessionWithoutSessionLogsInAgain) {
    card.setPassword("1234");
    card.setDirtyConfig(true);
    EXPECT_EQ(read(card, "82").getDecode().str(), "#G10");
    const std::string expected = std::string("$029D\r\n") + std::string("\x00", 1) + "$0131323334" "08\r\n$0C8C\r\n";
    EXPECT_EQ(FakeSerialDevice::hex(dev.readBytes(expected.size())), FakeSerialDevice::hex(expected));
    EXPECT_EQ(card.getConnect(), 1);
}

// Each answer read twice, each time in answer to a read request (but where
// none was made): an SMS gives "#G5" (the line stores and deletes it). An
// answer that is no SMS may be one damaged on the line (even the empty
// "no SMS": an SMS answer cut to nothing reads the same), so it is deleted
// only when the same text answers two requests running.
TEST_F(GsmMessage, SmsMessages) {
    const std::string deleteFrame = "$0798\r\n";
    struct Case {
        const char* name;
        std::string body;
        bool asked;
        const char* tag;
        std::string written;      // what the card writes back at the first read
        std::string writtenAgain;  // and at the second
        std::string number;
        std::string sms;
    } cases[] = {
        {"a PDU", kPdu + "\r\n", true, "#G5", "", "", "48123456789", "Test"},
        {"ended by 1D 1A", kPdu + "\x1D\x1A", true, "#G5", "", "", "48123456789", "Test"},
        {"no SMS", "\r\n", true, "#EMPTY", "", deleteFrame, "-", "-"},
        {"no SMS to no request", "\r\n", false, "#EMPTY", "", "", "-", "-"},
        {"a short answer", "0011\r\n", true, "#EMPTY", "", deleteFrame, "-", "-"},
        {"a short answer to no request", "0011\r\n", false, "#EMPTY", "", "", "-", "-"},
        {"service centre past the end", "FF0000000000000000000000\r\n", true, "#EMPTY", "", deleteFrame, "-", "-"},
        {"sender past the end", "00044091842143658700007020111200000000\r\n", true, "#EMPTY", "", deleteFrame, "-",
         "-"},
        {"a header field that is no number", "0004GB918421436587F900007020111200000000\r\n", true, "#EMPTY", "",
         deleteFrame, "-", "-"},
        {"user data cut short", kPdu.substr(0, kPdu.size() - 2) + "\r\n", true, "#EMPTY", "", deleteFrame, "-", "-"},
        {"a month that is none", kPdu.substr(0, 26) + "31" + kPdu.substr(28) + "\r\n", true, "#EMPTY", "",
         deleteFrame, "-", "-"},
    };
    for (const Case& c : cases) {
        GsmCard module(0, "COM7", CARD_GSM);
        module.setNumber("-");
        module.setSMS("-");
        for (int time = 0; time < 2; ++time) {
            const std::string what = std::string(c.name) + (time ? ", again" : "");
            module.setCounterDelay(20);
            module.getStateCard()->setFlag(STATE_NO_DATA);
            if (c.asked) module.readRequested();
            orva::Clock::resetSleepLog();
            const AnswerCard a = read(module, "86" + c.body);
            EXPECT_EQ(a.getDecode().str(), c.tag) << what;
            EXPECT_EQ(dev.readFor(30), time ? c.writtenAgain : c.written) << what;
            EXPECT_EQ(module.getNumber().str(), c.number) << what;
            if (c.sms != "-") {
                EXPECT_EQ(module.getSMS().str(), c.sms) << what;
            }
            EXPECT_EQ(module.getCounterDelay(), 0) << what;
            EXPECT_GE(orva::Clock::sleptMs(), 2000) << what;
            EXPECT_EQ(module.getStateCard()->isSetFlag(STATE_NO_DATA), std::string(c.tag) != "#G5") << what;
            EXPECT_EQ(port.queue_in(), 0) << what;
        }
    }
}

TEST_F(GsmMessage, EndlessSmsIsGivenUp) {
    const AnswerCard a = read(card, "86" + std::string(600, 'A'));
    EXPECT_EQ(a.getDecode().str(), "#EMPTY");
    EXPECT_EQ(port.queue_in(), 0) << "the rest was cleared";
    EXPECT_EQ(dev.readFor(20), "") << "nothing to delete";

    orva::Settings::get().setLimit(GsmCard::kMaxSmsCharsLimit, 30);
    EXPECT_EQ(read(card, "86" + kPdu + "\r\n").getDecode().str(), "#EMPTY") << "a PDU past the limit";
    orva::Settings::get().setLimit(GsmCard::kMaxSmsCharsLimit, 512);
    EXPECT_EQ(read(card, "86" + kPdu + "\r\n").getDecode().str(), "#G5");
}

}  // namespace
