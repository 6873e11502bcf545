/*
 * Checks TableEvent on hand-built CEvent objects, with no database involved. The first test adds
 * events with a range of obsl values and follows the running unsent count after each add; the
 * second runs TableEvent::actionEvent once per case, on a fresh listed event and reference, and
 * checks both the answer and the obsl left on the listed event.
 */
#include "Function/TableEvent.h"

#include <gtest/gtest.h>

#include <string>

#include "Event/CEvent.h"

namespace {

// Only id, ident, kind and obsl vary between test events; the field given as "01" and the text are
// the same for all of them.
CEvent event(int id, int ident, int kind, int obsl) {
    CEvent e(id, ident, ZTString("01"), kind, obsl, ZTString("text"));
    return e;
}

TEST(TableEvent, AddCountsOnlyEventsNobodyWasHanded) {
    TableEvent t;
    struct Case {
        int obsl;
        int counted;
    };
    int expected = 0, id = 0;
    // Only obsl 0 and 16 are counted, while 17, 1 and 2 are not; because expected accumulates,
    // each step checks the running total, ending at 2 after five adds with ids 1 to 5.
    for (const Case c : {Case{17, 0}, Case{0, 1}, Case{16, 1}, Case{1, 0}, Case{2, 0}}) {
        SCOPED_TRACE(c.obsl);
        CEvent e = event(++id, 161, 1, c.obsl);
        EXPECT_EQ(t.addEvent(&e).str(), e.getToSendText(true).str());
        expected += c.counted;
        EXPECT_EQ(t.getNoSendCount(), expected);
    }
    // The register keeps clones of its own.
    ASSERT_EQ(t.getArrayEvent()->size(), 5);
    EXPECT_NE(t.getArrayEvent()->get(0), nullptr);
    // A null event adds nothing, returns empty text and leaves the count and the size at 5.
    EXPECT_EQ(t.addEvent(nullptr).str(), "");
    EXPECT_EQ(t.getArrayEvent()->size(), 5);
}

// action is the code passed to actionEvent, withRef says whether a reference is passed at all,
// concerned is the expected return and obslAfter the obsl expected afterwards.
struct ActionCase {
    const char* name;
    int action;
    bool withRef;
    // listed event: ident, kind, obsl; reference: id and ident (kind 1)
    int ident, kind, obsl;
    bool sameId;
    bool concerned;
    int obslAfter;
};

TEST(TableEvent, ActionOnOneEvent) {
    const std::vector<ActionCase> cases = {
        {"1 same station and kind", 1, true, 161, 1, 16, false, true, 18},
        {"1 other station", 1, true, 162, 1, 16, false, false, 16},
        {"1 other kind", 1, true, 161, 4, 0, false, false, 0},
        {"2 pair test", 2, true, 161, 1, 16, false, true, 18},
        {"2 pair test fails", 2, true, 162, 1, 16, false, false, 16},
        {"4 same id", 4, true, 161, 1, 16, true, true, 18},
        {"4 same station, other id", 4, true, 161, 1, 16, false, false, 16},
        {"8 same id", 8, true, 161, 4, 1, true, true, 2},
        {"16 same station and kind, awaiting restore", 16, true, 161, 1, 1, false, true, 2},
        {"32 pair test", 32, true, 161, 1, 0, false, true, 2},
        {"64 awaiting restore", 64, true, 161, 1, 1, false, true, 17},
        {"64 restore already received", 64, true, 161, 1, 17, false, false, 17},
        {"64 pair test fails", 64, true, 162, 1, 0, false, false, 0},
        {"128 failure", 128, false, 162, 4, 0, false, true, 18},
        {"128 alarm", 128, false, 162, 1, 16, false, false, 16},
        {"256 alarm", 256, false, 162, 1, 16, false, true, 18},
        {"256 handled alarm stays concerned", 256, false, 162, 1, 18, false, true, 18},
        {"512 kind 10", 512, false, 162, 10, 16, false, true, 18},
        {"512 kind 11", 512, false, 162, 11, 16, false, true, 18},
        {"512 failure", 512, false, 162, 4, 0, false, false, 0},
        {"3", 3, true, 161, 1, 16, true, false, 16},
        {"1024", 1024, true, 161, 1, 16, true, false, 16},
        {"1 without reference", 1, false, 161, 1, 16, false, false, 16},
        {"64 without reference", 64, false, 161, 1, 0, false, false, 0},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        CEvent listed = event(7, c.ident, c.kind, c.obsl);
        // The reference is always ident 161, kind 1, obsl 16; only its id changes, 7 matching the
        // listed event when sameId holds and 8 otherwise.
        CEvent ref = event(c.sameId ? 7 : 8, 161, 1, 16);
        // For example, action 1 with listed 161/kind 1/obsl 16 returns true and raises obsl to 18,
        // while actions 3 and 1024 return false and leave 16 even with a matching id.
        EXPECT_EQ(TableEvent::actionEvent(c.withRef ? &ref : nullptr, &listed, c.action), c.concerned);
        EXPECT_EQ(listed.getServe(), c.obslAfter);
    }
}

}  // namespace
