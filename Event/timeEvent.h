#pragma once
// timeEvent: a partition that is not in the arming state its schedule
// requires (kind 11: armed state required, kind 10: disarmed), found by the
// partition supervision. An event of the server itself (line 255, format 13)
// that waits for an operator. A stored one comes back as a systemEvent.
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/ZTString.h"

class timeEvent : public CEvent {
public:
    timeEvent();
    // Line 255, the station, the kind, the text, the partition, ccctype 0,
    // obsl 16, cid 13, kiedy and systemTime one reading of now.
    timeEvent(int ident, int kind, ZTString SS, ZTString text);
    timeEvent(const timeEvent& other);
    ~timeEvent() override = default;

    Event* clone() override;
    // The station lookup, then the partition name; false for an inactive
    // subscriber. A failed query raises.
    bool onDecode(DataBase* db) override;
};
