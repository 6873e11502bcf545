#include "Util/Date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Util/CException.h"
#include "Util/LocalDay.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace {

// 2024-03-05 14:22:37 UTC, a Tuesday.
constexpr int64_t kNow = 1709648557;
// Europe/Warsaw: 2024-07-01 12:00:00 (summer, UTC+2) and 2024-01-15 12:00:00 (winter, UTC+1).
constexpr int64_t kWarsawSummerNoon = 1719828000;
constexpr int64_t kWarsawWinterNoon = 1705316400;

class DateTest : public ::testing::Test {
protected:
    void SetUp() override { orva::Clock::setManual(kNow * 1000); }
    void TearDown() override {
        orva::Clock::setReal();
        orva::test::setTimeZone("UTC");
        orva::Settings::get().allowSetTime = false;
    }
};

std::string fields(const Date& d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d %d %d %d %d", d.getYear(), d.getMonth(), d.getDay(), d.getHour(),
                  d.getMinute(), d.getSecond());
    return buf;
}

}  // namespace

TEST_F(DateTest, EmptyDate) {
    Date d;
    EXPECT_EQ(d.getTime(), -1);
    EXPECT_EQ(d.toString(0).str(), "0000-00-00 00:00:00");
    EXPECT_EQ(d.toString(1).str(), "0000-00-00");
    EXPECT_EQ(Date(12, 30, 0).getTime(), -1);
}

TEST_F(DateTest, EveryLayoutByCodeAndByName) {
    Date d(ZTString("2007-10-16 08:05:09"));  // a Tuesday
    struct Case {
        int code;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {0, "YYYY-MM-DD hh:mm:ss", "2007-10-16 08:05:09"},
        {1, "YYYY-MM-DD", "2007-10-16"},
        {2, "hh:mm:ss", "08:05:09"},
        {3, "MM-DD hh:mm:ss", "10-16 08:05"},  // named with seconds, printed without
        {4, "hh:mm", "08:05"},
        {5, "YYYYMMDDhhmmss", "20071016080509"},
        {6, "d hh:mm:ss", "2 08:05:09"},
        {7, "MM-DD hh:mm", "10-16 08:05"},
        {8, "DD hh:mm", "16 08:05"},
        {9, "DDMMHHmm", "16100805"},
        {10, "MMDDYYGGmmss", "101607080509"},
        {11, "yyyy-mm-dd", "0000-00-00 00:00:00"},
        {-1, "", "0000-00-00 00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.toString(c.code).str(), c.expected) << "code " << c.code;
        EXPECT_EQ(d.toString(ZTString(c.name)).str(), c.expected) << "name " << c.name;
    }
    EXPECT_EQ(d.toString(ZTString()).str(), "0000-00-00 00:00:00");

    // Sunday is 7, Monday 1.
    EXPECT_EQ(Date(ZTString("2007-10-21 23:59:59")).toString(6).str(), "7 23:59:59");
    EXPECT_EQ(Date(ZTString("2007-10-22 00:00:00")).toString(6).str(), "1 00:00:00");
    // A year below 1000 keeps its last two digits of the four-digit form.
    EXPECT_EQ(Date(2005, 1, 2, 3, 4, 5).toString(10).str(), "010205030405");
}

TEST_F(DateTest, ParsesEveryLengthTheSystemMeets) {
    struct Case {
        const char* text;
        const char* fields;  // year month day hour minute second
        const char* layout0;
    };
    const Case cases[] = {
        {"now", "2024 3 5 14 22 37", "2024-03-05 14:22:37"},
        {"xyz", "2024 3 5 14 22 37", "2024-03-05 14:22:37"},  // any three characters
        {"12:30", "0 0 0 12 30 0", "0000-00-00 00:00:00"},
        {"12:30:45", "0 0 0 12 30 45", "0000-00-00 00:00:00"},
        {"16050830?", "2024 5 16 8 30 37", "2024-05-16 08:30:37"},  // year and second of now
        {"2007-10-16", "2007 10 16 0 0 0", "2007-10-16 00:00:00"},
        {"10-16 08:05", "2024 10 16 8 5 37", "2024-10-16 08:05:37"},
        {"2007-10-16 08:05:09", "2007 10 16 8 5 9", "2007-10-16 08:05:09"},
        {"2007/10/16T08.05.09", "2007 10 16 8 5 9", "2007-10-16 08:05:09"},  // separators unread
        {"", "0 0 0 0 0 0", "0000-00-00 00:00:00"},
        {"2007", "0 0 0 0 0 0", "0000-00-00 00:00:00"},
        {"2007-10-16 08:05:099", "0 0 0 0 0 0", "0000-00-00 00:00:00"},
    };
    for (const Case& c : cases) {
        Date d{ZTString(c.text)};
        EXPECT_EQ(fields(d), c.fields) << c.text;
        EXPECT_EQ(d.toString(0).str(), c.layout0) << c.text;
        EXPECT_EQ(d.getTime(), d.getYear() == 0 ? -1 : d.makeTime()) << c.text;
    }
    EXPECT_EQ(Date(ZTString("12:30")).toString(4).str(), "12:30");
    EXPECT_EQ(Date(ZTString("now")).getTime(), kNow);
    EXPECT_EQ(Date(ZTString("2024-03-05 14:22:37")).getTime(), kNow);
}

TEST_F(DateTest, PartsThatAreNoNumbersRaise) {
    for (const char* text : {"2007-10-16 08:ab:09", "2007-10-16 08: 5:09", "1a:30", "2007-1O-16",
                             "+007-10-16 08:05:09", "1605a830x", "10-16 08:x5"}) {
        EXPECT_THROW(Date{ZTString(text)}, NumberFormatException) << text;
    }
}

TEST_F(DateTest, TimeValues) {
    EXPECT_EQ(Date(2024, 3, 5, 14, 22, 37).getTime(), kNow);
    // Out-of-range fields are normalised by the conversion; the fields stay.
    Date overflow(2024, 2, 30, 0, 0, 0);
    EXPECT_EQ(overflow.getTime(), Date(2024, 3, 1, 0, 0, 0).getTime());
    EXPECT_EQ(overflow.getDay(), 30);
    // No 2038 limit.
    EXPECT_EQ(Date(2040, 1, 1, 0, 0, 0).getTime(), 2208988800);
    EXPECT_EQ(fields(Date(int64_t{2208988800})), "2040 1 1 0 0 0");
    // Before 1970 there is no seconds value.
    EXPECT_EQ(Date(1969, 12, 31, 23, 59, 59).getTime(), -1);
    EXPECT_EQ(Date(1900, 1, 1, 0, 0, 0).getTime(), -1);
    EXPECT_EQ(Date(1970, 1, 1, 0, 0, 0).getTime(), 0);

    Date d(kNow);
    EXPECT_EQ(fields(d), "2024 3 5 14 22 37");
    d.setHour(0);  // setters leave the seconds value alone
    EXPECT_EQ(d.getTime(), kNow);
    d.setTime(d.makeTime());
    EXPECT_EQ(d.getTime(), kNow - 14 * 3600);
}

TEST_F(DateTest, DifferencesAndNow) {
    Date a(2024, 3, 5, 12, 0, 0);
    Date b(2024, 3, 3, 0, 0, 0);
    EXPECT_EQ(a.deltaTime(&b), 2 * 86400 + 12 * 3600);
    EXPECT_EQ(a.deltaData(&b), 2);
    EXPECT_EQ(b.deltaData(&a), -2);  // truncated toward zero
    EXPECT_EQ(Date::makeTimeNow(), kNow);
    EXPECT_EQ(Date(ZTString("now")).deltaTimeNow(), 0);
    EXPECT_EQ(a.deltaTimeNow(), 2 * 3600 + 22 * 60 + 37);
    orva::Clock::advanceMs(90 * 1000);
    EXPECT_EQ(a.deltaTimeNow(), 2 * 3600 + 23 * 60 + 67);
    EXPECT_EQ(Date::getDayWeekNow(), 2);
    EXPECT_EQ(a.getDayWeek(), 2);
    EXPECT_EQ(Date().getDayWeek(), 0);

    // Year, month, day and second come from now, hour and minute stay.
    Date u(2001, 2, 3, 4, 5, 6);
    const int64_t t = u.updateDateNow();
    EXPECT_EQ(fields(u), "2024 3 5 4 5 7");  // now is 14:24:07 after the advance
    EXPECT_EQ(t, u.getTime());
    EXPECT_EQ(t, Date(2024, 3, 5, 4, 5, 7).getTime());
}

TEST_F(DateTest, DaylightSavingFollowsTheDateNotTheMoment) {
    orva::test::setTimeZone("Europe/Warsaw");
    // Computed in winter: a summer date.
    orva::Clock::setWallMs(kWarsawWinterNoon * 1000);
    EXPECT_EQ(Date(2024, 7, 1, 12, 0, 0).getTime(), kWarsawSummerNoon);
    EXPECT_EQ(Date(ZTString("2024-07-01 12:00:00")).getTime(), kWarsawSummerNoon);
    EXPECT_EQ(Date(ZTString("now")).toString(0).str(), "2024-01-15 12:00:00");
    EXPECT_EQ(Date(ZTString("now")).deltaTimeNow(), 0);
    // Computed in summer: a winter date.
    orva::Clock::setWallMs(kWarsawSummerNoon * 1000);
    EXPECT_EQ(Date(2024, 1, 15, 12, 0, 0).getTime(), kWarsawWinterNoon);
    EXPECT_EQ(Date(ZTString("01-15 12:00")).makeTime(), kWarsawWinterNoon);  // second 0 of now
    EXPECT_EQ(Date(ZTString("now")).toString(0).str(), "2024-07-01 12:00:00");
    EXPECT_EQ(Date(ZTString("now")).deltaTimeNow(), 0);
    EXPECT_EQ(fields(Date(kWarsawWinterNoon)), "2024 1 15 12 0 0");

    // In the hour repeated when summer time ends, "now" keeps the clock's own value.
    for (int64_t t : {int64_t{1729989000}, int64_t{1729992600}}) {  // both 2024-10-27 02:30 local
        orva::Clock::setWallMs(t * 1000);
        Date now{ZTString("now")};
        EXPECT_EQ(now.toString(0).str(), "2024-10-27 02:30:00");
        EXPECT_EQ(now.getTime(), t);
    }
}

TEST_F(DateTest, SetSystemTimeOnlyWhenAllowed) {
    Date target(2030, 6, 1, 10, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(target.setSystemTime());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("not allowed"), std::string::npos) << log;
    EXPECT_EQ(orva::Clock::wallSec(), kNow);

    orva::Settings::get().allowSetTime = true;
    EXPECT_FALSE(Date().setSystemTime());  // the empty date is no time
    EXPECT_TRUE(target.setSystemTime());  // the test clock stands in for the system's
    EXPECT_EQ(orva::Clock::wallSec(), target.getTime());
}

TEST_F(DateTest, CalendarDaysKeepTheWallClock) {
    // Central Europe by its POSIX rule, and a zone whose summer time begins
    // at midnight (so that midnight itself is skipped).
    struct Case {
        const char* zone;
        const char* from;  // a local time, "YYYY-MM-DD hh:mm:ss"
        int days;
        int minuteOfDay;
        const char* expected;  // local, with the offset
    };
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-30 00:00:00", 1, 480, "2024-03-31 08:00 +0200"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-30 00:00:00", 1, 0, "2024-03-31 00:00 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-30 00:00:00", 2, 0, "2024-04-01 00:00 +0200"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-30 17:45:00", 1, 150, "2024-03-31 03:30 +0200"},  // skipped
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-26 00:00:00", 1, 150, "2024-10-27 02:30 +0200"},  // first of two
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-26 00:00:00", 1, 1439, "2024-10-27 23:59 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-28 00:00:00", -1, 600, "2024-10-27 10:00 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-27 23:00:00", -1, 0, "2024-10-26 00:00 +0200"},
        {"<-03>3<-02>,M10.1.0/0,M2.3.0/0", "2024-10-05 12:00:00", 1, 0, "2024-10-06 01:00 -0200"},
        {"<-03>3<-02>,M10.1.0/0,M2.3.0/0", "2024-10-05 12:00:00", 1, 30, "2024-10-06 01:30 -0200"},
        {"UTC", "2024-05-06 10:00:00", 3, 1440 + 5, "2024-05-10 00:05 +0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.from);
        orva::test::setTimeZone(c.zone);
        const int64_t minute = Date(ZTString(c.from)).getTime() / 60;
        const time_t t = static_cast<time_t>(orva::localDayMinute(minute, c.days, c.minuteOfDay) * 60);
        struct tm local;
        localtime_r(&t, &local);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M %z", &local);
        EXPECT_EQ(std::string(text), c.expected);
    }
}

TEST_F(DateTest, ReadingsComeAsCalendarDaysPlaceThem) {
    // Around each change of both zones above, minute by minute and half a
    // minute in: a wall-clock reading has come exactly when the time that
    // localDayMinute gives it (plus its seconds) is not after now.
    struct Change {
        const char* zone;
        int64_t at;  // the change, UTC seconds
    };
    const Change changes[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800},   // 2024-03-31 02:00 CET skips to 03:00 CEST
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800},   // 2024-10-27 03:00 CEST goes back to 02:00 CET
        {"<-03>3<-02>,M10.1.0/0,M2.3.0/0", 1728183600},  // 2024-10-06 00:00 skips to 01:00
        {"<-03>3<-02>,M10.1.0/0,M2.3.0/0", 1739671200},  // 2025-02-16 00:00 goes back to 2025-02-15 23:00
    };
    for (const Change& c : changes) {
        orva::test::setTimeZone(c.zone);
        for (int64_t t = c.at - 3600; t <= c.at + 9000; t += 30) {
            const orva::WallReadings w = orva::readingsCome(t);
            const int64_t today = w.now - (w.now % 86400 + 86400) % 86400;
            for (int64_t r = w.now - 3 * 3600 - (w.now % 60); r <= w.now + 3 * 3600; r += 60) {
                const int64_t day = r - (r % 86400 + 86400) % 86400;
                const int64_t placed = orva::localDayMinute(t / 60, (day - today) / 86400, (r - day) / 60) * 60;
                const bool come = r <= w.upTo || (r >= w.alsoFrom && r <= w.now);
                ASSERT_EQ(come, placed <= t) << c.zone << " at " << t << ", reading " << r;
            }
        }
    }
}
