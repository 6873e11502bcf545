/*
 * Exercises QueueEvent's counters. Kinds 1, 4, and 10 or 11 count as alarm, failure and zone;
 * other kinds count nothing; dec stops at zero. isLess compares totals, and update adds what one
 * login holds in a locked TableEvent.
 */
#include "Function/QueueEvent.h"

#include <gtest/gtest.h>

#include "Event/CEvent.h"
#include "Function/TableEvent.h"

namespace {

void set(QueueEvent& q, int alarm, int failure, int zone) {
    q.setAlarm(alarm);
    q.setFailure(failure);
    q.setZone(zone);
}

TEST(QueueEvent, CountsByKind) {
    QueueEvent q;
    for (int kind : {5, 6, 22, 0, -1}) q.inc(kind);
    q.dec(22);
    // Only the unknown kinds were counted, so nothing registers.
    EXPECT_EQ(q.total(), 0);
    q.inc(1);
    q.inc(4);
    q.inc(10);
    q.inc(11);
    EXPECT_EQ(q.getAlarm(), 1);
    EXPECT_EQ(q.getFailure(), 1);
    EXPECT_EQ(q.getZone(), 2);
    q.dec(11);
    q.dec(1);
    q.dec(1);  // never below 0
    q.dec(4);
    q.dec(4);
    EXPECT_EQ(q.getAlarm(), 0);
    EXPECT_EQ(q.getFailure(), 0);
    EXPECT_EQ(q.getZone(), 1);
}

TEST(QueueEvent, IsLessComparesTotals) {
    QueueEvent a, b, c;
    set(a, 2, 0, 1);
    set(b, 1, 1, 1);
    set(c, 0, 4, 0);
    EXPECT_FALSE(a.isLess(&b));
    EXPECT_FALSE(b.isLess(&a));
    // a totals 3 and c totals 4; a and b both total 3, so neither is less.
    EXPECT_TRUE(a.isLess(&c));
    EXPECT_FALSE(c.isLess(&a));
    EXPECT_FALSE(a.isLess(nullptr));
}

TEST(QueueEvent, UpdateCountsWhatTheOperatorHoldsUnhandled) {
    TableEvent t;
    const struct {
        int kind, obsl;
        const char* kto;
    } events[] = {{1, 17, "anna"}, {1, 1, "anna"}, {4, 2, "anna"}, {1, 17, "bob"}, {4, 0, ""}};
    int id = 0;
    for (const auto& e : events) {
        CEvent ev(++id, 161, ZTString("01"), e.kind, e.obsl, ZTString("t"));
        ev.setWhoReceive(ZTString(e.kto));
        t.addEvent(&ev);
    }
    QueueEvent q;
    t.lock();
    q.update(&t, ZTString("anna"));
    t.unlock();
    // anna's two kind-1 events count; her kind-4 event with obsl 2 does not.
    EXPECT_EQ(q.getAlarm(), 2);
    EXPECT_EQ(q.getFailure(), 0);
    // Adds to what is there; an empty login counts nothing.
    q.update(&t, ZTString(""));
    q.update(&t, ZTString("bob"));
    // bob's kind-1 event adds to anna's 2, giving 3.
    EXPECT_EQ(q.getAlarm(), 3);
    EXPECT_EQ(q.total(), 3);
}

}  // namespace
