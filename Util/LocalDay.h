#pragma once
// Calendar arithmetic for whatever recurs at a time of day (test windows,
// reminders, arming schedules): a day is a calendar day, not 1,440 minutes, so a time of day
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

// The wall-clock readings whose time has come at `t` (seconds since the
// epoch) by the rule of localDayMinute: a reading the clock shows twice
// comes at its first occurrence, one the clock skips comes as far past the
// change as it lay past the start of the gap. A reading is a local date and
// time counted in seconds as if it were UTC. Every reading up to `upTo` has
// come, and so have those from `alsoFrom` up to `now`, the reading of t.
// Away from a change of the clock both are `now`; in the second pass of a
// repeated hour `upTo` is the last reading of the first pass; in the hour
// after the clock skipped forward the skipped readings have come up to
// `now` less the gap (`upTo`) and the readings after the gap from
// `alsoFrom` on.
struct WallReadings {
    int64_t now;
    int64_t upTo;
    int64_t alsoFrom;
};
WallReadings readingsCome(int64_t t);

}  // namespace orva
