// The sender's number as a station stores it, and the SMS and call rules,
// against a database made from the installation's scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Card/GsmCard.h"
#include "CardDbTest.h"
#include "Event/Event.h"

namespace {

class GsmRules : public CardDbTest {
protected:
    // Adds a station of subscriber 1 with the given type, and its GSM number. The ident and type
    // are spliced into the SQL as numbers; the number is bound as a parameter.
    void station(int ident, int typ, const std::string& number) {
        tdb.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (" + std::to_string(ident) + ", 1, " +
                 std::to_string(typ) + ");");
        tdb.exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (?, ?);", {std::to_string(ident), number});
    }
    // Q, SS and CCC are fixed, so every event this rule makes reads "101002" in describe.
    void rule(const std::string& number, const std::string& text, const std::string& exact, const std::string& xyz) {
        tdb.exec("INSERT INTO SMS (GSM_Tel_nr, smstext, smsexact, Q, XYZ, SS, CCC) VALUES (?, ?, ?, '1', ?, '01', '002');",
                 {number, text, exact, xyz});
    }
    // "<class> <ident> <XYZ>" of each event.
    static std::vector<std::string> describe(const std::vector<std::unique_ptr<Event>>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // A format of 1 is written as "cid" and any other as "normal". The tests see format 1
            // for station type 1 and the other for type 0.
            out.push_back(std::string(e->getFormat() == 1 ? "cid " : "normal ") + std::to_string(e->getIdent()) + " " +
                          e->getXYZ().str() + " " + e->getQ().str() + e->getSS().str() + e->getCCC().str() +
                          " line " + std::to_string(e->getLine()));
        }
        return out;
    }

    // The events' line is expected to be 2, the card's first constructor argument.
    GsmCard card{2, "COM7", CARD_GSM};
};

// The sender is replaced by the stored number that ends with the same last eight characters. A
// sender shorter than eight is kept as it is.
TEST_F(GsmRules, IdentifiesTheNumberByItsEnd) {
    struct Case {
        const char* name;
        std::string stored;
        std::string sender;
        std::string identified;
    } cases[] = {
        {"national form stored", "123456789", "48123456789", "123456789"},
        {"international form stored", "+48123456789", "48123456789", "+48123456789"},
        {"the same form", "48123456789", "48123456789", "48123456789"},
        {"eight characters match", "99912345678", "0012345678", "99912345678"},
        {"seven digits never looked up", "991234567", "1234567", "1234567"},
        {"no match", "123456789", "48999999999", "48999999999"},
        {"underscores are no wildcards", "123456789", "________", "________"},
        {"percent signs are no wildcards", "123456789", "%%%%%%%%", "%%%%%%%%"},
        {"a hidden number", "123456789", "", ""},
    };
    for (const Case& c : cases) {
        // Each case starts with only its own stored number in Tel.
        tdb.exec("DELETE FROM Tel;");
        tdb.exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (12, ?);", {c.stored});
        card.setNumber(ZTString(c.sender));
        // The lookup returns the identified number and also stores it as the card's number.
        EXPECT_EQ(card.identityNumber(&db).str(), c.identified) << c.name;
        EXPECT_EQ(card.getNumber().str(), c.identified) << c.name;
    }
}

// A non-exact rule matches when its text is found in the SMS, regardless of case. An exact rule
// must equal the whole SMS, regardless of case. Events come in the rules' order, and only rules
// for the sender's number fire.
TEST_F(GsmRules, SmsRulesOfTheStation) {
    station(12, 1, "123456789");
    rule("123456789", "ALARM", "false", "130");
    rule("123456789", "alarm on", "true", "131");
    rule("555000111", "ALARM", "false", "132");  // another number's rule
    card.setNumber("123456789");

    card.setSMS("Alarm on");
    EXPECT_EQ(describe(card.onDecodeSMS(&db)),
              (std::vector<std::string>{"cid 12 130 101002 line 2", "cid 12 131 101002 line 2"}));
    card.setSMS("alarm on now");
    // "alarm on now" is not the whole of "alarm on", so the exact rule 131 does not fire.
    EXPECT_EQ(describe(card.onDecodeSMS(&db)), (std::vector<std::string>{"cid 12 130 101002 line 2"}));
    card.setSMS("nothing");
    EXPECT_TRUE(card.onDecodeSMS(&db).empty());

    tdb.exec("UPDATE Stacje SET typ = 0 WHERE ident = 12;");
    card.setSMS("Alarm on");
    EXPECT_EQ(describe(card.onDecodeSMS(&db)),
              (std::vector<std::string>{"normal 12 130 101002 line 2", "normal 12 131 101002 line 2"}));
}

// A rule alone makes no event: the number has no station in Stacje.
TEST_F(GsmRules, NoStationNoEvents) {
    rule("123456789", "", "false", "130");  // an empty text matches every SMS
    card.setNumber("123456789");
    card.setSMS("x");
    card.setClip("");
    EXPECT_TRUE(card.onDecodeSMS(&db).empty());

    // A station with no GSM number is no station for a hidden caller.
    tdb.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (13, 1, 1);");
    tdb.exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (13, '');");
    rule("", "", "false", "133");
    card.setNumber("");
    EXPECT_TRUE(card.onDecodeSMS(&db).empty());
}

TEST_F(GsmRules, CallRules) {
    station(12, 0, "123456789");
    rule("123456789", "CLIP", "false", "140");
    rule("123456789", "OTHER", "false", "141");
    card.setNumber("123456789");

    // A call fires the rule whose text is the CLIP keyword. That same rule also matches an SMS
    // that holds the keyword, while "OTHER" matches neither.
    card.setClip("CLIP");
    EXPECT_EQ(describe(card.onDecodeClip(&db)), (std::vector<std::string>{"normal 12 140 101002 line 2"}));
    card.setSMS("CLIP test");
    EXPECT_EQ(describe(card.onDecodeSMS(&db)), (std::vector<std::string>{"normal 12 140 101002 line 2"}))
        << "the call rule also takes part in SMS matching";

    card.setClip("clip");
    EXPECT_TRUE(card.onDecodeClip(&db).empty()) << "the database compares the texts as they are";
    card.setClip("");
    EXPECT_TRUE(card.onDecodeClip(&db).empty()) << "no CLIP keyword: no call rule";
}

TEST_F(GsmRules, ModuleSettingsRow) {
    // The ring count comes from the 'card' row's ring column.
    tdb.exec("INSERT INTO config (name, value, kind, serial, ring, time, count, failure, filtr) "
             "VALUES ('card', '2', 7, 'COM7', '3', 0, 0, 0, 0);");
    // The GSM row's value is the password, its version is the CLIP keyword, and its time is the
    // hang-up time.
    tdb.exec("INSERT INTO config (name, value, kind, version, time) VALUES ('GSM', 'pass', 2, 'CLIP', 0);");
    card.setConfig(&db);
    EXPECT_EQ(card.getPassword().str(), "pass");
    EXPECT_EQ(card.getClip().str(), "CLIP");
    EXPECT_EQ(card.getHangUpTime(), 10) << "0 means 10";
    // Reading the settings marks the configuration dirty.
    EXPECT_TRUE(card.isDirtyConfig());
    EXPECT_EQ(card.getRing(), 3);

    tdb.exec("UPDATE config SET time = 25, value = 'new' WHERE name = 'GSM';");
    card.setDirtyConfig(false);
    card.setConfig(&db);
    EXPECT_EQ(card.getHangUpTime(), 25);
    EXPECT_EQ(card.getPassword().str(), "new");

    tdb.exec("DELETE FROM config WHERE name = 'GSM';");
    card.setConfig(&db);
    // With no GSM row, the values read before stay.
    EXPECT_EQ(card.getPassword().str(), "new") << "no row changes nothing";
    EXPECT_EQ(card.getHangUpTime(), 25);
}

}  // namespace
