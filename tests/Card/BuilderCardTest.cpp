// The card factory: cards from configuration rows and from identification answers.
#include "Card/BuilderCard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "Card/BaseCard.h"
#include "Card/GsmCard.h"
#include "Card/IsaCard.h"
#include "Card/KeltaCard.h"
#include "Card/ModemCard.h"
#include "Card/PciCard.h"
#include "Card/QelmCard.h"
#include "Card/SiaCard.h"
#include "Card/VisonicCard.h"
#include "Card/ZunkCard.h"
#include "Card/CardDbTest.h"
#include "IO/SerialTestUtil.h"
#include "Util/CException.h"
#include "support/ProgramLog.h"

using orva::test::bytesOf;

namespace {

// Fixture that holds one query result of card rows for a single port; each load frees the previous
// result, so the fixture owns at most one table at a time.
class CardFactoryRows : public CardDbTest {
protected:
    // Frees the last loaded result before the base fixture closes the database.
    void TearDown() override {
        db.FreeTable(rows.result);
        CardDbTest::TearDown();
    }
    // The port's rows as a line reads them.
    void load(const char* port) {
        db.FreeTable(rows.result);
        // The freed result is replaced by a default one, so TearDown or the next load does not
        // free the old table a second time.
        rows = DataBase::ResultStruct();
        db.getTable("SELECT * FROM config WHERE name='card' AND serial=?;", {port}, &rows);
    }
    // The builder takes the offset of a row's first cell in the flat result, and row 0 holds the
    // column names, so row r starts at r * nColumn; with the eleven config columns, row 1 starts
    // at cell 11.
    std::unique_ptr<Card> build(int row) { return std::unique_ptr<Card>(BuilderCard::builder(rows, row * rows.nColumn)); }

    DataBase::ResultStruct rows;
};

TEST_F(CardFactoryRows, EveryKindGivesItsClass) {
    // Indexed by kind 0 to 10; kinds 4 and 7 both give GsmCard, and kind 11 has no entry because
    // it gives no card.
    const std::type_info* classes[] = {&typeid(BaseCard),  &typeid(IsaCard),   &typeid(PciCard),
                                       &typeid(ZunkCard),  &typeid(GsmCard),   &typeid(QelmCard),
                                       &typeid(ModemCard), &typeid(GsmCard),   &typeid(SiaCard),
                                       &typeid(VisonicCard), &typeid(KeltaCard)};
    // Each row's settings are derived from its kind so a mixed-up row shows; kind 3 gives address
    // 4, beeper true, ring 3, time 13, failure 23 and filtr 33.
    for (int kind = 0; kind <= 11; ++kind) {
        // Address kind + 1, settings that tell the rows apart.
        tdb.exec("INSERT INTO config VALUES ('card', ?, ?, 'COM4', ?, ?, 'TEL. v. 1.23', ?, 2, ?, ?)",
                 {std::to_string(kind + 1), std::to_string(kind), kind % 2 ? "true" : "false",
                  std::to_string(kind % 10), std::to_string(kind + 10), std::to_string(kind + 20),
                  std::to_string(kind + 30)});
    }
    // A row on another port; the count of 12 below shows the serial filter leaves it out.
    tdb.exec("INSERT INTO config VALUES ('card', '0', 1, 'COM9', 'true', '1', '', 0, 0, 0, 0)");
    load("COM4");
    ASSERT_EQ(rows.nRow, 12);
    // Starts at 1 because row 0 of the result holds the column names, so kind = row - 1.
    for (int row = 1; row <= rows.nRow; ++row) {
        std::unique_ptr<Card> card = build(row);
        const int kind = row - 1;
        if (kind == 11) {
            EXPECT_EQ(card, nullptr) << "kind 11";
            continue;
        }
        ASSERT_NE(card, nullptr) << kind;
        EXPECT_EQ(typeid(*card), *classes[kind]) << kind;
        EXPECT_EQ(card->getKind(), kind);
        EXPECT_EQ(card->getAddress(), kind + 1);
        EXPECT_EQ(card->getSerial().str(), "COM4");
        EXPECT_EQ(card->isBeeper(), kind % 2 == 1);
        EXPECT_EQ(card->getRing(), kind % 10);
        EXPECT_EQ(card->getTime(), kind + 10);
        EXPECT_EQ(card->getCount(), 2);
        EXPECT_EQ(card->getFailure(), kind + 20);
        EXPECT_EQ(card->getFiltr(), kind + 30);
        // Both timers are their settings times 60: kind 3 has time 13, so the timer is 780, and
        // failure 23, so the fail timer is 1380.
        EXPECT_EQ(card->getTimer(), (kind + 10) * 60);
        EXPECT_EQ(card->getTimerFail(), (kind + 20) * 60);
        EXPECT_EQ(card->getVersion().str(), "") << "the stored version is not read back";
        // A QELM module starts with its configuration and tables to send.
        EXPECT_EQ(card->isDirtyConfig(), kind == CARD_QELM) << "the ring setting is not marked waiting";
    }
}

TEST_F(CardFactoryRows, CellThatIsNoNumberRaises) {
    // The count cell is empty, so converting it raises; the second row fails on its address cell
    // 'x' instead.
    tdb.exec("INSERT INTO config VALUES ('card', '1', 1, 'COM4', 'true', '1', '', 1, '', 1, 1)");
    tdb.exec("INSERT INTO config VALUES ('card', 'x', 1, 'COM5', 'true', '1', '', 1, 1, 1, 1)");
    load("COM4");
    // The exception leaves build before any unique_ptr is made, so nothing needs freeing.
    EXPECT_THROW(build(1), NumberFormatException) << "empty count cell";
    load("COM5");
    EXPECT_THROW(build(1), NumberFormatException) << "address";
}

TEST_F(CardFactoryRows, RowOutsideTheResultGivesNone) {
    tdb.exec("INSERT INTO config VALUES ('card', '1', 1, 'COM4', 'true', '1', '', 1, 1, 1, 1)");
    load("COM4");
    // With one data row, row 2 lies past the result and row 0 is the header; both give no card
    // rather than reading outside the table.
    EXPECT_EQ(build(2), nullptr);
    EXPECT_EQ(build(0), nullptr) << "the column names are no row";
}

// An identification answer read by a probe at `probeAddress` on COM6.
std::unique_ptr<Card> identify(int probeAddress, int answerAddress, const std::string& code,
                               const std::string& data) {
    // The card is built from this probe's port together with the answer; the cases below show it
    // takes COM6 and the base defaults.
    BaseCard probe(probeAddress, "COM6");
    AnswerCard a;
    a.setAddress(answerAddress);
    a.setCommand(bytesOf(code));
    a.setData(bytesOf(data));
    // The bus decoder tags identification answers "#CARD", so the answer is shaped as one read
    // from the line.
    a.setDecode("#CARD");
    return std::unique_ptr<Card>(BuilderCard::builder(&probe, a));
}

// Each case gives the class and kind an answer code makes and the version text built from its
// data; in "s1", "234" becomes "SIA. 2.34", and "tg" needs six digits, so "123" gives none.
TEST(CardFactoryAnswers, CodesGiveTheirCardsAndVersions) {
    struct Case {
        std::string code, data;
        const std::type_info* cls;  // nullptr: no card
        int kind;
        const char* version;
    } cases[] = {
        {"r5", "", &typeid(IsaCard), 1, ""},
        {"s1", "234", &typeid(SiaCard), 8, "SIA. 2.34"},
        {"kelta", "", &typeid(KeltaCard), 10, "KELTA"},
        {"vs", "", &typeid(VisonicCard), 9, "VISONIC"},
        {"v1", "123", &typeid(PciCard), 2, "TEL. v. 1.23"},
        {"tv", "321", &typeid(ZunkCard), 3, "ZUNK v. 3.21"},
        {"tg", "123456", &typeid(GsmCard), 4, "ZUNK v. 1.23 GSM v. 4.56"},
        {"tg", "123", nullptr, 0, nullptr},
        {"ti", "105", &typeid(QelmCard), 5, "TCP/IP v. 1.05"},
        {"gg", "31323334", &typeid(GsmCard), 7, "VKD-5s v. 1234"},
        {"gg", "32303130", &typeid(GsmCard), 7, "VKD-6s v. 2010"},
        {"gg", "34303130", &typeid(GsmCard), 7, "QLT-7s v. 4010"},
        {"gg", "39303130", &typeid(GsmCard), 7, "GSMs v. 9010"},
        {"gg", "3132", nullptr, 0, nullptr},
        {"gg", "3132333G", nullptr, 0, nullptr},
        {"tm", "", &typeid(ModemCard), 6, "MODEM"},
        {"ok", "", nullptr, 0, nullptr},
        {"", "", nullptr, 0, nullptr},
        // Device texts are stored and shown: no control bytes, no separators.
        {"v1", std::string("\x01|\x7F", 3), &typeid(PciCard), 2, "TEL. v. ?.|?"},
        {"gg", "317C7C01", &typeid(GsmCard), 7, "VKD-5s v. 1|/?"},
    };
    // Probe and answer share address 5, so only the code and data decide whether a card is made.
    for (const Case& c : cases) {
        std::unique_ptr<Card> card = identify(5, 5, c.code, c.data);
        if (!c.cls) {
            EXPECT_EQ(card, nullptr) << c.code << " " << c.data;
            continue;
        }
        ASSERT_NE(card, nullptr) << c.code << " " << c.data;
        EXPECT_EQ(typeid(*card), *c.cls) << c.code;
        EXPECT_EQ(card->getKind(), c.kind) << c.code;
        EXPECT_EQ(card->getVersion().str(), c.version) << c.code;
        EXPECT_EQ(card->getAddress(), 5);
        EXPECT_EQ(card->getSerial().str(), "COM6");
        EXPECT_EQ(card->getRing(), 1) << "base defaults";
        // Only a QELM card starts with its configuration marked waiting to be sent.
        EXPECT_EQ(card->isDirtyConfig(), c.kind == CARD_QELM) << c.code;
    }
}

// The answer's address 5 differs from the probe's 6; the builder gives no card and the failure is
// reported to the program log.
TEST(CardFactoryAnswers, AddressOtherThanTheProbesGivesNone) {
    orva::test::ProgramLogCapture log;
    EXPECT_EQ(identify(6, 5, "r5", ""), nullptr);
    bool logged = false;
    // Passes if any captured record contains "catch(...)", so the logged error can sit among other
    // records.
    for (const std::string& rec : log.records()) logged = logged || rec.find("catch(...)") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
