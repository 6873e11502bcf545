#pragma once
// Calendar arithmetic for whatever recurs at a time of day (test windows,
// reminders): a day is a calendar day, not 1,440 minutes, so a time of day
// stays where the wall clock shows it across midnight and daylight-saving
// changes. Times are minutes since the epoch, as the supervision tables keep
// them; local time is the process's time zone.
#include <cstdint>

namespace orva {

// The wall-clock time `minuteOfDay` (minutes after midnight) on the local
// day `days` calendar days after the day of `minute`. A time the clock skips
// on that day moves forward by the gap; a time the clock shows twice is its
// first occurrence.
int64_t localDayMinute(int64_t minute, int64_t days, int64_t minuteOfDay);

}  // namespace orva
