/*
 * Exercises cidEvent, the Contact ID event, against a test database supplied by
 * evtest::EventDbTest. The fixture seeds an active Contact ID station 161 with two named
 * partitions. Helpers add Def name rows and build receiver records from an account and a
 * nine-character code. The tests cover parsing a raw record, and decoding it through the code,
 * user-code, zone, name and station tables. They also cover raising on a dropped table, pairing
 * with a reference event, the repeat-search SQL and cloning. The table tests rebuild the fixture
 * before each case.
 */
#include "Event/cidEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "Util/CException.h"

namespace {

using evtest::L;

class CidEvent : public evtest::EventDbTest {
public:
    // For the setup steps of the case tables.
    using EventDbTest::addStation;
    using EventDbTest::tdb;

    // Account 0x00A1 (161): a Contact ID station of an active subscriber.
    void SetUp() override {
        // The base setup runs before the inserts below, which use tdb.
        EventDbTest::SetUp();
        // addStation returns the subscriber id, which DecodeTable compares with getSubId for cases
        // whose subId is 0. The second argument is the station format: 1 here, while the
        // other-format and reserved cases use 0 and 2.
        sub = addStation(161, 1);
        // Only partitions 01 and 02 get names, so a partition such as 03 has no row and is shown
        // as the text L33 03.
        tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (161, '01', 'Ground floor')");
        tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (161, '02', 'Garage')");
    }
public:
    // Adds a name row to Def, keyed by account, partition SS and CCC number; the cases use typ 1
    // for zone names, 2 for user names and 3 for module names.
    void def(int typ, int ident, const char* ss, const char* ccc, const char* name) {
        tdb->exec("INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (?, ?, ?, ?, ?)",
                  {std::to_string(typ), std::to_string(ident), ss, ccc, name});
    }
protected:
    // Joins the 12-character head used in ReceiverRecord, a four-hex-digit account and a code of
    // Q, XYZ, SS and CCC. record("00A1", "113001005") yields exactly the string ReceiverRecord
    // parses.
    static std::string record(const std::string& account, const std::string& code) {
        return "0Ad215032215" + account + code;
    }
    // Returns the first column of each result row as text. The table's first nColumn entries hold
    // the column names, so row i starts at i * nColumn for i from 1 to nRow. The table is freed
    // before returning.
    std::vector<std::string> ids(const SQLStatement& st) {
        DataBase::ResultStruct r;
        EXPECT_EQ(db.getTable(st, &r), SQLITE_OK);
        std::vector<std::string> out;
        for (int i = 1; i <= r.nRow; ++i) out.push_back(r.result[i * r.nColumn]);
        db.FreeTable(r.result);
        return out;
    }
    // Subscriber id of station 161, set in SetUp.
    int sub = 0;
};

TEST_F(CidEvent, ReceiverRecord) {
    // The record splits into the head, account 00A1 (hex 161), Q 1, XYZ 130, SS 01 and CCC 005.
    // With true, day, month, hour and minute 15 03 22 15 come from the record, while year and
    // seconds come from the system time, giving 2024-03-15 22:15:09.
    cidEvent e(ZTString("0Ad21503221500A1113001005"), true);
    EXPECT_EQ(e.getLine(), 10);
    EXPECT_EQ(e.getIdent(), 161);
    EXPECT_EQ(e.getQ().str(), "1");
    EXPECT_EQ(e.getXYZ().str(), "130");
    EXPECT_EQ(e.getSS().str(), "01");
    EXPECT_EQ(e.getCCC().str(), "005");
    EXPECT_EQ(e.getFormat(), 1);
    EXPECT_EQ(e.getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss).str(), "2024-03-15 22:15:09");
    EXPECT_EQ(e.getSystemTime().toString(Date::YYYY_MM_DD_hh_mm_ss).str(), "2024-05-06 07:08:09");
    EXPECT_EQ(e.getKind(), 2);
    EXPECT_EQ(e.getServe(), 18);
    EXPECT_EQ(e.getId(), -1);

    // With false the record's time is ignored and when equals the system time.
    cidEvent now(ZTString("0Ad21503221500A1113001005"), false);
    EXPECT_EQ(now.getWhen().toString(0), now.getSystemTime().toString(0));
    // A day that does not exist is not rolled into another date.
    cidEvent badDay(ZTString("0Ad23104221500A1113001005"), true);
    EXPECT_EQ(badDay.getWhen().toString(0).str(), "2024-05-06 07:08:09");

    // A record one character short raises StringIndexOutOfBoundsException, and the non-hex digit G
    // in the account raises NumberFormatException.
    EXPECT_THROW(cidEvent(ZTString("0Ad21503221500A111300100"), true), StringIndexOutOfBoundsException);
    EXPECT_THROW(cidEvent(ZTString("0Ad21503221500G1113001005"), true), NumberFormatException);
}

// One decode row: the record, a setup that may add rows, and the expected kind, serve, CCC type,
// text, zone name, CCC name, subscriber and onDecode result.
struct DecodeCase {
    const char* name;
    std::function<void(CidEvent*)> setup;
    std::string record;
    int kind, obsl, ccctype;
    std::string text, strefa, wejscie;
    // -2 stands for the subscriber of station 0BBB added by the case's setup; any other nonzero
    // value, such as -1, is expected as given.
    int subId;  // 0: the fixture's subscriber
    bool answer;
};

TEST_F(CidEvent, DecodeTable) {
    auto none = [](CidEvent*) {};
    const std::vector<DecodeCase> cases = {
        {"no code", none, record("00A1", "199901005"), 7, 18, 5, L(10), "", "", 0, true},
        {"zone code, named zone",
         [](CidEvent* t) { t->def(1, 161, "01", "005", "Front door"); }, record("00A1", "113001005"), 1, 16, 1,
         "Alarm włamaniowy", "Ground floor", "Front door", 0, true},
        {"zone code, unnamed zone and partition", none, record("00A1", "113003007"), 1, 16, 1, "Alarm włamaniowy",
         "L33 03", "L35 007", 0, true},
        {"user code overrides the code table",
         [](CidEvent* t) {
             // A UserCodeCID row for account 161, Q 1, XYZ 130 wins over the code table: text Own,
             // kind 4, CCC type 1 and serve 0 instead of 16.
             t->tdb->exec("INSERT INTO UserCodeCID (ident, Q, XYZ, text, typ, ccctyp) VALUES (161, '1', '130', "
                          "'Own', 4, 1)");
         },
         record("00A1", "113001005"), 4, 0, 1, "Own", "Ground floor", "L35 005", 0, true},
        {"user code of another account is not used",
         [](CidEvent* t) {
             // The same row under account 162 is ignored when decoding account 161, which keeps
             // the code table's values.
             t->tdb->exec("INSERT INTO UserCodeCID (ident, Q, XYZ, text, typ, ccctyp) VALUES (162, '1', '130', "
                          "'Own', 4, 1)");
         },
         record("00A1", "113001005"), 1, 16, 1, "Alarm włamaniowy", "Ground floor", "L35 005", 0, true},
        {"partition 02 takes the 02 name",
         [](CidEvent* t) {
             // Def names partition 00 and partition 02 for CCC 005. An event in 02 takes the 02
             // name, while 03, having no row of its own, takes the 00 name in the next case.
             t->def(1, 161, "00", "005", "All partitions");
             t->def(1, 161, "02", "005", "Only 02");
         },
         record("00A1", "113002005"), 1, 16, 1, "Alarm włamaniowy", "Garage", "Only 02", 0, true},
        {"partition 03 takes the 00 name",
         [](CidEvent* t) {
             t->def(1, 161, "00", "005", "All partitions");
             t->def(1, 161, "02", "005", "Only 02");
         },
         record("00A1", "113003005"), 1, 16, 1, "Alarm włamaniowy", "L33 03", "All partitions", 0, true},
        {"CCC as user: no partition name",
         [](CidEvent* t) {
             // XYZ 401 with ccctyp 2 makes CCC 012 a user number, so its name comes from a typ 2
             // Def row under partition 00 and no partition name is set.
             t->tdb->exec("INSERT INTO UserCodeCID (ident, Q, XYZ, text, typ, ccctyp) VALUES (161, '1', '401', "
                          "'Disarm', 3, 2)");
             t->def(2, 161, "00", "012", "Anna");
         },
         record("00A1", "140101012"), 3, 18, 2, "Disarm", "", "Anna", 0, true},
        {"CCC as user in partition", none, record("00A1", "112101012"), 1, 16, 3, "Napad - przymus",
         "Ground floor", "L34 012", 0, true},
        {"CCC as module",
         [](CidEvent* t) { t->def(3, 161, "00", "002", "Expander 2"); }, record("00A1", "114301002"), 1, 16, 4,
         "Alarm - awaria modułu rozszerzeń", "Ground floor", "Expander 2", 0, true},
        {"CCC as unnamed module", none, record("00A1", "114301002"), 1, 16, 4,
         "Alarm - awaria modułu rozszerzeń", "Ground floor", "L36 002", 0, true},
        {"a zone name is not taken for a module",
         [](CidEvent* t) { t->def(1, 161, "00", "002", "Zone 2"); }, record("00A1", "114301002"), 1, 16, 4,
         "Alarm - awaria modułu rozszerzeń", "Ground floor", "L36 002", 0, true},
        {"no station", none, record("0BBB", "113001005"), 7, 18, 1, L(11), "L33 01", "L35 005", -1, true},
        {"station of the other format", [](CidEvent* t) { t->addStation(0xBBB, 0); }, record("0BBB", "113001005"),
         7, 18, 1, L(28), "L33 01", "L35 005", -2, true},
        {"reserved station", [](CidEvent* t) { t->addStation(0xBBB, 2); }, record("0BBB", "113001005"), 7, 18, 1,
         L(30), "L33 01", "L35 005", -2, true},
        {"inactive subscriber", [](CidEvent* t) { t->addStation(0xBBB, 1, false); }, record("0BBB", "113001005"), 1,
         18, 1, "Alarm włamaniowy", "L33 01", "L35 005", -2, false},
    };
    // TearDown then SetUp reset the fixture before each case, so rows added by an earlier setup,
    // such as station 0BBB with another format, do not carry over.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup(this);
        cidEvent e(ZTString(c.record.c_str()), true);
        EXPECT_EQ(e.onDecode(&db), c.answer);
        EXPECT_EQ(e.getKind(), c.kind);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(e.getTypeCCC(), c.ccctype);
        EXPECT_EQ(e.getText().str(), c.text);
        EXPECT_EQ(e.getDescSS().str(), c.strefa);
        EXPECT_EQ(e.getDescCCC().str(), c.wejscie);
        // For -2 the subscriber is read from Stacje for ident 3003, which is 0BBB in hexadecimal.
        const int expectSub = c.subId == 0    ? sub
                              : c.subId == -2 ? std::stoi(tdb->scalar("SELECT abonent_id FROM Stacje WHERE ident=3003"))
                                              : c.subId;
        EXPECT_EQ(e.getSubId(), expectSub);
        // The decode string is empty only for the unknown-code text L(10) and 00 for every other
        // row.
        EXPECT_EQ(e.getDecode().str(), c.text == L(10) ? "" : "00");
        EXPECT_EQ(db.getCountNew(), 0);  // every lookup released
    }
}

// Drops one lookup table per pass. onDecode must raise OrvaException rather than return, leave no
// open lookups, add no Zdarzenie row, and set neither L(10) nor the no-station text L(11).
TEST_F(CidEvent, FailingLookupRaisesAndStoresNothing) {
    for (const char* table : {"KodyCID", "UserCodeCID", "tableZone", "Def", "Stacje"}) {
        SCOPED_TRACE(table);
        TearDown();
        SetUp();
        tdb->exec(std::string("DROP TABLE ") + table + ";");
        // Counted before decoding so the later check catches any insert made on the failing path.
        const std::string before = tdb->scalar("SELECT count(*) FROM Zdarzenie");
        cidEvent e(ZTString("0Ad21503221500A1113001005"), true);
        EXPECT_THROW(e.onDecode(&db), OrvaException);
        EXPECT_EQ(db.getCountNew(), 0);
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie"), before);
        // Never demoted to an unregistered warning.
        EXPECT_NE(e.getText().str(), L(10));
        EXPECT_NE(e.getText().str(), L(11));
    }
}

// Compares reg with reference events through isDecodeFailure under both flags. With false, the
// rows give true only where Q differs (3 or null) while id differs and account, XYZ, SS and CCC
// match. With true, every row of the same account and CCC gives true whatever Q, XYZ or id;
// another CCC or account gives false.
TEST_F(CidEvent, PairTest) {
    struct Case {
        const char* q;
        const char* xyz;
        const char* ss;
        const char* ccc;
        int ident;
        int id;
        bool off, on;
    } cases[] = {
        {"3", "130", "01", "005", 161, 2, true, true},    // restore of the same event
        {"1", "130", "01", "005", 161, 2, false, true},   // same report again
        {"1", "130", "01", "005", 161, 1, false, true},   // same id
        {"3", "130", "01", "006", 161, 2, false, false},  // other zone
        {"3", "130", "01", "005", 162, 2, false, false},  // other account
        {"1", "131", "01", "005", 161, 1, false, true},   // other code, same id
        {nullptr, "130", "01", "005", 161, 2, true, true}, // a null Q differs
    };
    cidEvent reg(0);
    reg.setId(1);
    reg.setIdent(161);
    reg.setQ("1");
    reg.setXYZ("130");
    reg.setSS("01");
    reg.setCCC("005");
    for (const Case& c : cases) {
        cidEvent ref(0);
        ref.setId(c.id);
        ref.setIdent(c.ident);
        // A null q becomes an empty ZTString, which still differs from Q 1.
        ref.setQ(c.q ? ZTString(c.q) : ZTString());
        ref.setXYZ(c.xyz);
        ref.setSS(c.ss);
        ref.setCCC(c.ccc);
        EXPECT_EQ(reg.isDecodeFailure(&ref, false), c.off) << c.q << c.xyz << c.ccc << c.ident << c.id;
        EXPECT_EQ(reg.isDecodeFailure(&ref, true), c.on) << c.q << c.xyz << c.ccc << c.ident << c.id;
    }
}

TEST_F(CidEvent, RepeatQueries) {
    cidEvent e(0);
    e.setIdent(161);
    e.setQ("1");
    e.setXYZ("130");
    e.setSS("01");
    e.setCCC("005");
    // Ten minutes before 22:15:40 gives the lower bound 22:05:40 in both queries; neither has an
    // upper bound.
    e.setWhen(Date(2007, 3, 15, 22, 15, 40));
    EXPECT_EQ(e.getSQL_SameCode(4, 10).render().str(),
              "SELECT id FROM Zdarzenie WHERE kind='4' AND ident='161' AND Q='1' AND XYZ='130' AND SS='01' AND "
              "CCC='005' AND kiedy>='2007-03-15 22:05:40';");
    EXPECT_EQ(e.getSQL_SameZone(10).render().str(),
              "SELECT id FROM Zdarzenie WHERE kind='1' AND ident='161' AND SS='01' AND kiedy>='2007-03-15 22:05:40';");

    // Writes rows through the event's own insert SQL; an empty string from insertSQL is required
    // before the queries run.
    auto store = [&](int id, int kind, const char* xyz, const char* ss, const char* when) {
        cidEvent s(0);
        s.setId(id);
        s.setIdent(161);
        s.setKind(kind);
        s.setQ("1");
        s.setXYZ(xyz);
        s.setSS(ss);
        s.setCCC("005");
        s.setWhen(Date(ZTString(when)));
        ASSERT_EQ(db.insertSQL(s.getSQL_Insert()).str(), "");
    };
    store(101, 4, "130", "01", "2007-03-15 22:05:39");  // one second too early
    store(102, 4, "130", "01", "2007-03-15 22:05:40");
    store(103, 4, "130", "01", "2007-03-15 22:15:40");
    store(104, 1, "130", "01", "2007-03-15 22:10:00");  // alarm, not a failure
    store(105, 4, "131", "01", "2007-03-15 22:10:00");  // other code
    store(106, 1, "131", "01", "2007-03-15 22:10:00");  // alarm of the same partition
    store(107, 1, "130", "02", "2007-03-15 22:10:00");  // alarm of another partition
    // Same code: 102 sits on the >= bound and 103 at the event time; 101 is a second early, 104
    // and 106 are kind 1, and 105 has XYZ 131. Same zone takes kind 1 rows of partition 01
    // whatever their XYZ, so 104 and 106 but not 107.
    EXPECT_EQ(ids(e.getSQL_SameCode(4, 10)), (std::vector<std::string>{"102", "103"}));
    EXPECT_EQ(ids(e.getSQL_SameZone(10)), (std::vector<std::string>{"104", "106"}));
}

// clone returns an Event whose dynamic type stays cidEvent, and its send text matches the source
// after descSS was changed to x.
TEST_F(CidEvent, CloneKeepsClassAndFields) {
    cidEvent e(ZTString("0Ad21503221500A1113001005"), true);
    e.setDescSS("x");
    std::unique_ptr<Event> c(e.clone());
    ASSERT_NE(dynamic_cast<cidEvent*>(c.get()), nullptr);
    EXPECT_EQ(c->getToSendText(true), e.getToSendText(true));
}

}  // namespace
