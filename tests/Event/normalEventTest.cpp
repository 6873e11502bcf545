/*
 * Checks normalEvent, which parses a receiver record string and then resolves it against the Def,
 * Stacje, Abonent and tableZone tables through onDecode. Parsing needs no database, so the first
 * test only compares getters with the record's fields. Decoding needs the rows that each
 * DecodeCase's setup lambda inserts into a freshly rebuilt database. The remaining tests cover
 * failing lookups, pairing a failure with its restore through isDecodeFailure, and the SQL text
 * the event renders.
 */
#include "Event/normalEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "Util/CException.h"

namespace {

using evtest::L;

// The using-declarations make the base's addStation and tdb public, so the DecodeCase setup
// lambdas, which only get a NormalEvent pointer, can call them.
class NormalEvent : public evtest::EventDbTest {
public:
    using EventDbTest::addStation;
    using EventDbTest::tdb;
    // Inserts one Def row for a station; onDecode copies its typ, SS, dekod and nazwa into kind,
    // partition, getDecode and text, as the DecodeTable cases expect.
    void code(int ident, const char* kod, int typ, const char* ss, const char* dekod, const char* name) {
        tdb->exec("INSERT INTO Def (ident, kod, typ, SS, dekod, nazwa) VALUES (?, ?, ?, ?, ?, ?)",
                  {std::to_string(ident), kod, std::to_string(typ), ss, dekod, name});
    }
    // Reads the subscriber id stored for a station, the value DecodeTable expects getSubId to
    // return.
    int subOf(int ident) { return std::stoi(tdb->scalar("SELECT abonent_id FROM Stacje WHERE ident=?", {std::to_string(ident)})); }
};

TEST_F(NormalEvent, ReceiverRecords) {
    // The third record is split after \x31 because a hex escape keeps consuming hex digits and
    // would otherwise swallow the E1 that follows.
    struct Case {
        const char* record;
        bool ademco;
        int line, ident;
        const char* xyz;
        const char* temp;
    } cases[] = {
        {"05d00102103001231A", false, 5, 291, "1A", ""},
        {"05d001021030012310", false, 5, 291, "10", "01231"},
        {"05d10102103001230\x31" "E1", true, 5, 291, "E1", ""},
        {"0Bd50102103000A100E1", true, 11, 161, "E1", "00A10"},
    };
    // All records share one time and zeroed Q, SS and CCC. The second record ends in "10" and
    // keeps "01231" in temp, which is account 012 plus code 31 for the short-account fallback; the
    // first leaves temp empty.
    for (const Case& c : cases) {
        normalEvent e(ZTString(c.record), true, c.ademco);
        // The ident 291 is the account "0123" read as hexadecimal (0x123), and the fourth record's
        // line "0B" likewise gives 11.
        EXPECT_EQ(e.getLine(), c.line) << c.record;
        EXPECT_EQ(e.getIdent(), c.ident) << c.record;
        EXPECT_EQ(e.getXYZ().str(), c.xyz) << c.record;
        EXPECT_EQ(e.getTemp().str(), c.temp) << c.record;
        EXPECT_EQ(e.getQ().str(), "0");
        EXPECT_EQ(e.getSS().str(), "00");
        EXPECT_EQ(e.getCCC().str(), "000");
        EXPECT_EQ(e.getFormat(), 0);
        EXPECT_EQ(e.getWhen().toString(0).str(), "2024-02-01 10:30:09");
    }
    // A record one character too short, in either layout, makes the constructor throw rather than
    // build a partial event.
    EXPECT_THROW(normalEvent(ZTString("05d00102103001231"), true, false), StringIndexOutOfBoundsException);
    EXPECT_THROW(normalEvent(ZTString("05d001021030012310E"), true, true), StringIndexOutOfBoundsException);
    // An impossible calendar date is not rolled over into March; the event carries 2024-05-06
    // 07:08:09 instead.
    normalEvent late(ZTString("05d03002103001231A"), true, false);  // 30 February
    EXPECT_EQ(late.getWhen().toString(0).str(), "2024-05-06 07:08:09");
}

// One decode scenario: setup fills the fresh database, answer is what onDecode returns, and the
// other fields are what it must leave in the getters.
struct DecodeCase {
    const char* name;
    std::function<void(NormalEvent*)> setup;
    const char* record;
    bool ademco;
    int ident;
    const char* xyz;
    int kind, obsl, ccctype;
    std::string text, grupa, strefa;
    int station;  // ident of the subscriber's station; 0: none (-1)
    bool answer;
};

TEST_F(NormalEvent, DecodeTable) {
    // With station 291, kShort's code is "10" or its first character "1"; with only station 18,
    // the account 012 (hex 18) is tried with code "03" and then "31".
    const char* kShort = "05d001021030012310";  // account 0123 code 10, or account 012 code 3/31
    const std::vector<DecodeCase> cases = {
        {"NORMAL layout",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "1A", 1, "00", "00", "Burglary");
         },
         "05d00102103001231A", false, 291, "1A", 1, 16, 5, "Burglary", "00", "", 291, true},
        {"Ademco layout, restore with dekod",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "E1", 5, "00", "A1", "Power back");
         },
         "05d1010210300123xxE1", true, 291, "E1", 5, 18, 5, "Power back", "A1", "", 291, true},
        {"partition 02 of the Def row",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "A1", 4, "02", "00", "Power lost");
             // The partition's name comes from this tableZone row; without one, as in the next
             // case, it becomes "L33 03".
             t->tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (291, '02', 'Garage')");
         },
         "05d0010210300123A1", false, 291, "A1", 4, 0, 0, "Power lost", "00", "Garage", 291, true},
        {"unnamed partition",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "A1", 4, "03", "00", "Power lost");
         },
         "05d0010210300123A1", false, 291, "A1", 4, 0, 0, "Power lost", "00", "L33 03", 291, true},
        {"code fallback to one character",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "1", 1, "00", "00", "One");
         },
         kShort, false, 291, "1", 1, 16, 5, "One", "00", "", 291, true},
        {"two characters found first",
         [](NormalEvent* t) {
             t->addStation(291, 0);
             t->code(291, "10", 6, "00", "00", "Test");
             t->code(291, "1", 1, "00", "00", "One");
         },
         kShort, false, 291, "10", 6, 18, 5, "Test", "00", "", 291, true},
        {"short account",
         [](NormalEvent* t) {
             // Only station 18 exists, so the 291 reading finds nothing and the decode falls back
             // to the account kept in temp.
             t->addStation(18, 0);
             t->code(18, "03", 1, "00", "00", "Three");
         },
         kShort, false, 18, "03", 1, 16, 5, "Three", "00", "", 18, true},
        {"short account, code fallback",
         [](NormalEvent* t) {
             t->addStation(18, 0);
             t->code(18, "31", 4, "00", "00", "Thirty-one");
         },
         kShort, false, 18, "31", 4, 0, 5, "Thirty-one", "00", "", 18, true},
        {"short account, no code",
         [](NormalEvent* t) { t->addStation(18, 0); }, kShort, false, 18, "31", 7, 18, 5, L(10), "00", "", 18,
         true},
        {"no station", [](NormalEvent*) {}, kShort, false, 18, "03", 7, 18, 5, L(11), "00", "", 0, true},
        {"no fallback without temp", [](NormalEvent* t) { t->addStation(18, 0); }, "05d00102103001231A", false,
         291, "1A", 7, 18, 5, L(11), "00", "", 0, true},
        {"Contact ID station, no code",
         [](NormalEvent* t) { t->addStation(291, 1); }, "05d00102103001231A", false, 291, "1A", 7, 18, 5, L(10),
         "00", "", 291, true},
        {"Contact ID station, alarm code",
         [](NormalEvent* t) {
             t->addStation(291, 1);
             t->code(291, "1A", 1, "00", "00", "Burglary");
         },
         "05d00102103001231A", false, 291, "1A", 1, 16, 5, "Burglary", "00", "", 291, true},
        {"reserved station, kind 5",
         [](NormalEvent* t) {
             t->addStation(291, 2);
             t->code(291, "1A", 5, "00", "00", "Restore");
         },
         "05d00102103001231A", false, 291, "1A", 5, 18, 5, "Restore", "00", "", 291, true},
        {"reserved station, no code",
         [](NormalEvent* t) { t->addStation(291, 2); }, "05d00102103001231A", false, 291, "1A", 7, 18, 5, L(10),
         "00", "", 291, true},
        {"inactive subscriber, alarm",
         [](NormalEvent* t) {
             // The third argument false makes the subscriber inactive, so onDecode returns false
             // and the alarm gets obsl 18 where an active one gets 16.
             t->addStation(291, 0, false);
             t->code(291, "1A", 1, "00", "00", "Burglary");
         },
         "05d00102103001231A", false, 291, "1A", 1, 18, 5, "Burglary", "00", "", 291, false},
    };
    // Each case tears down and rebuilds the fixture, so rows inserted by earlier cases cannot
    // satisfy a later lookup.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup(this);
        normalEvent e(ZTString(c.record), true, c.ademco);
        EXPECT_EQ(e.onDecode(&db), c.answer);
        EXPECT_EQ(e.getIdent(), c.ident);
        EXPECT_EQ(e.getXYZ().str(), c.xyz);
        // Across the table, kind 1 decodes to obsl 16 on an active subscriber, kinds 5, 6 and 7 to
        // 18, and kind 4 to 0. A missing code gives kind 7 with L(10) when the station exists, and
        // L(11) when it does not.
        EXPECT_EQ(e.getKind(), c.kind);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(e.getTypeCCC(), c.ccctype);
        EXPECT_EQ(e.getText().str(), c.text);
        EXPECT_EQ(e.getDecode().str(), c.grupa);
        EXPECT_EQ(e.getDescSS().str(), c.strefa);
        // A station of 0 means no station was found, which getSubId reports as -1.
        EXPECT_EQ(e.getSubId(), c.station ? subOf(c.station) : -1);
        // Decoding by itself must leave the database's new-event count at 0.
        EXPECT_EQ(db.getCountNew(), 0);
    }
}

// Dropping any one of the three tables makes onDecode throw. The text checks show a failed query
// is never reported as a missing code (L(10)) or a missing station (L(11)).
TEST_F(NormalEvent, FailingLookupRaises) {
    for (const char* table : {"Def", "Stacje", "Abonent"}) {
        SCOPED_TRACE(table);
        TearDown();
        SetUp();
        addStation(291, 0);
        tdb->exec(std::string("DROP TABLE ") + table + ";");
        normalEvent e(ZTString("05d00102103001231A"), true, false);
        EXPECT_THROW(e.onDecode(&db), OrvaException);
        EXPECT_EQ(db.getCountNew(), 0);
        EXPECT_NE(e.getText().str(), L(10));
        EXPECT_NE(e.getText().str(), L(11));
    }
}

TEST_F(NormalEvent, PairTestByRestoredCode) {
    struct Case {
        const char* regXyz;
        const char* refGrupa;
        const char* refXyz;
        int refIdent, refId;
        bool off, on;
    } cases[] = {
        {"E1", "E1", "A1", 291, 2, true, true},    // the reference restores E1
        {"E1", "00", "A1", 291, 2, false, false},  // restores nothing
        {"00", "00", "A1", 291, 2, true, true},    // "00" matches a stored "00" code
        {"E1", "E1", "A1", 292, 2, false, false},  // other account
        {"E1", "", "E1", 291, 2, false, true},     // same code, option on
        {"E1", "", "A1", 291, 1, false, true},     // same id, option on
    };
    for (const Case& c : cases) {
        normalEvent reg(0), ref(0);
        reg.setId(1);
        reg.setIdent(291);
        reg.setXYZ(c.regXyz);
        ref.setId(c.refId);
        ref.setIdent(c.refIdent);
        ref.setXYZ(c.refXyz);
        ref.setDecode(c.refGrupa);
        // Without the option, ref ends reg only when ref's decode group equals reg's XYZ and both
        // carry ident 291. With the option, an equal XYZ or an equal id also counts.
        EXPECT_EQ(reg.isDecodeFailure(&ref, false), c.off) << c.regXyz << " " << c.refGrupa;
        EXPECT_EQ(reg.isDecodeFailure(&ref, true), c.on) << c.regXyz << " " << c.refGrupa;
    }
}

TEST_F(NormalEvent, StatementsAndClone) {
    normalEvent e(ZTString("05d001021030012310"), true, false);
    e.setDecode("A'1");
    // The apostrophe in A'1 is doubled in the rendered UPDATE below; ident 291 and code 10 come
    // from the record.
    EXPECT_EQ(e.getSQL_Code().render().str(), "SELECT typ, SS, dekod, nazwa FROM Def WHERE kod = '10' AND ident='291';");
    // The query asks for kind 1 events of the same account and code no older than 5 minutes:
    // 10:30:09 minus 5 minutes gives 10:25:09.
    EXPECT_EQ(e.getSQL_SameCode(1, 5).render().str(),
              "SELECT id FROM Zdarzenie WHERE kind='1' AND ident='291' AND XYZ='10' AND kiedy>='2024-02-01 10:25:09';");
    EXPECT_EQ(e.getSQL_UpdateDecodeFailure().render().str(),
              "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE ident='291' AND XYZ='A''1' AND obsl=(obsl&15);");
    // The clone is still a normalEvent, with temp and send text intact.
    std::unique_ptr<Event> c(e.clone());
    auto* n = dynamic_cast<normalEvent*>(c.get());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getTemp().str(), "01231");
    EXPECT_EQ(c->getToSendText(true), e.getToSendText(true));
}

}  // namespace
