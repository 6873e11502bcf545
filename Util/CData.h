#pragma once
// The older date-time class on standard strings, kept for the event kinds
// and devices that still use it. It parses by the same text lengths as Date,
// except that an eight-character time hh:mm:ss sets year 1900 (month and day
// 0), and prints layouts 0 to 4 only.
//
// Its seconds value follows the local daylight-saving rule of the date itself
// (the same as Date), so that times in the other season are not an hour off.
#include <cstdint>
#include <string>

#include "Util/ZTString.h"

class CData {
public:
    CData();  // all six fields 0, time -1
    explicit CData(const std::string& text);
    CData(int h, int mi, int s);
    CData(int y, int mo, int d, int h, int mi, int s);

    int GetYear() const { return year; }
    int GetMonth() const { return month; }
    int GetDay() const { return day; }
    int GetHour() const { return hour; }
    int GetMin() const { return minute; }
    int64_t getTime() const { return time; }

    // The seconds value of the fields; stores nothing.
    int64_t MakeTime() const;
    // Sets the second to 0 and stores the recomputed seconds value.
    void ResetSec();

    // Layouts 0 to 4 as Date prints them; any other code gives
    // "0000-00-00 00:00:00".
    ZTString toString(int code) const;
    std::string TimeFormat(int code) const;

    // 0 Sunday ... 6 Saturday (-1 when the stored time is no valid time).
    int GetDayWeek() const;
    static int GetDayWeekNow();
    static int64_t MakeTimeNow();
    // Seconds from the stored time to now.
    double DeltaTimeNow() const;
    int64_t DeltaTime(const CData* other) const { return time - other->time; }
    int DeltaData(const CData* other) const { return static_cast<int>((time - other->time) / 86400); }
    // Year, month, day and second from now; hour and minute stay. Stores and
    // returns the new seconds value.
    int64_t UpdateDateNow();
    // As Date::setSystemTime.
    bool setSystemTime() const;

private:
    void parse(const std::string& text);

    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t time = -1;
};
