/*
 * Provides the shared time helpers and the Date class built on them. localFields and localToTime
 * convert between seconds and local fields, parseByLength fills fields from a text by its length,
 * and formatLayout prints numbered layouts. setSystemClock sets the clock after its checks. Date
 * keeps six fields and a cached `time`; each constructor and updateDateNow fill the fields and
 * then compute `time`. A pattern text maps to a layout code by its index in kPatterns.
 */
#include "Util/Date.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IO/ZTPrintStream.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace orva {

// When localtime_r fails, false is returned and *out is not touched. weekday runs from 0 for
// Sunday to 6.
bool localFields(int64_t t, LocalFields* out) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (localtime_r(&tt, &tmv) == nullptr) return false;
    out->year = tmv.tm_year + 1900;
    out->month = tmv.tm_mon + 1;
    out->day = tmv.tm_mday;
    out->hour = tmv.tm_hour;
    out->minute = tmv.tm_min;
    out->second = tmv.tm_sec;
    out->weekday = tmv.tm_wday;
    return true;
}

// mktime normalises fields out of range, e.g. month 13 becomes January of the next year and hour
// 25 the next day at 01.
int64_t localToTime(int y, int mo, int d, int h, int mi, int s) {
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    // The daylight-saving rule of the date itself, not of the current moment:
    // a summer date computed in winter (or the reverse) must not be an hour off.
    tmv.tm_isdst = -1;
    const time_t t = mktime(&tmv);
    // Dates before 1970 (the empty date among them) have no seconds value.
    if (t < 0) return -1;
    return static_cast<int64_t>(t);
}

// The checks run in order: a valid time, then the allow_set_time setting, then the manual test
// clock, then the system call. Each refusal is logged with `who` and gives false.
bool setSystemClock(int64_t t, const char* who) {
    if (t < 0) {
        ZTPrintStream::println("%s: no valid time, clock not set", who);
        return false;
    }
    if (!Settings::get().allowSetTime) {
        ZTPrintStream::println("%s: setting the clock is not allowed (allow_set_time is off)", who);
        return false;
    }
    if (Clock::isManual()) {
        // The program's own clock stands in for the computer's in test mode.
        Clock::setWallMs(t * 1000);
        return true;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        const int err = errno;
        ZTPrintStream::println("%s: the system refused to set the clock: %s", who, std::strerror(err));
        return false;
    }
    return true;
}

// The text length picks the layout, and separator positions are skipped unchecked. The lengths are
// 3 for now, 5 for hh:mm, 8 for hh:mm:ss, 9 for DDMMhhmm, 10 for YYYY-MM-DD, 11 for MM-DD hh:mm
// and 19 for the full form. Any other length leaves *f untouched. The result is true only for
// length 3. For example, "07:45" sets hour 7 and minute 45.
bool parseByLength(const std::string& text, int64_t nowSec, LocalFields* f, int timeOnlyYear) {
    auto part = [&text](size_t from, size_t to) {
        return Integer::parseInt(ZTString(text.substr(from, to - from)));
    };
    LocalFields now{};
    switch (text.size()) {
    // Any three characters mean now; if the local fields cannot be read, *f keeps its values.
    case 3:
        localFields(nowSec, f);
        return true;
    case 5:
        f->hour = part(0, 2);
        f->minute = part(3, 5);
        break;
    case 8:
        // Date passes 0 and so keeps its year 0; CData passes 1900.
        if (timeOnlyYear != 0) f->year = timeOnlyYear;
        f->hour = part(0, 2);
        f->minute = part(3, 5);
        f->second = part(6, 8);
        break;
    case 9:
        // The ninth character is never read; the year and second come from now.
        f->day = part(0, 2);
        f->month = part(2, 4);
        f->hour = part(4, 6);
        f->minute = part(6, 8);
        localFields(nowSec, &now);
        f->year = now.year;
        f->second = now.second;
        break;
    case 10:
        f->year = part(0, 4);
        f->month = part(5, 7);
        f->day = part(8, 10);
        break;
    case 11:
        f->month = part(0, 2);
        f->day = part(3, 5);
        f->hour = part(6, 8);
        f->minute = part(9, 11);
        localFields(nowSec, &now);
        f->year = now.year;
        f->second = now.second;
        break;
    case 19:
        f->year = part(0, 4);
        f->month = part(5, 7);
        f->day = part(8, 10);
        f->hour = part(11, 13);
        f->minute = part(14, 16);
        f->second = part(17, 19);
        break;
    default:
        break;
    }
    return false;
}

// %.2d pads to at least two digits, e.g. 7 becomes "07". Unknown codes print zeros.
std::string formatLayout(int code, int year, int month, int day, int hour, int minute, int second,
                         int dayOfWeek) {
    char buf[64];
    switch (code) {
    case 0:
        // Year 0 prints all zeros even when the time fields are set.
        if (year == 0)
            std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", 0, 0, 0, 0, 0, 0);
        else
            std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", year, month, day, hour, minute,
                          second);
        break;
    case 1:
        std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", year, month, day);
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d", hour, minute, second);
        break;
    case 3:
    // Codes 3 and 7 print the same layout.
    case 7:
        std::snprintf(buf, sizeof buf, "%.2d-%.2d %.2d:%.2d", month, day, hour, minute);
        break;
    case 4:
        std::snprintf(buf, sizeof buf, "%.2d:%.2d", hour, minute);
        break;
    case 5:
        std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2d%.2d", year, month, day, hour, minute, second);
        break;
    case 6:
        std::snprintf(buf, sizeof buf, "%d %.2d:%.2d:%.2d", dayOfWeek, hour, minute, second);
        break;
    case 8:
        std::snprintf(buf, sizeof buf, "%.2d %.2d:%.2d", day, hour, minute);
        break;
    case 9:
        std::snprintf(buf, sizeof buf, "%.2d%.2d%.2d%.2d", day, month, hour, minute);
        break;
    case 10: {
        // The last two digits of the padded year, e.g. 5 becomes "0005" and then "05".
        char y4[16];
        std::snprintf(y4, sizeof y4, "%.4d", year);
        const size_t n = std::strlen(y4);
        std::snprintf(buf, sizeof buf, "%.2d%.2d%s%.2d%.2d%.2d", month, day, y4 + (n - 2), hour, minute,
                      second);
        break;
    }
    default:
        std::snprintf(buf, sizeof buf, "0000-00-00 00:00:00");
        break;
    }
    return std::string(buf);
}

}  // namespace orva

namespace {

// Each pattern's index is its layout code for toString(int).
const char* const kPatterns[] = {
    "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD", "hh:mm:ss", "MM-DD hh:mm:ss", "hh:mm", "YYYYMMDDhhmmss",
    "d hh:mm:ss",          "MM-DD hh:mm", "DD hh:mm", "DDMMHHmm",      "MMDDYYGGmmss",
};

}  // namespace

// The empty date lies before 1970, so it has no seconds value: nothing to
// compute (three of them are made with every event).
Date::Date() = default;

// If the local fields cannot be read, the fields stay 0 while `time` keeps t.
Date::Date(int64_t t) : time(t) {
    orva::LocalFields f{};
    if (orva::localFields(t, &f)) {
        year = f.year;
        month = f.month;
        day = f.day;
        hour = f.hour;
        minute = f.minute;
        second = f.second;
    }
}

Date::Date(const ZTString& text) {
    const int64_t nowSec = orva::Clock::wallSec();
    orva::LocalFields f{year, month, day, hour, minute, second, 0};
    // With 0 as the time-only year, a bare hh:mm:ss keeps year 0 and so gets `time` -1.
    const bool now = orva::parseByLength(text.str(), nowSec, &f, 0);
    year = f.year;
    month = f.month;
    day = f.day;
    hour = f.hour;
    minute = f.minute;
    second = f.second;
    // For "now" the clock's own value: in the hour repeated when daylight
    // saving ends, the fields alone would not tell which of the two it is.
    time = now ? nowSec : makeTime();
}

Date::Date(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), hour(h), minute(mi), second(s) {
    time = makeTime();
}

// The year stays 0, so `time` is -1.
Date::Date(int h, int mi, int s) : hour(h), minute(mi), second(s) { time = makeTime(); }

int64_t Date::makeTime() const { return orva::localToTime(year, month, day, hour, minute, second); }

ZTString Date::toString(int code) const {
    // Only layout 6 prints a weekday, so only it pays for getDayWeek.
    return ZTString(orva::formatLayout(code, year, month, day, hour, minute, second, code == 6 ? getDayWeek() : 0));
}

ZTString Date::toString(const ZTString& pattern) const {
    for (int code = 0; code < static_cast<int>(sizeof kPatterns / sizeof kPatterns[0]); code++) {
        // Only an exact match counts; an unknown pattern gives the all-zero text.
        if (pattern.equals(ZTString(kPatterns[code]))) return toString(code);
    }
    return ZTString("0000-00-00 00:00:00");
}

bool Date::setSystemTime() const { return orva::setSystemClock(makeTime(), "Date::setSystemTime()"); }

// Numbers the days 1 (Monday) to 7 (Sunday), with 0 for no valid time, unlike CData's 0 for Sunday
// and -1 for no valid time.
int Date::getDayWeek() const {
    orva::LocalFields f{};
    if (time < 0 || !orva::localFields(time, &f)) return 0;
    return f.weekday == 0 ? 7 : f.weekday;
}

int Date::getDayWeekNow() {
    orva::LocalFields f{};
    if (!orva::localFields(makeTimeNow(), &f)) return 0;
    return f.weekday == 0 ? 7 : f.weekday;
}

int64_t Date::makeTimeNow() { return orva::Clock::wallSec(); }

// Hour and minute are kept. When the local fields cannot be read, only `time` is recomputed from
// the old fields.
int64_t Date::updateDateNow() {
    orva::LocalFields now{};
    if (orva::localFields(makeTimeNow(), &now)) {
        year = now.year;
        month = now.month;
        day = now.day;
        second = now.second;
    }
    time = makeTime();
    return time;
}
