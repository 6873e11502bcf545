/*
 * Exercises gsmEvent, the event for a received SMS or phone call, which starts in format 12.
 * setSMS and setCallGSM set kind, text and the number shown in descSS, breaking up doubled
 * separator characters. onDecode then looks the number up among the stations' GSM numbers in Tel
 * and sets ident and subscriber. A failing lookup raises.
 */
#include "Event/gsmEvent.h"

#include <gtest/gtest.h>

#include <string>

#include "Event/EventTestSupport.h"

namespace {

using evtest::L;

class GsmEvent : public evtest::EventDbTest {
protected:
    // Gives a station a GSM number in Tel, the column searched by number.
    void addNumber(int ident, const std::string& number) {
        tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (?, ?)", {std::to_string(ident), number});
    }
};

TEST_F(GsmEvent, SmsAndCallTexts) {
    gsmEvent sms(6);
    EXPECT_EQ(sms.getFormat(), 12);
    EXPECT_EQ(sms.getWhen().getTime(), evtest::kNowSec());
    // The sender appears in angle brackets before the message and the message time after it; the
    // third argument goes to descSS.
    sms.setSMS("ALARM", "+48601234567", "601234567", CData(2007, 10, 16, 12, 30, 0));
    EXPECT_EQ(sms.getText().str(), L(80) + ": <+48601234567> ALARM (2007-10-16 12:30:00)");
    EXPECT_EQ(sms.getDescSS().str(), "601234567");
    EXPECT_EQ(sms.getDescCCC().str(), "2007-10-16 12:30:00");
    EXPECT_EQ(sms.getKind(), 30);
    EXPECT_EQ(sms.getServe(), 18);
    EXPECT_EQ(sms.getFormat(), 12);
    // The message's own time stands only in the texts.
    EXPECT_EQ(sms.getWhen().getTime(), evtest::kNowSec());

    gsmEvent call(6);
    call.setCallGSM("601234567", "601234567");
    EXPECT_EQ(call.getText().str(), L(81) + ": 601234567");
    EXPECT_EQ(call.getKind(), 31);
    EXPECT_EQ(call.getServe(), 18);
    EXPECT_EQ(call.getFormat(), 12);
    EXPECT_EQ(call.getDescSS().str(), "601234567");
}

TEST_F(GsmEvent, SenderTextsCannotFakeSeparators) {
    gsmEvent sms(6);
    // Each doubled ||, ## or $$ has its second character turned into /, in the text and descSS
    // alike.
    sms.setSMS("a||b##c$$", "+48||1", "601||2", CData(2007, 10, 16, 12, 30, 0));
    EXPECT_EQ(sms.getText().str(), L(80) + ": <+48|/1> a|/b#/c$/ (2007-10-16 12:30:00)");
    EXPECT_EQ(sms.getDescSS().str(), "601|/2");
    const std::string wire = sms.getToSendText(true).str();
    // Exactly the twenty field separators, one opening and one closing mark.
    size_t bars = 0;
    // Counts || without overlap by resuming two characters past each find.
    for (size_t i = wire.find("||"); i != std::string::npos; i = wire.find("||", i + 2)) ++bars;
    EXPECT_EQ(bars, 20u);
}

TEST_F(GsmEvent, StationLookupByNumber) {
    struct Case {
        const char* name;
        std::string number;
        int ident;
        std::string shown;  // strefa
    } cases[] = {
        {"known number", "601234567", 0x1111, "601234567"},
        {"a quote in the number", "60'1", 0x2222, "60'1"},
        // Looked up as the card gave it, kept and shown broken up.
        {"separators in the stored number", "60##1||$$", 0x6666, "60#/1|/$/"},
        {"unknown number", "700000000", 0, "700000000"},
        {"hidden number", "", 0, ""},
    };
    // Subscribers of the stations numbered below; the expected subscriber is 0 when no station
    // matches.
    const int sub1 = addStation(0x1111, 0);
    const int sub2 = addStation(0x2222, 1);
    const int sub6 = addStation(0x6666, 1);
    addNumber(0x1111, "601234567");
    addNumber(0x2222, "60'1");
    // Stored with separators: the lookup matches the raw number, while descSS shows it broken up.
    addNumber(0x6666, "60##1||$$");
    // A station with a landline only: its GSM number is empty.
    addStation(0x5555, 1);
    // The hidden-number case, with an empty number, must not match this station.
    tdb->exec("INSERT INTO Tel (ident, Tel_nr) VALUES (?, ?)", {std::to_string(0x5555), "221234567"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gsmEvent e(6);
        e.setCallGSM(c.number.c_str(), c.number.c_str());
        EXPECT_TRUE(e.onDecode(&db));
        EXPECT_EQ(e.getIdent(), c.ident);
        EXPECT_EQ(e.getSubId(), c.ident == 0x1111 ? sub1 : c.ident == 0x2222 ? sub2 : c.ident == 0x6666 ? sub6 : 0);
        EXPECT_EQ(e.getDescSS().str(), c.shown);
        EXPECT_EQ(e.getKind(), 31);
    }
}

TEST_F(GsmEvent, FirstOfTwoStationsWithTheSameNumberWins) {
    // Both stations share one number; onDecode takes 0x3333, the one added first.
    const int first = addStation(0x3333, 1);
    addStation(0x4444, 1);
    addNumber(0x3333, "600600600");
    addNumber(0x4444, "600600600");
    gsmEvent e(6);
    e.setSMS("x", "600600600", "600600600", CData(2007, 10, 16, 12, 30, 0));
    EXPECT_TRUE(e.onDecode(&db));
    EXPECT_EQ(e.getIdent(), 0x3333);
    EXPECT_EQ(e.getSubId(), first);
}

TEST_F(GsmEvent, FailedLookupRaises) {
    // A DataBase that was never opened makes the lookup fail: onDecode raises CException and ident
    // stays 0.
    DataBase closed;
    gsmEvent e(6);
    e.setCallGSM("1", "1");
    EXPECT_THROW(e.onDecode(&closed), CException);
    EXPECT_EQ(e.getIdent(), 0);
}

}  // namespace
