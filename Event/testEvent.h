#pragma once
// testEvent: a test transmission that a station did not send in time, or sent
// outside its window, found by the test supervision. An event of the server
// itself (line 255, format 13), a failure that waits for an operator. Its text
// is composed by the supervision. A stored one comes back as a systemEvent.
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/ZTString.h"

class testEvent : public CEvent {
public:
    testEvent();
    // Line 255, the station, kind 4, the text, obsl 16, cid 13, kiedy and
    // systemTime one reading of now.
    testEvent(int ident, ZTString text);
    testEvent(const testEvent& other);
    ~testEvent() override = default;

    Event* clone() override;
    // ccctype 5, then the station lookup; false for an inactive subscriber.
    // A failed query raises.
    bool onDecode(DataBase* db) override;
};
