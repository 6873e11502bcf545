/*
 * Drives Decoder::decode through the RoadTest fixture, then checks every effect the road has. A
 * station is set up, a record is wrapped in a ForcedEvent, and decode runs, alone or as a unit of
 * events with their cause statements. Afterwards the tests read the stored row and its obsl, the
 * Reakcje rows, the TestLine acknowledgements, the EVENT notices, the register, the SMS calls, the
 * LED state and the database lock count. They cover bypass and repeat rules, id allocation,
 * all-or-nothing storage, failed commits, the order of acknowledgement, registration and notice,
 * restores acting on failures, and follow-up steps that fail without stopping the road.
 */
#include "Function/Decoder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Function/LedSynoptic.h"
#include "Function/TableSynoptic.h"
#include "RoadTestSupport.h"

namespace {

using evtest::L;
using roadtest::ForcedEvent;
using roadtest::RoadTest;
using roadtest::TestLine;

constexpr const char* kAlarm = "113001005";    // burglary, partition 01, zone 005: kind 1, obsl 16
constexpr const char* kOtherAlarm = "113101006";  // another code in partition 01
constexpr const char* kFailure = "130000000";  // system failure: kind 4, obsl 0
constexpr const char* kRestore = "330000000";  // its restore: kind 5, obsl 18

// Which earlier stored event the fixture adds before the case's event is decoded; loop code turns
// each value into a code, a kind and an age in minutes.
enum Earlier { NONE, SAME_CODE, SAME_PARTITION, OUT_OF_WINDOW, AT_WINDOW_EDGE };

// One row of the bypass table; most rows use positional initialisation. The defaults describe an
// event left open: obsl 16, no reactions, registered. sameCode is passed as decode's repeat flag,
// forcedObsl -1 means no obsl is forced, and active false sets up an inactive subscriber.
struct RoadCase {
    const char* name;
    int kind;  // 1 alarm, 4 failure
    const char* bypass;
    const char* bypassTime;
    Earlier earlier;
    bool sameCode = false;
    bool active = true;
    int forcedObsl = -1;
    // expected
    int obsl = 16;
    std::vector<std::pair<int, std::string>> reactions = {};
    bool registered = true;
};

TEST_F(RoadTest, BypassAndRepeatTable) {
    // The four reactions the table expects, as (reaction number, text) pairs read back from
    // Reakcje: a same-code repeat, a repeated failure, an earlier alarm in the same partition, and
    // an inactive subscriber.
    const std::pair<int, std::string> sameCode{8, L(7)}, sameFailure{8, L(31)}, samePartition{9, L(8)},
        inactive{4, L(51)};
    // Worked reading: "alarm, Bypass 2, same code" stores the same alarm 5 minutes earlier with a
    // window of "10", so the new alarm ends at obsl 18 with one same-code reaction and is not
    // registered. Bypass values outside the rule sets, and non-numeric or fractional bypass or
    // window strings, leave it at the default 16 and registered. Failures are bypassed only for 8,
    // 9, 12, 24 and 40; otherwise they stay at 0.
    const std::vector<RoadCase> cases = {
        {"alarm, Bypass 2, same code", 1, "2", "10", SAME_CODE, false, true, -1, 18, {sameCode}, false},
        {"alarm, Bypass 24, same code", 1, "24", "10", SAME_CODE, false, true, -1, 18, {sameCode}, false},
        {"alarm, Bypass 29, same code", 1, "29", "10", SAME_CODE, false, true, -1, 18, {sameCode}, false},
        {"alarm, Bypass 2, other code in the partition", 1, "2", "10", SAME_PARTITION},
        {"alarm, Bypass 4, same partition", 1, "4", "10", SAME_PARTITION, false, true, -1, 18, {samePartition},
         false},
        {"alarm, Bypass 45, same partition", 1, "45", "10", SAME_PARTITION, false, true, -1, 18, {samePartition},
         false},
        {"alarm, Bypass 4, same code is the same partition", 1, "4", "10", SAME_CODE, false, true, -1, 18,
         {samePartition}, false},
        {"alarm, Bypass 0", 1, "0", "10", SAME_CODE},
        {"alarm, Bypass 1", 1, "1", "10", SAME_CODE},
        {"alarm, Bypass 3", 1, "3", "10", SAME_CODE},
        {"alarm, Bypass 9", 1, "9", "10", SAME_CODE},
        {"alarm, Bypass 12", 1, "12", "10", SAME_CODE},
        {"alarm, Bypass 99", 1, "99", "10", SAME_CODE},
        {"alarm, Bypass 2, no earlier alarm", 1, "2", "10", NONE},
        {"failure, Bypass 8", 4, "8", "10", SAME_CODE, false, true, -1, 18, {sameFailure}, false},
        {"failure, Bypass 9", 4, "9", "10", SAME_CODE, false, true, -1, 18, {sameFailure}, false},
        {"failure, Bypass 12", 4, "12", "10", SAME_CODE, false, true, -1, 18, {sameFailure}, false},
        {"failure, Bypass 24", 4, "24", "10", SAME_CODE, false, true, -1, 18, {sameFailure}, false},
        {"failure, Bypass 40", 4, "40", "10", SAME_CODE, false, true, -1, 18, {sameFailure}, false},
        {"failure, Bypass 2", 4, "2", "10", SAME_CODE, false, true, -1, 0},
        {"failure, Bypass 4", 4, "4", "10", SAME_CODE, false, true, -1, 0},
        {"failure, Bypass 16", 4, "16", "10", SAME_CODE, false, true, -1, 0},
        {"failure, Bypass 36", 4, "36", "10", SAME_CODE, false, true, -1, 0},
        {"Bypass 'abc'", 1, "abc", "10", SAME_CODE},
        {"Bypass ''", 1, "", "10", SAME_CODE},
        {"Bypass '2.5'", 1, "2.5", "10", SAME_CODE},
        {"bypassTime 'abc'", 1, "2", "abc", SAME_CODE},
        {"bypassTime ''", 1, "2", "", SAME_CODE},
        {"bypassTime '2.5'", 4, "8", "2.5", SAME_CODE, false, true, -1, 0},
        {"repeat flag: one same-code reaction, rules not consulted", 1, "2", "10", SAME_CODE, true, true, -1, 18,
         {sameCode}, false},
        {"repeat flag without a rule", 1, "0", "0", NONE, true, true, -1, 18, {sameCode}, false},
        {"already finished by decoding", 1, "2", "10", SAME_CODE, false, true, 18, 18, {}, false},
        {"inactive subscriber", 1, "2", "10", SAME_CODE, false, false, -1, 18, {inactive}, false},
        {"inactive subscriber, repeat flag", 1, "0", "0", NONE, true, false, -1, 18, {sameCode, inactive}, false},
        {"window passed", 1, "2", "10", OUT_OF_WINDOW},
        {"at the window's edge", 1, "2", "10", AT_WINDOW_EDGE, false, true, -1, 18, {sameCode}, false},
        {"failure, window passed", 4, "8", "10", OUT_OF_WINDOW, false, true, -1, 0},
    };
    // One Decoder and one TestLine serve every case, so each per-case expectation has to reset or
    // compare against state the earlier cases left behind.
    TestLine line;
    Decoder road(k.get(), &line);
    int ident = 0x100;
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own station id (0x101 for the first), so events stored for earlier
        // cases never count as earlier events for this one.
        ++ident;
        station(ident, c.bypass, c.bypassTime, c.active);
        const std::string code = c.kind == 1 ? kAlarm : kFailure;
        // A SAME_PARTITION case always stores kOtherAlarm as a kind-1 alarm, even for a failure
        // row. Every other case stores an earlier event with the case's own code and kind.
        const int earlierKind = c.earlier == SAME_PARTITION ? 1 : c.kind;
        const std::string earlierCode = c.earlier == SAME_PARTITION ? kOtherAlarm : code;
        // The cases use a window of "10" minutes: 11 falls outside it, 10 sits exactly on its edge
        // and still bypasses, and 5 lies well inside it.
        const int minutesAgo = c.earlier == OUT_OF_WINDOW ? 11 : c.earlier == AT_WINDOW_EDGE ? 10 : 5;
        if (c.earlier != NONE) stored(ident, earlierKind, earlierCode, minutesAgo);
        // The SMS calls accumulate across cases, so only the growth by one is checked.
        line.confirmed.clear();
        const size_t smsBefore = k->smsCalls().size();

        // With -1 the event keeps the obsl decoding gives it. The "already finished by decoding"
        // row forces 18, and no bypass reaction is then added.
        ForcedEvent e(record(ident, code), c.forcedObsl);
        ASSERT_NO_THROW(road.decode(&e, c.sameCode));

        EXPECT_EQ(e.getKind(), c.kind);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(storedObsl(e.getId()), std::to_string(c.obsl));
        EXPECT_EQ(reactions(e.getId()), c.reactions);
        // Every case is acknowledged exactly once with 10, bypassed or not.
        EXPECT_EQ(line.confirmed, std::vector<int>{10});
        // Exactly one notice per case, although the cases share one fixture, so eventNotices()
        // returns only what arrived since its last call; the restore test relies on the same thing
        // when it discards its result.
        const auto notices = eventNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].name, "EVENT");
        EXPECT_EQ(notices[0].kind, "NEW");
        EXPECT_EQ(notices[0].text, e.getToSendText(true).str());
        EXPECT_EQ(notices[0].obsl(), c.obsl);
        // Only events left open (obsl 16, or 0 for a failure) enter the register; every bypassed
        // case expects 0.
        EXPECT_EQ(registeredCount(e.getId()), c.registered ? 1 : 0);
        const auto sms = k->smsCalls();
        ASSERT_EQ(sms.size(), smsBefore + 1);
        EXPECT_EQ(sms.back().id, e.getId());
        // The SMS sender acts on a new alarm that is not handled: exactly the
        // alarms that were not bypassed.
        const bool smsDue = sms.back().kind == 1 && (sms.back().obsl & 15) != 2;
        // Failures never make smsDue true, because the mask requires kind 1; for alarms it tracks
        // whether the case stayed registered.
        EXPECT_EQ(smsDue, c.kind == 1 && c.registered);
    }
}

// The next id is the highest stored one plus one, past the 32-bit range as
// well; the report with that id is stored with its reactions, acknowledged,
// broadcast, registered and passed on. When no id follows the highest, that
// report is refused and stores nothing, and the road goes on once the row
// is gone.
TEST_F(RoadTest, IdsFollowTheHighestStoredOne) {
    // The station is created once; each case clears both tables and the register so that the
    // single inserted row alone decides the next id.
    station(0x200);
    TestLine line;
    Decoder road(k.get(), &line);
    const struct {
        int64_t highest;   // the only row before the report; 0: none at all
        int64_t expected;  // the report's id; 0: refused
    } cases[] = {
        {0, 1},
        {41, 42},
        {2147483647, 2147483648},
        {int64_t{1} << 40, (int64_t{1} << 40) + 1},
        {INT64_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.highest);
        tdb->exec("DELETE FROM Zdarzenie");
        tdb->exec("DELETE FROM Reakcje");
        k->resetRegister();
        line.confirmed.clear();
        // The placeholder row uses ident 0, so it belongs to no station and cannot act as an
        // earlier alarm for 0x200.
        if (c.highest) tdb->exec("INSERT INTO Zdarzenie (id, ident) VALUES (?, 0)", {std::to_string(c.highest)});
        const size_t smsBefore = k->smsCalls().size();
        // An alarm with a reaction of its own, then a repeat, which the road
        // stores with its same-code reaction.
        ForcedEvent alarm(record(0x200, kAlarm), -1);
        reactionEvent decoded;
        decoded.setDecode();
        alarm.setReaction(decoded);
        ForcedEvent repeat(record(0x200, kAlarm), -1);
        // In the refused case nothing may remain: no new row, no reactions, no acknowledgement,
        // notice or registration, and the lock count is back at 0. Once the blocking row is
        // deleted, the same Decoder stores the repeat with id 1.
        if (!c.expected) {
            EXPECT_THROW(road.decode(&alarm, false), OrvaException);
            EXPECT_EQ(tdb->scalar("SELECT count(*) || '/' || max(id) FROM Zdarzenie"), "1/" + std::to_string(c.highest));
            EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje"), "0");
            EXPECT_TRUE(line.confirmed.empty());
            EXPECT_TRUE(eventNotices().empty());
            EXPECT_TRUE(registered().empty());
            EXPECT_EQ(db.getCountLock(), 0);
            tdb->exec("DELETE FROM Zdarzenie");
            road.decode(&repeat, true);
            EXPECT_EQ(repeat.getId(), 1);
            continue;
        }
        road.decode(&alarm, false);
        road.decode(&repeat, true);
        EXPECT_EQ(alarm.getId(), c.expected);
        EXPECT_EQ(repeat.getId(), c.expected + 1);
        EXPECT_EQ(storedObsl(c.expected), "16");
        EXPECT_EQ(reactions(c.expected), (std::vector<std::pair<int, std::string>>{{3, decoded.getDesc().str()}}));
        EXPECT_EQ(reactions(c.expected + 1), (std::vector<std::pair<int, std::string>>{{8, L(7)}}));
        EXPECT_EQ(line.confirmed, (std::vector<int>{10, 10}));
        const auto notices = eventNotices();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].eventId(), c.expected);
        EXPECT_EQ(notices[1].eventId(), c.expected + 1);
        // Only the first alarm is registered, at obsl 16; the repeat was bypassed.
        EXPECT_EQ(registered(), (std::vector<std::pair<int64_t, int>>{{c.expected, 16}}));
        const auto sms = k->smsCalls();
        ASSERT_EQ(sms.size(), smsBefore + 2);
        // Both events reach the SMS sender, the first one first.
        EXPECT_EQ(sms[smsBefore].id, c.expected);
    }
}

TEST_F(RoadTest, FailedInsertStoresNothingAndFreesTheLock) {
    // 0xBEE is 3054 in decimal, so the trigger below aborts this inactive station's inserts only;
    // station 0x201 still stores.
    station(0xBEE, "0", "0", false);
    station(0x201);
    tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie WHEN NEW.ident = 3054 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    TestLine line;
    Decoder road(k.get(), &line);
    // The id the refused event would have taken. The later event on another thread must get this
    // same id, which shows that the failure did not use it up.
    const int expectedId = std::stoi(tdb->scalar("SELECT max(id) FROM Zdarzenie")) + 1;

    // A repeat from an inactive subscriber: two reactions ride with the event.
    ForcedEvent refused(record(0xBEE, kAlarm), -1);
    try {
        // With the repeat flag and an inactive subscriber, two reactions are pending (as in the
        // table's "inactive subscriber, repeat flag" row), and both must vanish with the refused
        // insert.
        road.decode(&refused, true);
        FAIL() << "no exception";
    } catch (const NullPointerException& x) {
        EXPECT_EQ(x.getMessage().str(), "Save Event Error");
    }
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?", {std::to_string(expectedId)}), "0");
    EXPECT_TRUE(reactions(expectedId).empty());
    EXPECT_TRUE(line.confirmed.empty());
    EXPECT_TRUE(eventNotices().empty());
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(k->smsCalls().empty());
    // A lock count of 0 means the failed store released the database lock; otherwise the thread
    // below would block.
    EXPECT_EQ(db.getCountLock(), 0);

    // Another thread takes the lock at once and the next event takes the id,
    // with its own reactions only (none).
    auto next = std::async(std::launch::async, [&] {
        ForcedEvent e(record(0x201, kAlarm), -1);
        Decoder(k.get()).decode(&e, false);
        return e.getId();
    });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get(), expectedId);
    EXPECT_TRUE(reactions(expectedId).empty());
    EXPECT_EQ(registeredCount(expectedId), 1);
}

TEST_F(RoadTest, EventsStoredTogetherWithTheirCausesAllOrNone) {
    station(0x206);
    station(0x207);
    // A one-row table that the second event's cause statement updates, so that a test can see
    // whether the cause was committed along with the events.
    tdb->exec("CREATE TABLE cause (n INTEGER); INSERT INTO cause VALUES (0);");
    const struct {
        const char* name;
        const char* refusedIdent;  // a trigger refuses this station's events, or none
        int causeAsRead;           // the value the cause expects (0 is the row as it is)
        bool stored;
    } cases[] = {
        {"all stored, the cause applied", nullptr, 0, true},
        {"the last event refused: nothing", "519", 0, false},
        {"the cause's row changed since it was read: nothing", nullptr, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("UPDATE cause SET n=0");
        // 519 is 0x207, the station of the third event, so the unit fails at its last insert after
        // the first two have already run.
        if (c.refusedIdent)
            tdb->exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie WHEN NEW.ident=") + c.refusedIdent +
                      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        const int last = std::stoi(tdb->scalar("SELECT max(id) FROM Zdarzenie"));
        TestLine line;
        Decoder road(k.get(), &line);
        ForcedEvent first(record(0x206, kAlarm), -1), second(record(0x206, kFailure), -1),
            third(record(0x207, kOtherAlarm), -1);
        // The second event's cause increments n only while n equals causeAsRead. With 7 it matches
        // no row, and because of changingARow() that is enough to fail the whole unit.
        const std::vector<Decoder::Caused> together = {
            {&first, SQLStatement()},
            {&second, SQLStatement("UPDATE cause SET n=n+1 WHERE n=%d;", {c.causeAsRead}).changingARow()},
            {&third, SQLStatement()}};
        if (c.stored) {
            road.decode(together);
        } else {
            EXPECT_THROW(road.decode(together), NullPointerException);
        }
        const std::vector<std::vector<std::string>> none;
        // When stored, the three events take consecutive ids in the order given, with idents 518
        // (0x206) twice and then 519.
        const std::vector<std::vector<std::string>> all = {
            {std::to_string(last + 1), "518"}, {std::to_string(last + 2), "518"}, {std::to_string(last + 3), "519"}};
        EXPECT_EQ(tdb->query("SELECT id, ident FROM Zdarzenie WHERE id>? ORDER BY id", {std::to_string(last)}),
                  c.stored ? all : none);
        EXPECT_EQ(tdb->scalar("SELECT n FROM cause"), c.stored ? "1" : "0");
        // Each stored event is acknowledged and broadcast, in order.
        EXPECT_EQ(line.confirmed, c.stored ? std::vector<int>({10, 10, 10}) : std::vector<int>());
        std::vector<int> broadcast;
        for (const auto& n : eventNotices()) broadcast.push_back(n.eventId());
        EXPECT_EQ(broadcast, c.stored ? std::vector<int>({last + 1, last + 2, last + 3}) : std::vector<int>());
        EXPECT_EQ(db.getCountLock(), 0);
        // The trigger is dropped at the end of each case so that the next case can create one
        // under the same name.
        if (c.refusedIdent) tdb->exec("DROP TRIGGER refuse;");
    }
}

// Events stored together (an SMS and its rules' events) are judged by the
// bypass rules as if they had come one by one: a repeat of a code earlier in
// the same unit is bypassed, and a failed unit keeps none of them.
TEST_F(RoadTest, EventsStoredTogetherAreBypassedAgainstEachOther) {
    const std::pair<int, std::string> sameCode{8, L(7)};
    // Bypass "2" with a "10" window: within a unit, the second kAlarm is a same-code repeat of the
    // first, while kOtherAlarm is a different code and stays open.
    station(0x208, "2", "10");
    TestLine line;
    Decoder road(k.get(), &line);
    ForcedEvent first(record(0x208, kAlarm), -1), repeat(record(0x208, kAlarm), -1),
        other(record(0x208, kOtherAlarm), -1);
    road.decode({{&first, SQLStatement()}, {&repeat, SQLStatement()}, {&other, SQLStatement()}});
    EXPECT_EQ(storedObsl(first.getId()), "16");
    EXPECT_TRUE(reactions(first.getId()).empty());
    EXPECT_EQ(storedObsl(repeat.getId()), "18");
    EXPECT_EQ(reactions(repeat.getId()), (std::vector<std::pair<int, std::string>>{sameCode}));
    EXPECT_EQ(storedObsl(other.getId()), "16");
    // Two registrations: first and other. The bypassed repeat is not registered.
    EXPECT_EQ(registeredCount(first.getId()) + registeredCount(repeat.getId()) + registeredCount(other.getId()), 2);

    // A unit whose last event is refused keeps none, the bypass reaction of
    // its repeat included, and leaves the connection in autocommit.
    station(0x209, "2", "10");
    tdb->exec("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie WHEN NEW.ident=521 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::string before = tdb->scalar("SELECT count(*) FROM Zdarzenie") + "/" +
                               tdb->scalar("SELECT count(*) FROM Reakcje");
    ForcedEvent a(record(0x208, kAlarm), -1), b(record(0x208, kAlarm), -1), refused(record(0x209, kAlarm), -1);
    EXPECT_THROW(road.decode({{&a, SQLStatement()}, {&b, SQLStatement()}, {&refused, SQLStatement()}}),
                 NullPointerException);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie") + "/" + tdb->scalar("SELECT count(*) FROM Reakcje"),
              before);
    // Autocommit being on shows that the failed unit's transaction was rolled back, not left open
    // on the shared connection.
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(db.getCountLock(), 0);
    tdb->exec("DROP TRIGGER refuse;");
}

TEST_F(RoadTest, AStoreWhoseCommitFailsIsNotAcknowledgedAndTheNextStartsClean) {
    station(0x204);
    TestLine line;
    Decoder road(k.get(), &line);
    // Another connection's open transaction holds a read lock on the file:
    // the road's statement sequence (an event with a reaction) cannot commit.
    sqlite3* reader = tdb->openConnection();
    // The reader's transaction stays open until it commits, so the decode below fails at commit,
    // after its statements have run.
    orva::test::TestDatabase::execOn(reader, "BEGIN; SELECT count(*) FROM Zdarzenie;");
    ForcedEvent refused(record(0x204, kAlarm), -1);
    EXPECT_THROW(road.decode(&refused, true), NullPointerException);
    EXPECT_TRUE(line.confirmed.empty());
    EXPECT_TRUE(eventNotices().empty());
    // The connection is back in autocommit, so the next decode starts outside any leftover
    // transaction.
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    orva::test::TestDatabase::execOn(reader, "COMMIT;");
    sqlite3_close(reader);

    // The next event is acknowledged only once every connection sees it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ForcedEvent next(record(0x204, kAlarm), -1);
        bool visibleAtAck = false;
        // The check runs while the acknowledgement is being sent and records whether the new row
        // can already be read there; returning true accepts the acknowledgement.
        line.onConfirm = [&](int) {
            visibleAtAck = tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?", {std::to_string(next.getId())}) == "1";
            return true;
        };
        line.confirmed.clear();
        road.decode(&next, true);
        EXPECT_EQ(line.confirmed, std::vector<int>{10});
        EXPECT_TRUE(visibleAtAck);
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    }
}

TEST_F(RoadTest, AcknowledgementRunsWithoutTheDatabaseLock) {
    station(0x202);
    station(0x203);
    ForcedEvent held(record(0x202, kAlarm), -1);
    ForcedEvent other(record(0x203, kAlarm), -1);
    std::mutex m;
    std::condition_variable cv;
    bool otherDone = false;
    bool storedBeforeAck = false, noticeBeforeAck = true, otherDoneDuringAck = false;
    std::thread otherThread;

    TestLine line;
    // This runs during held's acknowledgement. The row must already be stored, and no notice may
    // have been sent yet.
    line.onConfirm = [&](int) {
        storedBeforeAck = tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?", {std::to_string(held.getId())}) == "1";
        noticeBeforeAck = !eventNotices().empty();
        // The acknowledgement is held while another thread's event is stored
        // and broadcast: it could not be, were the database lock still held.
        otherThread = std::thread([&] {
            Decoder(k.get()).decode(&other, false);
            std::lock_guard<std::mutex> g(m);
            otherDone = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        otherDoneDuringAck = cv.wait_for(g, std::chrono::seconds(1), [&] { return otherDone; });
        return true;
    };
    Decoder road(k.get(), &line);
    road.decode(&held, false);
    // The thread was started inside the callback, so it can only be joined after decode has
    // returned.
    otherThread.join();

    EXPECT_TRUE(storedBeforeAck);
    EXPECT_FALSE(noticeBeforeAck);
    EXPECT_TRUE(otherDoneDuringAck);
    // The other event is stored while held waits for its acknowledgement, so it takes the next id.
    EXPECT_EQ(other.getId(), held.getId() + 1);
    const auto notices = eventNotices();
    ASSERT_EQ(notices.size(), 2u);
    // held's NEW notice follows its acknowledgement, so the other event's notice comes first.
    EXPECT_EQ(notices[0].eventId(), other.getId());
    EXPECT_EQ(notices[1].eventId(), held.getId());
    EXPECT_EQ(notices[1].kind, "NEW");
}

// A stored alarm can be handed out or acted on while its receiver is
// acknowledged: it is registered by then. A change announced meanwhile comes
// after the alarm's own NEW notice, which is sent once.
TEST_F(RoadTest, AStoredAlarmIsRegisteredBeforeItsAcknowledgementAndNotice) {
    station(0x207);
    ForcedEvent alarm(record(0x207, kAlarm), -1);
    int registeredAtAck = -1;
    size_t noticesAtAck = 99;
    TestLine line;
    line.onConfirm = [&](int) {
        // At acknowledgement time the alarm must already be in the register, with no notice sent
        // yet.
        registeredAtAck = registeredCount(alarm.getId());
        noticesAtAck = eventNotices().size();
        // An operator handles it before the road has broadcast it.
        std::unique_ptr<Event> ref(alarm.clone());
        k->updateTableEvent(ref.get(), ACTION_HANDLED, 0, ZTString("op"));
        return true;
    };
    Decoder(k.get(), &line).decode(&alarm, false);
    EXPECT_EQ(registeredAtAck, 1);
    EXPECT_EQ(noticesAtAck, 0u);
    EXPECT_EQ(storedObsl(alarm.getId()), "18");
    EXPECT_EQ(registeredCount(alarm.getId()), 0);
    const auto notices = eventNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, "NEW");
    EXPECT_EQ(notices[0].eventId(), alarm.getId());
    // The NEW notice still carries the obsl the event was stored with, 16. The change to 18
    // follows as a separate UPDATE.
    EXPECT_EQ(notices[0].obsl(), 16);
    EXPECT_EQ(notices[1].kind, "UPDATE");
    EXPECT_EQ(notices[1].obsl(), 18);
}

TEST_F(RoadTest, FinishedRestoreEndsTheFailuresItRestores) {
    station(0x204);
    Decoder road(k.get());
    ForcedEvent failure(record(0x204, kFailure), -1);
    road.decode(&failure, false);
    // A failure is stored with obsl 0 and registered.
    ASSERT_EQ(failure.getServe(), 0);
    ASSERT_EQ(registeredCount(failure.getId()), 1);
    // Discards the failure's notice so that only the restore's notices are counted next.
    eventNotices();

    ForcedEvent restore(record(0x204, kRestore), -1);
    road.decode(&restore, false);
    EXPECT_EQ(restore.getKind(), 5);
    EXPECT_EQ(restore.getServe(), 18);
    EXPECT_EQ(registeredCount(restore.getId()), 0);
    // After the restore, the failure's register entry and stored row read 16, and it gains
    // reaction 3 with L(45). The restore itself is finished at 18 and never registered.
    EXPECT_EQ(registered(), (std::vector<std::pair<int64_t, int>>{{failure.getId(), 16}}));
    EXPECT_EQ(storedObsl(failure.getId()), "16");
    EXPECT_EQ(reactions(failure.getId()), (std::vector<std::pair<int, std::string>>{{3, L(45)}}));
    auto notices = eventNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, "NEW");
    EXPECT_EQ(notices[0].eventId(), restore.getId());
    EXPECT_EQ(notices[1].kind, "UPDATE");
    EXPECT_EQ(notices[1].eventId(), failure.getId());
    EXPECT_EQ(notices[1].obsl(), 16);

    // A restore flagged as a repeat still ends the failure it restores.
    ForcedEvent failure2(record(0x204, "130000001"), -1);
    road.decode(&failure2, false);
    ForcedEvent repeated(record(0x204, "330000001"), -1);
    road.decode(&repeated, true);
    EXPECT_EQ(reactions(repeated.getId()), (std::vector<std::pair<int, std::string>>{{8, L(7)}}));
    EXPECT_EQ(storedObsl(failure2.getId()), "16");

    // A restore that is not finished enters the register and ends nothing.
    ForcedEvent failure3(record(0x204, "130000002"), -1);
    road.decode(&failure3, false);
    // Forced to 16, the restore is not finished: it is registered, and failure3 keeps its obsl 0.
    ForcedEvent open(record(0x204, "330000002"), 16);
    road.decode(&open, false);
    EXPECT_EQ(registeredCount(open.getId()), 1);
    EXPECT_EQ(storedObsl(failure3.getId()), "0");
}

TEST_F(RoadTest, FailingFollowUpsDoNotStopTheRoad) {
    station(0x205);
    // The register cannot take the event: the partition, test and SMS steps still run.
    ForcedEvent unregistrable(record(0x205, kAlarm), -1, true);
    TestLine line;
    Decoder road(k.get(), &line);
    ASSERT_NO_THROW(road.decode(&unregistrable, false));
    EXPECT_EQ(storedObsl(unregistrable.getId()), "16");
    EXPECT_EQ(eventNotices().size(), 1u);
    ASSERT_EQ(k->smsCalls().size(), 1u);
    EXPECT_EQ(k->smsCalls()[0].id, unregistrable.getId());
    // The register is free again for every other thread.
    auto other = std::async(std::launch::async, [&] { return registered().size(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), 0u);

    // A refused or failing acknowledgement: the event is still broadcast and registered.
    for (bool raise : {false, true}) {
        // One pass refuses the acknowledgement by returning false, the other throws CommException.
        // In both, decode still completes.
        line.onConfirm = [raise](int) -> bool {
            if (raise) ORVA_THROW(CommException, ZTString("Comm timeout"));
            return false;
        };
        ForcedEvent e(record(0x205, kAlarm), -1);
        ASSERT_NO_THROW(road.decode(&e, false));
        EXPECT_EQ(eventNotices().size(), 1u);
        EXPECT_EQ(registeredCount(e.getId()), 1);
    }
    // Three SMS calls in all: one for the unregistrable event and one for each acknowledgement
    // pass.
    EXPECT_EQ(k->smsCalls().size(), 3u);
}

TEST_F(RoadTest, FailedDecodingRaisesAndStoresNothing) {
    Decoder road(k.get());
    // Without this table, decoding throws before anything is stored; no station is set up here.
    tdb->exec("DROP TABLE UserCodeCID");
    const std::string before = tdb->scalar("SELECT count(*) FROM Zdarzenie");
    ForcedEvent e(record(0x206, kAlarm), -1);
    EXPECT_THROW(road.decode(&e, false), OrvaException);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie"), before);
    EXPECT_TRUE(eventNotices().empty());
    // The failed decode released the database lock.
    EXPECT_EQ(db.getCountLock(), 0);
}

TEST_F(RoadTest, RegisteredAlarmsAndFailuresLightTheirLedAtOnce) {
    const auto model = boardWithStation(5);
    // Only the alarm and failure bits of station 5's LED are compared.
    const auto flags = [&] { return model->getLed(5)->getState() & (LED_ALARM | LED_FAILURE); };
    Decoder road(k.get());

    // Forced to 18, the alarm is finished, so it is not registered and lights nothing.
    ForcedEvent finished(record(5, kAlarm), 18);  // not registered: no LED
    road.decode(&finished, false);
    EXPECT_EQ(flags(), 0);
    ForcedEvent alarm(record(5, kAlarm), -1);
    road.decode(&alarm, false);
    EXPECT_EQ(flags(), LED_ALARM);
    ForcedEvent failure(record(5, kFailure), -1);
    road.decode(&failure, false);
    EXPECT_EQ(flags(), LED_ALARM | LED_FAILURE);
    // Finishing the registered alarms takes them off the LED again.
    k->updateTableEvent(nullptr, ACTION_ALL_ALARMS, 0, ZTString("op"));
    EXPECT_EQ(flags(), LED_FAILURE);
}

}  // namespace
