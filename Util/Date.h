#pragma once
// The system's local date and time: six calendar fields and the matching
// seconds since 1970 (64-bit, -1 when the fields are no valid local time or
// lie before 1970). Parses every date text the system meets by its length
// and prints the numbered layouts; layout 0 ("YYYY-MM-DD hh:mm:ss") is the
// form stored in the database and sent to workstations.
//
// Every "now" comes from the program's settable clock (platform/Clock.h).
#include <cstdint>

#include "Util/ZTString.h"

class Date {
public:
    enum FormatCode {
        YYYY_MM_DD_hh_mm_ss = 0,
        YYYY_MM_DD = 1,
        hh_mm_ss = 2,
        MM_DD_hh_mm_ss = 3,
        hh_mm = 4,
        YYYYMMDDhhmmss = 5,
        d_hh_mm_ss = 6,
        MM_DD_hh_mm = 7,
        DD_hh_mm = 8,
        DDMMHHmm = 9,
        MMDDYYGGmmss = 10,
    };

    Date();  // the empty date: all fields 0, time -1
    explicit Date(int64_t t);
    // By length: 3 now, 5 hh:mm, 8 hh:mm:ss, 9 DDMMhhmm?, 10 YYYY-MM-DD,
    // 11 MM-DD hh:mm, 19 YYYY-MM-DD hh:mm:ss. Separators are not examined;
    // a part that is no decimal number raises NumberFormatException. Any
    // other length leaves the date empty.
    explicit Date(const ZTString& text);
    Date(int y, int mo, int d, int h, int mi, int s);
    Date(int h, int mi, int s);
    virtual ~Date() = default;

    int getYear() const { return year; }
    int getMonth() const { return month; }
    int getDay() const { return day; }
    int getHour() const { return hour; }
    int getMinute() const { return minute; }
    int getSecond() const { return second; }
    int64_t getTime() const { return time; }

    // The single-field setters leave `time` alone: callers that change fields
    // store makeTime() with setTime themselves.
    void setYear(int v) { year = v; }
    void setMonth(int v) { month = v; }
    void setDay(int v) { day = v; }
    void setHour(int v) { hour = v; }
    void setMinute(int v) { minute = v; }
    void setSecond(int v) { second = v; }
    void setTime(int64_t t) { time = t; }

    // The seconds value of the six fields read as local time, with the
    // daylight-saving rule of that date itself; stores nothing.
    int64_t makeTime() const;

    ZTString toString(int code) const;
    ZTString toString(const ZTString& pattern) const;

    // Sets the computer's clock to the six fields. Refused (false, logged)
    // unless the deployment allows it; false too when the system refuses.
    // While the program clock is in its test mode, that clock is set instead.
    bool setSystemTime() const;

    // 1 Monday ... 7 Sunday (0 when `time` is no valid time).
    int getDayWeek() const;
    static int getDayWeekNow();
    static int64_t makeTimeNow();
    int64_t deltaTime(const Date* other) const { return time - other->time; }
    int64_t deltaTimeNow() const { return makeTimeNow() - time; }
    // Whole days, truncated toward zero.
    int deltaData(const Date* other) const { return static_cast<int>((time - other->time) / 86400); }
    // Year, month, day and second from now; hour and minute stay. Stores and
    // returns the new seconds value.
    int64_t updateDateNow();

private:
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t time = -1;
};

namespace orva {
// Local-time helpers shared by Date and CData.
struct LocalFields {
    int year, month, day, hour, minute, second;
    int weekday;  // 0 Sunday ... 6 Saturday
};
// The local fields of a seconds value; false when it cannot be converted.
bool localFields(int64_t t, LocalFields* out);
// The seconds value of local fields under the local rule for that date;
// -1 when they are no valid time or lie before 1970.
int64_t localToTime(int y, int mo, int d, int h, int mi, int s);
// Sets the program clock (test mode) or the system clock to t; false when
// refused. `who` names the caller in the log line.
bool setSystemClock(int64_t t, const char* who);
// Reads the fields a text names by its length (3: now, 5: hh:mm, 8: hh:mm:ss,
// 9: DDMMhhmm, 10: YYYY-MM-DD, 11: MM-DD hh:mm, 19: YYYY-MM-DD hh:mm:ss) into
// *f; fields the length does not name keep their values. An 8-character time
// sets the year to `timeOnlyYear` when that is not 0. True when the text
// meant "now", whose seconds value is nowSec itself. Parts that are no
// numbers raise NumberFormatException.
bool parseByLength(const std::string& text, int64_t nowSec, LocalFields* f, int timeOnlyYear);
// The text of numbered layout `code` (0-10) of the fields; any other number
// gives "0000-00-00 00:00:00". dayOfWeek (1 Monday .. 7 Sunday) serves layout 6.
std::string formatLayout(int code, int year, int month, int day, int hour, int minute, int second,
                         int dayOfWeek);
}  // namespace orva
