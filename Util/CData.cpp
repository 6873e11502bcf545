#include "Util/CData.h"

#include <cstdio>

#include "Util/Date.h"
#include "Util/Integer.h"
#include "platform/Clock.h"

namespace {

int part(const std::string& text, size_t from, size_t to) {
    return Integer::parseInt(ZTString(text.substr(from, to - from)));
}

}  // namespace

CData::CData() : time(MakeTime()) {}

CData::CData(const std::string& text) { parse(text); }

CData::CData(int h, int mi, int s) : hour(h), minute(mi), second(s) { time = MakeTime(); }

CData::CData(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), hour(h), minute(mi), second(s) {
    time = MakeTime();
}

void CData::parse(const std::string& text) {
    const int64_t nowSec = orva::Clock::wallSec();
    orva::LocalFields now{};
    switch (text.size()) {
    case 3:
        orva::localFields(nowSec, &now);
        year = now.year;
        month = now.month;
        day = now.day;
        hour = now.hour;
        minute = now.minute;
        second = now.second;
        // The clock's own value: the fields alone are ambiguous in the hour
        // repeated when daylight saving ends.
        time = nowSec;
        return;
    case 5:
        hour = part(text, 0, 2);
        minute = part(text, 3, 5);
        break;
    case 8:
        year = 1900;
        hour = part(text, 0, 2);
        minute = part(text, 3, 5);
        second = part(text, 6, 8);
        break;
    case 9:
        day = part(text, 0, 2);
        month = part(text, 2, 4);
        hour = part(text, 4, 6);
        minute = part(text, 6, 8);
        orva::localFields(nowSec, &now);
        year = now.year;
        second = now.second;
        break;
    case 10:
        year = part(text, 0, 4);
        month = part(text, 5, 7);
        day = part(text, 8, 10);
        break;
    case 11:
        month = part(text, 0, 2);
        day = part(text, 3, 5);
        hour = part(text, 6, 8);
        minute = part(text, 9, 11);
        orva::localFields(nowSec, &now);
        year = now.year;
        second = now.second;
        break;
    case 19:
        year = part(text, 0, 4);
        month = part(text, 5, 7);
        day = part(text, 8, 10);
        hour = part(text, 11, 13);
        minute = part(text, 14, 16);
        second = part(text, 17, 19);
        break;
    default:
        break;
    }
    time = MakeTime();
}

int64_t CData::MakeTime() const { return orva::localToTime(year, month, day, hour, minute, second); }

void CData::ResetSec() {
    second = 0;
    time = MakeTime();
}

std::string CData::TimeFormat(int code) const {
    char buf[64];
    switch (code) {
    case 0:
        if (year == 0)
            std::snprintf(buf, sizeof buf, "0000-00-00 00:00:00");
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
        std::snprintf(buf, sizeof buf, "%.2d-%.2d %.2d:%.2d", month, day, hour, minute);
        break;
    case 4:
        std::snprintf(buf, sizeof buf, "%.2d:%.2d", hour, minute);
        break;
    default:
        std::snprintf(buf, sizeof buf, "0000-00-00 00:00:00");
        break;
    }
    return std::string(buf);
}

ZTString CData::toString(int code) const { return ZTString(TimeFormat(code)); }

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

double CData::DeltaTimeNow() const {
    return static_cast<double>(MakeTimeNow() - time);
}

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

bool CData::setSystemTime() const { return orva::setSystemClock(MakeTime(), "CData::setSystemTime()"); }
