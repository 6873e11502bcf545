#pragma once
// MinuteTime: "now" as the supervision tables keep time, in minutes since
// the epoch (the seconds value divided by 60), with the local midnights
// around it and the local day as text.
#include <cstdint>

#include "Util/ZTString.h"

struct MinuteTime {
    int64_t now = 0;           // the current minute
    int64_t midnight = 0;      // today's local midnight
    int64_t nextMidnight = 0;  // the next local midnight
    ZTString day;              // today, "YYYY-MM-DD"

    // Read from the program clock.
    static MinuteTime current();
    static MinuteTime at(int64_t seconds);
};
