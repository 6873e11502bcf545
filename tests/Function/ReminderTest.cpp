/*
 * Inserts each case's reminder as the only row of Notatka, then for each check sets the clock on
 * 2024-05-06 and calls FunctionNote::checkNote. A NOTE notice must go out exactly at the checks
 * marked sent, and the row's counter must end at counterAfter or the row must be gone. notices()
 * is drained before and after every check, so each check sees only what it queued itself.
 */
#include "Function/FunctionNote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SupervisionTestSupport.h"

namespace {

using suptest::minuteOf;
using suptest::SupervisionTest;

// Midnight starting 2024-05-06, in minutes.
const int64_t kToday = minuteOf(2024, 5, 6, 0, 0);

// One clock setting at hour h, minute mi. The whole check list runs against the same row, so a row
// already moved on must stay quiet at later checks.
struct Check {
    int h, mi;
    bool sent;  // a NOTE with the reminder goes out at this check
};

// typ, from and to become the row's typ, waznaod and waznado. counter is the row's counter in
// minutes and naczas its minute of the day. In "due a minute ago", counter kToday with naczas 599
// is 09:59, so the 10:00 check is the first one past it.
struct ReminderCase {
    const char* name;
    int typ;
    const char* from;
    const char* to;
    int64_t counter;
    int naczas;
    std::vector<Check> checks;  // on 2024-05-06
    int64_t counterAfter;       // -1: the reminder is deleted
};

class Reminders : public SupervisionTest {
protected:
    // The base SetUp runs first because the FunctionNote is built on the container k and the
    // database it prepares.
    void SetUp() override {
        SupervisionTest::SetUp();
        note = std::make_unique<FunctionNote>(k.get(), &db);
    }
    std::unique_ptr<FunctionNote> note;
};

TEST_F(Reminders, DueMovedOnAndExpired) {
    const std::vector<ReminderCase> cases = {
        {"due a minute ago: sent once, a day on", 1, "2024-05-05", "2024-05-07", kToday, 599,
         {{10, 0, true}, {10, 1, false}}, kToday + 1440},
        {"typ 2: untouched", 2, "2024-05-05", "2024-05-07", kToday, 599, {{10, 0, false}}, kToday},
        {"typ 2 past its last day: untouched", 2, "2024-05-01", "2024-05-02", kToday, 599, {{10, 0, false}}, kToday},
        {"nothing due", 1, "2024-05-05", "2024-05-07", kToday, 700, {{10, 0, false}}, kToday},
        {"last day, due at 10:00: kept at 08:00, sent and deleted at 10:00", 1, "2024-05-05", "2024-05-06", kToday,
         600, {{8, 0, false}, {9, 59, false}, {10, 0, true}}, -1},
        {"3 days overdue: sent once", 1, "2024-05-01", "2024-05-07", kToday - 3 * 1440, 599,
         {{10, 0, true}, {10, 1, false}, {10, 2, false}, {10, 3, false}}, kToday + 1440},
        {"last day passed: deleted unsent", 1, "2024-05-01", "2024-05-05", kToday - 1440, 599, {{10, 0, false}}, -1},
        {"not valid yet: kept unsent", 1, "2024-05-07", "2024-05-09", kToday - 1440, 599, {{10, 0, false}},
         kToday - 1440},
    };
    for (const ReminderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is emptied so the SELECTs without a WHERE below read this case's row alone.
        tdb->exec("DELETE FROM Notatka");
        tdb->exec("INSERT INTO Notatka (typ, waznaod, waznado, counter, naczas, kto, kiedy, tytul, tresc, abonent_id, "
                  "adresat, info) VALUES (?, ?, ?, ?, ?, 'op', '2024-05-01 12:00:00', 'Call', 'Ring ''them''', 7, "
                  "'all', '')",
                  {std::to_string(c.typ), c.from, c.to, std::to_string(c.counter), std::to_string(c.naczas)});
        // The id is read back after the insert so it can be put into the expected notice text.
        const std::string id = tdb->scalar("SELECT max(id) FROM Notatka");
        notices();
        for (const Check& check : c.checks) {
            suptest::setNow(2024, 5, 6, check.h, check.mi, 0);
            // The counter is read before checkNote because the notice carries the row as it stood
            // before the check moved it on; in "3 days overdue" that is kToday - 4320.
            const std::string counter = tdb->scalar("SELECT counter FROM Notatka");
            note->checkNote();
            const auto sent = notices();
            if (!check.sent) {
                EXPECT_TRUE(sent.empty()) << check.h << ":" << check.mi;
                continue;
            }
            ASSERT_EQ(sent.size(), 1u);
            // Fields follow "##" joined by "||", and "$$" ends the notice. The SQL literal 'Ring
            // ''them''' comes back with single quotes, and the empty info column gives the empty
            // field before "||$$".
            EXPECT_EQ(sent[0], "NOTE NEW ##" + id + "||" + std::to_string(c.typ) + "||" + c.from + "||" + c.to + "||" +
                                   counter + "||" + std::to_string(c.naczas) +
                                   "||op||2024-05-01 12:00:00||Call||Ring 'them'||7||all||||$$");
        }
        const std::string after = tdb->scalar("SELECT counter FROM Notatka");
        // A deleted row leaves scalar with an empty string, which the -1 cases expect.
        EXPECT_EQ(after, c.counterAfter < 0 ? "" : std::to_string(c.counterAfter));
    }
}

}  // namespace
