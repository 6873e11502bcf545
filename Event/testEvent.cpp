/*
 * Builds the server's event for a station's missed or badly timed test, with its text supplied by
 * the caller.
 */
#include "Event/testEvent.h"


testEvent::testEvent() = default;

testEvent::testEvent(int ident, ZTString text) {
    const Date now(ZTString("now"));
    setLine(255);
    setIdent(ident);
    setKind(4);
    setText(text);
    setServe(16);
    setWhen(now);
    setFormat(13);
    setSystemTime(now);
}

testEvent::testEvent(const testEvent& other) : CEvent(other) {}

Event* testEvent::clone() { return new testEvent(*this); }

bool testEvent::onDecode(DataBase* db) {
    // ccctype 5 is set before the lookup, even when the lookup later raises.
    setTypeCCC(5);
    Lookup lookup(db, getSQL_SubId());
    return setSQL_SubId(lookup.result());
}
