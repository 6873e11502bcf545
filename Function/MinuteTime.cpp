#include "Function/MinuteTime.h"

#include "Util/Date.h"
#include "platform/Clock.h"

namespace {

// The local midnight that begins the day of t, in seconds.
int64_t midnightOf(int64_t t) {
    orva::LocalFields f{};
    if (!orva::localFields(t, &f)) return t - t % 86400;
    return orva::localToTime(f.year, f.month, f.day, 0, 0, 0);
}

}  // namespace

MinuteTime MinuteTime::current() { return at(orva::Clock::wallSec()); }

MinuteTime MinuteTime::at(int64_t seconds) {
    MinuteTime m;
    const int64_t today = midnightOf(seconds);
    m.now = seconds / 60;
    m.midnight = today / 60;
    // 36 hours on lands in the next day whatever daylight saving does.
    m.nextMidnight = midnightOf(today + 36 * 3600) / 60;
    m.day = Date(seconds).toString(Date::YYYY_MM_DD);
    return m;
}
