/*
 * Keeps six local date-time fields and a cached seconds value, `time`. Every constructor, parse,
 * ResetSec and UpdateDateNow recompute `time` from the fields through orva::localToTime, so the
 * two agree after each of them. Text is read by orva::parseByLength with 1900 as the year of a
 * bare time, and it is printed through orva::formatLayout with layout codes 0 to 4 only. Weekdays
 * come from the stored `time`, not from the fields.
 */
#include "Util/CData.h"


#include "Util/Date.h"
#include "Util/Integer.h"
#include "platform/Clock.h"

// All six fields are zero, a date before 1970, so MakeTime gives -1.
CData::CData() : time(MakeTime()) {}

// parse runs after the zero member initialisers, so a text length it does not recognise leaves
// every field 0 and `time` -1.
CData::CData(const std::string& text) { parse(text); }

// Year, month and day stay 0, so `time` comes out -1 for any hour, minute and second.
CData::CData(int h, int mi, int s) : hour(h), minute(mi), second(s) { time = MakeTime(); }

CData::CData(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), hour(h), minute(mi), second(s) {
    time = MakeTime();
}

void CData::parse(const std::string& text) {
    const int64_t nowSec = orva::Clock::wallSec();
    // Starting from the current fields lets a length that sets only some of them keep the rest.
    orva::LocalFields f{year, month, day, hour, minute, second, 0};
    // An eight-character time belongs to no date: this class dates it 1900.
    const bool now = orva::parseByLength(text, nowSec, &f, 1900);
    year = f.year;
    month = f.month;
    day = f.day;
    hour = f.hour;
    minute = f.minute;
    second = f.second;
    // For "now" the clock's own value: the fields alone are ambiguous in the
    // hour repeated when daylight saving ends.
    time = now ? nowSec : MakeTime();
}

int64_t CData::MakeTime() const { return orva::localToTime(year, month, day, hour, minute, second); }

void CData::ResetSec() {
    second = 0;
    time = MakeTime();
}

std::string CData::TimeFormat(int code) const {
    // This class prints only the first five layouts.
    if (code < 0 || code > 4) return "0000-00-00 00:00:00";
    return orva::formatLayout(code, year, month, day, hour, minute, second, 0);
}

ZTString CData::toString(int code) const { return ZTString(TimeFormat(code)); }

// A CData holding only a time has `time` -1 and gets -1 here, whatever its fields say.
int CData::GetDayWeek() const {
    orva::LocalFields f{};
    if (time < 0 || !orva::localFields(time, &f)) return -1;
    return f.weekday;
}

int CData::GetDayWeekNow() {
    orva::LocalFields f{};
    if (!orva::localFields(MakeTimeNow(), &f)) return -1;
    return f.weekday;
}

int64_t CData::MakeTimeNow() { return orva::Clock::wallSec(); }

// With no valid time stored (-1) the result is the current seconds plus 1.
double CData::DeltaTimeNow() const {
    return static_cast<double>(MakeTimeNow() - time);
}

// When the local fields of now cannot be read, the fields stay as they were and only `time` is
// recomputed.
int64_t CData::UpdateDateNow() {
    orva::LocalFields now{};
    if (orva::localFields(MakeTimeNow(), &now)) {
        year = now.year;
        month = now.month;
        day = now.day;
        second = now.second;
    }
    time = MakeTime();
    return time;
}

// A CData with no valid time (-1) is refused inside setSystemClock, which logs under this caller's
// name.
bool CData::setSystemTime() const { return orva::setSystemClock(MakeTime(), "CData::setSystemTime()"); }
