#pragma once
// The INSERT of one reaction row into Reakcje for an event id, with its values
// bound, so it can join the event's own statements in one statement sequence
// (stored together or not at all).
#include <cstdint>

#include "DataBase/SQLStatement.h"
#include "Event/reactionEvent.h"

namespace orva {

inline SQLStatement reactionInsert(int64_t eventId, const reactionEvent& r) {
    return SQLStatement("INSERT INTO Reakcje VALUES ('%d', '%s', '%s', '%d', '%s', '%s', '%d');",
                        {eventId, r.getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss), r.getWho(), r.getType(),
                         r.getDesc(), r.getDescEx(), r.getNumber()});
}

}  // namespace orva
