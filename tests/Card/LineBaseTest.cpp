// The line base: state texts and their broadcast, the progress texts of a
// search, the acknowledgement, the synoptic output, the settings upload, the
// port opening and the rewrite of the port's configuration rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Card/BaseCard.h"
#include "Card/IsaCard.h"
#include "Card/PciCard.h"
#include "Card/TimerCard.h"
#include "Event/systemEvent.h"
#include "Function/TableEvent.h"
#include "LineTestSupport.h"

using orva::test::bytesOf;

namespace linetest {
namespace {

TEST_F(LineTest, StateTextOfTheLine) {
    CountingLine line(ZTString("COM2"), registry());
    EXPECT_EQ(line.getTextStateCard().str(), "#PUSTO");
    line.addCard(new IsaCard(3, ZTString("COM2")));
    line.addCard(new PciCard(9, ZTString("COM2")));
    EXPECT_EQ(line.getTextStateCard().str(), "##3||0||0||1||COM2||##9||0||0||2||COM2||$$");
}

TEST_F(LineTest, StateBroadcastOnlyWhenDirty) {
    CountingLine line(ZTString("COM2"), registry());
    auto* card = new IsaCard(3, ZTString("COM2"));
    line.addCard(card);
    card->getStateCard()->setDirty(false);
    line.sendStateCard(card);
    EXPECT_TRUE(notices("CARD").empty());

    card->getStateCard()->setState(129);
    line.sendStateCard(card);
    const auto sent = notices("CARD");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "##3||129||0||1||COM2||$$");
    EXPECT_FALSE(card->getStateCard()->isDirty());
    line.sendStateCard(card);
    EXPECT_EQ(notices("CARD").size(), 1u);
}

TEST(LineProgress, ProgressTexts) {
    EXPECT_EQ(OrvaComm::progressInfoText("COM2", "EMPTY", 5, 1, 5).str(), "##COM2||5||1||EMPTY||5||$$");
    EXPECT_EQ(OrvaComm::progressInfoText("COM2", "EMPTY", 5, 0, -1).str(), "##COM2||5||0||EMPTY||FFFFFFFF||$$");
    EXPECT_EQ(OrvaComm::progressInfoText("COM10", "TEL.", 11, 2, 11).str(), "##COM10||B||2||TEL.||B||$$");
    const struct {
        int kind;
        const char* text;
    } kinds[] = {{0, ""},     {1, "TEL."},  {2, "TEL."}, {3, "ZUNK"}, {4, ""}, {5, "TCP/IP"},
                 {6, "MODEM"}, {7, "GSM"},  {8, ""},     {9, ""},     {10, ""}};
    for (const auto& k : kinds) EXPECT_STREQ(OrvaComm::progressTypeText(k.kind), k.text) << k.kind;
}

TEST_F(LineTest, AcknowledgementAboveFifteenSendsNothing) {
    OnDevice<OrvaCards> on(registry());
    ASSERT_TRUE(on.opened);
    EXPECT_TRUE(on.line.confirmToCard(255));
    EXPECT_TRUE(on.line.confirmToCard(16));
    EXPECT_EQ(on.dev.readFor(20), "");
}

// A chain line that reads one answer as its pass does (the address byte,
// then the card's answer) and leaves its handling to the test.
class ReadingChain : public OrvaCards {
public:
    using OrvaCards::OrvaCards;
    AnswerCard readOne() {
        const int address = readAddressCard();
        probe = std::make_unique<BaseCard>(address, getPort());
        return readAnswer(probe.get(), std::string(1, static_cast<char>(address)));
    }
    // What waits in the input.
    std::string waiting() {
        const int n = getStreamDataComm()->queue_in();
        return n > 0 ? getStreamDataComm()->readData(n).getString().str() : std::string();
    }

private:
    std::unique_ptr<BaseCard> probe;
};

TEST_F(LineTest, AcknowledgementOfASilentDeviceGivesUpAfterASecond) {
    OnDevice<ReadingChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.send("\x0Fme");
    ASSERT_EQ(on.line.readOne().getDecode().str(), "#ME");
    orva::Clock::setManual(1700000000000, true);  // the polls pass on the program clock
    const int64_t before = orva::Clock::ticksMs();
    EXPECT_FALSE(on.line.confirmToCard(15));
    EXPECT_EQ(orva::Clock::ticksMs() - before, 1000);  // 100 polls of 10 ms
    orva::Clock::setReal();
    EXPECT_EQ(on.dev.readFor(20), "");
}

TEST_F(LineTest, AcknowledgementWaitsForTheRepeatThenWritesAddressAndBang) {
    OnDevice<ReadingChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.send("\x07me");
    ASSERT_EQ(on.line.readOne().getDecode().str(), "#ME");
    on.dev.pause(100).answer("\x07me").start();
    EXPECT_TRUE(on.line.confirmToCard(7));
    EXPECT_EQ(on.dev.finish(), "");
    EXPECT_EQ(on.dev.readBytes(2), "\x07!");
}

// The acknowledgement names no report: the card applies it to what it is
// sending. It goes out only while the card sends copies of the answer read;
// from the first byte that is no copy, the input is the next answer's, and
// a copy begun and never finished is left for the next read too. Other
// cards' answers on the bus say nothing of what card 7 sends: they are let
// by and read next.
TEST_F(LineTest, AnAcknowledgementGoesOutOnlyWhileTheCardRepeatsTheAnswerRead) {
    const struct {
        const char* name;
        std::string sent;  // by the card after the answer was read
        bool written;
        std::string left;  // for the next read
    } cases[] = {
        {"copies", "\x07me\x07me", true, ""},
        {"a copy, then the next answer", "\x07me\x07" "al", false, "\x07" "al"},
        {"the next answer", "\x07" "al", false, "\x07" "al"},
        // "\x07!" names card 7 alone: another card's answers are let by.
        {"another card's answer, then a copy", "\x05" "al\x07me\x05me", true, "\x05" "al\x05me"},
        {"another card's answer begun", "\x05" "a", false, "\x05" "a"},
        {"a copy begun and never finished", "\x07m", false, "\x07m"},
        {"no answer read", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnDevice<ReadingChain> on(registry());
        ASSERT_TRUE(on.opened);
        if (!c.sent.empty()) {
            on.dev.send("\x07me");
            ASSERT_EQ(on.line.readOne().getDecode().str(), "#ME");
            on.dev.send(c.sent);
        } else {
            on.dev.send("\x07me");  // waiting, but never read as an answer
        }
        EXPECT_EQ(on.line.confirmToCard(7), c.written);
        EXPECT_EQ(on.dev.readFor(20).find('!') != std::string::npos, c.written);
        EXPECT_EQ(on.line.waiting(), c.sent.empty() ? "\x07me" : c.left);
    }
}

// After its acknowledgement the card sends another copy and begins one
// more: the settling pause takes in the copy and keeps the one begun, which
// the next read sees as a repeat.
TEST_F(LineTest, TheSettlingPauseKeepsACopyBegunForTheNextRead) {
    ScopedTiming settle(OrvaComm::kAckSettleSetting, 100);
    OnDevice<ReadingChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.send("\x07me");
    ASSERT_EQ(on.line.readOne().getDecode().str(), "#ME");
    on.dev.answer("\x07me").expect("\x07!").answer("\x07me\x07m").start();
    EXPECT_TRUE(on.line.confirmToCard(7));
    EXPECT_EQ(on.dev.finish(), "");
    EXPECT_EQ(on.line.waiting(), "\x07m");
}

// A copy on its way when the acknowledgement went out (begun during the
// settling pause, finished after it) began before the card took the
// acknowledgement: it is the acknowledged answer's, taken in whole, and
// nothing of it is left to be read as a repeat and acknowledged again,
// which a card gone on to its next report would take for that one's.
TEST_F(LineTest, ACopyOnItsWayWhenTheAcknowledgementWentOutIsTakenInWhole) {
    ScopedTiming settle(OrvaComm::kAckSettleSetting, 100);
    OnDevice<ReadingChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.send("\x07me");
    ASSERT_EQ(on.line.readOne().getDecode().str(), "#ME");
    on.dev.answer("\x07me").expect("\x07!").answer("\x07m").pause(150).answer("e").start();
    EXPECT_TRUE(on.line.confirmToCard(7));
    EXPECT_EQ(on.dev.finish(), "");
    EXPECT_EQ(on.line.waiting(), "");
}

// A line whose synoptic pieces are recorded before they go to the port.
class RecordingLine : public OrvaComm {
public:
    using OrvaComm::OrvaComm;
    void write(const ByteArray& piece) override {
        sizes.push_back(piece.getLength());
        OrvaComm::write(piece);
    }
    std::vector<int> sizes;
};

TEST_F(LineTest, SynopticBlockGoesOutInPiecesOf300) {
    OnDevice<RecordingLine> on(registry());
    ASSERT_TRUE(on.opened);
    std::string block(650, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    EXPECT_EQ(sendSynoptic(bytesOf(block), on.line), 650);
    EXPECT_EQ(on.line.sizes, (std::vector<int>{300, 300, 50}));
    EXPECT_EQ(on.dev.readBytes(650), block);
}

TEST_F(LineTest, SettingsUploadSkipsACardThatDoesNotAnswer) {
    OnDevice<CountingLine> on(registry());
    ASSERT_TRUE(on.opened);
    auto* silent = new IsaCard(3, ZTString("COM2"));
    auto* live = new IsaCard(4, ZTString("COM2"));
    on.line.addCard(silent);
    on.line.addCard(live);
    silent->setDirtyConfig(true);
    live->setDirtyConfig(true);
    silent->getStateCard()->setFlag(STATE_NOT_ANSWERING);
    EXPECT_TRUE(on.line.onConfigCard(-1));
    EXPECT_TRUE(silent->isDirtyConfig());
    EXPECT_FALSE(live->isDirtyConfig());
    EXPECT_EQ(live->getStateCard()->getState(), 0);  // bit 256 set during the upload only
    EXPECT_EQ(on.dev.readBytes(4), "\x04SRB");
    // Two CARD notices of the live card: upload on, upload off.
    const auto sent = notices("CARD");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "##4||256||0||1||COM2||$$");
    EXPECT_EQ(sent[1].text, "##4||0||0||1||COM2||$$");
    EXPECT_FALSE(on.line.onConfigCard(-1));  // nothing pending any more
}

TEST_F(LineTest, PortThatCannotOpenRaisesOneEventAndClosesTheLine) {
    CountingLine line(ZTString("/dev/orva-no-such-port"), registry());
    EXPECT_FALSE(line.openComm());
    EXPECT_EQ(line.getPort().str(), "---");
    EXPECT_FALSE(line.openComm());
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=255"), 1);
}

TEST_F(LineTest, ConfigRowsRewrite) {
    CountingLine closed(ZTString("---"), registry());
    closed.addCard(new IsaCard(3, ZTString("---")));
    EXPECT_TRUE(closed.setConfigSQL().empty());

    addCardRow(1, 1, "COM2");
    addCardRow(2, 1, "COM2");
    addCardRow(5, 1, "COM4");
    CountingLine line(ZTString("COM2"), registry());
    auto* isa = new IsaCard(3, ZTString("COM2"));
    isa->setBeeper(false);
    auto* pci = new PciCard(9, ZTString("COM2"));
    pci->setVersion("TEL. v. 1.23");
    pci->setFailure(2);
    pci->setFiltr(10);
    line.addCard(isa);
    line.addCard(pci);
    const SQLStatement rewrite = line.setConfigSQL();
    EXPECT_EQ(rewrite.size(), 3u);
    EXPECT_EQ(db.insertSQL(rewrite).str(), "");
    const auto rows = tdb->query("SELECT value, kind, serial, beeper, ring, version, time, count, failure, filtr "
                                 "FROM config WHERE name='card' ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"5", "1", "COM4", "true", "1", "", "0", "0", "0", "0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"3", "1", "COM2", "false", "1", "", "0", "0", "0", "0"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"9", "2", "COM2", "true", "1", "TEL. v. 1.23", "0", "0", "2", "10"}));
}

TEST_F(LineTest, ConfigRowsRewriteThatFailsKeepsTheOldRows) {
    addCardRow(1, 1, "COM2");
    addCardRow(2, 1, "COM2");
    // The second insert of the rewrite fails.
    tdb->exec("CREATE TRIGGER fail_second BEFORE INSERT ON config WHEN NEW.value='9' "
              "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    CountingLine line(ZTString("COM2"), registry());
    line.addCard(new IsaCard(3, ZTString("COM2")));
    line.addCard(new PciCard(9, ZTString("COM2")));
    EXPECT_NE(db.insertSQL(line.setConfigSQL()).str(), "");
    const auto rows = tdb->query("SELECT value FROM config WHERE name='card' AND serial='COM2' ORDER BY rowid");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
}

TEST_F(LineTest, PortNameWithQuotesIsBoundNotPasted) {
    const std::string port = "COM2'; DROP TABLE config; --";
    CountingLine line(ZTString(port.c_str()), registry());
    line.addCard(new IsaCard(3, ZTString(port.c_str())));
    EXPECT_EQ(db.insertSQL(line.setConfigSQL()).str(), "");
    EXPECT_EQ(tdb->scalar("SELECT serial FROM config WHERE name='card'"), port);
}

TEST_F(LineTest, LineFailuresInTheRegisterMarkTheirCards) {
    CountingLine line(ZTString("COM2"), registry());
    auto* card3 = new IsaCard(3, ZTString("COM2"));
    auto* card4 = new IsaCard(4, ZTString("COM2"));
    line.addCard(card3);
    line.addCard(card4);
    systemEvent failure(3);
    failure.setFailureLine();
    failure.onDecode(&db);
    kontener->getTableEvent()->addEvent(&failure);
    line.updateStateOnCard();
    EXPECT_TRUE(card3->getStateCard()->isSetFlag(STATE_LINE_FAILURE));
    EXPECT_FALSE(card4->getStateCard()->isSetFlag(STATE_LINE_FAILURE));
}

TEST_F(LineTest, IdleStepEndsTheHistoryPhaseAfterElevenPasses) {
    CountingLine line(ZTString("COM2"), registry());
    for (int i = 0; i < 10; ++i) line.setParamConfig();
    EXPECT_TRUE(line.isHist());
    line.setParamConfig();
    EXPECT_FALSE(line.isHist());
    EXPECT_EQ(line.getTimerHist(), 0);
    EXPECT_EQ(kontener->getTaskIconState(), 1);
}

TEST_F(LineTest, ReloadMarksTheLineAndReturnsTheCardCount) {
    addCardRow(3, 1, "COM2", false, 7, 0);
    CountingLine line(ZTString("COM2"), registry());
    auto* card = new IsaCard(3, ZTString("COM2"));
    line.addCard(card);
    EXPECT_FALSE(line.isDirtyConfig());
    EXPECT_EQ(line.setConfigCard(), 1);
    EXPECT_TRUE(line.isDirtyConfig());
    EXPECT_FALSE(card->isBeeper());
    EXPECT_EQ(card->getFailure(), 7);
    CountingLine empty(ZTString("COM3"), registry());
    EXPECT_EQ(empty.setConfigCard(), 0);
    EXPECT_FALSE(empty.isDirtyConfig());
}

}  // namespace
}  // namespace linetest
