/*
 * Tests builderEvent, which turns receiver records, stored Zdarzenie rows and bare format numbers
 * into events of the matching class. The record tests fix which record types give normalEvent or
 * cidEvent, how malformed records raise, and how the record time is weighed against the receipt
 * time on the manual clock. The row tests store each class and read it back in both the row-number
 * and first-row forms, and require null for unknown classes, unreadable cells and error results.
 * The last tests put "|", "#" and "$" in every field and require them broken up when stored and
 * shown, while the code-table lookups still use the fields as received.
 */
#include "Event/builderEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "Event/EventTestSupport.h"
#include "Event/cidEvent.h"
#include "Event/normalEvent.h"
#include "Event/qelmEvent.h"
#include "Event/systemEvent.h"
#include "support/ProgramLog.h"

namespace {

const char* kCidRecord = "02d2060615124A23113001005";
// The log line expected when a stored row's class number has no event class.
const char* kNoClassLine = "NIE POWINNO MIEC TO MIEJSCA !!!!!! CTablice::init() ";

class BuilderEvent : public evtest::EventDbTest {
protected:
    // The one stored row of Zdarzenie with this id, as SELECT * gives it.
    std::unique_ptr<Event> reload(int id, bool firstRowForm = false) {
        // getTable binds the id. builder(r, 1) reads the first data row, and the one-argument form
        // is checked against it. The caller owns the event.
        DataBase::ResultStruct r;
        db.getTable("SELECT * FROM Zdarzenie WHERE id=?", {id}, &r);
        std::unique_ptr<Event> e(firstRowForm ? builderEvent::builder(r) : builderEvent::builder(r, 1));
        db.FreeTable(r.result);
        return e;
    }
    // Reports whether any captured log record contains text.
    static bool logged(const orva::test::ProgramLogCapture& log, const std::string& text) {
        for (const std::string& rec : log.records())
            if (rec.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(BuilderEvent, RecordTypeChoosesTheClass) {
    // Type letters are matched by case: 'D2' gives no event, and neither do d3 or d7. In d0 the
    // two-character code closes the record; in d1 and d5 it follows a two-character extra field
    // such as 0B.
    struct Case {
        const char* record;
        const std::type_info* type;  // null: no event
        const char* xyz;
    } cases[] = {
        {"05d00102103001231A", &typeid(normalEvent), "1A"},
        {"05d10102103001230B1C", &typeid(normalEvent), "1C"},
        {"05d50102103001230B1C", &typeid(normalEvent), "1C"},
        {kCidRecord, &typeid(cidEvent), "130"},
        {"02d6060615124A23313001005", &typeid(cidEvent), "130"},
        {"02D2060615124A23113001005", nullptr, nullptr},
        {"02d3060615124A23113001005", nullptr, nullptr},
        {"02d7", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Passing true applies the record-time rule; ReceiptTimeRule shows that false keeps the
        // receipt time.
        std::unique_ptr<Event> e(builderEvent::builder(c.record, true));
        if (!c.type) {
            EXPECT_EQ(e, nullptr) << c.record;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.record;
        EXPECT_EQ(typeid(*e), *c.type) << c.record;
        EXPECT_EQ(e->getXYZ().str(), c.xyz) << c.record;
    }
    std::unique_ptr<Event> cid(builderEvent::builder(kCidRecord, true));
    EXPECT_EQ(cid->getLine(), 2);
    EXPECT_EQ(cid->getIdent(), 0x4A23);
    EXPECT_EQ(cid->getQ().str(), "1");
    EXPECT_EQ(cid->getSS().str(), "01");
    EXPECT_EQ(cid->getCCC().str(), "005");
    // The Contact ID event carries format 1, the same number a stored cidEvent row has.
    EXPECT_EQ(cid->getFormat(), 1);
}

TEST_F(BuilderEvent, MalformedRecordsRaise) {
    // Records that are too short raise index errors, and a non-hexadecimal line number raises a
    // number format error.
    EXPECT_THROW(builderEvent::builder("02d", true), StringIndexOutOfBoundsException);
    EXPECT_THROW(builderEvent::builder("02d2060615", true), StringIndexOutOfBoundsException);
    EXPECT_THROW(builderEvent::builder("0Zd2060615124A23113001005", true), NumberFormatException);
}

TEST_F(BuilderEvent, ReceiptTimeRule) {
    // The record says 06 June 15:12 and takes its seconds from the receipt. A record time later
    // than the receipt is replaced by the receipt. On 2 January 2025, 6 June of the same year lies
    // in the future, so the receipt wins.
    struct Case {
        const char* name;
        Date received;
        bool recTime;
        Date expected;
    } cases[] = {
        {"record time before receipt is kept", Date(2024, 6, 6, 15, 30, 20), true, Date(2024, 6, 6, 15, 12, 20)},
        {"record time after receipt is clamped", Date(2024, 6, 6, 15, 0, 20), true, Date(2024, 6, 6, 15, 0, 20)},
        {"equal times are kept", Date(2024, 6, 6, 15, 12, 0), true, Date(2024, 6, 6, 15, 12, 0)},
        {"without the rule: the receipt", Date(2024, 6, 6, 15, 30, 20), false, Date(2024, 6, 6, 15, 30, 20)},
        // A report of 6 June read on 2 January: dated in the new year it
        // would lie in the future, so the receipt stands in.
        {"year boundary", Date(2025, 1, 2, 0, 0, 5), true, Date(2025, 1, 2, 0, 0, 5)},
    };
    for (const Case& c : cases) {
        // The manual clock is set in milliseconds.
        orva::Clock::setManual(c.received.getTime() * 1000);
        std::unique_ptr<Event> e(builderEvent::builder(kCidRecord, c.recTime));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss).str(),
                  c.expected.toString(Date::YYYY_MM_DD_hh_mm_ss).str())
            << c.name;
        // The system time is the receipt in every case, whatever the rule chose.
        EXPECT_EQ(e->getSystemTime().getTime(), c.received.getTime()) << c.name;
    }
}

TEST_F(BuilderEvent, ImpossibleRecordTimeTakesTheReceipt) {
    const Date received(2024, 6, 6, 15, 30, 20);
    orva::Clock::setManual(received.getTime() * 1000);
    // 31 February, day 00, month 13, hour 24.
    for (const char* record : {"02d2310215124A23113001005", "02d2000615124A23113001005", "02d2011315124A23113001005",
                               "02d2010624004A23113001005", "05d03102103001231A"}) {
        // The last record repeats 31 February in the d0 layout, so both record layouts share the
        // fallback.
        std::unique_ptr<Event> e(builderEvent::builder(record, true));
        ASSERT_NE(e, nullptr) << record;
        EXPECT_EQ(e->getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss).str(), "2024-06-06 15:30:20") << record;
    }
}

TEST_F(BuilderEvent, StoredEventsComeBackAsTheirClass) {
    struct Case {
        int cid;
        Event* (*make)();
        const std::type_info* type;
    } cases[] = {
        {0, []() -> Event* { return new normalEvent(4); }, &typeid(normalEvent)},
        {1, []() -> Event* { return new cidEvent(4); }, &typeid(cidEvent)},
        {10, []() -> Event* { return new systemEvent(4); }, &typeid(systemEvent)},
        {11, []() -> Event* { return new qelmEvent(4); }, &typeid(qelmEvent)},
        {13, []() -> Event* { return new systemEvent(4); }, &typeid(systemEvent)},
    };
    int id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cid);
        std::unique_ptr<Event> e(c.make());
        e->setId(++id);
        // The format is the cid column that builder reads to choose the class; both 10 and 13 give
        // systemEvent.
        e->setFormat(c.cid);
        e->setIdent(0x4A23);
        e->setSubId(3);
        e->setKind(4);
        e->setText("O'Brien: awaria");
        e->setServe(17);
        e->setWhoReceive("ola");
        e->setWhenReceive(Date(2024, 5, 6, 7, 1, 2));
        e->setWhen(Date(2024, 5, 6, 7, 0, 0));
        e->setQ("1");
        e->setXYZ("130");
        e->setSS("01");
        e->setCCC("005");
        e->setDecode("E1");
        e->setTypeCCC(1);
        e->setDescSS("Biuro");
        e->setDescCCC("Drzwi");
        ASSERT_EQ(db.insertSQL(e->getSQL_Insert()).str(), "");

        std::unique_ptr<Event> back = reload(id);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(typeid(*back), *c.type);
        EXPECT_EQ(back->getFormat(), c.cid);
        // Every field of the workstation text survives storage, including the quoted text.
        EXPECT_EQ(back->getToSendText(true).str(), e->getToSendText(true).str());

        // The first-row form reads the same single row and must give the same text.
        std::unique_ptr<Event> first = reload(id, true);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->getToSendText(true).str(), back->getToSendText(true).str());
    }
}

TEST_F(BuilderEvent, RowsWithoutAClassOrUnreadable) {
    orva::test::ProgramLogCapture log;
    // Rows with cid 12, 20 and 2 give no event, and at least one of them writes the no-class log
    // line.
    tdb->exec("INSERT INTO Zdarzenie (id, cid) VALUES (601, 12), (602, 20), (603, 2)");
    for (int id : {601, 602, 603}) EXPECT_EQ(reload(id), nullptr) << id;
    EXPECT_TRUE(logged(log, kNoClassLine));

    // Cells that are no numbers: no event and a log line, never an exception.
    tdb->exec("INSERT INTO Zdarzenie (id, cid, linia) VALUES (604, 'x', 1), (605, 1, 'abc'), (606, 0, 2)");
    // An empty kind on an otherwise valid row must count as unreadable too.
    tdb->exec("UPDATE Zdarzenie SET kind='' WHERE id=606");
    for (int id : {604, 605, 606}) {
        std::unique_ptr<Event> e;
        EXPECT_NO_THROW(e = reload(id)) << id;
        EXPECT_EQ(e, nullptr) << id;
    }
    EXPECT_TRUE(logged(log, "cannot be read"));
}

TEST_F(BuilderEvent, RowOutsideTheResultOrErrorResult) {
    tdb->exec("INSERT INTO Zdarzenie (id, cid) VALUES (701, 10)");
    DataBase::ResultStruct r;
    db.getTable("SELECT * FROM Zdarzenie WHERE id=?", {701}, &r);
    // Rows are numbered from 1, so 0 and 2 both lie outside a one-row result.
    EXPECT_EQ(builderEvent::builder(r, 0), nullptr);
    EXPECT_EQ(builderEvent::builder(r, 2), nullptr);
    std::unique_ptr<Event> ok(builderEvent::builder(r, 1));
    EXPECT_NE(ok, nullptr);
    // The format given overrides the row's.
    std::unique_ptr<Event> asQelm(builderEvent::builder(r, 11, 1));
    EXPECT_NE(dynamic_cast<qelmEvent*>(asQelm.get()), nullptr);
    db.FreeTable(r.result);

    db.getTable("SELECT * FROM NoSuchTable", &r);
    // The query on a missing table gives an error-shaped result, which builder turns into null.
    ASSERT_TRUE(DataBase::isErrorResult(r));
    EXPECT_EQ(builderEvent::builder(r, 1), nullptr);
    db.FreeTable(r.result);
}

TEST_F(BuilderEvent, EmptyEventByFormat) {
    // Formats 0, 1 and 11 give events whose format reads back as 2, while 10 and 13 keep their
    // number; 12 and 20 give no event.
    struct Case {
        int format;
        const std::type_info* type;
        int cid;
    } cases[] = {
        {0, &typeid(normalEvent), 2}, {1, &typeid(cidEvent), 2},     {10, &typeid(systemEvent), 10},
        {11, &typeid(qelmEvent), 2},  {13, &typeid(systemEvent), 13}, {12, nullptr, 0},
        {20, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Event> e(builderEvent::builder(c.format));
        if (!c.type) {
            EXPECT_EQ(e, nullptr) << c.format;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.format;
        EXPECT_EQ(typeid(*e), *c.type) << c.format;
        EXPECT_EQ(e->getFormat(), c.cid) << c.format;
    }
}

// ---- separators in receiver records ----

// The workstation text as a reader splits it: it opens with "##", ends with
// "$$" and has exactly twenty "||" between fields, whatever the fields hold.
void expectTwentyFields(const std::string& wire) {
    // The last "##" sits at position 0, so the text holds no other "##".
    EXPECT_EQ(wire.rfind("##"), 0u) << wire;
    // The first "$$" sits at the very end, so none appears earlier.
    EXPECT_EQ(wire.find("$$"), wire.size() - 2) << wire;
    size_t bars = 0;
    // The search resumes two characters past each match, so runs are counted without overlap.
    for (size_t i = wire.find("||"); i != std::string::npos; i = wire.find("||", i + 2)) ++bars;
    EXPECT_EQ(bars, 20u) << wire;
}

// A garbled or hostile record with "|", "#" and "$" in each field: the
// fields are stored and shown with their separators broken up. The account
// is a hexadecimal number, so such a record gives no event at all.
TEST_F(BuilderEvent, ReceiverRecordFieldsCannotFakeSeparators) {
    const std::string cid = "0Ad215032215";   // line 0A, Contact ID, 15 March 22:15
    const std::string d0 = "05d001021030";    // line 05, code at 16-17
    const std::string d1 = "05d101021030";    // line 05, code at 18-19
    // CID layout after line, type and time: an account of four characters, Q of one, XYZ of three,
    // SS of two and CCC of three. The expected fields follow breakSeparators; for example, XYZ
    // '||$' becomes '//$' and CCC '#||' becomes '#|/'.
    struct Case {
        const char* field;
        std::string record;
        bool event;
        const char *q, *xyz, *ss, *ccc;
    } cases[] = {
        {"CID account", cid + "|#$1" "1130" "01" "005", false, "", "", "", ""},
        {"CID Q |", cid + "00A1" "|130" "01" "005", true, "/", "130", "01", "005"},
        {"CID Q #", cid + "00A1" "#130" "01" "005", true, "#", "130", "01", "005"},
        {"CID Q $", cid + "00A1" "$130" "01" "005", true, "$", "130", "01", "005"},
        {"CID XYZ |", cid + "00A1" "1|||" "01" "005", true, "1", "///", "01", "005"},
        {"CID XYZ #", cid + "00A1" "1##$" "01" "005", true, "1", "#/$", "01", "005"},
        {"CID XYZ $", cid + "00A1" "1$$#" "01" "005", true, "1", "$/#", "01", "005"},
        {"CID SS |", cid + "00A1" "1130" "||" "005", true, "1", "130", "//", "005"},
        {"CID SS #", cid + "00A1" "1130" "##" "005", true, "1", "130", "#/", "005"},
        {"CID SS $", cid + "00A1" "1130" "$$" "005", true, "1", "130", "$/", "005"},
        {"CID CCC |", cid + "00A1" "1130" "01" "|#|", true, "1", "130", "01", "/#/"},
        {"CID CCC #", cid + "00A1" "1130" "01" "###", true, "1", "130", "01", "#/#"},
        {"CID CCC $", cid + "00A1" "1130" "01" "$$$", true, "1", "130", "01", "$/$"},
        {"CID all fields", cid + "00A1" "$||$$##||", true, "$", "//$", "$#", "#|/"},
        {"two-character account", d0 + "1#$|" "1A", false, "", "", "", ""},
        {"two-character code |", d0 + "0123" "||", true, "0", "//", "00", "000"},
        {"two-character code #", d0 + "0123" "##", true, "0", "#/", "00", "000"},
        {"two-character code $", d0 + "0123" "$$", true, "0", "$/", "00", "000"},
        {"Ademco code", d1 + "0123" "0B" "|#", true, "0", "/#", "00", "000"},
        {"Ademco code $", d1 + "0123" "0B" "$$", true, "0", "$/", "00", "000"},
    };
    int id = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::unique_ptr<Event> e;
        // A bad account may raise a CException; catching it counts as no event.
        try {
            e.reset(builderEvent::builder(c.record, true));
        } catch (const CException&) {
            // no event
        }
        if (!c.event) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getQ().str(), c.q);
        EXPECT_EQ(e->getXYZ().str(), c.xyz);
        EXPECT_EQ(e->getSS().str(), c.ss);
        EXPECT_EQ(e->getCCC().str(), c.ccc);
        // Decoded as the server does (no station: text 11), stored, and read back.
        EXPECT_TRUE(e->onDecode(&db));
        // Whatever the fields held, the workstation text must still split into exactly twenty
        // separators.
        expectTwentyFields(e->getToSendText(true).str());
        e->setId(++id);
        ASSERT_EQ(db.insertSQL(e->getSQL_Insert()).str(), "");
        std::unique_ptr<Event> back = reload(id);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getToSendText(true).str(), e->getToSendText(true).str());
    }
}

// The code tables are read with the fields as the receiver sent them (bound
// as parameters), so a table that names such a code still decodes it; only
// what is stored and shown is broken up.
TEST_F(BuilderEvent, LookupsUseTheFieldsAsReceived) {
    // 0x00A1 is 161, the ident the tableZone and Def rows below use.
    addStation(0x00A1, 1);
    // The code table holds the raw "|#$", as the receiver sent it.
    tdb->exec("INSERT INTO KodyCID (Q, XYZ, text, typ, ccctyp) VALUES ('1', '|#$', 'Code as received', 1, 1)");
    tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (161, '$$', 'Partition as received')");
    tdb->exec("INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (1, 161, '$$', '##1', 'Zone as received')");
    // The fields are account 00A1, Q 1, XYZ "|#$", SS "$$" and CCC "##1".
    std::unique_ptr<Event> c(builderEvent::builder("0Ad21503221500A1" "1|#$" "$$" "##1", true));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->onDecode(&db));
    EXPECT_EQ(c->getText().str(), "Code as received");
    EXPECT_EQ(c->getKind(), 1);
    EXPECT_EQ(c->getDescSS().str(), "Partition as received");
    EXPECT_EQ(c->getDescCCC().str(), "Zone as received");
    // Only the stored and shown copies are broken up.
    EXPECT_EQ(c->getXYZ().str(), "/#$");
    EXPECT_EQ(c->getSS().str(), "$/");
    EXPECT_EQ(c->getCCC().str(), "#/1");

    // 0x0123 is 291, the ident of the Def rows below.
    addStation(0x0123, 0);
    tdb->exec("INSERT INTO Def (ident, kod, typ, SS, dekod, nazwa) VALUES (291, '||', 1, '00', '00', 'Two as received')");
    tdb->exec("INSERT INTO Def (ident, kod, typ, SS, dekod, nazwa) VALUES (291, '|', 4, '00', '00', 'Short as received')");
    std::unique_ptr<Event> n(builderEvent::builder("05d001021030" "0123" "||", true));
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->onDecode(&db));
    EXPECT_EQ(n->getText().str(), "Two as received");
    EXPECT_EQ(n->getXYZ().str(), "//");
    // The code fallback of a short account format shortens the code as
    // received: "|0" has no row, "|" has one.
    std::unique_ptr<Event> f(builderEvent::builder("05d001021030" "0123" "|0", true));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->onDecode(&db));
    EXPECT_EQ(f->getText().str(), "Short as received");
    EXPECT_EQ(f->getKind(), 4);
    // The shown code is the shortened one, broken up: "|" becomes "/".
    EXPECT_EQ(f->getXYZ().str(), "/");
}

}  // namespace
