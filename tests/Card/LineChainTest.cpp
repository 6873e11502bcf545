// The card chain line against scripted card chains on pseudo-terminals: the
// search, the identification's bound, the road of a "d2" report from the
// card to the stored, acknowledged event, the clock and the QELM status polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Card/BaseCard.h"
#include "Card/IsaCard.h"
#include "Card/PciCard.h"
#include "Card/QelmCard.h"
#include "Card/TimerCard.h"
#include "Util/Date.h"
#include "IO/PrintStream.h"
#include "support/ProgramLog.h"
#include "LineTestSupport.h"
#include "support/ReceiverModels.h"

namespace linetest {
namespace {

using orva::test::CardBusModel;

// The chain line with its card list open to the test.
class TestChain : public OrvaCards {
public:
    using OrvaCards::OrvaCards;
    using OrvaComm::addCard;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class LineChain : public LineTest {
protected:
    // Builds the configured lines again, as a workstation's reload does.
    void reload() { kontener->onInitOrva(nullptr); }

    OrvaCards* lineOn(const std::string& port) {
        return dynamic_cast<OrvaCards*>(registry()->getOrva(ZTString(port.c_str())));
    }

    // The line before on COM2: card 3's report read twice and stored, and no
    // copy came for its acknowledgement before the line went, so the report
    // is left claimed.
    void storedAndLeftUnacknowledged(FakeSerialDevice& dev, const std::string& copy) {
        {
            TestChain before(ZTString("COM2"), registry());
            before.addCard(new BaseCard(3, ZTString("COM2")));
            ASSERT_TRUE(before.openComm());
            OrvaComm::PortHold hold(&before);
            for (int i = 0; i < 2; ++i) {
                dev.send(copy);
                before.onRead();
            }
        }
        ASSERT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
        ASSERT_EQ(dev.received().find("\x03!"), std::string::npos);
    }

    ScopedTiming fastProbe{OrvaCards::kProbePauseSetting, 5, 400};
};

TEST_F(LineChain, SearchFindsTheCardsAndRewritesTheRows) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x03RNG", "\x03r5").reply(std::string("\x09RNG"), "\x09v1123").start();
    addCardRow(12, 1, "COM2");
    registry()->lock();
    registry()->createOrva(1, ZTString("COM2"), 0, client);
    registry()->unlock();
    dev.finish();

    OrvaCards* line = lineOn("COM2");
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->cardCount(), 2);
    EXPECT_EQ(line->cardAt(0)->getAddress(), 3);
    EXPECT_EQ(line->cardAt(0)->getKind(), CARD_ISA);
    EXPECT_EQ(line->cardAt(1)->getAddress(), 9);
    EXPECT_EQ(line->cardAt(1)->getKind(), CARD_PCI);
    EXPECT_EQ(line->cardAt(1)->getVersion().str(), "TEL. v. 1.23");
    EXPECT_EQ(line->getTimerCard()->size(), 2);

    // Each address is probed (twice when silent), in address order.
    std::vector<int> probed;
    const std::string sent = dev.received();
    for (size_t at = 0; at + 4 <= sent.size(); ++at)
        if (sent.compare(at + 1, 3, "RNG") == 0 && (probed.empty() || probed.back() != sent[at])) probed.push_back(sent[at]);
    std::vector<int> everyAddress;
    for (int a = 0; a < 16; ++a) everyAddress.push_back(a);
    EXPECT_EQ(probed, everyAddress);

    const auto rows = tdb->query("SELECT value, kind, version FROM config WHERE name='card' AND serial='COM2' "
                                 "ORDER BY rowid");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3", "1", ""}, {"9", "2", "TEL. v. 1.23"}}));

    const auto texts = kontener->clientTexts(client);
    auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("##COM2||3||0||TEL.||3||$$"));
    EXPECT_TRUE(has("##COM2||9||0||TEL.||9||$$"));
    EXPECT_TRUE(has("##COM2||5||0||EMPTY||5||$$"));
    EXPECT_TRUE(has("##COM2||5||0||EMPTY||FFFFFFFF||$$"));
    EXPECT_TRUE(has("##COM2||5||1||EMPTY||5||$$"));
    EXPECT_FALSE(has("##COM2||5||2||EMPTY||5||$$"));
}

TEST_F(LineChain, IdentificationGivesUpAfterFiftyAttempts) {
    ScopedTiming probe(OrvaCards::kProbePauseSetting, 1, 400);
    OnDevice<OrvaCards> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.reply("\x03RNG", "\x03ok").start();
    BaseCard card(3, ZTString("COM2"));
    {
        OrvaComm::PortHold hold(&on.line);
        EXPECT_EQ(on.line.testCard(&card, nullptr), nullptr);
    }
    on.dev.finish();
    EXPECT_EQ(occurrences(on.dev.received(), "\x03RNG"), 50u);
}

// The configured line of card 3 on COM2, identified by the script's first steps.
class ReportedChain : public LineChain {
protected:
    // With `monitoring` the card watches its monitoring: one missed period
    // of one minute makes a monitoring failure ("#N1").
    void start(FakeSerialDevice& dev, bool beeper = true, int filtr = 0, bool monitoring = false) {
        dev.mapAs("COM2");
        addCardRow(3, 1, "COM2", beeper, 0, filtr);
        if (monitoring) tdb->exec("UPDATE config SET time = 1, count = 1 WHERE name = 'card'");
        dev.start();
        reload();
        ASSERT_NE(lineOn("COM2"), nullptr);
    }
    // Card 3 identifies itself as an ISA card, or with `answer`.
    static FakeSerialDevice& identified(FakeSerialDevice& dev, const std::string& answer = "r5") {
        return dev.expect("\x03RNG").answer("\x03" + answer).pause(50);
    }
    static std::string report(int address, const std::string& code, const std::string& data) {
        return std::string(1, static_cast<char>(address)) + code + data;
    }
    // Cards 3 and 5 of `bus` on COM2 (`dev`), each with `reports` reports
    // (zoneReports), served at the line's own waits until every report is
    // acknowledged (120 s at most); then each must be stored once.
    void serveTwoCards(FakeSerialDevice& dev, orva::test::CardBusModel& bus, int reports);
};

TEST_F(ReportedChain, ReportIsBeepedStoredAcknowledgedAndNotStoredAgain) {
    FakeSerialDevice dev;
    const std::string d2 = report(3, "d2", cidData());
    identified(dev).repeatUntil(d2, 50, "\x03!").pause(100).repeatUntil(d2, 50, "\x03!");
    start(dev);
    EXPECT_EQ(dev.finish(8000), "");
    const std::string sent = dev.received();
    const size_t bps = sent.find("\x03" "BPS"), bpc = sent.find("\x03" "BPC"), ack = sent.find("\x03!");
    ASSERT_NE(bps, std::string::npos);
    ASSERT_NE(bpc, std::string::npos);
    ASSERT_NE(ack, std::string::npos);
    EXPECT_LT(bps, bpc);
    EXPECT_LT(bpc, ack);
    EXPECT_EQ(occurrences(sent, "\x03!"), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND XYZ='130' AND CCC='015'"), 1);
    EXPECT_EQ(notices("EVENT").size(), 1u);
}

// The card sends one more copy of report N just as it takes N's
// acknowledgement; the copy reaches the line after the line's settling
// pause and clearing, and the card goes on with report N+1. The line knows
// the copy as a repeat, but by then the card repeats N+1: an acknowledgement
// ("!" names no report) would be N+1's, which the line never stored. So the
// repeat goes unacknowledged, N+1 is read, stored once and acknowledged.
TEST_F(ReportedChain, ALateCopyOfTheLastReportCostsTheNextOneNothing) {
    FakeSerialDevice dev;
    const std::string n = report(3, "d2", cidData("015")), next = report(3, "d2", cidData("016"));
    identified(dev).repeatUntil(n, 50, "\x03!").pause(60).answer(n).pause(30).repeatUntil(next, 50, "\x03!");
    start(dev, false);
    EXPECT_EQ(dev.finish(8000), "");
    // The only acknowledgements: N's, and N+1's once stored.
    EXPECT_EQ(occurrences(dev.received(), "\x03!"), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='015'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='016'"), 1);
}

// The card takes an answer's acknowledgement, sends one more copy of the
// answer half a second later, then its next alarm at once (the late copy of
// the test above, for every answer the line acknowledges or stores). The
// copy is the answer's repeat: its events are not stored again, and it is
// acknowledged only while the card still repeats it, which it no longer
// does: an acknowledgement then would be the alarm's, never stored. So the
// card gets two acknowledgements, the answer's and the stored alarm's.
struct LateCopyRow {
    const char* name;
    std::string answer;  // after the address byte
    int events;          // the answer's own events
    bool monitoring;     // the card watches its monitoring (for "#N1")
    const char* card = "r5";  // its identification: ISA, or "ti100" a QELM module
};

class LateCopy : public ReportedChain, public ::testing::WithParamInterface<LateCopyRow> {};

TEST_P(LateCopy, IsNoNewAnswerAndTheAlarmAfterItIsStoredBeforeItIsAcknowledged) {
    const LateCopyRow& row = GetParam();
    // A module's settings upload, which begins once the line's history phase
    // is over, clears the bus for its confirmations; idle steps of their
    // default length keep that phase past the test.
    std::optional<ScopedTiming> longIdle;
    if (std::string(row.card) != "r5") longIdle.emplace(OrvaComm::kIdlePauseSetting, 300);
    FakeSerialDevice dev;
    const std::string answer = std::string("\x03") + row.answer, alarm = report(3, "d2", cidData("016"));
    identified(dev, row.card);
    if (row.monitoring) dev.answer("\x03rg").pause(50);  // a ring starts the monitoring watch
    dev.repeatUntil(answer, 50, "\x03!").pause(500).answer(answer).repeatUntil(alarm, 50, "\x03!");
    start(dev, false, 0, row.monitoring);
    EXPECT_EQ(dev.finish(10000), "");
    EXPECT_EQ(occurrences(dev.received(), "\x03!"), 2u) << FakeSerialDevice::hex(dev.received());
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='016'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND (CCC IS NULL OR CCC<>'016')"), row.events);
}

const std::string kModule = "1234" "414243444546";

INSTANTIATE_TEST_SUITE_P(
    EveryAcknowledgedAnswer, LateCopy,
    ::testing::Values(LateCopyRow{"LineFailure", "al", 1, false}, LateCopyRow{"LineRestore", "rl", 1, false},
                      LateCopyRow{"Restart", "rs", 1, false}, LateCopyRow{"WrongClock", "ac", 1, false},
                      LateCopyRow{"Me", "me", 0, false}, LateCopyRow{"Ident", "id05AB", 0, false},
                      LateCopyRow{"MonitoringFailure", "nl", 1, true}, LateCopyRow{"Monitoring", "nl", 0, false},
                      LateCopyRow{"ModuleLinkLost", "x0" + kModule, 1, false},
                      LateCopyRow{"ModuleLinkBack", "x1" + kModule, 1, false},
                      LateCopyRow{"ModuleCentralLost", "x2" + kModule, 1, false},
                      LateCopyRow{"ModuleCentralBack", "x3" + kModule, 1, false},
                      LateCopyRow{"ModuleTries", "xu" + kModule, 1, false},
                      LateCopyRow{"UnreadableRecord", "d2" "25121430XXXX113001015", 0, false},
                      LateCopyRow{"UnreadableModuleReport", "x0" "0A1B41ZZ43444546", 0, false, "ti100"},
                      LateCopyRow{"AlarmRecord", "d2" + cidData("015"), 1, false}),
    [](const ::testing::TestParamInfo<LateCopyRow>& info) { return std::string(info.param.name); });

// "#N1" on ordinary traffic: the store acknowledges it; the card, which took
// that acknowledgement, goes on with an alarm at once. The line's second
// acknowledgement of "#N1" would be the alarm's: it is not written.
TEST_F(ReportedChain, TheMonitoringFailureIsAcknowledgedOnceAndTheAlarmAfterItStored) {
    FakeSerialDevice dev;
    const std::string alarm = report(3, "d2", cidData("016"));
    identified(dev).answer("\x03rg").pause(50).repeatUntil("\x03nl", 50, "\x03!").repeatUntil(alarm, 50, "\x03!");
    start(dev, false, 0, true);
    EXPECT_EQ(dev.finish(10000), "");
    EXPECT_EQ(occurrences(dev.received(), "\x03!"), 2u) << FakeSerialDevice::hex(dev.received());
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='016'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND (CCC IS NULL OR CCC<>'016')"), 1);
}

TEST_F(ReportedChain, BeeperOffSendsNoBeep) {
    FakeSerialDevice dev;
    identified(dev).repeatUntil(report(3, "d2", cidData()), 50, "\x03!");
    start(dev, false);
    EXPECT_EQ(dev.finish(8000), "");
    EXPECT_EQ(dev.received().find("BPS"), std::string::npos);
    EXPECT_EQ(dev.received().find("BPC"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
}

TEST_F(ReportedChain, RecordWithoutEventIsAcknowledgedAndNothingStored) {
    FakeSerialDevice dev;
    identified(dev).repeatUntil(report(3, "m0", std::string(16, '1')), 50, "\x03!").pause(50).repeatUntil(
        report(3, "d2", cidData()), 50, "\x03!");
    start(dev);
    EXPECT_EQ(dev.finish(8000), "");
    // The report after it gets through.
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
}

TEST_F(ReportedChain, ReportOfAnUnsearchedCardIsStoredBeforeItsAcknowledgement) {
    FakeSerialDevice dev;
    identified(dev).repeatUntil(report(7, "d2", cidData()), 50, "\x07!");
    start(dev);
    EXPECT_EQ(dev.finish(8000), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=7"), 1);
    EXPECT_EQ(lineOn("COM2")->cardCount(), 1);  // the card is not added to the line
}

TEST_F(ReportedChain, FailedStoreIsNotAcknowledgedAndItsResendIsANewAlarm) {
    addStation(0x05AB, 1);
    tdb->exec("CREATE TABLE gate (n INTEGER)");
    tdb->exec("INSERT INTO gate VALUES (1)");
    tdb->exec("CREATE TRIGGER forced_failure BEFORE INSERT ON Zdarzenie WHEN (SELECT count(*) FROM gate) > 0 "
              "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    FakeSerialDevice dev;
    identified(dev).repeatUntil(report(3, "d2", cidData()), 50, "\x03!", 10000);
    start(dev, true, 10);
    // Two confirmed reads (each beeps): the first store failed.
    ASSERT_TRUE(waitFor([&] { return occurrences(dev.received(), "\x03" "BPS") >= 2; }));
    EXPECT_EQ(dev.received().find("\x03!"), std::string::npos);
    EXPECT_EQ(db.insertSQL(ZTString("DELETE FROM gate;")).str(), "");
    EXPECT_EQ(dev.finish(10000), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
    EXPECT_NE(tdb->scalar("SELECT obsl FROM Zdarzenie WHERE linia=3"), "18");
}

TEST_F(LineChain, ClockBytesAndQuietMinutes) {
    EXPECT_EQ(orva::test::textOf(OrvaCards::clockCommand(9, 5, 31, 12)), std::string("\0CLK\x09\x05\x31\x12", 8));
    const struct {
        int hour, minute;
        bool sent;
    } times[] = {{23, 57, true}, {23, 58, false}, {23, 59, false}, {0, 0, false},
                 {0, 1, false},  {0, 2, false},   {0, 3, true},    {9, 5, true}};
    for (const auto& t : times) EXPECT_EQ(OrvaCards::isClockTime(t.hour, t.minute), t.sent) << t.hour << ":" << t.minute;

    // The minute's clock waits for the next pass, which sends it while its
    // minute lasts; a pass in a later minute drops it (its bytes would set
    // the cards' clocks wrong).
    const int64_t nineOFive = Date(2026, 12, 31, 9, 5, 0).makeTime() * 1000;
    const struct {
        int64_t passAtMs;
        std::string sent;
    } passes[] = {{nineOFive + 59000, std::string("\0CLK\x09\x05\x31\x12", 8)}, {nineOFive + 60000, ""}};
    for (const auto& p : passes) {
        OnDevice<OrvaCards> on(registry());
        ASSERT_TRUE(on.opened);
        orva::Clock::setManual(nineOFive, true);
        on.line.setClock();
        orva::Clock::setManual(Date(2026, 12, 31, 23, 59, 0).makeTime() * 1000, true);
        on.line.setClock();
        EXPECT_EQ(on.dev.readFor(20), "");
        EXPECT_EQ(on.line.pendingRequests(), 1);
        orva::Clock::setManual(p.passAtMs, true);
        EXPECT_TRUE(on.line.runProcess());
        orva::Clock::setReal();
        EXPECT_EQ(on.line.pendingRequests(), 0);
        EXPECT_EQ(p.sent.empty() ? on.dev.readFor(30) : on.dev.readBytes(p.sent.size()), p.sent);
        EXPECT_EQ(on.dev.readFor(30), "");
    }
}

TEST_F(LineChain, QelmModulesAreAskedForTheirStatusEveryFourthQuietPass) {
    OnDevice<TestChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.line.addCard(new QelmCard(2, ZTString("COM2")));
    on.line.addCard(new PciCard(3, ZTString("COM2")));
    on.line.addCard(new QelmCard(4, ZTString("COM2")));
    for (int pass = 1; pass <= 3; ++pass) EXPECT_TRUE(on.line.runProcess());
    EXPECT_EQ(on.dev.readFor(20), "");
    EXPECT_TRUE(on.line.runProcess());
    EXPECT_EQ(on.dev.readBytes(8), "\x02STT\x04STT");
}

// Line noise before a report: 1,320 bytes none of which is a card address
// (0x00-0x0F), then card 3's report. A pass drops a bounded run of them, so
// the report is acknowledged after a few passes, not after one per byte.
TEST_F(LineChain, NoiseCostsAFewPassesNotOnePerByte) {
    constexpr int kNoise = 1320;
    OnDevice<TestChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.line.addCard(new IsaCard(3, ZTString("COM2")));
    on.line.setHist(false);
    std::string noise;
    for (int i = 0; i < kNoise; ++i) noise += static_cast<char>(0x10 + i % 0xF0);
    on.dev.answer(noise).repeatUntil(std::string("\x03") + "d2" + cidData(), 50, "\x03!", 20000).start();
    int passes = 0;
    while (passes < 2 * kNoise && on.dev.received().find("\x03!") == std::string::npos) {
        EXPECT_TRUE(on.line.runProcess());
        ++passes;
    }
    EXPECT_EQ(on.dev.finish(), "");
    // The noise in runs of at most 150 bytes, a few quiet passes while the
    // report comes, the report's passes (it is read again before its
    // acknowledgement).
    EXPECT_LE(passes, kNoise / OrvaCards::kMaxNoiseBytes + 1 + 10);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND XYZ='130'"), 1);
}

// No address byte came (the read timed out), and the card then starts to
// send: there is no answer to acknowledge, and nothing is written (not even
// to the address -1, which would go out as 0xFF "!").
TEST_F(LineChain, NothingIsWrittenWhenNoAddressCouldBeRead) {
    OnDevice<TestChain> on(registry());
    ASSERT_TRUE(on.opened);
    std::thread card([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 10; ++i) {
            on.dev.send(std::string("\x03") + "d2" + cidData());
            on.dev.readFor(50);
        }
    });
    {
        OrvaComm::PortHold hold(&on.line);
        on.line.onRead();
    }
    card.join();
    on.dev.readFor(50);
    EXPECT_EQ(on.dev.received().find('!'), std::string::npos) << FakeSerialDevice::hex(on.dev.received());
}

// Cards 3 and 5 on one bus repeat their reports in turn, each until its own
// acknowledgement. "3!" names card 3 alone: card 5's answer, read while
// card 3's acknowledgement waits for card 3's repetition, is let by and read
// next, so neither card holds the other's acknowledgement up.
TEST_F(LineChain, TwoCardsRepeatingInTurnAreBothStoredAndAcknowledged) {
    OnDevice<TestChain> on(registry());
    ASSERT_TRUE(on.opened);
    std::atomic<bool> done{false};
    std::string heard;
    std::thread cards([&] {
        const std::string three = std::string("\x03") + "d2" + cidData("031");
        const std::string five = std::string("\x05") + "d2" + cidData("051");
        auto listen = [&](int ms) {
            for (int i = 0; i < ms / 5; ++i) {
                heard += on.dev.readWaiting();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        auto acknowledged = [&](const char* ack) { return heard.find(ack) != std::string::npos; };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(acknowledged("\x03!") && acknowledged("\x05!")) && std::chrono::steady_clock::now() < until) {
            if (!acknowledged("\x03!")) on.dev.send(three);
            listen(50);
            if (!acknowledged("\x05!")) on.dev.send(five);
            listen(50);
        }
        done = true;
    });
    while (!done) on.line.runProcess();
    cards.join();
    EXPECT_NE(heard.find("\x03!"), std::string::npos);
    EXPECT_NE(heard.find("\x05!"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='031'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=5 AND CCC='051'"), 1);
}

// The "UNREAD: n" counts the port's traffic log shows from `from` (its size
// before) on.
std::vector<int> unreadCounts(const std::string& port, size_t from) {
    const std::string log = orva::test::readFile(PrintStream::trafficLogPath(ZTString(port.c_str())).str());
    std::vector<int> counts;
    for (size_t at = log.find("UNREAD: ", from); at != std::string::npos; at = log.find("UNREAD: ", at + 1))
        counts.push_back(std::stoi(log.substr(at + 8)));
    return counts;
}

// The chain line's own waits, in place of the tests' short ones: a reading
// pass costs what it costs in service (the tray's activity picture among
// it), so what comes meanwhile piles up as it would there.
struct ServiceWaits {
    ScopedTiming readPoll{OrvaCards::kReadPollSetting, 100};
    ScopedTiming passPause{OrvaCards::kPassPauseSetting, 50};
    ScopedTiming quietPause{OrvaCards::kQuietPauseSetting, 400};
    ScopedTiming idlePause{OrvaComm::kIdlePauseSetting, 300};
    ScopedTiming trayBlink{OrvaCards::kTrayBlinkSetting, 200};
    ScopedTiming ackSettle{OrvaComm::kAckSettleSetting, 100};
    ScopedTiming beep{"card_beep", 200};
};

// Card `first`'s n reports, "d2" records whose zones are `first` and 00 to n-1.
std::vector<std::string> zoneReports(char first, int n) {
    std::vector<std::string> reports;
    for (int i = 0; i < n; ++i) reports.push_back("d2" + cidData(first + ZTString::format("%02d", i).str()));
    return reports;
}

// Cards 3 and 5 repeat their reports every 50 ms, 25 ms apart, 30 each,
// with line noise (1 to 4 bytes of 0x80 to 0xFE) about every 400 ms, at the
// line's own waits: the noise is dropped, neither card holds the other's
// acknowledgement up, and every report is acknowledged and stored once
// within 120 s. What an
// acknowledgement sets aside and hands back (the traffic log's "UNREAD")
// never passes one largest answer (40 bytes) per address of the bus.
void ReportedChain::serveTwoCards(FakeSerialDevice& dev, CardBusModel& bus, int reports) {
    ServiceWaits waits;
    dev.mapAs("COM2");
    addCardRow(3, 1, "COM2", false);
    addCardRow(5, 1, "COM2", false);
    bus.start();
    reload();
    ASSERT_NE(lineOn("COM2"), nullptr);
    EXPECT_TRUE(bus.waitDone(120000)) << bus.acknowledged(3) << " and " << bus.acknowledged(5) << " acknowledged";
    bus.stop();
    EXPECT_GT(bus.noiseBytes(), 0);
    for (int i = 0; i < reports; ++i) {
        for (const char* card : {"3", "5"}) {
            const std::string zone = card + ZTString::format("%02d", i).str();
            EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE CCC='" + zone + "'"), 1) << zone;
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia IN (3, 5)"), 2 * reports);
}

TEST_F(ReportedChain, TwoCardsWithNoiseHaveEveryReportStoredOnceAndAcknowledged) {
    FakeSerialDevice dev;
    const size_t logBefore = orva::test::readFile(PrintStream::trafficLogPath(ZTString("COM2")).str()).size();
    CardBusModel bus(dev);
    bus.card(3, zoneReports('3', 30), 50, 0).card(5, zoneReports('5', 30), 50, 25).noise(400);
    serveTwoCards(dev, bus, 30);
    for (int n : unreadCounts("COM2", logBefore)) EXPECT_LE(n, 16 * 40);
}

// Cards 3 and 5 at 4800 baud, each repeating its report every 200 ms, 10
// reports each, with noise bursts (1 to 4 bytes of 0x80 to 0xFE) inside
// their frames about every 200 ms, at the line's own waits. A copy with
// noise inside is still that copy: it is read as the report it carries, and
// it holds no acknowledgement back as a new report would. Every report is
// stored once and acknowledged, the slowest within 20 s.
TEST_F(ReportedChain, PacedCardsWithNoiseInsideFramesAreAcknowledgedWithinTheBound) {
    FakeSerialDevice dev;
    CardBusModel bus(dev);
    bus.card(3, zoneReports('3', 10), 200, 0).card(5, zoneReports('5', 10), 200, 100);
    bus.paced().noise(200, CardBusModel::NoiseAt::Inside);
    serveTwoCards(dev, bus, 10);
    const std::vector<double> seconds = bus.ackSeconds();
    ASSERT_EQ(seconds.size(), 20u);
    EXPECT_LT(*std::max_element(seconds.begin(), seconds.end()), 20.0);
}

// Four cards on one bus at 4800 baud, at the line's own waits: cards 3, 5
// and 7 repeat a report every 200 ms (about three quarters of the wire),
// card 9 sends none. At a start the reports wait already (no line has
// acknowledged them); at a reload they come as the line before began to read
// them. Each card's identification answer comes behind the other cards'
// frames: they are read past, and no card is taken for absent. With a fifth
// card configured that is not on the bus, that card alone is marked (and
// the cards after it are tested all the same). Every report is stored once.
struct BusyStart {
    const char* name;
    bool reload;
    bool silentCard;  // card 11, configured second, is not on the bus
};

class BusyBus : public ReportedChain, public ::testing::WithParamInterface<BusyStart> {};

TEST_P(BusyBus, EveryCardOnTheBusIsFoundAndEveryReportStoredOnce) {
    const BusyStart& row = GetParam();
    ServiceWaits waits;
    ScopedTiming probe(OrvaCards::kProbePauseSetting, 400);
    constexpr int kReports = 4;
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    CardBusModel bus(dev);
    bus.card(3, zoneReports('3', kReports), 200, 0)
        .card(5, zoneReports('5', kReports), 200, 60)
        .card(7, zoneReports('7', kReports), 200, 120)
        .card(9, {}, 200)
        .paced();
    std::vector<int> configured = {3, 5, 7, 9};
    if (row.silentCard) configured.insert(configured.begin() + 1, 11);
    for (int address : configured) addCardRow(address, 1, "COM2", false);
    auto marked = [&](int address) {
        return count(ZTString::format("SELECT count(*) FROM Zdarzenie WHERE linia=%d AND SS='04'", address).str());
    };
    std::vector<int> markedBefore;
    if (row.reload) {
        // The first build on a quiet bus; the reports begin once it has
        // identified the cards, and the reload comes while they are read.
        bus.start();
        reload();
        ASSERT_NE(lineOn("COM2"), nullptr);
        ASSERT_TRUE(waitFor([&] { return bus.copies(7)[0] >= 2; }, 10000));
        for (int address : configured) markedBefore.push_back(marked(address));
        reload();
    } else {
        for (int address : configured) markedBefore.push_back(marked(address));
        bus.waitingAtStart().start();
        kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
    }
    OrvaCards* line = lineOn("COM2");
    ASSERT_NE(line, nullptr);
    for (size_t i = 0; i < configured.size(); ++i) {
        const int address = configured[i];
        const bool absent = address == 11;
        EXPECT_EQ(marked(address) - markedBefore[i], absent ? 1 : 0) << "card " << address;
        Card* card = line->getCard(address);
        ASSERT_NE(card, nullptr) << "card " << address;
        EXPECT_EQ((card->getStateCard()->getState() & STATE_NOT_ANSWERING) != 0, absent) << "card " << address;
        if (!absent) {
            EXPECT_EQ(card->getKind(), CARD_ISA) << "card " << address << " identified";
        }
    }
    EXPECT_TRUE(bus.waitDone(60000)) << bus.acknowledged(3) << ", " << bus.acknowledged(5) << " and "
                                     << bus.acknowledged(7) << " acknowledged";
    bus.stop();
    for (const char card : {'3', '5', '7'}) {
        for (int i = 0; i < kReports; ++i) {
            const std::string zone = card + ZTString::format("%02d", i).str();
            EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE CCC='" + zone + "'"), 1) << zone;
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia IN (3, 5, 7, 9) AND SS<>'04'"), 3 * kReports);
}

INSTANTIATE_TEST_SUITE_P(
    StartAndReload, BusyBus,
    ::testing::Values(BusyStart{"Start", false, false}, BusyStart{"Reload", true, false},
                      BusyStart{"StartWithASilentCard", false, true}),
    [](const ::testing::TestParamInfo<BusyStart>& info) { return std::string(info.param.name); });

// A seeded check of the rule above, where noise lands: 1 to 16 cards (most
// often few), Contact ID or two-character records, at line speed or paced
// at 4800 baud, noise bursts of 1 to 20 bytes of 0x80 to 0xFE between and
// inside frames, at the line's own waits. After each run every report is
// acknowledged and stored exactly once, nothing else is stored, and the
// slowest acknowledgement is within the bound (20 s on a paced chain, 30 s
// at line speed). A few seeds run by default; ORVA_CHAIN_NOISE_SEEDS=n runs
// seeds 1 to n, ORVA_CHAIN_NOISE_SEED=s seed s alone.
std::vector<unsigned> noiseSeeds() {
    if (const char* one = std::getenv("ORVA_CHAIN_NOISE_SEED")) return {static_cast<unsigned>(std::stoul(one))};
    const char* many = std::getenv("ORVA_CHAIN_NOISE_SEEDS");
    const unsigned n = many ? static_cast<unsigned>(std::stoul(many)) : 3;
    std::vector<unsigned> seeds;
    for (unsigned s = 1; s <= n; ++s) seeds.push_back(s);
    return seeds;
}

class ChainNoise : public ReportedChain, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ChainNoise, EveryReportIsStoredOnceAndAcknowledgedWithinTheBound) {
    ServiceWaits waits;
    // The seed mixed, so that neighbouring seeds draw unlike runs.
    unsigned mixed = GetParam();
    mixed = (mixed ^ (mixed >> 16)) * 0x7feb352du;
    mixed = (mixed ^ (mixed >> 15)) * 0x846ca68bu;
    orva::test::ModelRandom random(mixed ^ (mixed >> 16));
    static constexpr int kCardCounts[] = {1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 8, 16};
    const int cards = kCardCounts[random.next(sizeof kCardCounts / sizeof kCardCounts[0])];
    const bool twoCharacter = random.next(2) == 1;
    const bool paced = random.next(2) == 1;
    const int reportsEach = 1 + static_cast<int>(random.next(cards > 4 ? 2 : 4));
    const int noiseMs = 100 + static_cast<int>(random.next(400));
    // A card repeats well within the second the acknowledgement waits for
    // its repetition; the cards begin at random moments within a second
    // per card, as alarms come (a paced bus is full with about four cards
    // repeating a Contact ID record at once every 200 ms, and each
    // acknowledgement waits for a quiet moment on it).
    const int periodMs = (paced ? 200 : 50) + static_cast<int>(random.next(paced ? 400 : 150));
    std::vector<int> addresses;
    for (int a = 0; a < 16; ++a) addresses.push_back(a);
    for (int i = 15; i > 0; --i) std::swap(addresses[static_cast<size_t>(i)], addresses[random.next(static_cast<unsigned>(i + 1))]);
    addresses.resize(static_cast<size_t>(cards));
    // Each report's own record: a zone (Contact ID) or a code (two characters).
    // (A code's second character is no "0", which would make the record's
    // account and code be read another way.)
    auto mark = [&](int address, int i) {
        return twoCharacter ? ZTString::format("%X%X", address, i + 1).str()
                            : ZTString::format("%03d", address * 10 + i).str();
    };
    const std::string schedule = ZTString::format(
        "seed %u: %d cards, %s records, %s, %d reports each, every %d ms, noise every %d ms", GetParam(), cards,
        twoCharacter ? "two-character" : "Contact ID", paced ? "paced 4800 baud" : "line speed", reportsEach, periodMs,
        noiseMs).str();
    SCOPED_TRACE(schedule);

    FakeSerialDevice dev;
    dev.mapAs("COM2");
    CardBusModel bus(dev);
    for (size_t c = 0; c < addresses.size(); ++c) {
        const int address = addresses[c];
        std::vector<std::string> reports;
        for (int i = 0; i < reportsEach; ++i)
            reports.push_back(twoCharacter ? "d0" "25121430" "05AB" + mark(address, i) + "00"
                                           : "d2" + cidData(mark(address, i)));
        bus.card(address, reports, periodMs, static_cast<int>(random.next(1000u * static_cast<unsigned>(cards))));
        addCardRow(address, 1, "COM2", false);
    }
    bus.noise(noiseMs, CardBusModel::NoiseAt::Anywhere, 20).seed(GetParam());
    if (paced) bus.paced();
    const int before = count("SELECT count(*) FROM Zdarzenie WHERE linia < 16");
    bus.start();
    reload();
    ASSERT_NE(lineOn("COM2"), nullptr);
    const double bound = paced ? 20.0 : 30.0;
    const bool done = bus.waitDone(1000 * cards + cards * reportsEach * static_cast<int>(bound) * 1000);
    bus.stop();
    const std::vector<double> seconds = bus.ackSeconds();
    const double slowest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    std::printf("[ chain noise ] %s: %zu of %d acknowledged, %d noise bytes, slowest %.1f s\n", schedule.c_str(),
                seconds.size(), cards * reportsEach, bus.noiseBytes(), slowest);
    EXPECT_TRUE(done);
    EXPECT_LT(slowest, bound);
    int stored = 0;
    for (int address : addresses) {
        for (int i = 0; i < reportsEach; ++i) {
            const std::string where = ZTString::format("linia=%d AND ", address).str() +
                                      (twoCharacter ? "XYZ='" : "CCC='") + mark(address, i) + "'";
            const int n = count("SELECT count(*) FROM Zdarzenie WHERE " + where);
            EXPECT_EQ(n, 1) << where;
            stored += n;
        }
    }
    if (count("SELECT count(*) FROM Zdarzenie WHERE linia < 16") - before != stored) {
        ADD_FAILURE() << "more than the reports stored";
        for (const auto& row : tdb->query("SELECT linia, XYZ, CCC, SS, kiedy FROM Zdarzenie WHERE linia < 16")) {
            std::string text;
            for (const std::string& cell : row) text += cell + " | ";
            std::printf("  stored: %s\n", text.c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChainNoise, ::testing::ValuesIn(noiseSeeds()));

// Right after its report's second copy a card sends another frame of its
// own five times, 50 ms apart, before it goes on repeating the report: its
// next report, or the report with a digit damaged (a report of its own, as
// the line reads it). Five reports so, at the line's own waits: each is
// stored once, whichever of its copies the acknowledgement comes at.
struct Interjection {
    const char* name;
    bool damaged;  // else the card's next report
};

class InterjectedFrames : public ReportedChain, public ::testing::WithParamInterface<Interjection> {};

TEST_P(InterjectedFrames, LeaveEveryReportStoredOnce) {
    ServiceWaits waits;
    const bool damaged = GetParam().damaged;
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    std::vector<std::string> reports;
    for (int i = 0; i <= 5; ++i) reports.push_back("d2" + cidData(ZTString::format("1%02d", i).str()));
    auto other = [&](int report) {
        return damaged ? "d2" + cidData(ZTString::format("9%02d", report).str()) : reports[static_cast<size_t>(report + 1)];
    };
    CardBusModel bus(dev);
    bus.card(3, reports, 50, 0, [&](int report, int copy) {
        return report < 5 && copy == 2 ? std::vector<std::string>(5, other(report)) : std::vector<std::string>{};
    });
    addCardRow(3, 1, "COM2", false);
    bus.start();
    reload();
    ASSERT_NE(lineOn("COM2"), nullptr);
    EXPECT_TRUE(bus.waitDone(60000)) << bus.acknowledged(3) << " acknowledged";
    bus.stop();
    for (int i = 0; i <= 5; ++i) {
        const std::string zone = ZTString::format("1%02d", i).str();
        EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE CCC='" + zone + "'"), 1) << zone;
        if (damaged && i < 5) {
            const std::string bad = ZTString::format("9%02d", i).str();
            EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE CCC='" + bad + "'"), 1) << bad;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NextReportOrDamagedCopy, InterjectedFrames,
                         ::testing::Values(Interjection{"NextReport", false}, Interjection{"DamagedCopy", true}),
                         [](const ::testing::TestParamInfo<Interjection>& info) { return std::string(info.param.name); });

// A module's link report whose ident cannot be read: the module repeats an
// unacknowledged report for ever, so it is logged and acknowledged, and
// nothing is stored of it.
TEST_F(LineChain, UnreadableModuleReportsAreLoggedAndAcknowledged) {
    const std::string cases[] = {
        "0A1B41ZZ43444546",                          // a pair that is no hex number
        std::string("0A1B41\x1B\x7F" "43444546"),  // control bytes
        std::string("0A1B41\x04\x01" "43444546"),  // raw nibbles are no hex digits in a report
        "0A1B4142434445-1",                          // nor is a sign
    };
    for (const std::string& data : cases) {
        SCOPED_TRACE(FakeSerialDevice::hex(data));
        OnDevice<TestChain> on(registry());
        ASSERT_TRUE(on.opened);
        auto* module = new QelmCard(3, ZTString("COM2"));
        module->setDirtyConfig(false);
        module->setLastIdent("0A1B414243444546");
        on.line.addCard(module);
        const int stored = count("SELECT count(*) FROM Zdarzenie");
        orva::test::ProgramLogCapture log;
        on.dev.repeatUntil(std::string("\x03x1") + data, 50, "\x03!").start();
        for (int pass = 0; pass < 100 && on.dev.received().find("\x03!") == std::string::npos; ++pass)
            on.line.runProcess();
        EXPECT_EQ(on.dev.finish(), "");
        EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie"), stored);
        EXPECT_EQ(module->getLastIdent().str(), "0A1BABCDEF") << "the last readable ident stays";
        bool logged = false;
        for (const std::string& rec : log.records())
            logged = logged || rec.find("Raport modulu 3 nieczytelny") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

// Card 3 is configured and truly absent; another card (5, which the line
// has no row for) keeps sending its report meanwhile. The not-available
// event of card 3 is stored and broadcast, but the server raised it, the
// card sent nothing: no acknowledgement goes to address 3, which a present
// card 3 would take for that of the report it was repeating.
TEST_F(LineChain, AnAbsentCardGivesItsNotAvailableEventAndNothingIsSentForIt) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    addCardRow(3, 1, "COM2");
    std::thread rebuild([&] { reload(); });
    // Card 5's report comes from the moment the event is stored, for
    // longer than an acknowledgement waits for a device to send.
    const bool raised = waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND SS='04'") > 0; },
                                20000);
    const std::string other = std::string("\x05") + "d2" + cidData("021");
    for (int i = 0; raised && i < 30; ++i) {
        dev.send(other);
        dev.readFor(50);
    }
    rebuild.join();
    ASSERT_TRUE(raised);
    ASSERT_NE(lineOn("COM2"), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND SS='04'"), 1);
    const int64_t id = std::stoll(tdb->scalar("SELECT id FROM Zdarzenie WHERE linia=3 AND SS='04'"));
    bool broadcast = false;
    for (const auto& notice : notices("EVENT")) broadcast = broadcast || notice.eventId() == id;
    EXPECT_TRUE(broadcast);
    EXPECT_EQ(dev.received().find("\x03!"), std::string::npos) << FakeSerialDevice::hex(dev.received());
}

// A reload finds card 3 repeating a report that the line before stored and
// had no acknowledgement for, and card 5 switched off: card 3's copies come
// while the new line probes card 5. They are card 3's answers, judged by what
// the line knows card 3 sent, not by card 5's empty history: the report is
// not stored again, and card 3 gets its acknowledgement.
TEST_F(LineChain, ACardRepeatingItsStoredReportWhileAnotherIsTestedHasItStoredOnce) {
    ScopedTiming ackPoll(OrvaComm::kAckPollSetting, 2);
    ScopedTiming found(OrvaComm::kFoundPauseSetting, 1);
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    const std::string copy = std::string("\x03") + "d2" + cidData();
    storedAndLeftUnacknowledged(dev, copy);
    if (HasFatalFailure()) return;

    // Card 3 answers its probe, then its copies (two at a time) answer the
    // first two probes of card 5.
    dev.reply("\x03RNG", "\x03r5", 1).reply("\x05RNG", copy + copy, 2).start();
    TestChain after(ZTString("COM2"), registry());
    after.addCard(new BaseCard(3, ZTString("COM2")));
    after.addCard(new BaseCard(5, ZTString("COM2")));
    EXPECT_TRUE(after.checkCards(nullptr, true));
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
    EXPECT_NE(dev.received().find("\x03!"), std::string::npos) << FakeSerialDevice::hex(dev.received());
}

// A card's first read of another record is no other report yet: the card
// takes a record only when it reads it twice alike, and a damaged copy of
// the report stored before the start reads once. It must not end that
// report's claim, or its clean copies after it are stored again.
TEST_F(LineChain, ADamagedCopyAfterTheStartLeavesTheReportStoredBeforeItStoredOnce) {
    ScopedTiming ackPoll(OrvaComm::kAckPollSetting, 2);
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    const std::string copy = std::string("\x03") + "d2" + cidData();
    std::string damaged = copy;
    damaged[11] = 'K';
    storedAndLeftUnacknowledged(dev, copy);
    if (HasFatalFailure()) return;
    // A start after an orderly end: the claim is read back from the file,
    // and the cards' history (the last report each stored) is gone.
    const auto claims = registry()->unacknowledgedOn(ZTString("COM2"));
    ASSERT_EQ(claims.size(), 1u);
    kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
    registry()->keepUnacknowledged(ZTString("COM2"), claims[0].first, claims[0].second, 2);

    TestChain after(ZTString("COM2"), registry());
    after.addCard(new BaseCard(3, ZTString("COM2")));
    ASSERT_TRUE(after.openComm());
    OrvaComm::PortHold hold(&after);
    // The card repeats until it is acknowledged: a copy is on its way while
    // the line reads the one before.
    dev.send(damaged);
    after.onRead();
    for (int i = 0; i < 3; ++i) {
        dev.send(copy + copy);
        after.onRead();
    }
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
    EXPECT_NE(dev.readWaiting().find("\x03!"), std::string::npos);
}

TEST_F(LineChain, RowsWhosePortCannotOpenGiveOneFailedOpenAndOneNotAvailableEachAndNoLine) {
    addCardRow(3, 1, "/dev/orva-no-such-port");
    addCardRow(4, 1, "/dev/orva-no-such-port");
    const int before = count("SELECT count(*) FROM Zdarzenie");
    reload();
    EXPECT_EQ(registry()->getOrva(ZTString("/dev/orva-no-such-port")), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie") - before, 3);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=255"), 1);
}

}  // namespace
}  // namespace linetest
