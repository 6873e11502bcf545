// What a receiver line knows of reports stored before it started: the
// claims of reports left unacknowledged at an orderly end (the file
// ORVA.unacknowledged), in force from the first byte read off the port and
// ended by a database that no longer holds their event's record; the repeat
// memory a line hands to the line that replaces it; and a receiver that was
// silent at the start, which keeps its line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Card/KeltaCard.h"
#include "Card/OrvaKelta.h"
#include "Card/OrvaVisonic.h"
#include "Card/StateCard.h"
#include "DataBase/BackupArchive.h"
#include "DeviceLineTestSupport.h"
#include "ReceiverKindTest.h"
#include "platform/Files.h"
#include "support/ReceiverModels.h"

using linetest::DeviceLineTest;
using linetest::keltaReport;
using linetest::ReceiverKind;
using linetest::ReceiverKindTest;
using linetest::visonicReport;
using orva::test::FakeSerialDevice;
using orva::test::ReceiverModel;
using orva::test::ScopedTiming;

namespace {

class LineClaimsThreaded : public ReceiverKindTest {
protected:
    // The server's start: the registry builds the configured lines (a
    // running receiver model answers the Visonic identification).
    void startServer() { kontener->setOrvaSystem(new OrvaSystem(kontener.get())); }
    // An orderly end: the lines stop, the claims go to the file.
    void stopServer() {
        registry()->stopLines();
        kontener->setOrvaSystem(nullptr);
    }
    // A start of the process: the run state recorded, then the lines.
    void startProcess() {
        kontener->startProgram();
        startServer();
    }
    // The receiver's report of the account, acknowledged, and stored
    // `times` in all.
    void storedAndAcknowledged(ReceiverModel& receiver, int digits, int times = 1) {
        receiver.report(reportOf(digits));
        ASSERT_TRUE(receiver.waitDone(10000));
        ASSERT_TRUE(waitFor([&] { return stored(digits) == times; }));
    }
    // A report acknowledged, an end and a start, a late copy of the report,
    // the next report.
    enum class End { Crash, CrashThenStop, Stop };
    void lateCopyAfter(End end);
    // A crash: nothing of what the lines knew is written, and the run state
    // stays running.
    void crash() {
        stopServer();
        std::remove((tdb->dir() + "/" + orva::kUnacknowledgedFileName).c_str());
    }
    // The receiver's report stored and left unacknowledged (a glitch right
    // after its copy holds the acknowledgement back: a short line on the
    // Visonic line, an unreadable block on the KELTA line), then an orderly end.
    void storedAndLeftAtAStop(ReceiverModel& receiver, int digits) {
        const int before = stored(digits);
        receiver.once(reportOf(digits)).once(kelta() ? std::string("\n12A4 3A 001 AB 01\r") : std::string("abc\r"));
        ASSERT_TRUE(waitFor([&] { return stored(digits) == before + 1; }));
        // Longer than an acknowledgement waits for a copy to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(acks(), 0);
        stopServer();
    }

    ScopedTiming visonicPass{OrvaVisonic::kPassPauseSetting, 50};
    ScopedTiming visonicQuiet{OrvaVisonic::kQuietPauseSetting, 100};
    ScopedTiming window{OrvaComm::kRepeatWindowSetting, 2500};
};

INSTANTIATE_TEST_SUITE_P(VisonicAndKelta, LineClaimsThreaded,
                         ::testing::Values(ReceiverKind{"Visonic", false}, ReceiverKind{"Kelta", true}),
                         ReceiverKindTest::nameOf);

// A report stored and left unacknowledged at a stop; then an older archive
// is restored, in which the report's event id belongs to another report of
// the same receiver. The claim names the stored event by its record, which
// the restored database does not hold: it ends, and the report, sent again,
// is stored and acknowledged.
TEST_P(LineClaimsThreaded, AClaimWhoseEventARestoreReplacedEndsAndTheReportIsStoredAgain) {
    addCardRow(0, cardKind(), kPort);
    ReceiverModel receiver(dev, kind());
    receiver.start();
    startServer();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    storedAndLeftAtAStop(receiver, 1234);
    // The restored database: under that id, another report of the card.
    tdb->exec("UPDATE Zdarzenie SET ident=?, CCC='002' WHERE ident=?", {std::to_string(hex(4321)), std::to_string(hex(1234))});
    ASSERT_EQ(stored(1234), 0);

    startServer();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_TRUE(waitFor([&] { return stored(1234) == 1; }));
    stopServer();
    EXPECT_EQ(stored(1234), 1);
    EXPECT_EQ(stored(4321), 1);
}

// A report stored and acknowledged right before an orderly end of the
// server: its late copy after the next start, within the window of the
// device's last send, is no new report (the end wrote what the line had
// acknowledged beside the unacknowledged reports); the same bytes sent once
// the window has passed are one.
TEST_P(LineClaimsThreaded, ALateCopyAfterAnOrderlyRestartIsNoNewReport) {
    addCardRow(0, cardKind(), kPort);
    ReceiverModel receiver(dev, kind());
    receiver.start();
    startServer();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    storedAndAcknowledged(receiver, 1234);
    stopServer();
    startServer();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);

    receiver.once(reportOf(1234));
    // Long enough for a few of the line's passes to read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(stored(1234), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    storedAndAcknowledged(receiver, 1234, 2);
    stopServer();
    EXPECT_EQ(stored(1234), 2);
}

// A report is stored and acknowledged, then the server crashes: nothing of
// what its lines knew is written. The receiver goes on to its next report,
// ruined by noise on its way, and a late copy of the report acknowledged
// before the crash reaches the next process first. It is not answered (the
// receiver would take the answer for its next report, which would be lost);
// the next report's clean copy is stored once and answered.
// So also when an orderly stop and start come between the crash's start and
// the late copy, before the receiver sent anything: the end writes that its
// run knew nothing of the receiver yet.
TEST_P(LineClaimsThreaded, AfterACrashALateCopyOfAReportAcknowledgedBeforeItIsNotAnswered) {
    lateCopyAfter(End::Crash);
}
TEST_P(LineClaimsThreaded, AfterACrashAndAStopALateCopyOfAReportAcknowledgedBeforeItIsNotAnswered) {
    lateCopyAfter(End::CrashThenStop);
}

// An orderly end takes with it what its line had read and not yet handled
// (the receiver's next report, cut by the stop): after the start, the first
// copy of a report acknowledged before is not answered either.
TEST_P(LineClaimsThreaded, AfterAnOrderlyRestartALateCopyOfAReportAcknowledgedBeforeItIsNotAnswered) {
    lateCopyAfter(End::Stop);
}

void LineClaimsThreaded::lateCopyAfter(End end) {
    addCardRow(0, cardKind(), kPort);
    ReceiverModel receiver(dev, kind());
    receiver.start();
    startProcess();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    storedAndAcknowledged(receiver, 1234);
    if (end == End::Stop) stopServer();
    else crash();

    startProcess();
    if (end == End::CrashThenStop) {
        stopServer();
        startProcess();
    }
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    const int before = acks();
    receiver.once(reportOf(1234));
    // Long enough for a few of the line's passes to read and answer it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(acks(), before);
    storedAndAcknowledged(receiver, 1235);
    stopServer();
    EXPECT_EQ(stored(1235), 1);
}

// The crash came between a report's store and its acknowledgement: the
// receiver sends it again to the next process. Its first copy is stored (at
// least once is the promise of a crash) and not answered; the next copy is
// the repeat of a report stored and not acknowledged: answered, not stored.
// An orderly end leaves the next start no such wait.
TEST_P(LineClaimsThreaded, AfterACrashAReportSentAgainIsStoredOnceAndAnsweredFromItsNextCopy) {
    addCardRow(0, cardKind(), kPort);
    ReceiverModel receiver(dev, kind(), 300);
    receiver.start();
    startProcess();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    crash();
    startProcess();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    receiver.report(reportOf(1234));
    ASSERT_TRUE(receiver.waitDone(10000));
    EXPECT_GE(receiver.reports().back().copies, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stored(1234), 1);
    stopServer();
    EXPECT_EQ(stored(1234), 1);
}

// A report the line stored and acknowledged; the receiver's late copy comes
// while a reload has the port closed, and waits there longer than the repeat
// window. The new line of the port knows the report from the line before
// it, as old as it was when that line closed the port: the copy is no new
// report. The same report sent again after the window is one.
// (On a KELTA line: the Visonic identification clears the port before it
// reads, and the card chain's history knows the report anyway.)
class ReloadThreaded : public LineClaimsThreaded {
protected:
    // The report sent once, and its CR written.
    void sentAndAnswered(int digits) {
        dev.send(reportOf(digits));
        std::string written;
        ASSERT_TRUE(waitFor([&] { return (written += dev.readWaiting()).find('\r') != std::string::npos; }));
    }
    // A reload: the port's line replaced.
    void reload() {
        registry()->clearConfig();
        registry()->setConfig(nullptr);
        ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    }
};
INSTANTIATE_TEST_SUITE_P(Kelta, ReloadThreaded, ::testing::Values(ReceiverKind{"Kelta", true}),
                         ReceiverKindTest::nameOf);

TEST_P(ReloadThreaded, ACopyThatWaitedInThePortThroughAReloadIsNoNewReport) {
    ScopedTiming shortWindow(OrvaComm::kRepeatWindowSetting, 1000);
    addCardRow(0, cardKind(), kPort);
    ReceiverModel receiver(dev, kind());
    receiver.start();
    startServer();
    storedAndAcknowledged(receiver, 1234);
    receiver.stop();

    // The reload: the old line goes, the copy comes and waits in the port
    // for longer than the window, then the new line is built.
    registry()->clearConfig();
    dev.send(reportOf(1234));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    dev.readWaiting();
    registry()->setConfig(nullptr);
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    // Acknowledged as the repeat it is.
    std::string written;
    EXPECT_TRUE(waitFor([&] { return (written += dev.readWaiting()).find('\r') != std::string::npos; }));
    EXPECT_EQ(stored(1234), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    dev.send(reportOf(1234));
    EXPECT_TRUE(waitFor([&] { return stored(1234) == 2; }));
    stopServer();
    EXPECT_EQ(stored(1234), 2);
}

// The receiver begins its next report right after the acknowledgement of
// one: the line takes the head of it in while it settles and gives it back
// to the port; then a reload replaces the line before it reads on. The new
// line reads those bytes first, so the report, sent once, is read whole
// with its rest and stored.
TEST_P(ReloadThreaded, TheHeadOfAReportTheLineBeforeGaveBackIsReadByTheNextLine) {
    ScopedTiming passPause(OrvaKelta::kPassPauseSetting, 1500);
    addCardRow(0, cardKind(), kPort);
    startServer();
    sentAndAnswered(1234);
    const std::string next = reportOf(1235);
    dev.send(next.substr(0, 12));
    // The line settles, gives the head back and pauses for its next pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    reload();
    dev.send(next.substr(12));
    EXPECT_TRUE(waitFor([&] { return stored(1235) == 1; }));
    stopServer();
    EXPECT_EQ(stored(1234), 1);
    EXPECT_EQ(stored(1235), 1);
}

// A report is acknowledged and the receiver goes on to its next one, whose
// copy noise ruins; then a reload replaces the line, and a late copy of the
// acknowledged report comes past the window. The new line knows from the
// line before that the receiver had gone on: the copy is neither stored nor
// answered (the receiver would take a CR for the next report), and the next
// report is stored from its clean copy.
TEST_P(ReloadThreaded, ALateCopyAfterAReloadIsNotAnsweredWhenTheReceiverHadGoneOnBeforeIt) {
    ScopedTiming shortWindow(OrvaComm::kRepeatWindowSetting, 1000);
    addCardRow(0, cardKind(), kPort);
    startServer();
    sentAndAnswered(1234);
    const std::string next = reportOf(1235);
    dev.send(next.substr(0, 12) + "\xF2\xDD\xEC" + next.substr(12));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reload();

    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    dev.send(reportOf(1234));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(dev.readWaiting().find('\r'), std::string::npos);
    EXPECT_EQ(stored(1234), 1);
    sentAndAnswered(1235);
    EXPECT_TRUE(waitFor([&] { return stored(1235) == 1; }));
    stopServer();
    EXPECT_EQ(stored(1234), 1);
    EXPECT_EQ(stored(1235), 1);
}

// A Visonic receiver that answers the identification's "?" with the report
// it has: the report it sent before the stop, stored and left
// unacknowledged. The start's test reads it before the line's passes begin;
// the claim is in force already, so it is acknowledged, not stored again.
TEST_F(LineClaimsThreaded, TheStartsTestOfAVisonicReceiverHonoursTheClaims) {
    addCardRow(0, CARD_VISONIC, kPort);
    {
        ReceiverModel receiver(dev, ReceiverModel::visonicSendsItself());
        receiver.start();
        startServer();
        ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
        receiver.once(visonicReport(0x1234)).once("abc\r");
        ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE ident=4660") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(received("*"), 0);
        stopServer();
    }
    ReceiverModel polled(dev, ReceiverModel::visonicPolled());
    polled.report(visonicReport(0x1234));
    polled.start();
    startServer();
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    ASSERT_TRUE(polled.waitDone(10000));
    stopServer();
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident=4660"), 1);
    EXPECT_EQ(polled.reports().at(0).acks, 1);
}

// A Visonic receiver silent at the server's start (one that is polled, one
// that answers no poll): its identification times out. The line stays, its
// card marked not answering with one not-available event, and a receiver
// that comes on later has every report stored once and acknowledged.
struct SilentKind {
    const char* name;
    ReceiverModel::Kind kind;
};

class SilentAtStartThreaded : public DeviceLineTest, public ::testing::WithParamInterface<SilentKind> {
protected:
    ScopedTiming visonicPass{OrvaVisonic::kPassPauseSetting, 50};
    ScopedTiming visonicQuiet{OrvaVisonic::kQuietPauseSetting, 100};
};

INSTANTIATE_TEST_SUITE_P(Visonic, SilentAtStartThreaded,
                         ::testing::Values(SilentKind{"Polled", ReceiverModel::visonicPolled()},
                                           SilentKind{"Deaf", ReceiverModel::visonicDeaf()}),
                         [](const ::testing::TestParamInfo<SilentKind>& info) { return std::string(info.param.name); });

TEST_P(SilentAtStartThreaded, AVisonicReceiverSilentAtTheStartKeepsItsLineAndIsServedOnceItSends) {
    addCardRow(0, CARD_VISONIC, kPort);
    kontener->onInitOrva(nullptr);
    Orva* line = registry()->getOrva(ZTString(kPort));
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->getCard(0), nullptr);
    EXPECT_TRUE(line->getCard(0)->getStateCard()->isSetFlag(STATE_NOT_ANSWERING));
    // The card-not-available event, once.
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=0 AND text LIKE 'L53 %'"), 1);

    ReceiverModel receiver(dev, GetParam().kind);
    for (int account : {0x1001, 0x1002, 0x1003}) receiver.report(visonicReport(account));
    receiver.start();
    ASSERT_TRUE(receiver.waitDone(20000));
    receiver.stop();
    registry()->clearConfig();
    for (const auto& r : receiver.reports()) EXPECT_EQ(r.acks, 1);
    for (int ident : {0x1001, 0x1002, 0x1003})
        EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE ident=" + std::to_string(ident)), 1) << ident;
}

// The file of unacknowledged reports read back at the start: a line names
// its event by id and by the record it was stored with; a line without the
// record (as written before) or whose record the database no longer holds is
// dropped. The file holds at most one line per configured port and card
// address: a larger one is refused whole, and the start goes on.
class ClaimFile : public DeviceLineTest {
protected:
    std::string path() { return orva::directoryOf(db.getFileName().str()) + "/" + orva::kUnacknowledgedFileName; }
    // A report stored from card 0 of the port, and its claim written by an
    // orderly end; the file's text.
    std::string writtenAtAStop() {
        tdb->exec("INSERT INTO Zdarzenie (linia, kiedy, ident, Q, XYZ, SS, CCC, systemTime) "
                  "VALUES (0, '2026-12-16 10:00:00', 4660, '1', '130', '01', '015', '2026-12-16 10:00:01')");
        const int64_t id = std::stoll(tdb->scalar("SELECT max(id) FROM Zdarzenie"));
        registry()->keepUnacknowledged(ZTString(kPort), 0, keltaReport(1234), id);
        registry()->stopLines();
        kontener->setOrvaSystem(nullptr);
        std::string text, error;
        EXPECT_TRUE(orva::readWholeFile(path(), &text, &error)) << error;
        return text;
    }
    size_t claimsAfterAStartWith(const std::string& text) {
        std::ofstream(path(), std::ios::binary) << text;
        kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
        const size_t claims = registry()->unacknowledgedOn(ZTString(kPort)).size();
        EXPECT_FALSE(orva::pathExists(path()));
        EXPECT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
        registry()->clearConfig();
        return claims;
    }
};

TEST_F(ClaimFile, ALineIsKeptOnlyWithItsEventsRecordAndAFileTooLargeIsRefused) {
    addCardRow(0, CARD_KELTA, kPort);
    const std::string text = writtenAtAStop();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(claimsAfterAStartWith(text), 1u);

    // Without its record: address, id, port and report alone.
    const size_t fourth = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    const size_t fifth = text.find(' ', fourth + 1);
    ASSERT_NE(fifth, std::string::npos);
    EXPECT_EQ(claimsAfterAStartWith(text.substr(0, fifth) + "\n"), 0u);

    // The event under that id now holds another report.
    tdb->exec("UPDATE Zdarzenie SET CCC='016'");
    EXPECT_EQ(claimsAfterAStartWith(text), 0u);
    tdb->exec("UPDATE Zdarzenie SET CCC='015'");
    EXPECT_EQ(claimsAfterAStartWith(text), 1u);

    // One card on one port: more than one card's worth (a report and the
    // answers heard) is refused, the valid line in it too.
    std::string large = text;
    while (large.size() <= OrvaSystem::unacknowledgedFileLimit(1, std::string(kPort).size()))
        large += "0 1 " + std::string(40, 'A') + " " + std::string(40, 'B') + "\n";
    EXPECT_EQ(claimsAfterAStartWith(large), 0u);
    EXPECT_EQ(claimsAfterAStartWith(large + std::string(4 << 20, 'x')), 0u);
}

}  // namespace
