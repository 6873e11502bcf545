// Test windows and reminders on the calendar: a time of day keeps its
// wall-clock time across midnight and daylight-saving changes. The whole
// suite runs in the central European zone, given as a POSIX rule so that it
// needs no time-zone database; the program clock is stepped minute by minute
// with the scheduler's order within each minute (the test pass, then the
// reminders), and a station's test arrives 30 seconds into its minute.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "DataBase/QueryRows.h"
#include "Event/testEvent.h"
#include "Function/FunctionNote.h"
#include "Function/FunctionTest.h"
#include "SupervisionTestSupport.h"
#include "support/TestEnv.h"

namespace {

using orva::test::kCentralEurope;
using orva::test::localTime;
using orva::test::utcSeconds;

// A test row of its own station, and when (local "hh:mm") the station sends
// its test; empty: never.
struct Station {
    int ident;
    int counterDef;
    int tolerance;
    const char* testAt;
};

// A daily reminder titled `title` at minute of the day `naczas`.
struct Reminder {
    const char* title;
    int naczas;
};

class SupervisionCalendar : public suptest::SupervisionTest {
protected:
    static void SetUpTestSuite() {
        orva::test::setTimeZone(kCentralEurope);
        SupervisionTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        SupervisionTest::TearDownTestSuite();
        orva::test::setTimeZone("UTC");
    }
    void SetUp() override {
        // The rule gives winter and summer time and changes where it should.
        ASSERT_EQ(localTime(utcSeconds(2024, 3, 31, 0, 59)), "2024-03-31 01:59 +0100");
        ASSERT_EQ(localTime(utcSeconds(2024, 3, 31, 1, 0)), "2024-03-31 03:00 +0200");
        ASSERT_EQ(localTime(utcSeconds(2024, 10, 27, 0, 59)), "2024-10-27 02:59 +0200");
        ASSERT_EQ(localTime(utcSeconds(2024, 10, 27, 1, 0)), "2024-10-27 02:00 +0100");
        ASSERT_EQ(localTime(utcSeconds(2024, 5, 6, 10, 0)), "2024-05-06 12:00 +0200");
        SupervisionTest::SetUp();
        // Thousands of passes: no sync to the disk after each statement.
        db.insertSQL(ZTString("PRAGMA synchronous=OFF;"));
        test = k->getFunctionTest();
        note = std::make_unique<FunctionNote>(k.get(), &db);
    }

    // Each station's row counts from `counter` (a local midnight, in
    // minutes), in order.
    void addRows(const std::vector<Station>& stations, int64_t counter) {
        for (const Station& s : stations) {
            if (stationsAdded.insert(s.ident).second) addStation(s.ident);
            tdb->exec("INSERT INTO tableTest (ident, type, active, counterDef, tolerance, stateTest, state, counter) "
                      "VALUES (?, 2, 'true', ?, ?, 1, 0, ?)",
                      {std::to_string(s.ident), std::to_string(s.counterDef), std::to_string(s.tolerance),
                       std::to_string(counter)});
        }
    }
    void addReminders(const std::vector<Reminder>& reminders, int64_t counter) {
        for (const Reminder& r : reminders)
            tdb->exec("INSERT INTO Notatka (typ, waznaod, waznado, counter, naczas, tytul) VALUES (1, '2024-01-01', "
                      "'2024-12-31', ?, ?, ?)",
                      {std::to_string(counter), std::to_string(r.naczas), r.title});
    }

    // Steps the clock minute by minute from `from` up to `to` (UTC seconds)
    // through the local hours `watched` ({first, last} minutes of the day,
    // where everything of interest falls due), and returns what happened, as
    // "<local time> <ident> <failure text>" and "<local time> NOTE <title>".
    // The hours between are crossed in one step: the first pass after them
    // raises whatever fell due meanwhile, at a time no expectation lists. A
    // station tests only at the first occurrence of its time in a day.
    std::vector<std::string> step(const std::vector<Station>& stations, int64_t from, int64_t to,
                                  const std::vector<std::pair<int, int>>& watched) {
        std::vector<std::string> happened;
        std::set<std::string> tested;  // "<station> <local day>"
        std::string lastId = firstId;
        notices();
        for (int64_t t = from; t < to; t += 60) {
            const std::string now = localTime(t);
            const int minuteOfDay = std::stoi(now.substr(11, 2)) * 60 + std::stoi(now.substr(14, 2));
            bool inWatched = false;
            for (const auto& [first, last] : watched) inWatched |= minuteOfDay >= first && minuteOfDay <= last;
            if (!inWatched) continue;
            orva::Clock::setManual((t + 5) * 1000);
            test->onUpdateStateDef();
            note->checkNote();
            orva::Clock::setManual((t + 30) * 1000);
            for (const Station& s : stations) {
                if (now.substr(11, 5) != s.testAt || !tested.insert(std::to_string(s.ident) + now.substr(0, 10)).second)
                    continue;
                testEvent e(s.ident, ZTString("test"));
                e.setFormat(1);
                e.setKind(6);
                test->onUpdateState(&e);
            }
            // Through the server's own connection: one opened per minute
            // would cost more than the passes themselves.
            QueryRows stored(&db, "SELECT id, ident, text FROM Zdarzenie WHERE id>? ORDER BY id",
                             {ZTString(lastId.c_str())});
            for (int r = 0; r < stored.size(); ++r) {
                happened.push_back(now + " " + stored.text(r, 1).str() + " " + stored.text(r, 2).str());
                lastId = stored.text(r, 0).str();
            }
            for (const auto& n : notices()) {
                if (n.rfind("NOTE ", 0) == 0) happened.push_back(now + " NOTE " + titleOf(n));
            }
        }
        return happened;
    }
    // The title (ninth column) of a NOTE notice's one row.
    static std::string titleOf(const std::string& notice) {
        size_t at = notice.find("##");
        for (int field = 0; field < 8 && at != std::string::npos; ++field) at = notice.find("||", at + 2);
        if (at == std::string::npos) return notice;
        const size_t end = notice.find("||", at + 2);
        return notice.substr(at + 2, end - at - 2);
    }

    FunctionTest* test = nullptr;
    std::unique_ptr<FunctionNote> note;
    std::set<int> stationsAdded;
};

TEST_F(SupervisionCalendar, DaylightSavingChanges) {
    const std::string miss = text(1) + " - " + text(92);
    const std::string daily = miss + " [01 08:00 +/- 5]";
    const std::string night = miss + " [01 02:30 +/- 5]";
    const std::vector<Station> stations = {
        {21, 1440 + 480, 5, "08:01"},  // tested a minute into its window every day
        {22, 1440 + 480, 5, ""},       // never tested
        {23, 1440 + 150, 5, ""},       // 02:30, never tested
        {24, 1440 + 150, 5, "02:31"},  // 02:30, tested a minute in (where 02:31 is skipped, never)
        {25, 1440 + 150, 5, "03:31"},  // 02:30, tested at 03:31 (in its window only on the spring day)
    };
    const std::vector<Reminder> reminders = {{"ten", 600}, {"night", 150}};
    struct Period {
        const char* name;
        int64_t from, to;  // UTC
        int64_t counter;   // local midnight before the first day, minutes
        std::vector<std::string> expected;
    };
    const std::vector<Period> periods = {
        {"spring: 2024-03-30 .. 2024-04-01, 02:00 CET skips to 03:00 CEST",
         utcSeconds(2024, 3, 29, 23, 0),
         utcSeconds(2024, 4, 1, 22, 0),
         utcSeconds(2024, 3, 28, 23, 0) / 60,
         {
             "2024-03-30 02:30 +0100 NOTE night",
             "2024-03-30 02:35 +0100 23 " + night,
             "2024-03-30 02:35 +0100 25 " + night,
             "2024-03-30 03:31 +0100 25 " + text(2) + " - " + text(92) + " [01 02:30 +/- 5]",
             "2024-03-30 08:05 +0100 22 " + daily,
             "2024-03-30 10:00 +0100 NOTE ten",
             // 02:30 does not exist: window, test and reminder at 03:30 CEST.
             "2024-03-31 03:30 +0200 NOTE night",
             "2024-03-31 03:35 +0200 23 " + night,
             "2024-03-31 03:35 +0200 24 " + night,
             "2024-03-31 08:05 +0200 22 " + daily,
             "2024-03-31 10:00 +0200 NOTE ten",
             "2024-04-01 02:30 +0200 NOTE night",
             "2024-04-01 02:35 +0200 23 " + night,
             "2024-04-01 02:35 +0200 25 " + night,
             "2024-04-01 03:31 +0200 25 " + text(2) + " - " + text(92) + " [01 02:30 +/- 5]",
             "2024-04-01 08:05 +0200 22 " + daily,
             "2024-04-01 10:00 +0200 NOTE ten",
         }},
        {"autumn: 2024-10-26 .. 2024-10-28, 03:00 CEST goes back to 02:00 CET",
         utcSeconds(2024, 10, 25, 22, 0),
         utcSeconds(2024, 10, 28, 23, 0),
         utcSeconds(2024, 10, 24, 22, 0) / 60,
         {
             "2024-10-26 02:30 +0200 NOTE night",
             "2024-10-26 02:35 +0200 23 " + night,
             "2024-10-26 02:35 +0200 25 " + night,
             "2024-10-26 03:31 +0200 25 " + text(2) + " - " + text(92) + " [01 02:30 +/- 5]",
             "2024-10-26 08:05 +0200 22 " + daily,
             "2024-10-26 10:00 +0200 NOTE ten",
             // 02:30 comes twice: only the first one counts.
             "2024-10-27 02:30 +0200 NOTE night",
             "2024-10-27 02:35 +0200 23 " + night,
             "2024-10-27 02:35 +0200 25 " + night,
             "2024-10-27 03:31 +0100 25 " + text(2) + " - " + text(92) + " [01 02:30 +/- 5]",
             "2024-10-27 08:05 +0100 22 " + daily,
             "2024-10-27 10:00 +0100 NOTE ten",
             "2024-10-28 02:30 +0100 NOTE night",
             "2024-10-28 02:35 +0100 23 " + night,
             "2024-10-28 02:35 +0100 25 " + night,
             "2024-10-28 03:31 +0100 25 " + text(2) + " - " + text(92) + " [01 02:30 +/- 5]",
             "2024-10-28 08:05 +0100 22 " + daily,
             "2024-10-28 10:00 +0100 NOTE ten",
         }},
    };
    for (const Period& p : periods) {
        SCOPED_TRACE(p.name);
        tdb->exec("DELETE FROM tableTest; DELETE FROM Notatka; DELETE FROM Zdarzenie WHERE id>" + firstId + ";");
        addRows(stations, p.counter);
        addReminders(reminders, p.counter + 1440);
        // 02:20 to 03:39 (the 02:30 windows and their shifts), around 07:00,
        // 08:00 and 09:00 (the 08:00 windows and where an hour's error would
        // put them) and around 10:00 (the reminder).
        EXPECT_EQ(step(stations, p.from, p.to, {{140, 219}, {415, 425}, {475, 490}, {535, 545}, {595, 605}}),
                  p.expected);
    }
}

TEST_F(SupervisionCalendar, WindowsAcrossMidnight) {
    const std::vector<Station> early = {
        // 23:55 to 00:15, centred on 00:05.
        {31, 1440 + 5, 10, "23:58"},  // inside, before midnight
        {32, 1440 + 5, 10, "00:03"},  // inside, after midnight
        {33, 1440 + 5, 10, ""},       // never
        {34, 1440 + 5, 10, "00:20"},  // late
    };
    const std::vector<Station> late = {
        // 23:45 to 00:05, centred on 23:55.
        {41, 1440 + 1435, 10, "23:50"},
        {42, 1440 + 1435, 10, "00:03"},
        {43, 1440 + 1435, 10, ""},
        {44, 1440 + 1435, 10, "00:10"},
    };
    // The first windows are those of the night 2024-05-06 to 05-07.
    addRows(early, utcSeconds(2024, 5, 5, 22, 0) / 60);
    addRows(late, utcSeconds(2024, 5, 4, 22, 0) / 60);
    std::vector<Station> all = early;
    all.insert(all.end(), late.begin(), late.end());

    const std::string type = " - " + text(92);
    const std::string missEarly = text(1) + type + " [01 00:05 +/- 10]";
    const std::string outEarly = text(2) + type + " [01 00:05 +/- 10]";
    const std::string missLate = text(1) + type + " [01 23:55 +/- 10]";
    const std::string outLate = text(2) + type + " [01 23:55 +/- 10]";
    std::vector<std::string> expected;
    for (const char* day : {"2024-05-07", "2024-05-08", "2024-05-09"}) {
        const std::string d = std::string(day) + " ";
        expected.push_back(d + "00:05 +0200 43 " + missLate);
        expected.push_back(d + "00:05 +0200 44 " + missLate);
        expected.push_back(d + "00:10 +0200 44 " + outLate);
        expected.push_back(d + "00:15 +0200 33 " + missEarly);
        expected.push_back(d + "00:15 +0200 34 " + missEarly);
        expected.push_back(d + "00:20 +0200 34 " + outEarly);
    }
    // From noon on 05-06 to noon on 05-09.
    EXPECT_EQ(step(all, utcSeconds(2024, 5, 6, 10, 0), utcSeconds(2024, 5, 9, 10, 0), {{0, 59}, {1380, 1439}}), expected);
}

}  // namespace
