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
const char* kNoClassLine = "NIE POWINNO MIEC TO MIEJSCA !!!!!! CTablice::init() ";

class BuilderEvent : public evtest::EventDbTest {
protected:
    // The one stored row of Zdarzenie with this id, as SELECT * gives it.
    std::unique_ptr<Event> reload(int id, bool firstRowForm = false) {
        DataBase::ResultStruct r;
        db.getTable("SELECT * FROM Zdarzenie WHERE id=?", {id}, &r);
        std::unique_ptr<Event> e(firstRowForm ? builderEvent::builder(r) : builderEvent::builder(r, 1));
        db.FreeTable(r.result);
        return e;
    }
    static bool logged(const orva::test::ProgramLogCapture& log, const std::string& text) {
        for (const std::string& rec : log.records())
            if (rec.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(BuilderEvent, RecordTypeChoosesTheClass) {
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
    EXPECT_EQ(cid->getFormat(), 1);
}

TEST_F(BuilderEvent, MalformedRecordsRaise) {
    EXPECT_THROW(builderEvent::builder("02d", true), StringIndexOutOfBoundsException);
    EXPECT_THROW(builderEvent::builder("02d2060615", true), StringIndexOutOfBoundsException);
    EXPECT_THROW(builderEvent::builder("0Zd2060615124A23113001005", true), NumberFormatException);
}

TEST_F(BuilderEvent, ReceiptTimeRule) {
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
        orva::Clock::setManual(c.received.getTime() * 1000);
        std::unique_ptr<Event> e(builderEvent::builder(kCidRecord, c.recTime));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss).str(),
                  c.expected.toString(Date::YYYY_MM_DD_hh_mm_ss).str())
            << c.name;
        EXPECT_EQ(e->getSystemTime().getTime(), c.received.getTime()) << c.name;
    }
}

TEST_F(BuilderEvent, ImpossibleRecordTimeTakesTheReceipt) {
    const Date received(2024, 6, 6, 15, 30, 20);
    orva::Clock::setManual(received.getTime() * 1000);
    // 31 February, day 00, month 13, hour 24.
    for (const char* record : {"02d2310215124A23113001005", "02d2000615124A23113001005", "02d2011315124A23113001005",
                               "02d2010624004A23113001005", "05d03102103001231A"}) {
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
        EXPECT_EQ(back->getToSendText(true).str(), e->getToSendText(true).str());

        std::unique_ptr<Event> first = reload(id, true);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->getToSendText(true).str(), back->getToSendText(true).str());
    }
}

TEST_F(BuilderEvent, RowsWithoutAClassOrUnreadable) {
    orva::test::ProgramLogCapture log;
    tdb->exec("INSERT INTO Zdarzenie (id, cid) VALUES (601, 12), (602, 20), (603, 2)");
    for (int id : {601, 602, 603}) EXPECT_EQ(reload(id), nullptr) << id;
    EXPECT_TRUE(logged(log, kNoClassLine));

    // Cells that are no numbers: no event and a log line, never an exception.
    tdb->exec("INSERT INTO Zdarzenie (id, cid, linia) VALUES (604, 'x', 1), (605, 1, 'abc'), (606, 0, 2)");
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
    EXPECT_EQ(builderEvent::builder(r, 0), nullptr);
    EXPECT_EQ(builderEvent::builder(r, 2), nullptr);
    std::unique_ptr<Event> ok(builderEvent::builder(r, 1));
    EXPECT_NE(ok, nullptr);
    // The format given overrides the row's.
    std::unique_ptr<Event> asQelm(builderEvent::builder(r, 11, 1));
    EXPECT_NE(dynamic_cast<qelmEvent*>(asQelm.get()), nullptr);
    db.FreeTable(r.result);

    db.getTable("SELECT * FROM NoSuchTable", &r);
    ASSERT_TRUE(DataBase::isErrorResult(r));
    EXPECT_EQ(builderEvent::builder(r, 1), nullptr);
    db.FreeTable(r.result);
}

TEST_F(BuilderEvent, EmptyEventByFormat) {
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

}  // namespace
