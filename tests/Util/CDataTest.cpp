/*
 * Checks how CData parses text according to its length, its five output layouts, its time values,
 * weekday and differences, and that daylight saving is chosen by the date being converted. Each
 * test runs on a manual clock set to kNow, so "now" and any fields taken from it are fixed.
 * TearDown puts back the real clock and UTC so that later tests start from them.
 */
#include "Util/CData.h"

#include <gtest/gtest.h>

#include <string>

#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace {

// 2024-03-05 14:22:37 UTC, a Tuesday.
constexpr int64_t kNow = 1709648557;
constexpr int64_t kWarsawSummerNoon = 1719828000;  // 2024-07-01 12:00:00 +02:00
constexpr int64_t kWarsawWinterNoon = 1705316400;  // 2024-01-15 12:00:00 +01:00

class CDataTest : public ::testing::Test {
protected:
    // Clock takes milliseconds, hence the factor of 1000.
    void SetUp() override { orva::Clock::setManual(kNow * 1000); }
    void TearDown() override {
        orva::Clock::setReal();
        orva::test::setTimeZone("UTC");
    }
};

}  // namespace

TEST_F(CDataTest, ParsesByLengthWithTheOlderTimeForm) {
    struct Case {
        const char* text;
        const char* layout0;
        const char* layout2;
    };
    // Fields missing from the text come from the clock: "16050830?" reads day 16, month 05, hour
    // 08 and minute 30, and takes year 2024 and second 37 from kNow. "12:30" sets only hour and
    // minute, and a form the parser does not know, like "2007", leaves every field zero.
    const Case cases[] = {
        {"now", "2024-03-05 14:22:37", "14:22:37"},
        {"NOW", "2024-03-05 14:22:37", "14:22:37"},
        {"12:30", "0000-00-00 00:00:00", "12:30:00"},
        {"12:30:45", "1900-00-00 12:30:45", "12:30:45"},  // the eight-character form sets year 1900
        {"16050830?", "2024-05-16 08:30:37", "08:30:37"},
        {"2007-10-16", "2007-10-16 00:00:00", "00:00:00"},
        {"10-16 08:05", "2024-10-16 08:05:37", "08:05:37"},
        {"2007-10-16 08:05:09", "2007-10-16 08:05:09", "08:05:09"},
        {"2007", "0000-00-00 00:00:00", "00:00:00"},
    };
    for (const Case& c : cases) {
        CData d{std::string(c.text)};
        EXPECT_EQ(d.TimeFormat(0), c.layout0) << c.text;
        EXPECT_EQ(d.toString(0).str(), c.layout0) << c.text;
        EXPECT_EQ(d.TimeFormat(2), c.layout2) << c.text;
    }
    EXPECT_EQ(CData(std::string("12:30:45")).getTime(), -1);  // 1900 has no seconds value
    EXPECT_EQ(CData(std::string("now")).getTime(), kNow);
    // A non-digit in a numeric field throws rather than reading as zero.
    EXPECT_THROW(CData(std::string("2007-10-16 08:ab:09")), NumberFormatException);
}

TEST_F(CDataTest, KnowsLayoutsZeroToFourOnly) {
    CData d(2007, 10, 16, 8, 5, 9);
    const char* expected[] = {"2007-10-16 08:05:09", "2007-10-16", "08:05:09", "10-16 08:05", "08:05",
                              "0000-00-00 00:00:00", "0000-00-00 00:00:00", "0000-00-00 00:00:00",
                              "0000-00-00 00:00:00", "0000-00-00 00:00:00", "0000-00-00 00:00:00"};
    // Codes 5 to 10 and -1 fall back to the full layout of zero fields, not the date's own values.
    for (int code = 0; code <= 10; code++) {
        EXPECT_EQ(d.TimeFormat(code), expected[code]) << code;
        EXPECT_EQ(d.toString(code).str(), expected[code]) << code;
    }
    EXPECT_EQ(d.TimeFormat(-1), "0000-00-00 00:00:00");
    EXPECT_EQ(CData().TimeFormat(0), "0000-00-00 00:00:00");
    // An empty date keeps the shape of each layout, filled with zeros.
    EXPECT_EQ(CData().TimeFormat(1), "0000-00-00");
    EXPECT_EQ(CData().getTime(), -1);
}

TEST_F(CDataTest, TimeValuesAndDifferences) {
    CData d(2024, 3, 5, 14, 22, 37);
    EXPECT_EQ(d.getTime(), kNow);
    EXPECT_EQ(d.GetDayWeek(), 2);  // Sunday 0 ... Saturday 6
    EXPECT_EQ(CData(2024, 3, 3, 0, 0, 0).GetDayWeek(), 0);
    EXPECT_EQ(CData::GetDayWeekNow(), 2);
    EXPECT_EQ(CData::MakeTimeNow(), kNow);

    d.ResetSec();
    // ResetSec zeroes the seconds and recomputes the time value, which drops by 37 seconds.
    EXPECT_EQ(d.getTime(), kNow - 37);
    EXPECT_EQ(d.TimeFormat(0), "2024-03-05 14:22:00");

    CData earlier(2024, 3, 3, 2, 0, 0);
    EXPECT_EQ(d.DeltaTime(&earlier), kNow - 37 - earlier.getTime());
    // DeltaData counts whole days: from 3 March 02:00 to 5 March 14:22 is 2 days and 12 hours,
    // giving 2, and -2 the other way round.
    EXPECT_EQ(d.DeltaData(&earlier), 2);
    EXPECT_EQ(earlier.DeltaData(&d), -2);

    orva::Clock::advanceMs(5000);
    // DeltaTimeNow is the seconds from this date to the clock, which has been moved 5 s past it.
    EXPECT_DOUBLE_EQ(CData(2024, 3, 5, 14, 22, 37).DeltaTimeNow(), 5.0);

    CData u(2001, 2, 3, 4, 5, 6);
    // UpdateDateNow keeps hour and minute 04:05 and takes the date from the clock, along with the
    // seconds: 37 + 5 = 42.
    EXPECT_EQ(u.UpdateDateNow(), CData(2024, 3, 5, 4, 5, 42).getTime());
    EXPECT_EQ(u.TimeFormat(0), "2024-03-05 04:05:42");
    // 2208988800 is above 2147483647, so getTime does not fit the value into 32 signed bits.
    EXPECT_EQ(CData(2040, 1, 1, 0, 0, 0).getTime(), 2208988800);
}

TEST_F(CDataTest, DaylightSavingFollowsTheDate) {
    orva::test::setTimeZone("Europe/Warsaw");
    for (int64_t now : {kWarsawWinterNoon, kWarsawSummerNoon}) {
        // The same conversions are checked with the clock set in winter and in summer.
        orva::Clock::setWallMs(now * 1000);
        // Each date gets the offset of its own season, not that of the current clock.
        EXPECT_EQ(CData(2024, 7, 1, 12, 0, 0).getTime(), kWarsawSummerNoon) << now;
        EXPECT_EQ(CData(std::string("2024-01-15 12:00:00")).getTime(), kWarsawWinterNoon) << now;
        CData current(std::string("now"));
        EXPECT_DOUBLE_EQ(current.DeltaTimeNow(), 0.0) << now;
        EXPECT_EQ(current.getTime(), now);
        current.ResetSec();  // recomputed from the fields: still the same moment
        EXPECT_EQ(current.getTime(), now);
    }
}
