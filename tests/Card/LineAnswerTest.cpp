// The answer handling: per decode tag, the events stored, the
// acknowledgements and the card states sent; the event record's repeat,
// filter and store-failure rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Card/IsaCard.h"
#include "Card/LastCommand.h"
#include "Event/Event.h"
#include "Function/TableEvent.h"
#include "LineTestSupport.h"

using orva::test::bytesOf;

namespace linetest {
namespace {

// Builds an answer for the card at the given address, with its decode tag, command bytes and data
// bytes; code and data default to empty for tags that carry no payload.
AnswerCard answerOf(int address, const char* tag, const std::string& code = "", const std::string& data = "") {
    AnswerCard a;
    a.setAddress(address);
    a.setDecode(ZTString(tag));
    a.setCommand(bytesOf(code));
    a.setData(bytesOf(data));
    return a;
}

// Each test gets a CountingLine on port COM2 holding one IsaCard at address 3; line->confirmed
// collects the addresses that were acknowledged.
class LineAnswer : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        line = std::make_unique<CountingLine>(ZTString("COM2"), registry());
        // The fixture keeps card only as a raw pointer and never deletes it; the card is handed to
        // the line through addCard.
        card = new IsaCard(3, ZTString("COM2"));
        line->addCard(card);
    }
    void TearDown() override {
        // The line is destroyed before the base fixture tears down, so it goes while what the base
        // set up is still in place.
        line.reset();
        LineTest::TearDown();
    }
    // Rows build up across the steps of a test, so the tests compare counts taken before and after
    // a decode.
    int events() { return count("SELECT count(*) FROM Zdarzenie"); }

    std::unique_ptr<CountingLine> line;
    IsaCard* card = nullptr;
};

// Each case sets the card's state and dirty flag, decodes one answer, then checks the return
// value, the new rows, the acknowledgements and any CARD notice.
TEST_F(LineAnswer, EveryTag) {
    // The two literals join into one 16-character string, used as the data of the #X0 answer.
    const std::string ident = "1234" "414243444546";
    struct Case {
        const char* name;
        AnswerCard answer;
        // The state written into the card before decoding. For example, the restart case starts at
        // 4|8 = 12 and expects 4 in the notice, so bit 8 is cleared.
        int stateBefore;
        bool result;
        int events;
        // The number of entries expected in confirmed. #N1 expects two, while #RG, #NR and #WD
        // change the state without any acknowledgement.
        int acks;
        const char* cardText;  // the CARD notice, or none
    } cases[] = {
        {"ok", answerOf(3, "#OK"), 0, false, 0, 0, nullptr},
        {"err", answerOf(3, "#ERR"), 0, true, 0, 0, "##3||0||0||1||COM2||$$"},
        {"error", answerOf(3, "#ERROR"), 0, true, 0, 0, nullptr},
        {"restart keeps only bit 4", answerOf(3, "#RS"), 4 | 8, true, 1, 1, "##3||4||0||1||COM2||$$"},
        {"monitoring failure", answerOf(3, "#N1"), 0, true, 1, 2, "##3||0||0||1||COM2||$$"},
        {"monitoring", answerOf(3, "#N2"), 0, true, 0, 1, "##3||0||0||1||COM2||$$"},
        {"clock", answerOf(3, "#AC"), 0, true, 1, 1, nullptr},
        {"line failure", answerOf(3, "#AL"), 1, true, 1, 1, "##3||1||0||1||COM2||$$"},
        {"line restore", answerOf(3, "#RL"), 0, true, 1, 1, "##3||0||0||1||COM2||$$"},
        {"me", answerOf(3, "#ME"), 0, true, 0, 1, nullptr},
        {"id, ident no number", answerOf(3, "#ID"), 0, true, 0, 1, nullptr},
        {"ring", answerOf(3, "#RG"), 8, true, 0, 0, "##3||8||0||1||COM2||$$"},
        {"ring end", answerOf(3, "#NR"), 0, true, 0, 0, "##3||0||0||1||COM2||$$"},
        {"wd", answerOf(3, "#WD"), 64, true, 0, 0, "##3||64||0||1||COM2||$$"},
        {"module link lost", answerOf(3, "#X0", "x0", ident), 0, true, 1, 1, nullptr},
        {"module report unreadable", answerOf(3, "#X1", "x1", "ZZ34"), 0, true, 0, 1, nullptr},
        {"status of a card that is no module", answerOf(3, "#ST", "st", std::string(26, '0')), 0, true, 0, 0, nullptr},
        {"sms waits, card is no module", answerOf(3, "#G8"), 0, true, 0, 0, nullptr},
        {"identification", answerOf(3, "#CARD", "r5"), 0, true, 0, 0, nullptr},
        {"empty", answerOf(3, "#EMPTY"), 0, true, 0, 0, nullptr},
        {"record", answerOf(3, "#EVENT", "d2", cidData()), 0, true, 1, 1, "##3||0||0||1||COM2||$$"},
        {"same record again", answerOf(3, "#EVENT", "d2", cidData()), 0, false, 0, 1, "##3||0||0||1||COM2||$$"},
        {"record type without event", answerOf(3, "#EVENT", "m0", std::string(16, '1')), 0, false, 0, 1,
         "##3||0||0||1||COM2||$$"},
        {"record that cannot be read", answerOf(3, "#EVENT", "d2", "25121430XXXX1130"), 0, false, 0, 1,
         "##3||0||0||1||COM2||$$"},
        {"unknown tag", answerOf(3, "#ZZ"), 0, true, 0, 0, nullptr},
    };
    // This is set once before the loop, so every case, #ID included, runs against the same last
    // ident.
    card->setLastIdent("----");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->getStateCard()->setState(c.stateBefore);
        // The card is marked dirty exactly in the cases that expect a CARD notice.
        card->getStateCard()->setDirty(c.cardText != nullptr);
        const int eventsBefore = events();
        line->confirmed.clear();
        // Only #EVENT answers are first set as the card's actual last command, as the other record
        // tests also do before decoding.
        if (c.answer.getDecode().str() == "#EVENT") card->getLastCommand()->setActual(c.answer);
        EXPECT_EQ(line->onDecode(card, c.answer, false), c.result);
        // The "same record again" case follows "record" with identical data. It expects false and
        // no new row, yet still one acknowledgement.
        EXPECT_EQ(events() - eventsBefore, c.events);
        EXPECT_EQ(static_cast<int>(line->confirmed.size()), c.acks);
        // Every acknowledgement must name address 3, the card's own address.
        for (int a : line->confirmed) EXPECT_EQ(a, 3);
        const auto sent = notices("CARD");
        if (c.cardText) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].text, c.cardText);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Clearing taken between cases keeps one case's notices from being counted in the next.
        taken.clear();
    }
}

TEST_F(LineAnswer, RestartMarksTheSettingsAndRestoresLineFailures) {
    card->setDirtyConfig(false);
    line->onDecode(card, answerOf(3, "#AL"), false);
    // The #AL line failure is the single entry held in the table's event array before the restart
    // arrives.
    ASSERT_EQ(kontener->getTableEvent()->getArrayEvent()->size(), 1);
    line->onDecode(card, answerOf(3, "#RS"), false);
    // The restart marks the card's configuration dirty; the flag was cleared at the start to show
    // this.
    EXPECT_TRUE(card->isDirtyConfig());
    // The restart is stored; the restore is not, but ends the line failure.
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie"), 3);  // the first row, failure, restart
}

TEST_F(LineAnswer, RecordCarriesItsFieldsAndTimeInTheHistoryPhase) {
    const AnswerCard record = answerOf(3, "#EVENT", "d2", cidData("015", "01010001"));
    card->getLastCommand()->setActual(record);
    // The third argument is true here, unlike in the other tests, and the record must still be
    // stored.
    ASSERT_TRUE(line->onDecode(card, record, true));
    // substr(kiedy, 6, 11) keeps 11 characters starting at the sixth, compared below with "01-01
    // 00:01".
    const auto rows = tdb->query("SELECT linia, ident, Q, XYZ, SS, CCC, substr(kiedy, 6, 11) FROM Zdarzenie "
                                 "WHERE linia=3");
    ASSERT_EQ(rows.size(), 1u);
    // The ident column is expected as the decimal text of 0x05AB, that is "1451".
    EXPECT_EQ(rows[0], (std::vector<std::string>{"3", std::to_string(0x05AB), "1", "130", "01", "015", "01-01 00:01"}));
    const auto sent = notices("EVENT");
    ASSERT_EQ(sent.size(), 1u);
}

TEST_F(LineAnswer, FailedStoreIsNeitherAcknowledgedNorRememberedAsSaved) {
    addStation(0x05AB, 1);
    card->setFiltr(10);
    tdb->exec("CREATE TABLE gate (n INTEGER)");
    tdb->exec("INSERT INTO gate VALUES (1)");
    // The trigger aborts every insert into Zdarzenie while gate holds a row, which forces the
    // store to fail.
    tdb->exec("CREATE TRIGGER forced_failure BEFORE INSERT ON Zdarzenie WHEN (SELECT count(*) FROM gate) > 0 "
              "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    const AnswerCard record = answerOf(3, "#EVENT", "d2", cidData());
    card->getLastCommand()->setActual(record);
    // A failed store returns false, sends no acknowledgement and leaves no row.
    EXPECT_FALSE(line->onDecode(card, record, false));
    EXPECT_TRUE(line->confirmed.empty());
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 0);

    // Removing the gate row through the program's own db lets inserts succeed again; the call is
    // expected to return empty text.
    EXPECT_EQ(db.insertSQL(ZTString("DELETE FROM gate;")).str(), "");
    // The actual command is set again before the retry, just as before the first attempt.
    card->getLastCommand()->setActual(record);
    EXPECT_TRUE(line->onDecode(card, record, false));
    EXPECT_EQ(line->confirmed, (std::vector<int>{3}));
    // Stored as a new alarm, not as a same-code repeat of the failed one.
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
    EXPECT_NE(tdb->scalar("SELECT obsl FROM Zdarzenie WHERE linia=3"), "18");
}

// A report stored by a line that ended before acknowledging it comes again
// to the port's next line, whose card has an empty history: it is the
// repeat of the last report stored from that port and address.
TEST_F(LineAnswer, TheNextLineOfThePortKnowsTheLastStoredReport) {
    const AnswerCard record = answerOf(3, "#EVENT", "d2", cidData());
    card->getLastCommand()->setActual(record);
    ASSERT_TRUE(line->onDecode(card, record, false));
    // The first line stores the record and is then destroyed without any further answer.
    line.reset();

    CountingLine again(ZTString("COM2"), registry());
    auto* fresh = new IsaCard(3, ZTString("COM2"));
    again.addCard(fresh);
    fresh->getLastCommand()->setActual(record);
    // The fresh card on the same port treats the record as a repeat: it returns false and adds no
    // row, but still acknowledges address 3.
    EXPECT_FALSE(again.onDecode(fresh, record, false));
    EXPECT_EQ(again.confirmed, (std::vector<int>{3}));
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);

    // The same address on another port is another card.
    CountingLine other(ZTString("COM3"), registry());
    auto* elsewhere = new IsaCard(3, ZTString("COM3"));
    other.addCard(elsewhere);
    elsewhere->getLastCommand()->setActual(record);
    // On COM3 the same record counts as new, so the row count rises to 2.
    EXPECT_TRUE(other.onDecode(elsewhere, record, false));
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 2);
}

TEST_F(LineAnswer, RecordRestartsTheCardsCounters) {
    card->setFailure(2);
    card->setTime(3);
    card->setFailureNoData(true);
    card->setTimerFail(0);
    // These values are set before decoding so that each reset below shows up.
    card->setTries(5);
    const AnswerCard record = answerOf(3, "#EVENT", "d2", cidData());
    card->getLastCommand()->setActual(record);
    ASSERT_TRUE(line->onDecode(card, record, false));
    EXPECT_FALSE(card->isFailureNoData());
    // After a stored record the counters hold fixed values: timerFail 120, tries -1 and timer 180,
    // whatever they were before.
    EXPECT_EQ(card->getTimerFail(), 120);
    EXPECT_EQ(card->getTries(), -1);
    EXPECT_EQ(card->getTimer(), 180);
}

}  // namespace
}  // namespace linetest
