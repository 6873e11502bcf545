// Operators' SQL against the event road on the one shared connection: no
// statement holds the lock past its time limit, whatever it calls, and no
// stream of statements holds a report back for more than about one of them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Function/Decoder.h"
#include "Function/RoadTestSupport.h"
#include "TCP/OperatorSql.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/ScopedTiming.h"

namespace {

using Status = OperatorSql::Status;

class OperatorSqlRoadThreaded : public roadtest::RoadTest {
protected:
    // The time limits are the real clock's.
    void SetUp() override {
        RoadTest::SetUp();
        orva::Clock::setReal();
    }

    // The calling thread's CPU time so far, in microseconds.
    static int64_t threadCpuUs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    // Waits until the operator's statement runs (the lock is held), at most 10 s.
    void waitForHold() {
        const int64_t until = orva::Clock::ticksMs() + 10000;
        while (db.getCountLock() == 0 && orva::Clock::ticksMs() < until) std::this_thread::yield();
    }
};

// One call of a text function over operands of a few megabytes is one step
// of SQLite's machine; the statement is still cut at its limit, and the
// report offered meanwhile is stored and acknowledged once it is.
TEST_F(OperatorSqlRoadThreaded, OneLongFunctionCallIsCutAtTheLimit) {
    orva::test::ScopedTiming limit("operator_sql_limit", 1000, 5000);
    station(0x501);
    const std::string two = "printf('%.*c', 2000000, 'a')";
    const std::string one = "printf('%.*c', 1000000, 'a') || 'b'";
    const std::string pattern = "printf('%.*c', 40000, 'a') || 'b'";
    const std::vector<std::string> queries = {
        "SELECT instr(" + two + ", " + one + ");",
        "SELECT " + two + " LIKE '%' || " + pattern + ";",
        "SELECT " + two + " GLOB '*' || " + pattern + ";",
        // The character that matches comes last in the set.
        "SELECT trim(" + two + ", printf('%.*c', 1000000, 'b') || 'a');",
        "SELECT replace(" + two + ", " + one + ", 'x');",
    };
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        roadtest::TestLine line;
        OperatorSql::Outcome out;
        // The statement's work is measured in its thread's CPU time: the
        // work it may do past its limit is bounded, but on a loaded machine
        // the real time that work takes stretches with the thread's share of
        // the processors, which the test does not decide. Run to its end,
        // any of these calls would take hours.
        int64_t cpuUs = 0;
        std::thread op([&] {
            const int64_t before = threadCpuUs();
            out = OperatorSql(&db, "op").select(query);
            cpuUs = threadCpuUs() - before;
        });
        waitForHold();
        roadtest::ForcedEvent report(record(0x501, "113001005"), -1);
        Decoder(k.get(), &line).decode(&report, false);
        op.join();
        EXPECT_EQ(out.status, Status::Refused);
        EXPECT_EQ(out.message, "interrupted");
        EXPECT_LT(cpuUs, (1000 + 2000) * 1000);
        EXPECT_EQ(line.confirmed.size(), 1u);
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?", {std::to_string(report.getId())}), "1");
    }
}

// A delete of every row of a large table, which SQLite would do as one
// clearing step inside which the limit is never looked at, is cut at the
// limit like any other statement: refused, the table unchanged, and the
// report offered meanwhile is acknowledged once it is.
TEST_F(OperatorSqlRoadThreaded, ADeleteOfEveryRowIsCutAtTheLimit) {
    // Deleted row by row, with their two indexes, these rows take well over
    // the limit (about 2.5 s on a fast machine with SQLite's own file).
    constexpr int kRows = 2000000;
    orva::test::ScopedTiming limit("operator_sql_limit", 1000, 5000);
    station(0x504);
    tdb->exec("CREATE TABLE Duza(a INTEGER, b TEXT, c INTEGER);");
    tdb->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kRows) +
              ") INSERT INTO Duza SELECT x, printf('%020d', x), -x FROM c;");
    tdb->exec("CREATE INDEX DuzaB ON Duza(b);");
    tdb->exec("CREATE INDEX DuzaC ON Duza(c);");
    roadtest::TestLine line;
    OperatorSql::Outcome out;
    // As above, the statement's hold is measured in its thread's CPU time.
    int64_t cpuUs = 0;
    std::thread op([&] {
        const int64_t before = threadCpuUs();
        out = OperatorSql(&db, "op").execute("DELETE", "DELETE FROM Duza;", false);
        cpuUs = threadCpuUs() - before;
    });
    waitForHold();
    const int64_t offered = orva::Clock::ticksMs();
    roadtest::ForcedEvent report(record(0x504, "113001005"), -1);
    Decoder(k.get(), &line).decode(&report, false);
    const int64_t acknowledged = orva::Clock::ticksMs() - offered;
    op.join();
    EXPECT_EQ(out.status, Status::Refused);
    EXPECT_EQ(out.message, "interrupted");
    EXPECT_LT(cpuUs, (1000 + 2000) * 1000);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Duza;"), std::to_string(kRows));
    EXPECT_EQ(line.confirmed.size(), 1u);
    EXPECT_LT(acknowledged, 1000 + 2000);
}

// What the hooks count: the operators' statements begun, and that number
// when each report was stored.
struct Counts {
    std::atomic<int> operatorStatements{0};
    std::vector<int> atStore;
};

// Three operators send statements that each run into their limit, back to
// back, while reports come in: each report waits for the statement running
// when it came and at most one more, never for a stream of them, and the
// operators still get their turns.
TEST_F(OperatorSqlRoadThreaded, OperatorsBackToBackHoldNoReportForMoreThanAStatementOrTwo) {
    constexpr int kReports = 6;
    orva::test::ScopedTiming limit("operator_sql_limit", 1000, 5000);
    station(0x502);
    Counts counts;
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* c, void* st, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(st));
            if (sql && std::strstr(sql, "RECURSIVE")) ++static_cast<Counts*>(c)->operatorStatements;
            return 0;
        },
        &counts);
    sqlite3_update_hook(
        db.handle(),
        [](void* c, int op, const char*, const char* table, sqlite3_int64) {
            auto* counts = static_cast<Counts*>(c);
            if (op == SQLITE_INSERT && std::strcmp(table, "Zdarzenie") == 0)
                counts->atStore.push_back(counts->operatorStatements.load());
        },
        &counts);

    std::atomic<bool> done{false};
    std::atomic<int> interrupted{0};
    std::vector<std::thread> operators;
    for (const char* login : {"op1", "op2", "op3"})
        operators.emplace_back([&, login] {
            OperatorSql sql(&db, login);
            while (!done.load())
                if (sql.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c;")
                        .message == OperatorSql::kInterrupted)
                    ++interrupted;
        });
    std::vector<int> waited;
    roadtest::TestLine line;
    Decoder road(k.get(), &line);
    for (int i = 0; i < kReports; ++i) {
        // Reports come at various points of a statement.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
        const int arrival = counts.operatorStatements.load();
        roadtest::ForcedEvent report(record(0x502, "113001005"), -1);
        road.decode(&report, false);
        waited.push_back(counts.atStore.back() - arrival);
    }
    done = true;
    for (auto& t : operators) t.join();
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    sqlite3_update_hook(db.handle(), nullptr, nullptr);

    std::string seen;
    for (int w : waited) seen += std::to_string(w) + " ";
    for (int w : waited) EXPECT_LE(w, 1) << "operator statements begun between arrival and store: " << seen;
    EXPECT_EQ(line.confirmed.size(), static_cast<size_t>(kReports));
    // The operators were not shut out: their statements ran between the reports.
    EXPECT_GE(interrupted.load(), kReports - 1);
}

// An operator's statement that would leave an event id above 2^53 is
// refused and changes nothing, whether it inserts the id, updates a row to
// it or inserts it from a query, alone or inside his transaction; 2^53
// itself is stored, and the next report is numbered after it.
class OperatorSqlRoad : public roadtest::RoadTest {};

TEST_F(OperatorSqlRoad, AnEventIdAboveTwoToTheFiftyThirdIsRefusedAndTheRoadGoesOn) {
    station(0x503);
    const int64_t bound = int64_t{1} << 53;
    struct Case {
        const char* name;
        std::string sql;  // "ID" stands for the id, "ROW" for an existing event's
    } cases[] = {
        {"INSERT with an id", "INSERT INTO Zdarzenie (id, kiedy, obsl) VALUES (ID, '2024-05-06 07:00:00', 16);"},
        {"UPDATE of an id", "UPDATE Zdarzenie SET id=ID WHERE id=ROW;"},
        {"INSERT ... SELECT", "INSERT INTO Zdarzenie (id, kiedy, obsl) SELECT ID, kiedy, obsl FROM Zdarzenie WHERE id=ROW;"},
        {"inside his transaction",
         "BEGIN; INSERT INTO Tel (Tel_nr) VALUES ('before'); INSERT INTO Zdarzenie (id, kiedy, obsl) VALUES (ID, "
         "'2024-05-06 07:00:00', 16); COMMIT;"},
    };
    auto fill = [](std::string sql, int64_t id, const std::string& row) {
        for (size_t at; (at = sql.find("ID")) != std::string::npos;) sql.replace(at, 2, std::to_string(id));
        for (size_t at; (at = sql.find("ROW")) != std::string::npos;) sql.replace(at, 3, row);
        return sql;
    };
    auto snapshot = [&] {
        return tdb->scalar("SELECT group_concat(id) FROM Zdarzenie") + "|" +
               tdb->scalar("SELECT group_concat(seq) FROM sqlite_sequence WHERE name='Zdarzenie'") + "|" +
               tdb->scalar("SELECT count(*) FROM Tel");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM Zdarzenie WHERE id > 1000000");
        tdb->exec("UPDATE sqlite_sequence SET seq=(SELECT max(id) FROM Zdarzenie) WHERE name='Zdarzenie'");
        tdb->exec("DELETE FROM Tel WHERE Tel_nr='before'");
        stored(0x503, 1, "113001005", 5);
        const std::string row = tdb->scalar("SELECT max(id) FROM Zdarzenie");

        const std::string before = snapshot();
        OperatorSql::Outcome refused = OperatorSql(&db, "op").execute("INSERT", fill(c.sql, bound + 1, row), false);
        EXPECT_EQ(refused.status, Status::Refused);
        EXPECT_EQ(refused.message, OperatorSql::kEventIdTooHigh);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));

        OperatorSql::Outcome kept = OperatorSql(&db, "op").execute("INSERT", fill(c.sql, bound, row), false);
        EXPECT_EQ(kept.status, Status::Ok) << kept.message;
        EXPECT_EQ(tdb->scalar("SELECT max(id) FROM Zdarzenie"), std::to_string(bound));

        roadtest::TestLine line;
        roadtest::ForcedEvent report(record(0x503, "113001005"), -1);
        Decoder(k.get(), &line).decode(&report, false);
        EXPECT_EQ(report.getId(), bound + 1);
        EXPECT_EQ(line.confirmed.size(), 1u);
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?", {std::to_string(bound + 1)}), "1");
    }
}

// Once an event id above 2^53 exists (the road's own numbering may pass
// it), operators still change events; a statement is refused only when it
// raises the highest id further above 2^53. The guard reads the schema's
// own events, never a temporary table of that name. The numbering of new
// rows (sqlite_sequence) is not the operators' to write.
TEST_F(OperatorSqlRoad, AboveTwoToTheFiftyThirdOperatorsChangeEventsButNeverRaiseTheHighestId) {
    station(0x505);
    const std::string high = std::to_string((int64_t{1} << 53) + 5);
    stored(0x505, 1, "113001005", 5);
    const std::string first = tdb->scalar("SELECT min(id) FROM Zdarzenie");
    tdb->exec("INSERT INTO Zdarzenie (id, kiedy, obsl) VALUES (" + high + ", '2024-05-06 07:00:00', 16)");
    struct Case {
        const char* what;
        std::string sql;
        const char* refusal;  // null: carried out
    } cases[] = {
        {"UPDATE of an older event", "UPDATE Zdarzenie SET obsl=17 WHERE id=" + first + ";", nullptr},
        {"DELETE of the highest", "DELETE FROM Zdarzenie WHERE id=" + high + ";", nullptr},
        {"INSERT of a new highest", "INSERT INTO Zdarzenie (id, kiedy, obsl) VALUES (" + high + " + 1, '2024-05-06', 16);",
         OperatorSql::kEventIdTooHigh},
        {"INSERT without an id", "INSERT INTO Zdarzenie (kiedy, obsl) VALUES ('2024-05-06', 16);",
         OperatorSql::kEventIdTooHigh},
        {"UPDATE of sqlite_sequence", "UPDATE sqlite_sequence SET seq=9223372036854775807;", "not authorized"},
        {"INSERT into sqlite_sequence", "INSERT INTO sqlite_sequence (name, seq) VALUES ('Tel', 9223372036854775807);",
         "not authorized"},
        {"DELETE from sqlite_sequence", "DELETE FROM sqlite_sequence;", "not authorized"},
    };
    auto snapshot = [&] {
        return tdb->scalar("SELECT group_concat(id || ':' || obsl) FROM Zdarzenie") + "|" +
               tdb->scalar("SELECT group_concat(name || ':' || seq) FROM sqlite_sequence");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdb->exec("INSERT OR IGNORE INTO Zdarzenie (id, kiedy, obsl) VALUES (" + high + ", '2024-05-06 07:00:00', 16)");
        const std::string before = snapshot();
        OperatorSql::Outcome out = OperatorSql(&db, "op").execute("UPDATE", c.sql, false);
        if (c.refusal) {
            EXPECT_EQ(out.status, Status::Refused);
            EXPECT_EQ(out.message, c.refusal);
            EXPECT_EQ(snapshot(), before);
        } else {
            EXPECT_EQ(out.status, Status::Ok) << out.message;
            EXPECT_NE(snapshot(), before);
        }
    }
    EXPECT_EQ(tdb->scalar("SELECT obsl FROM Zdarzenie WHERE id=" + first), "17");

    // A temporary table of the same name hides nothing from the guard.
    orva::Settings::get().operatorSchemaChanges = true;
    OperatorSql::Outcome temp = OperatorSql(&db, "op").execute(
        "UPDATE", "CREATE TEMP TABLE Zdarzenie(id INTEGER); INSERT INTO temp.Zdarzenie VALUES (1);", false);
    orva::Settings::get().operatorSchemaChanges = false;
    ASSERT_EQ(temp.status, Status::Ok) << temp.message;
    OperatorSql::Outcome raised = OperatorSql(&db, "op").execute(
        "UPDATE", "INSERT INTO main.Zdarzenie (id, kiedy, obsl) VALUES (" + high + " + 2, '2024-05-06', 16);", false);
    EXPECT_EQ(raised.status, Status::Refused);
    EXPECT_EQ(raised.message, OperatorSql::kEventIdTooHigh);
    EXPECT_EQ(tdb->scalar("SELECT max(id) FROM Zdarzenie"), high);
    sqlite3_exec(db.handle(), "DROP TABLE temp.Zdarzenie;", nullptr, nullptr, nullptr);

    // The road numbers its next report after the highest, as before.
    roadtest::TestLine line;
    roadtest::ForcedEvent report(record(0x505, "113001005"), -1);
    Decoder(k.get(), &line).decode(&report, false);
    EXPECT_EQ(std::to_string(report.getId() - 1), high);
    EXPECT_EQ(line.confirmed.size(), 1u);
}

}  // namespace
