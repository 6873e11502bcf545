// The Visonic and KELTA receivers' lines against scripted receivers on a
// pseudo-terminal: reports stored and acknowledged, malformed ones
// acknowledged only, the time messages, the silence watch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "Util/Date.h"

#include "IO/StreamDataComm.h"
#include "Util/CException.h"

#include "Card/KeltaCard.h"
#include "Card/OrvaKelta.h"
#include "Card/OrvaVisonic.h"
#include "Card/VisonicCard.h"
#include "DeviceLineTestSupport.h"
#include "ReceiverKindTest.h"
#include "support/ReceiverModels.h"

using orva::test::FakeSerialDevice;
using orva::test::ScopedTiming;
using linetest::DeviceLineTest;
using linetest::keltaReport;
using linetest::ReceiverKind;
using linetest::ReceiverKindTest;
using linetest::visonicReport;
using orva::test::ReceiverModel;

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
    void runUntilStored(int ident, int times = 1) { DeviceLineTest::runUntilStored<OrvaVisonic>(CARD_VISONIC, ident, times); }
    // The line against the script started, until `last` is stored `times`:
    // `rows` stored in all and `stars` "*" written.
    void expectStored(int last, int times, int rows, int stars) {
        runUntilStored(last, times);
        EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), rows);
        EXPECT_EQ(received("*"), stars);
    }
    // The reports of accounts 0042 and 0043 stored once each, nothing else
    // stored, and two "*" in all.
    void expectTheTwoReportsAloneStored() {
        expectStored(0x43, 1, 2, 2);
        EXPECT_EQ(stored(0x42), 1);
    }
};

// A report is stored, then acknowledged. A line too short or malformed to
// be a report, which the receiver sends again at the next "?" (it does so
// until a "*" comes), is only acknowledged, once it has come again whole.
TEST_F(VisonicLineThreaded, AReportIsStoredThenAcknowledgedABadLineOnlyAcknowledgedOnceSentAgain) {
    const std::string shortLine = std::string(31, 'y') + "\r", malformed = kHead + "12G4 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(shortLine).expect("?").answer(shortLine).expect("*");
    dev.expect("?").answer(malformed).expect("?").answer(malformed).expect("*");
    dev.expect("?").answer(kHead + "1A2B 3C\r").expect("*").start();
    expectStored(0x1A2B, 1, 1, 3);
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
    runUntilStored(0x42);
    EXPECT_EQ(stored(0x9999), 0);
    EXPECT_EQ(received("*"), 1);
}

// A line too long for a report that comes right behind a report, while the
// line acknowledges it: its first bytes are line noise without a CR, so its
// rest, up to the CR, is a fragment: never a report, never "*", even where
// the rest has four hexadecimal digits at positions 26-29. Text that ends
// as a report may be the receiver's next report run into junk, so the
// report's "*" waits for its next copy; then the next report is stored.
TEST_F(VisonicLineThreaded, TheTailOfALineTooLongBehindAReportIsNeitherStoredNorAnswered) {
    const std::string longLine = std::string(150, 'y') + std::string(26, 'q') + "9999 19" + std::string(17, 'w');
    dev.expect("?").answer("\r");
    dev.expect("?").answer(kHead + "0042 5\r" + longLine + "\r");
    dev.expect("?").answer(kHead + "0042 5\r").expect("*");
    dev.expect("?").answer(kHead + "0043 5\r").expect("*").start();
    expectTheTwoReportsAloneStored();
}

// The line starts while the receiver is in the middle of a line too long
// (its head waits in the port), and the start's clearing ends while the
// receiver pauses in it. The rest of that line, up to its CR, reads as a
// report: it is a fragment, neither stored nor answered; the identification
// and the receiver's report that follow are read as ever.
TEST_F(VisonicLineThreaded, TheRestOfALineTheStartsClearingCutIsNoReport) {
    dev.answer(std::string(120, 'q'));
    dev.expect("?").answer(kHead + "0099 5\r\r");
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(kHead + "0042 5\r").expect("*").start();
    runUntilStored(0x42);
    EXPECT_EQ(stored(0x99), 0);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 1);
    EXPECT_EQ(received("*"), 1);
}

// A receiver stops in the middle of a report, before its code, and gives it
// up; its next report follows whole, and the line reads the two as one. That
// line reads as a report (the cut one's account, a code from both): stored,
// it would be a wrong report, and its "*" would be taken for the next one.
// It is neither stored nor answered; the next report is stored from its
// clean copy and acknowledged.
TEST_F(VisonicLineThreaded, ALineCutBeforeItsCodeRunIntoTheNextReportIsNoReport) {
    const std::string given = kHead + "0042 5\r", next = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(given.substr(0, kHead.size() + 5) + next);
    dev.expect("?").answer(next).expect("*").start();
    expectStored(0x43, 1, 1, 1);
    EXPECT_EQ(stored(0x42), 0);
}

// A report is stored and acknowledged, but the receiver missed the "*"
// (switched off as it came) and sends the report again: its next copy
// comes behind noise without a CR, so long that the line reaches its limit
// inside the copy or right in front of it (the parameter: the noise's
// bytes), and the copy's end is read as the rest of a line too long. That
// copy is the report sent again: it renews the report's window, and the
// clean copy that comes later than the window after the "*", but within
// it after the noisy copy, is the repeat it is: answered (it may take one
// more copy, the rest of the line having been something else the receiver
// sent), not stored again. The next report is stored.
class VisonicCopyBehindNoiseThreaded : public VisonicLineThreaded, public ::testing::WithParamInterface<int> {};

TEST_P(VisonicCopyBehindNoiseThreaded, ACopyMadeALineTooLongByNoiseInFrontRenewsItsReportsWindow) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 2000);
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first).expect("*");
    dev.pause(800).answer(std::string(static_cast<size_t>(GetParam()), '\xB7') + first);
    dev.pause(1300).repeatUntil(first, 200, "*");
    dev.expect("?").answer(second).expect("*").start();
    expectStored(0x43, 1, 2, 3);
    EXPECT_EQ(stored(0x42), 1);
}

// 117: only the copy's CR is left for the rest; 148: only its first byte
// is in the line too long; 149: the line too long is noise alone.
INSTANTIATE_TEST_SUITE_P(CutAt, VisonicCopyBehindNoiseThreaded, ::testing::Values(117, 148, 149));

// A line starts knowing a report that the line before it (a reload)
// acknowledged most of a window ago; the receiver missed that "*". The
// start's test reads the report's copy cut short and run into its whole
// copy: as in a pass, that renews the report's window and gets no "*". The
// clean copy that comes after the old window would have ended is the
// repeat it is: answered, not stored.
TEST_F(VisonicLineThreaded, TheStartsTestRenewsTheWindowOfAKnownReportFromItsCopyInALine) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 1500);
    const std::string report = kHead + "0042 5\r";
    registry()->keepRepeatMemory(ZTString(kPort), {{0, {{report, 1100, false, true}}}});
    dev.expect("?").answer(report.substr(0, 20) + report);
    dev.expect("?").answer("\r");  // the identification
    dev.pause(800).repeatUntil(report, 200, "*").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_EQ(stored(0x42), 0);
    EXPECT_EQ(received("*"), 1);
}

// A copy of a stored report cut short (its CR lost) runs into the next
// report: the line read holds the stored report's account at positions
// 26-29. It is the copy, not a new report: neither stored nor answered (a
// "*" would be taken for the report behind it), and that report is stored
// from its next copy.
TEST_F(VisonicLineThreaded, ACopyCutShortRunningIntoTheNextReportIsNeitherStoredNorAnswered) {
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");
    dev.expect("?").answer(first).expect("*");
    dev.pause(100).answer(first.substr(0, first.size() - 1) + second).pause(300).answer(second).expect("*").start();
    expectTheTwoReportsAloneStored();
}

// A receiver that stops in the middle of a report, then sends it whole, the
// line reading the two as one; and does so again, cut at the same place.
// The same unreadable line twice is no receiver stuck on junk: its report
// is inside it, and a "*" would tell the receiver the report is taken.
// Neither gets a "*"; the report is stored from its next clean copy and
// acknowledged once.
TEST_F(VisonicLineThreaded, ACopyCutShortRunningIntoItsWholeCopyTwiceIsNeverAnswered) {
    const std::string report = kHead + "0042 5\r";
    const std::string cutThenWhole = report.substr(0, 5) + report;
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(cutThenWhole).expect("?").answer(cutThenWhole);
    dev.expect("?").answer(report).expect("*").start();
    expectStored(0x42, 1, 1, 1);
}

// A report is acknowledged and the receiver goes on to its next report (its
// first copy cut short and run into the whole one, unreadable); then a late
// copy of the acknowledged report comes. Answering it would tell the
// receiver its next report is taken: it gets no "*". The next report is
// stored from its clean copy and acknowledged.
TEST_F(VisonicLineThreaded, ALateCopyAfterTheReceiverWentOnIsNotAnswered) {
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first).expect("*");
    dev.expect("?").answer(second.substr(0, 5) + second).expect("?").answer(first);
    dev.expect("?").answer(second).expect("*").start();
    expectTheTwoReportsAloneStored();
}

// The same, the late copy coming past the repeat window: the receiver's
// next report had every copy ruined meanwhile, and nothing was acknowledged
// since the late copy's report. It is still no new report to store and
// answer.
TEST_F(VisonicLineThreaded, ALateCopyPastTheWindowAfterTheReceiverWentOnIsNeitherStoredNorAnswered) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 300);
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first).expect("*");
    dev.expect("?").answer(second.substr(0, 5) + second).pause(400);
    dev.expect("?").answer(first);
    dev.expect("?").answer(second).expect("*").start();
    expectTheTwoReportsAloneStored();
}

// A report is acknowledged; its late copy comes, and right behind it a line
// too long that holds the copy's "*" back until it ends. The window counts
// from the receiver's last send of the report, that copy, not from the "*":
// the same bytes sent as a new report a window after the copy are stored.
TEST_F(VisonicLineThreaded, TheWindowOfALateCopyCountsFromItsSendNotFromItsDelayedAcknowledgement) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 400);
    const std::string first = kHead + "0042 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first).expect("*");
    dev.expect("?").answer(first + std::string(20, 'q'));
    for (int i = 0; i < 7; ++i) dev.pause(40).answer(std::string(20, 'q'));
    dev.answer("\r").expect("*");
    dev.pause(150).expect("?").answer(first).expect("*").start();
    expectStored(0x42, 2, 2, 3);
}

// A report is stored; before its "*" goes out the receiver gives it up and
// sends its next report, run into junk in front of it. Written now, the "*"
// would be taken for the next report: it is held back, and the next
// report's clean copy is stored and acknowledged. The junk: line noise (a
// line too long as it comes, so the line drops it whole), or printable text
// that reads with the next report as one line longer than any line, whose
// end is a report.
struct JunkBefore {
    const char* name;
    std::string junk;
};
class VisonicReportBehindNoiseThreaded : public VisonicLineThreaded, public ::testing::WithParamInterface<JunkBefore> {};

TEST_P(VisonicReportBehindNoiseThreaded, HoldsTheAcknowledgementOfTheReportBeforeBack) {
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first + GetParam().junk + second);
    dev.expect("?").answer(second).expect("*").start();
    expectStored(0x43, 1, 2, 1);
    EXPECT_EQ(stored(0x42), 1);
}

INSTANTIATE_TEST_SUITE_P(Junk, VisonicReportBehindNoiseThreaded,
                         ::testing::Values(JunkBefore{"Noise117", std::string(117, '\xAD')},
                                           JunkBefore{"Noise120", std::string(120, '\xAD')},
                                           JunkBefore{"PrintableLineTooLong", std::string(200, 'q')}),
                         [](const ::testing::TestParamInfo<JunkBefore>& info) { return std::string(info.param.name); });

// The same when the next report is cut short (the receiver's power cut, say)
// and nothing more comes: bytes of text begun and never ended may be the
// next report, and the "*" waits. The report's copy run into the cut head
// is no report either; the next clean copy is stored and acknowledged.
TEST_F(VisonicLineThreaded, HoldsTheAcknowledgementBackWhenTheNextReportIsCutShortAndNothingFollows) {
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first + second.substr(0, kHead.size() + 1)).pause(600);
    dev.expect("?").answer(second);
    dev.expect("?").answer(second).expect("*").start();
    expectStored(0x43, 1, 2, 1);
    EXPECT_EQ(stored(0x42), 1);
}

// 117: the line too long ends with the report's CR as the acknowledgement
// reads it; 120: its last bytes come after the read's bound, as a fragment.
// A report is stored, but noise right behind it holds its acknowledgement
// back; then the receiver is heard from no more for longer than the repeat
// window (the line takes it for gone). Not acknowledged, it sends the same
// report again when it is back: a copy, acknowledged and not stored again.
TEST_F(VisonicLineThreaded, AReportStoredAndNotAcknowledgedIsNoNewReportHoweverLateItsNextCopy) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 300);
    const std::string first = kHead + "0042 5\r", second = kHead + "0043 5\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first + "\xAD\r").pause(900);
    dev.expect("?").answer(first).expect("*");
    dev.expect("?").answer(second).expect("*").start();
    expectTheTwoReportsAloneStored();
}

// A report is stored and acknowledged; then the receiver sends another
// whose line begins with the first one's (its code a digit longer). Read
// once, it may be a cut copy of the first run into something, and is not
// answered; read again the same, it is the receiver's own report, repeated
// until answered: stored once and acknowledged, the line not stalled on it.
TEST_F(VisonicLineThreaded, AReportBeginningWithAShorterKnownOneIsAnsweredWhenItComesAgain) {
    const std::string first = kHead + "0042 5\r", longer = kHead + "0042 51\r";
    dev.expect("?").answer("\r");  // the identification
    dev.expect("?").answer(first).expect("*");
    dev.expect("?").answer(longer).expect("?").answer(longer).expect("*").start();
    expectStored(0x42, 2, 2, 2);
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

// The kinds of Visonic receiver: one that sends its report by itself (again
// every second until "*") and answers every "?" with an empty line, one that
// sends by itself and answers no poll, and one that sends its report only
// when polled. Ten reports, each begun 0, 40, 60 or 80 ms after the "*" of
// the one before: whatever waits behind a report when it is read (the empty
// answer to a poll, a copy under way, the next report begun while the line
// settles after its "*"), each is acknowledged by its second copy at the
// latest, once, and stored once.
struct VisonicKind {
    const char* name;
    ReceiverModel::Kind kind;
};

// The Visonic line with passes of 50 ms (150 ms when nothing came) instead
// of the tests' shortest, so a poll and its answer come once a pass, not
// once a millisecond.
class VisonicReceiverTest : public VisonicLineThreaded {
protected:
    // The line, once the receiver (played by a script) has identified itself.
    std::unique_ptr<OrvaVisonic> identifiedLine() {
        dev.expect("?").answer("\r").start();
        auto line = configuredLine();
        EXPECT_EQ(dev.finish(10000), "");
        return line;
    }
    ScopedTiming pass{OrvaVisonic::kPassPauseSetting, 50};
    ScopedTiming quiet{OrvaVisonic::kQuietPauseSetting, 100};
};

class VisonicReceiversThreaded : public VisonicReceiverTest, public ::testing::WithParamInterface<VisonicKind> {};

TEST_P(VisonicReceiversThreaded, EachReportIsAcknowledgedByItsSecondCopyAndStoredOnce) {
    auto line = identifiedLine();
    ReceiverModel receiver(dev, GetParam().kind);
    const int gaps[] = {0, 40, 60, 80};
    for (int i = 0; i < 10; ++i) receiver.report(visonicReport(0x1000 + i), gaps[i % 4]);
    receiver.start();
    EXPECT_TRUE(receiver.waitDone(30000));
    receiver.stop();
    line.reset();
    const auto reports = receiver.reports();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[static_cast<size_t>(i)].acks, 1);
        EXPECT_LE(reports[static_cast<size_t>(i)].copies, 2);
        EXPECT_EQ(stored(0x1000 + i), 1);
    }
    EXPECT_EQ(receiver.strayAcks(), 0);
    EXPECT_EQ(received("*"), 10);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, VisonicReceiversThreaded,
                         ::testing::Values(VisonicKind{"SendsItselfAndAnswersEveryPoll", ReceiverModel::visonicSendsItself()},
                                           VisonicKind{"SendsItselfAndAnswersNoPoll", ReceiverModel::visonicDeaf()},
                                           VisonicKind{"Polled", ReceiverModel::visonicPolled()}),
                         [](const ::testing::TestParamInfo<VisonicKind>& info) { return std::string(info.param.name); });

// A line too short or malformed to be a report, which the receiver sends
// again until a "*" comes (a receiver stuck on a bad line; one polled, one
// that sends by itself every second), gets its "*" once it has come again
// whole: at its second copy (a polled receiver may have answered one more
// poll by then), nothing is stored of it, and the report after it is stored
// and acknowledged. A fragment the receiver sends once (the tail of a report
// cut short), short or as long as a report, gets no "*", which the receiver
// would take for the report it sends next: that report is stored and
// acknowledged once.
struct BadLine {
    const char* name;
    std::string line;
    bool repeated;  // sent until "*" (else once, the report a moment later)
    bool polled;    // sent at each "?" (else by itself)
};

class VisonicBadLinesThreaded : public VisonicReceiverTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(VisonicBadLinesThreaded, GetAStarOnlyWhenSentAgainWhole) {
    const BadLine& row = GetParam();
    auto line = identifiedLine();
    ReceiverModel receiver(dev, row.polled ? ReceiverModel::visonicPolled() : ReceiverModel::visonicSendsItself());
    if (row.repeated) {
        receiver.report(row.line);
        receiver.report(visonicReport(0x2000));
    } else {
        receiver.once(row.line);
        receiver.report(visonicReport(0x2000), 300);
    }
    receiver.start();
    EXPECT_TRUE(receiver.waitDone(20000));
    receiver.stop();
    line.reset();
    const auto reports = receiver.reports();
    if (row.repeated) {
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].acks, 1);
        EXPECT_GE(reports[0].copies, 2);
        if (!row.polled) {
            EXPECT_EQ(reports[0].copies, 2);
        }
    }
    EXPECT_EQ(reports.back().acks, 1);
    EXPECT_EQ(receiver.strayAcks(), 0);
    EXPECT_EQ(received("*"), row.repeated ? 2 : 1);
    EXPECT_EQ(stored(0x2000), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ShortMalformedAndFragments, VisonicBadLinesThreaded,
    ::testing::Values(BadLine{"ThirtyOneCharactersAtEveryPoll", std::string(31, 'y') + "\r", true, true},
                      BadLine{"ThirtyOneCharactersSentByItself", std::string(31, 'y') + "\r", true, false},
                      BadLine{"MalformedAccountSentByItself", kHead + "12G4 5\r", true, false},
                      BadLine{"ShortFragment", "1A2B 3C\r", false, false},
                      BadLine{"FragmentAsLongAsAReport", std::string(10, 'x') + visonicReport(0x2000).substr(4), false,
                              false}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

// A receiver with reports waiting when its line starts: a polled one answers
// every "?" with the report it has, never with the empty line, until its
// last report is acknowledged; one that sends by itself answers with the
// empty line. A readable report shows the receiver is there: the start ends
// with it found, whatever waits behind that report, and the line's passes
// handle the rest, each report stored once and acknowledged once.
class VisonicBacklogTest : public VisonicReceiverTest {
protected:
    // A read gives up after six empty pauses: long enough here for a
    // receiver's answer on a loaded machine. A pause ends at the first byte.
    void SetUp() override {
        VisonicReceiverTest::SetUp();
        overrideWaits({{OrvaVisonic::kReadPollSetting, 200}});
    }
    static constexpr int kWaiting = 20;
    static int accountOf(int i) { return 0x3000 + i; }
    void queueBacklog(ReceiverModel& receiver) {
        for (int i = 0; i < kWaiting; ++i) receiver.report(visonicReport(accountOf(i)));
    }
    // How many of the reports the line had acknowledged by `t`.
    static int acknowledgedBy(const ReceiverModel& receiver, orva::test::ModelClock::time_point t) {
        int n = 0;
        for (const auto& r : receiver.reports()) n += r.acks > 0 && r.acknowledged <= t;
        return n;
    }
    void expectEachStoredAndAcknowledgedOnce(const ReceiverModel& receiver) {
        const auto reports = receiver.reports();
        ASSERT_EQ(reports.size(), static_cast<size_t>(kWaiting));
        for (int i = 0; i < kWaiting; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reports[static_cast<size_t>(i)].acks, 1);
            EXPECT_EQ(stored(accountOf(i)), 1);
        }
        EXPECT_EQ(receiver.strayAcks(), 0);
        EXPECT_EQ(received("*"), kWaiting);
    }
};

class VisonicBacklogThreaded : public VisonicBacklogTest, public ::testing::WithParamInterface<VisonicKind> {};

TEST_P(VisonicBacklogThreaded, TheStartEndsWithTheReceiverFoundAndThePassesHandleWhatWaits) {
    ReceiverModel receiver(dev, GetParam().kind);
    queueBacklog(receiver);
    receiver.start();
    auto line = configuredLine();
    const auto started = orva::test::ModelClock::now();
    ASSERT_EQ(line->cardCount(), 1);
    EXPECT_EQ(line->cardAt(0)->getKind(), CARD_VISONIC);
    EXPECT_FALSE(line->cardAt(0)->getStateCard()->isSetFlag(STATE_NOT_ANSWERING));
    // The report that showed the receiver, at most, was handled by the start.
    EXPECT_LE(acknowledgedBy(receiver, started), 1);
    EXPECT_TRUE(receiver.waitDone(60000));
    receiver.stop();
    line.reset();
    expectEachStoredAndAcknowledgedOnce(receiver);
}

INSTANTIATE_TEST_SUITE_P(Backlog, VisonicBacklogThreaded,
                         ::testing::Values(VisonicKind{"Polled", ReceiverModel::visonicPolled()},
                                           VisonicKind{"SendsItself", ReceiverModel::visonicSendsItself()}),
                         [](const ::testing::TestParamInfo<VisonicKind>& info) { return std::string(info.param.name); });

// A reload builds the lines of two ports in turn: a polled Visonic
// receiver's with reports waiting, then a KELTA receiver's, which has a
// report waiting too. The reload does not wait for the Visonic backlog, nor
// does the KELTA report's acknowledgement; the Visonic line's passes handle
// the backlog afterwards.
class VisonicBacklogReloadThreaded : public VisonicBacklogTest {};

TEST_F(VisonicBacklogReloadThreaded, NeitherTheReloadNorTheNextLinesReportWaitsForTheBacklog) {
    constexpr const char* kKeltaPort = "COM13";
    FakeSerialDevice keltaDev;
    keltaDev.mapAs(kKeltaPort);
    addCardRow(0, CARD_VISONIC, kPort);
    addCardRow(0, CARD_KELTA, kKeltaPort);
    ReceiverModel visonic(dev, ReceiverModel::visonicPolled());
    queueBacklog(visonic);
    ReceiverModel kelta(keltaDev, ReceiverModel::kelta());
    kelta.report(keltaReport(1001));
    visonic.start();
    kelta.start();
    kontener->onInitOrva(nullptr);
    const auto rebuilt = orva::test::ModelClock::now();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    ASSERT_NE(registry()->getOrva(ZTString(kKeltaPort)), nullptr);
    const int byReload = acknowledgedBy(visonic, rebuilt);
    EXPECT_LE(byReload, kWaiting / 2);
    EXPECT_TRUE(kelta.waitDone(10000));
    const ReceiverModel::Report keltaSent = kelta.reports().front();
    EXPECT_EQ(keltaSent.acks, 1);
    const int byKelta = acknowledgedBy(visonic, keltaSent.acknowledged);
    EXPECT_LE(byKelta, kWaiting / 2);
    std::printf("reload: %d of %d Visonic reports acknowledged when it ended, %d when the KELTA report was (%.2f s)\n",
                byReload, kWaiting, byKelta, keltaSent.secondsToAck());
    EXPECT_TRUE(visonic.waitDone(60000));
    visonic.stop();
    kelta.stop();
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
    expectEachStoredAndAcknowledgedOnce(visonic);
    EXPECT_EQ(stored(0x1001), 1);
}

class KeltaLineThreaded : public DeviceLineTest {
protected:
    std::unique_ptr<OrvaKelta> configuredLine() { return DeviceLineTest::configuredLine<OrvaKelta>(CARD_KELTA); }
    void runUntilStored(int ident, int times = 1) { DeviceLineTest::runUntilStored<OrvaKelta>(CARD_KELTA, ident, times); }
};

TEST_F(KeltaLineThreaded, AReportIsStoredAndAcknowledgedTestsAndUnreadableReportsOnlyAcknowledged) {
    // Each report after the acknowledgement of the one before has settled
    // (what comes while the line settles after acknowledging stays for the
    // next read). The unreadable report is acknowledged once it comes again.
    dev.answer("\n0000 3A 001 AB 01\r").expect("\r").pause(50);
    dev.answer("\n12A4 3A 001 AB 01\r").pause(300).answer("\n12A4 3A 001 AB 01\r").expect("\r").pause(50);
    dev.answer("\n1234 3A 001 AB 01\r").expect("\r").start();
    runUntilStored(0x1234);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 1);
    EXPECT_EQ(received("\r"), 3);
}

TEST_F(KeltaLineThreaded, ABlockWithoutItsLfIsClearedUnacknowledged) {
    // The receiver repeats a report until it is acknowledged.
    dev.answer("x1234 3A 001 AB 01\r").repeatUntil("\n0042 3A 001 AB 01\r", 500, "\r").start();
    runUntilStored(0x42);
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

// A report whose first copy had one byte changed on its way (a field that
// reads as no number): that copy gets no CR, which the receiver would take
// for the report; the next copy, whole, is stored and acknowledged. A block
// the receiver sends again the same (stuck on junk) gets its CR at its
// second copy, so the report behind it goes through.
TEST_F(KeltaLineThreaded, AReportWithAByteChangedOnItsWayIsStoredFromItsNextCopy) {
    ReceiverModel receiver(dev, ReceiverModel::kelta(), 500);
    auto line = configuredLine();
    // Positions 2 (account), 7 (code), 10 and 17 (checked digits).
    const int changedAt[] = {2, 7, 10, 17};
    for (int i = 0; i < 4; ++i) {
        std::string changed = keltaReport(1001 + i);
        changed[static_cast<size_t>(changedAt[i])] = 'x';
        receiver.reportChanged(keltaReport(1001 + i), changed);
    }
    receiver.report("\n12A4 3A 001 AB 01\r");
    receiver.report(keltaReport(1005));
    receiver.start();
    EXPECT_TRUE(receiver.waitDone(20000));
    receiver.stop();
    line.reset();
    const auto reports = receiver.reports();
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(FakeSerialDevice::hex(reports[i].bytes));
        EXPECT_EQ(reports[i].acks, 1);
        // The changed copy and the next (a slow machine may see one more).
        if (i + 1 < reports.size()) {
            EXPECT_GE(reports[i].copies, 2);
            EXPECT_LE(reports[i].copies, 3);
        }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stored(0x1001 + i), 1);
    EXPECT_EQ(stored(0x1005), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 5);
    EXPECT_EQ(receiver.strayAcks(), 0);
}

// A report is acknowledged (and, in one case, another after it), and the
// receiver goes on to its next one, every copy of which noise ruins (read
// out of step); then, past the repeat window, a late copy of the first
// report comes. Answered, it would tell the receiver its next report is
// taken: it is neither stored nor answered, and the next report is stored
// from its clean copy. Sent again right after (the receiver gave its next
// report up), the same bytes are a new report: stored and answered.
struct LateCopyCase {
    const char* name;
    bool sameAgain;     // after the late copy: the same bytes again, else the next report
    bool anotherAcked;  // one more report acknowledged before the next one
};

class KeltaLateCopyThreaded : public KeltaLineThreaded, public ::testing::WithParamInterface<LateCopyCase> {};

TEST_P(KeltaLateCopyThreaded, PastTheWindowAfterTheReceiverWentOnIsNoReportUntilSentAgain) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 400);
    const LateCopyCase& c = GetParam();
    const std::string first = keltaReport(1000), other = keltaReport(1002), next = keltaReport(1001);
    const std::string ruined = next.substr(0, 12) + "\xF2\xDD\xEC" + next.substr(12);
    dev.answer(first).expect("\r").pause(100);
    if (c.anotherAcked) dev.answer(other).expect("\r").pause(100);
    dev.answer(ruined).pause(200).answer(ruined).pause(300);
    dev.answer(first).pause(500);
    dev.answer(c.sameAgain ? first : next).expect("\r").start();
    auto line = configuredLine();
    EXPECT_EQ(dev.finish(10000), "");
    const int acks = c.anotherAcked ? 3 : 2;
    ASSERT_TRUE(waitFor([&] { return received("\r") == acks && stored(c.sameAgain ? 0x1000 : 0x1001) > 0; }));
    line.reset();
    EXPECT_EQ(stored(0x1000), c.sameAgain ? 2 : 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), acks);
    EXPECT_EQ(received("\r"), acks);
}

INSTANTIATE_TEST_SUITE_P(Kelta, KeltaLateCopyThreaded,
                         ::testing::Values(LateCopyCase{"NextReport", false, false},
                                           LateCopyCase{"SameBytesAgain", true, false},
                                           LateCopyCase{"NextReportAfterAnother", false, true}),
                         [](const ::testing::TestParamInfo<LateCopyCase>& info) { return std::string(info.param.name); });

// A report is acknowledged, and right behind the CR comes the head of the
// receiver's next report, cut short, which begins as the report does: the
// acknowledgement waits for it as for a copy on its way, and gives up. Then
// the receiver sends the same bytes as the first report as a new one, a
// window after the first report came but within a window of the end of that
// wait. The window counts from the receiver's send, not from the wait: it is
// stored and answered.
TEST_F(KeltaLineThreaded, TheWindowCountsFromTheReportsSendNotFromTheEndOfItsAcknowledgementsWait) {
    // The wait: the settle pause and 16 drain steps, about 0.45 s.
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 400);
    const std::string first = keltaReport(1000), next = keltaReport(1001);
    dev.answer(first).expect("\r").answer(next.substr(0, 4)).pause(650);
    dev.answer(first).expect("\r").start();
    runUntilStored(0x1000, 2);
    EXPECT_EQ(stored(0x1000), 2);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident<>0"), 2);
}

// A report is acknowledged; the receiver's next report comes damaged on its
// way, then a late copy of the acknowledged report. The receiver has gone on
// to the next one, which would take a CR for its own: the copy gets none, and
// the next report is stored from its clean copy and acknowledged. The damage
// leaves nothing of the next report readable as a report: its LF changed (a
// block without its LF is dropped as noise), or noise inside its head, right
// after the LF and the account's first digit (only its tail tells it from
// the report acknowledged). The block with its LF changed may come in two
// pieces, its CR a moment after the rest: the line drops the first as far
// as it has come, and the CR on its own.
struct DamagedNext {
    const char* name;
    std::string (*damage)(const std::string& report);
    size_t piece = 0;  // the first piece's bytes, when it comes in two
};
class KeltaDamagedNextThreaded : public KeltaLineThreaded, public ::testing::WithParamInterface<DamagedNext> {};

TEST_P(KeltaDamagedNextThreaded, ALateCopyAfterItIsNotAnswered) {
    ScopedTiming window(OrvaComm::kRepeatWindowSetting, 1000);
    const std::string first = keltaReport(1000), next = keltaReport(1001);
    dev.answer(first).expect("\r").pause(100);
    const std::string damaged = GetParam().damage(next);
    if (GetParam().piece > 0) dev.answer(damaged.substr(0, GetParam().piece)).pause(60);
    dev.answer(damaged.substr(GetParam().piece)).pause(150);
    dev.answer(first).pause(300);
    dev.answer(next).expect("\r").start();
    runUntilStored(0x1001);
    EXPECT_EQ(stored(0x1000), 1);
    // Every CR written: those the script's steps heard, and the rest.
    EXPECT_EQ(received("\r") + occurrences(dev.readFor(100), "\r"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, KeltaDamagedNextThreaded,
    ::testing::Values(DamagedNext{"LfChanged", [](const std::string& r) { return "x" + r.substr(1); }},
                      DamagedNext{"LfChangedItsCrLater", [](const std::string& r) { return "x" + r.substr(1); }, 18},
                      DamagedNext{"NoiseInsideItsHead",
                                  [](const std::string& r) { return r.substr(0, 2) + "\xF2\xDD\xEC" + r.substr(2); }}),
    [](const ::testing::TestParamInfo<DamagedNext>& info) { return std::string(info.param.name); });

// A late copy of the report acknowledged last comes, and right behind it
// the receiver's next report with its CR changed on its way. The copy's CR
// waits one quiet pause and meets the damaged block: the receiver has gone
// on, and would take the CR for the next report. It is held back; the next
// report is stored from its clean copy and acknowledged.
TEST_F(KeltaLineThreaded, ACopysAcknowledgementIsHeldBackByTheNextReportDamagedBehindIt) {
    const std::string first = keltaReport(1000), next = keltaReport(1001);
    dev.answer(first).expect("\r").pause(100);
    dev.answer(first + next.substr(0, next.size() - 1) + "x").pause(300);
    dev.answer(next).expect("\r").start();
    runUntilStored(0x1001);
    EXPECT_EQ(stored(0x1000), 1);
    EXPECT_EQ(received("\r") + occurrences(dev.readFor(100), "\r"), 2);
}

TEST_F(KeltaLineThreaded, TheTestOfTheReceiverWritesNothing) {
    OrvaKelta line(ZTString(kPort), 4, registry());
    EXPECT_TRUE(init(line, true));
    ASSERT_EQ(line.cardCount(), 1);
    EXPECT_EQ(line.cardAt(0)->getKind(), CARD_KELTA);
    EXPECT_EQ(line.cardAt(0)->getAddress(), 4);
    EXPECT_EQ(dev.readFor(50), "");
}

class ReceiverLinesThreaded : public ReceiverKindTest {
protected:
    // The configured line of the port, built by the registry (the Visonic
    // receiver identified by a script).
    Orva* builtLine() {
        if (!kelta()) dev.expect("?").answer("\r").start();
        kontener->onInitOrva(nullptr);
        if (!kelta()) {
            EXPECT_EQ(dev.finish(10000), "");
        }
        return registry()->getOrva(ZTString(kPort));
    }
    void clearLines() {
        registry()->lock();
        registry()->clearConfig();
        registry()->unlock();
    }
    ScopedTiming visonicPass{OrvaVisonic::kPassPauseSetting, 50};
    ScopedTiming visonicQuiet{OrvaVisonic::kQuietPauseSetting, 100};
    ScopedTiming window{OrvaComm::kRepeatWindowSetting, 2500};
};

// A report is stored in one minute, and one more copy of it, which was on
// its way when the acknowledgement came, is read a moment later in the next
// minute (the wall clock is set, after the store, to 0.1 s before a minute
// begins; the copy comes 0.3 s later): its answer carries another minute,
// but the copy is known by the receiver's own bytes, within the repeat
// window, and is not stored again. The same report sent again once the
// window has passed is a new report and is stored.
TEST_P(ReceiverLinesThreaded, ALateCopyInTheNextMinuteIsNoNewReportAndTheSameReportAfterTheWindowIs) {
    addCardRow(0, cardKind(), kPort);
    ASSERT_NE(builtLine(), nullptr);
    ReceiverModel receiver(dev, kind());
    receiver.report(reportOf(1234));
    receiver.start();
    ASSERT_TRUE(receiver.waitDone(10000));
    const std::string storedMinute = tdb->scalar("SELECT substr(kiedy, 1, 16) FROM Zdarzenie WHERE ident=" +
                                                 std::to_string(hex(1234)));
    const int64_t minute = (orva::Clock::wallMs() / 60000 + 1) * 60000;
    orva::Clock::setRealFrom(minute - 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.once(reportOf(1234));
    // The copy was read and acknowledged (the receiver, sending nothing
    // then, takes it for no report).
    ASSERT_TRUE(waitFor([&] { return receiver.strayAcks() == 1; }));
    EXPECT_EQ(stored(1234), 1);
    EXPECT_LT(storedMinute, Date(minute / 1000).toString(0).str().substr(0, 16));

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_TRUE(waitFor([&] { return stored(1234) == 2; }));
    receiver.stop();
    clearLines();
    EXPECT_EQ(stored(1234), 2);
}

// A report stored and left unacknowledged at a stop of the server: right
// after its first copy the receiver glitched (a short line on the Visonic
// line, an unreadable block on the KELTA line), which holds the
// acknowledgement back, and fell quiet. After the start the
// receiver sends the report again, as it does until it is acknowledged: its
// first copy is no new report, and is acknowledged. The same report sent
// again after that, once the window has passed, is new and is stored. And
// when the database in place at the start no longer holds the report's
// event (a restore put an older one there), the report is stored again.
TEST_P(ReceiverLinesThreaded, TheFirstCopyAfterAStartOfAReportLeftUnacknowledgedIsNotStoredAgain) {
    addCardRow(0, cardKind(), kPort);
    ASSERT_NE(builtLine(), nullptr);
    ReceiverModel receiver(dev, kind());
    receiver.start();
    const std::string glitch = kelta() ? std::string("\n12A4 3A 001 AB 01\r") : std::string("abc\r");
    // The receiver's report, stored and left unacknowledged; then the end
    // of the process, and a new start.
    auto leftUnacknowledgedAtAStop = [&](int storedBefore) {
        receiver.once(reportOf(1234)).once(glitch);
        ASSERT_TRUE(waitFor([&] { return stored(1234) == storedBefore + 1; }));
        // Longer than an acknowledgement waits for a copy to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(acks(), storedBefore);
        registry()->stopLines();
        kontener->setOrvaSystem(nullptr);
    };
    auto startAgain = [&] {
        kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
        ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    };
    leftUnacknowledgedAtAStop(0);
    startAgain();
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_EQ(stored(1234), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_TRUE(waitFor([&] { return stored(1234) == 2; }));

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    leftUnacknowledgedAtAStop(2);
    tdb->exec("DELETE FROM Zdarzenie WHERE id=(SELECT max(id) FROM Zdarzenie WHERE ident=?)",
              {std::to_string(hex(1234))});
    startAgain();
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_TRUE(waitFor([&] { return stored(1234) == 3; }));
    receiver.stop();
    clearLines();
    EXPECT_EQ(stored(1234), 3);
    EXPECT_EQ(receiver.strayAcks(), 0);
}

INSTANTIATE_TEST_SUITE_P(VisonicAndKelta, ReceiverLinesThreaded,
                         ::testing::Values(ReceiverKind{"Visonic", false}, ReceiverKind{"Kelta", true}),
                         ReceiverKindTest::nameOf);

// 20 s of junk at 400 bytes a second (no CR, no LF, no hexadecimal digit)
// on a Visonic and on a KELTA line side by side, at the lines' own pauses,
// the receivers answering their polls meanwhile: the junk is read as fast
// as it comes, so each report after it is acknowledged within 10 s of its
// first copy, and stored once.
TEST_F(KeltaLineThreaded, AfterTwentySecondsOfJunkEveryReportIsAcknowledgedWithinTenSeconds) {
    ScopedTiming keltaPass(OrvaKelta::kPassPauseSetting, 250);
    ScopedTiming keltaRead(OrvaKelta::kReadPollSetting, 300);
    ScopedTiming visonicPass(OrvaVisonic::kPassPauseSetting, 250);
    ScopedTiming visonicQuiet(OrvaVisonic::kQuietPauseSetting, 1000);
    ScopedTiming visonicRead(OrvaVisonic::kReadPollSetting, 300);
    constexpr const char* kVisonicPort = "COM13";
    FakeSerialDevice visonicDev;
    visonicDev.mapAs(kVisonicPort);
    auto keltaLine = configuredLine();
    visonicDev.expect("?").answer("\r").start();
    auto visonicLine = DeviceLineTest::configuredLine<OrvaVisonic>(CARD_VISONIC, 1, 0, kVisonicPort);
    ASSERT_EQ(visonicDev.finish(10000), "");

    ReceiverModel keltaReceiver(dev, ReceiverModel::kelta());
    ReceiverModel visonicReceiver(visonicDev, ReceiverModel::visonicSendsItself());
    keltaReceiver.junk(8000, 400);
    visonicReceiver.junk(8000, 400);
    for (int i = 0; i < 3; ++i) {
        keltaReceiver.report(keltaReport(1001 + i));
        visonicReceiver.report(visonicReport(0x2001 + i));
    }
    keltaReceiver.start();
    visonicReceiver.start();
    EXPECT_TRUE(keltaReceiver.waitDone(60000));
    EXPECT_TRUE(visonicReceiver.waitDone(60000));
    keltaReceiver.stop();
    visonicReceiver.stop();
    keltaLine.reset();
    visonicLine.reset();
    double slowest = 0;
    for (const auto& receiver : {&keltaReceiver, &visonicReceiver}) {
        for (const auto& r : receiver->reports()) {
            SCOPED_TRACE(FakeSerialDevice::hex(r.bytes));
            EXPECT_EQ(r.acks, 1);
            EXPECT_LE(r.secondsToAck(), 10.0);
            slowest = std::max(slowest, r.secondsToAck());
        }
    }
    std::printf("after the junk: the slowest report acknowledged %.2f s after its first copy\n", slowest);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stored(0x1001 + i), 1);
        EXPECT_EQ(stored(0x2001 + i), 1);
    }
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
