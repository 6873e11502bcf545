#include "Util/LocalDay.h"

#include <time.h>

#include <cstring>

#include "Util/Date.h"

namespace orva {

namespace {

// The offset of local time from UTC at t, in seconds.
int64_t utcOffsetAt(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (localtime_r(&tt, &tmv) == nullptr) return 0;
    return tmv.tm_gmtoff;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t localDayMinute(int64_t minute, int64_t days, int64_t minuteOfDay) {
    LocalFields f{};
    if (!localFields(minute * 60, &f)) return minute + days * 1440 + minuteOfDay;
    // The wall-clock reading wanted, counted as if it were UTC (timegm
    // normalises the day and minute overflow).
    struct tm wall;
    std::memset(&wall, 0, sizeof wall);
    wall.tm_year = f.year - 1900;
    wall.tm_mon = f.month - 1;
    wall.tm_mday = f.day + static_cast<int>(days);
    wall.tm_min = static_cast<int>(minuteOfDay);
    const int64_t reading = static_cast<int64_t>(timegm(&wall));
    // The offsets in force a day either side cover any change near the
    // reading; each one that reproduces itself is a real occurrence.
    const int64_t before = utcOffsetAt(reading - 86400);
    const int64_t candidates[] = {before, utcOffsetAt(reading), utcOffsetAt(reading + 86400)};
    bool found = false;
    int64_t first = 0;
    for (int64_t offset : candidates) {
        const int64_t t = reading - offset;
        if (utcOffsetAt(t) != offset) continue;
        if (!found || t < first) first = t;
        found = true;
    }
    // None: the clock skips this reading. Read with the offset before the
    // change, it lands as far past the change as it lay past its start.
    if (!found) first = reading - before;
    return floorDiv(first, 60);
}

WallReadings readingsCome(int64_t t) {
    const int64_t offset = utcOffsetAt(t);
    WallReadings w{t + offset, t + offset, t + offset};
    // No clock change lasts longer; two never come closer together.
    constexpr int64_t kLongestGap = 3 * 3600;
    const int64_t before = utcOffsetAt(t - kLongestGap);
    if (before == offset) return w;
    // The first second at the offset now in force.
    int64_t last = t - kLongestGap, change = t;
    while (change - last > 1) {
        const int64_t mid = last + (change - last) / 2;
        if (utcOffsetAt(mid) == offset) change = mid;
        else last = mid;
    }
    const int64_t gap = offset - before;
    if (t >= change + (gap < 0 ? -gap : gap)) return w;
    if (gap < 0) {
        w.upTo = change + before - 1;
    } else {
        w.upTo = w.now - gap;
        w.alsoFrom = change + offset;
    }
    return w;
}

}  // namespace orva
