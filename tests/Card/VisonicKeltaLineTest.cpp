// The Visonic and KELTA receivers' lines against scripted receivers on a
// pseudo-terminal: reports stored and acknowledged, malformed ones
// acknowledged only, the time messages, the silence watch.
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "IO/StreamDataComm.h"
#include "Util/CException.h"

#include "Card/KeltaCard.h"
#include "Card/OrvaKelta.h"
#include "Card/OrvaVisonic.h"
#include "Card/VisonicCard.h"
#include "DeviceLineTestSupport.h"

using orva::test::FakeSerialDevice;
using orva::test::ScopedTiming;
using linetest::DeviceLineTest;

namespace {

const std::string kHead(26, 'x');

// A receiver that sends by itself, played by the test thread at 4800 baud:
// about 2.1 ms a byte.
void sendAt4800(FakeSerialDevice& dev, const std::string& bytes) {
    for (char c : bytes) {
        dev.send(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::microseconds(2083));
    }
}

// Reads what the line writes until `byte` comes (true) or the time is up.
bool awaitByte(FakeSerialDevice& dev, char byte, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        if (dev.readWaiting().find(byte) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool awaitByte(FakeSerialDevice& dev, char byte, int ms) {
    return awaitByte(dev, byte, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

class VisonicLineThreaded : public DeviceLineTest {
protected:
    std::unique_ptr<OrvaVisonic> configuredLine() { return DeviceLineTest::configuredLine<OrvaVisonic>(CARD_VISONIC); }
    int stored(int ident) { return count("SELECT count(*) FROM Zdarzenie WHERE ident=" + std::to_string(ident)); }
};

// A line too short to be a report (such as the tail of one cut short) is
// no report: it gets no "*", which the receiver would take for the report
// it is sending. A malformed line as long as a report gets "*" alone.
TEST_F(VisonicLineThreaded, AReportIsStoredThenAcknowledgedAMalformedLineOnlyAcknowledgedAShortOneNot) {
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(std::string(31, 'y') + "\r");
    dev.expect("?").answer(kHead + "12G4 5\r").expect("*");
    dev.expect("?").answer(kHead + "1A2B 3C\r").expect("*").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    ASSERT_TRUE(waitFor([&] { return stored(0x1A2B) == 1; }));
    line.reset();
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 1);
    EXPECT_EQ(received("*"), 2);
}

// The receiver sends its next report 0, 40, 60 and 80 ms after the "*" of
// the one before, while the line still settles after that "*". What comes
// then is no copy of the acknowledged report: it stays for the next read,
// which reads the report whole. Each report is stored once and gets one
// "*"; no fragment of one is ever acknowledged.
TEST_F(VisonicLineThreaded, AReportBegunWhileTheLineSettlesAfterAnAcknowledgementIsReadWhole) {
    ScopedTiming settle(OrvaComm::kAckSettleSetting, 100);
    dev.expect("?").answer("\r").start();
    auto line = configuredLine();
    ASSERT_EQ(dev.finish(10000), "");
    auto reportOf = [](int account) { return kHead + ZTString::format("%04X 3C\r", account).str(); };
    sendAt4800(dev, reportOf(0x1000));
    ASSERT_TRUE(awaitByte(dev, '*', 5000));
    const int gaps[] = {0, 40, 60, 80};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(gaps[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(gaps[i]));
        // Sent again every second until a "*" comes.
        bool acknowledged = false;
        for (int copy = 0; copy < 3 && !acknowledged; ++copy) {
            sendAt4800(dev, reportOf(0x1001 + i));
            acknowledged = awaitByte(dev, '*', 1000);
        }
        EXPECT_TRUE(acknowledged);
    }
    line.reset();
    for (int account = 0x1000; account <= 0x1004; ++account) EXPECT_EQ(stored(account), 1) << account;
    EXPECT_EQ(received("*"), 5);
}

TEST_F(VisonicLineThreaded, EveryTenthPassSendsTheTimeAndThenPlusMinusPlus) {
    dev.reply("?", "\r", 1).start();
    auto line = configuredLine();
    ASSERT_TRUE(waitFor([&] { return received("?") > 32; }));
    line.reset();
    const std::string all = dev.received();
    const std::regex timeMessage("\\(\\d{12}\\)([+-])");
    std::string signs;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), timeMessage); it != std::sregex_iterator(); ++it)
        signs += (*it)[1].str();
    ASSERT_GE(signs.size(), 3u);
    EXPECT_EQ(signs.substr(0, 3), "+-+");
    // Ten polls before the first time message (the identification's own "?" first).
    const size_t first = all.find('(');
    EXPECT_EQ(std::count(all.begin(), all.begin() + static_cast<long>(first), '?'), 11);
}

TEST_F(VisonicLineThreaded, ALineTooLongStoresNothingAndTheNextReportIsStored) {
    const std::string longLine = std::string(150, 'x') + std::string(26, 'q') + "9999 19" + std::string(17, 'w');
    dev.expect("?").answer("\r");
    dev.expect("?").answer(longLine + "\r" + kHead + "0042 5\r").expect("*").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    ASSERT_TRUE(waitFor([&] { return stored(0x42) == 1; }));
    line.reset();
    EXPECT_EQ(stored(0x9999), 0);
    EXPECT_EQ(received("*"), 1);
}

// A receiver that streams without CR after a line too long: each read
// after the failed one discards at most one line (150 bytes) and fails as
// a cut line does, so the pass ends and the port lock is let go, while the
// receiver goes on streaming. Every 5 bytes of the stream carry their own
// number, so the next bytes tell how much was discarded: at most 150 (fewer
// when the receiver's pace met the port's timeout on a loaded machine).
TEST_F(VisonicLineThreaded, DiscardingAfterAFailedReadTakesAtMostOneLinePerRead) {
    std::string stream(160, 'x');
    dev.answer(stream);
    for (int step = 0; step < 1000; ++step) {
        const std::string number = ZTString::format("%05d", step).str();
        stream += number;
        dev.pause(10).answer(number);  // 500 B/s
    }
    dev.start();
    StreamDataComm port;
    port.setMode(CRS::VISONIC);
    port.setTimeOut(20);
    ASSERT_TRUE(port.open(ZTString(kPort)));
    VisonicCard card(0, ZTString(kPort));
    EXPECT_THROW(card.onRead(&port), CommException);  // 150 bytes, no CR
    ASSERT_TRUE(card.isDiscarding());
    auto discard = std::async(std::launch::async, [&] { card.onRead(&port); });
    ASSERT_EQ(discard.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(discard.get(), CommException);
    EXPECT_TRUE(card.isDiscarding());
    // Where the stream goes on after the first read's 150 bytes and the
    // discarding read.
    port.setTimeOut(1000);
    const std::string next = port.readData(10).getString().str();
    const size_t at = stream.find(next, 150);
    ASSERT_NE(at, std::string::npos) << next;
    EXPECT_LE(at - 150, 150u) << next;
    port.close();
    dev.finish(100);
}

TEST_F(VisonicLineThreaded, ASilentReceiverGivesOneFailureAtTheThirtyFirstPass) {
    dev.reply("?", "\r", 1).start();
    auto line = configuredLine();
    const char* failures = "SELECT count(*) FROM Zdarzenie WHERE XYZ='006'";
    ASSERT_TRUE(waitFor([&] { return count(failures) == 1; }));
    // The identification's "?", then 31 passes' polls: the failure came in the 31st.
    EXPECT_GE(received("?"), 31);
    ASSERT_TRUE(waitFor([&] { return received("?") > 70; }));
    line.reset();
    EXPECT_EQ(count(failures), 1);
}

class KeltaLineThreaded : public DeviceLineTest {
protected:
    std::unique_ptr<OrvaKelta> configuredLine() { return DeviceLineTest::configuredLine<OrvaKelta>(CARD_KELTA); }
    int stored(int ident) { return count("SELECT count(*) FROM Zdarzenie WHERE ident=" + std::to_string(ident)); }
};

TEST_F(KeltaLineThreaded, AReportIsStoredAndAcknowledgedTestsAndUnreadableReportsOnlyAcknowledged) {
    // Each report after the acknowledgement of the one before has settled
    // (what comes while the line settles after acknowledging stays for the
    // next read).
    dev.answer("\n0000 3A 001 AB 01\r").expect("\r").pause(50);
    dev.answer("\n12A4 3A 001 AB 01\r").expect("\r").pause(50);
    dev.answer("\n1234 3A 001 AB 01\r").expect("\r").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    ASSERT_TRUE(waitFor([&] { return stored(0x1234) == 1; }));
    line.reset();
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 1);
    EXPECT_EQ(received("\r"), 3);
}

TEST_F(KeltaLineThreaded, ABlockWithoutItsLfIsClearedUnacknowledged) {
    // The receiver repeats a report until it is acknowledged.
    dev.answer("x1234 3A 001 AB 01\r").repeatUntil("\n0042 3A 001 AB 01\r", 500, "\r").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    ASSERT_TRUE(waitFor([&] { return stored(0x42) == 1; }));
    line.reset();
    EXPECT_EQ(stored(0x1234), 0);
    EXPECT_EQ(received("\r"), 1);
}

TEST_F(KeltaLineThreaded, ASilentReceiverGivesOneFailureAtTheTwoHundredFortyFirstPassKeepingItsLineFailure) {
    auto line = configuredLine();
    Card* card = line->getCard(0);
    ASSERT_NE(card, nullptr);
    card->getStateCard()->setFlag(STATE_LINE_FAILURE);
    const char* failures = "SELECT count(*) FROM Zdarzenie WHERE XYZ='006'";
    ASSERT_TRUE(waitFor([&] { return count(failures) == 1; }, 20000));
    EXPECT_EQ(card->getStateCard()->getState() & (STATE_LINE_FAILURE | STATE_NOT_ANSWERING),
              STATE_LINE_FAILURE | STATE_NOT_ANSWERING);
    line.reset();
    EXPECT_EQ(count(failures), 1);
}

// After the CR of a report the receiver sends the next one split by a gap
// of 70 to 85 ms (its head while the line still settles after the CR), and
// sends it again every 500 ms until its CR comes. The head is no copy of
// the acknowledged report, so it stays for the next read, and a block read
// out of step gives back what follows its next LF: the report is stored
// by its third copy at the latest.
TEST_F(KeltaLineThreaded, AReportSplitRightAfterTheAcknowledgementIsStoredByItsThirdCopy) {
    ScopedTiming settle(OrvaComm::kAckSettleSetting, 100);
    ScopedTiming readPoll("kelta_read_poll", 300);
    auto line = configuredLine();
    sendAt4800(dev, "\n1234 3A 001 AB 01\r");
    ASSERT_TRUE(awaitByte(dev, '\r', 5000));
    const std::string next = "\n1235 3A 001 AB 01\r";
    int copies = 0;
    bool acknowledged = false;
    for (int gap = 70; !acknowledged && copies < 16; gap = gap == 85 ? 70 : gap + 5) {
        const auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        sendAt4800(dev, next.substr(0, 12));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        sendAt4800(dev, next.substr(12));
        ++copies;
        acknowledged = awaitByte(dev, '\r', resend);
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_LE(copies, 3);
    line.reset();
    EXPECT_EQ(stored(0x1234), 1);
    EXPECT_EQ(stored(0x1235), 1);
}

TEST_F(KeltaLineThreaded, TheTestOfTheReceiverWritesNothing) {
    OrvaKelta line(ZTString(kPort), 4, registry());
    EXPECT_TRUE(init(line, true));
    ASSERT_EQ(line.cardCount(), 1);
    EXPECT_EQ(line.cardAt(0)->getKind(), CARD_KELTA);
    EXPECT_EQ(line.cardAt(0)->getAddress(), 4);
    EXPECT_EQ(dev.readFor(50), "");
}

}  // namespace

namespace {

TEST_F(KeltaLineThreaded, TheRegistryBuildsTheReceiversLineFromItsRow) {
    addCardRow(0, CARD_KELTA, kPort);
    kontener->onInitOrva(nullptr);
    Orva* line = registry()->getOrva(ZTString(kPort));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->getMode(), OrvaSystem::KELTA);
    EXPECT_NE(dynamic_cast<OrvaKelta*>(line), nullptr);
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
}

}  // namespace
