/*
 * Builds the server's event for a partition in the wrong arming state, and on decode resolves the
 * subscriber and the partition name.
 */
#include "Event/timeEvent.h"


timeEvent::timeEvent() = default;

timeEvent::timeEvent(int ident, int kind, ZTString SS, ZTString text) {
    const Date now(ZTString("now"));
    setLine(255);
    setIdent(ident);
    setKind(kind);
    setText(text);
    setSS(SS);
    setTypeCCC(0);
    setServe(16);
    setWhen(now);
    setFormat(13);
    setSystemTime(now);
}

timeEvent::timeEvent(const timeEvent& other) : CEvent(other) {}

Event* timeEvent::clone() { return new timeEvent(*this); }

bool timeEvent::onDecode(DataBase* db) {
    bool active;
    {
        Lookup lookup(db, getSQL_SubId());
        active = setSQL_SubId(lookup.result());
    }
    Lookup zone(db, getSQL_DescSS());
    // The partition lookup's result does not change the returned activity.
    setSQL_DescSS(zone.result());
    return active;
}
