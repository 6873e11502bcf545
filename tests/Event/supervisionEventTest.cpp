#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Event/EventTestSupport.h"
#include "Event/testEvent.h"
#include "Event/timeEvent.h"

namespace {

using evtest::L;

class SupervisionEvent : public evtest::EventDbTest {};

TEST_F(SupervisionEvent, Constructors) {
    testEvent test(1234, "missed");
    timeEvent time(1234, 11, "02", "off schedule");
    struct Expect {
        Event* e;
        int kind, ccctype;
        const char* SS;
        const char* text;
    } cases[] = {{&test, 4, 5, "", "missed"}, {&time, 11, 0, "02", "off schedule"}};
    for (const Expect& c : cases) {
        EXPECT_EQ(c.e->getLine(), 255);
        EXPECT_EQ(c.e->getIdent(), 1234);
        EXPECT_EQ(c.e->getKind(), c.kind);
        EXPECT_EQ(c.e->getServe(), 16);
        EXPECT_EQ(c.e->getFormat(), 13);
        EXPECT_EQ(c.e->getTypeCCC(), c.ccctype);
        EXPECT_EQ(c.e->getSS().str(), c.SS);
        EXPECT_EQ(c.e->getText().str(), c.text);
        EXPECT_EQ(c.e->getDecode().str(), "00");
        EXPECT_EQ(c.e->getWhen().getTime(), evtest::kNowSec());
        EXPECT_EQ(c.e->getSystemTime().getTime(), evtest::kNowSec());
    }
}

TEST_F(SupervisionEvent, TestEventDecoding) {
    const int sub = addStation(1234, 1);
    addStation(1235, 1, false);
    struct Case {
        int ident;
        bool answer;
        int obsl, kind, subId;
        std::string text;
    } cases[] = {
        {1234, true, 16, 4, sub, "missed"},
        {1235, false, 18, 4, sub + 1, "missed"},
        {1236, true, 18, 7, -1, L(11)},
    };
    // Station 1235 is inactive, so decoding returns false with obsl 18. The sub + 1 expectation
    // relies on its subscriber being added right after 1234's. Ident 1236 has no station and
    // becomes a kind-7 warning with L(11).
    for (const Case& c : cases) {
        testEvent e(c.ident, "missed");
        // Whatever CCC type is set beforehand, decoding leaves it at 5.
        e.setTypeCCC(1);  // reset by the decoding
        EXPECT_EQ(e.onDecode(&db), c.answer) << c.ident;
        EXPECT_EQ(e.getServe(), c.obsl) << c.ident;
        EXPECT_EQ(e.getKind(), c.kind) << c.ident;
        EXPECT_EQ(e.getSubId(), c.subId) << c.ident;
        EXPECT_EQ(e.getText().str(), c.text) << c.ident;
        EXPECT_EQ(e.getTypeCCC(), 5) << c.ident;
    }
}

TEST_F(SupervisionEvent, TimeEventDecodingNamesThePartition) {
    addStation(1234, 1);
    // Partition 02 is named here; partition 03 has no row and falls back to L(33) and its number.
    tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (1234, '02', 'Magazyn')");
    timeEvent named(1234, 11, "02", "x");
    EXPECT_TRUE(named.onDecode(&db));
    EXPECT_EQ(named.getDescSS().str(), "Magazyn");
    EXPECT_EQ(named.getKind(), 11);

    timeEvent unnamed(1234, 10, "03", "x");
    EXPECT_TRUE(unnamed.onDecode(&db));
    EXPECT_EQ(unnamed.getDescSS().str(), L(33) + " 03");

    DataBase closed;
    timeEvent failing(1234, 10, "03", "x");
    // A failing lookup throws instead of being taken for an unnamed partition.
    EXPECT_THROW(failing.onDecode(&closed), CException);
}

TEST_F(SupervisionEvent, RegisterClonesMatchAnyEventOfTheirStation) {
    testEvent test(1234, "missed");
    timeEvent time(1234, 10, "01", "x");
    std::unique_ptr<Event> testClone(test.clone());
    std::unique_ptr<Event> timeClone(time.clone());
    ASSERT_NE(dynamic_cast<testEvent*>(testClone.get()), nullptr);
    ASSERT_NE(dynamic_cast<timeEvent*>(timeClone.get()), nullptr);
    testEvent sameStation(1234, "other");
    sameStation.setXYZ("999");
    testEvent otherStation(99, "other");
    // A clone matches any event with ident 1234 whatever its code, with or without sameCode, and
    // never one with another ident.
    for (Event* registered : {testClone.get(), timeClone.get()}) {
        for (bool sameCode : {false, true}) {
            EXPECT_TRUE(registered->isDecodeFailure(&sameStation, sameCode));
            EXPECT_FALSE(registered->isDecodeFailure(&otherStation, sameCode));
        }
    }
}

}  // namespace
