// The database commands as a workstation meets them: real sessions on
// loopback, the test workstation on the other end, a container over a
// database made from the installation's scripts. Every frame is checked as
// it crosses; what the commands store is read through a second connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/DirectoryNames.h"
#include "support/ProgramLog.h"
#include "support/ScopedTiming.h"
#include "support/StdoutWatch.h"
#include "support/WorkstationSession.h"

using orva::test::ScopedLimit;
using orva::test::ScopedTiming;
using orva::test::WorkstationClient;

using orva::test::filesIn;

namespace {

using Pages = std::vector<std::string>;

// The record text of rows as a page carries them: "##" before each row,
// "||" after each cell, "$$" at the end.
std::string record(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& row : rows) {
        text += "##";
        for (const std::string& cell : row) text += cell + "||";
    }
    return text + "$$";
}

std::string errorRecord(const std::string& message) { return "##SQLITE3_ERROR||" + message + "||$$"; }

class DatabaseDialogue : public orva::test::WorkstationSessionTest {
protected:
    void SetUp() override {
        WorkstationSessionTest::SetUp();
        tdb->exec("CREATE TABLE Pliki(id INTEGER PRIMARY KEY, data BLOB);");
        for (int i = 1; i <= 11; ++i)
            tdb->exec("INSERT INTO Abonent(number, imie) VALUES(?, ?);", {std::to_string(i), "abonent " + std::to_string(i)});
        tdb->exec("INSERT INTO Tel(ident, Tel_nr) VALUES(1, '123');");
    }

    WorkstationClient& loggedIn(const std::string& login = "oper1", const std::string& password = "secret") {
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open(login, password), "#OK");
        return ws;
    }

    static Pages select(WorkstationClient& ws, const std::string& query) {
        EXPECT_EQ(ws.request("SELECT"), "SELECT");
        ws.send(query);
        return ws.receivePacked();
    }
    // UPDATE or DELETE: the one reply.
    static std::string change(WorkstationClient& ws, const std::string& word, const std::string& text) {
        EXPECT_EQ(ws.request(word), word);
        ws.send(text);
        return ws.receive();
    }
    // INSERT up to its reply: the marker's own frames are checked here.
    static void beginInsert(WorkstationClient& ws, const std::string& text, const std::string& marker,
                            const std::string& table = "", const std::string& rowQuery = "") {
        EXPECT_EQ(ws.request("INSERT"), "INSERT");
        ws.sendUpload(text);
        if (marker != "#RES") {
            ws.send(marker);
            return;
        }
        EXPECT_EQ(ws.request("#RES"), "#OK");
        EXPECT_EQ(ws.request(table), "#OK");
        ws.send(rowQuery);
    }
    static Pages insertRow(WorkstationClient& ws, const std::string& text, const std::string& table,
                           const std::string& rowQuery) {
        beginInsert(ws, text, "#RES", table, rowQuery);
        return ws.receivePacked();
    }
    // SELECTFILE with a query that is run: the blob record.
    static std::string selectFile(WorkstationClient& ws, const std::string& query) {
        EXPECT_EQ(ws.request("SELECTFILE"), "SELECTFILE");
        ws.send(query);
        EXPECT_EQ(ws.receiveAndAnswer("#OK"), "1");
        const std::string blob = ws.receiveBlob();
        EXPECT_EQ(ws.receive(), "#OK");
        return blob;
    }
    // INSERTFILE up to the pieces.
    static void beginInsertFile(WorkstationClient& ws, const std::string& count, const std::string& statement) {
        EXPECT_EQ(ws.request("INSERTFILE"), "INSERTFILE");
        EXPECT_EQ(ws.request(count), "#OK");
        EXPECT_EQ(ws.request(statement), "#OK");
    }

    // The schema and every row of the tables the guards protect.
    std::string fingerprint() {
        std::string s;
        for (const auto& row : tdb->query("SELECT type || name || ifnull(sql, '') FROM sqlite_master ORDER BY name;"))
            s += row[0] + "\n";
        for (const char* t : {"Abonent", "Tel", "Pracownik", "Pliki"})
            for (const auto& row : tdb->query(std::string("SELECT * FROM ") + t + ";"))
                for (const auto& c : row) s += c + "|";
        return s;
    }
    int abonents() { return std::stoi(tdb->scalar("SELECT count(*) FROM Abonent;")); }
    std::string blob(int id) {
        const auto rows = tdb->query("SELECT hex(data), typeof(data) FROM Pliki WHERE id=?;", {std::to_string(id)});
        return rows.empty() ? "none" : rows[0][1] + ":" + rows[0][0];
    }
    // The program log holds the audit line and nowhere the secret.
    static void expectAuditWithout(const orva::test::ProgramLogCapture& log, const std::string& audit,
                                   const std::string& secret) {
        bool audited = false;
        for (const std::string& r : log.records()) {
            EXPECT_EQ(r.find(secret), std::string::npos) << r;
            if (r == audit) audited = true;
        }
        EXPECT_TRUE(audited) << audit;
    }

    // A [timing] value for the rest of the test: restored only after the
    // sessions have ended, since their threads read it until then.
    void timing(const std::string& name, int64_t value, int64_t defaultValue) {
        timings.push_back(std::make_unique<ScopedTiming>(name, value, defaultValue));
    }
    std::vector<std::unique_ptr<ScopedTiming>> timings;

    static std::string hex(const std::string& bytes) {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
};

// The commands exist only in the command loop: before the login a word of
// theirs ends the connection and runs nothing.
TEST_F(DatabaseDialogue, NothingBeforeTheLogin) {
    WorkstationClient& ws = client();
    ws.connect();
    ws.exchangeKeys();
    EXPECT_EQ(ws.request("DELETE"), "#ERR3");
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_EQ(abonents(), 11);
}

TEST_F(DatabaseDialogue, SelectPagesAndErrors) {
    WorkstationClient& ws = loggedIn();
    EXPECT_EQ(ws.request("SELECT"), "SELECT");
    ws.send("SELECT number, imie FROM Abonent ORDER BY number;");
    EXPECT_EQ(ws.receiveAndAnswer("#OK"), "3");
    std::vector<std::vector<std::string>> rows;
    for (int i = 1; i <= 11; ++i) rows.push_back({std::to_string(i), "abonent " + std::to_string(i)});
    EXPECT_EQ(ws.receiveBlob(), record({rows.begin(), rows.begin() + 5}));
    EXPECT_EQ(ws.receiveBlob(), record({rows.begin() + 5, rows.begin() + 10}));
    EXPECT_EQ(ws.receiveBlob(), record({rows.begin() + 10, rows.end()}));
    EXPECT_EQ(ws.receive(), "#OK");

    EXPECT_EQ(select(ws, "SELECT * FROM x"), Pages{errorRecord("no such table: x")});
    EXPECT_EQ(select(ws, "SELECT * FROM Abonent WHERE number=99;"), Pages{});
}

TEST_F(DatabaseDialogue, InsertReplies) {
    WorkstationClient& ws = loggedIn();
    // The new row, by rowid and by the workstation's own row query.
    const Pages byRowid = insertRow(ws, "INSERT INTO Abonent(number, imie) VALUES(20, 'nowy');", "Abonent", "");
    const std::string id = tdb->scalar("SELECT abonent_id FROM Abonent WHERE number=20;");
    ASSERT_EQ(byRowid.size(), 1u);
    EXPECT_EQ(byRowid, select(ws, "SELECT * FROM Abonent WHERE abonent_id=" + id));
    EXPECT_EQ(byRowid[0].rfind("##" + id + "||20||", 0), 0u) << byRowid[0];

    const Pages byQuery = insertRow(ws, "INSERT INTO Abonent(number, imie) VALUES(21, 'nowy');", "Abonent",
                                    "SELECT * FROM Abonent WHERE abonent_id=%d");
    const std::string id21 = tdb->scalar("SELECT abonent_id FROM Abonent WHERE number=21;");
    EXPECT_EQ(byQuery, select(ws, "SELECT * FROM Abonent WHERE abonent_id=" + id21));
    ASSERT_EQ(byQuery.size(), 1u);

    // A failing insert answers its error text, "#RES" or not.
    beginInsert(ws, "INSERT INTO Abonent(number) VALUES(1);", "#RES", "Abonent", "");
    EXPECT_EQ(ws.receive(), errorRecord("UNIQUE constraint failed: Abonent.number"));
    beginInsert(ws, "INSERT INTO Abonent(number) VALUES(1);", "#END");
    EXPECT_EQ(ws.receive(), errorRecord("UNIQUE constraint failed: Abonent.number"));

    // Any other marker: "#OK" and no row.
    beginInsert(ws, "INSERT INTO Abonent(number) VALUES(22);", "#END");
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Abonent WHERE number=22;"), "1");

    // A text that stores no row sends back no row, not the last one stored.
    EXPECT_EQ(insertRow(ws, "UPDATE Abonent SET imie='x' WHERE number=22;", "Abonent", ""), Pages{});
}

TEST_F(DatabaseDialogue, UpdateAndDelete) {
    WorkstationClient& ws = loggedIn();
    EXPECT_EQ(change(ws, "UPDATE", "UPDATE Abonent SET imie='zmiana' WHERE number=1;"), "#OK");
    EXPECT_EQ(tdb->scalar("SELECT imie FROM Abonent WHERE number=1;"), "zmiana");
    EXPECT_EQ(change(ws, "UPDATE", "UPDATE Nope SET x=1;"), errorRecord("no such table: Nope"));
    EXPECT_EQ(change(ws, "DELETE", "DELETE FROM Tel;"), "#OK");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Tel;"), "0");
    EXPECT_EQ(change(ws, "DELETE", "DELETE FROM Nope;"), errorRecord("no such table: Nope"));
}

// INSERT and UPDATE run a text of more than 1000 characters inside one
// transaction (so a BEGIN of its own fails); DELETE never does.
TEST_F(DatabaseDialogue, LongTextRule) {
    WorkstationClient& ws = loggedIn();
    const std::string nested = errorRecord("cannot start a transaction within a transaction");
    struct Case {
        const char* word;
        size_t length;
        std::string reply;
    } cases[] = {
        {"UPDATE", 1000, "#OK"}, {"UPDATE", 1001, nested}, {"DELETE", 1001, "#OK"},
        {"INSERT", 1000, "#OK"}, {"INSERT", 1001, nested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.length));
        std::string text = "BEGIN; UPDATE Abonent SET imie='dlugi' WHERE number=3;";
        text += std::string(c.length - text.size(), ' ');
        if (std::string(c.word) == "INSERT") {
            beginInsert(ws, text, "#END");
            EXPECT_EQ(ws.receive(), c.reply);
        } else {
            EXPECT_EQ(change(ws, c.word, text), c.reply);
        }
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    }
}

TEST_F(DatabaseDialogue, NoTransactionOutlivesTheCommand) {
    WorkstationClient& ws = loggedIn();
    EXPECT_EQ(change(ws, "UPDATE", "BEGIN; UPDATE Abonent SET imie='Nowy' WHERE number=1;"), "#OK");
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    EXPECT_EQ(tdb->scalar("SELECT imie FROM Abonent WHERE number=1;"), "Nowy");  // a second connection
}

TEST_F(DatabaseDialogue, SelectFile) {
    tdb->exec("INSERT INTO Pliki(id, data) VALUES(1, x'00FF10');");
    WorkstationClient& ws = loggedIn();
    // An empty query: nothing after the echo.
    EXPECT_EQ(ws.request("SELECTFILE"), "SELECTFILE");
    ws.send("");
    EXPECT_THROW(ws.receive(300), WorkstationClient::Timeout);

    const std::string none = std::string("\x01\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(selectFile(ws, "SELECT data FROM Pliki WHERE id=9;"), none);
    EXPECT_EQ(selectFile(ws, "SELECT data FROM Pliki WHERE id=1;"), std::string("\x01\0\0\0\x03\0\0\0\x00\xFF\x10", 11));
    // Refused or failed: the record of no row.
    EXPECT_EQ(selectFile(ws, "SELECT data FROM Nope;"), none);
    EXPECT_EQ(selectFile(ws, "DELETE FROM Pliki;"), none);
    EXPECT_EQ(blob(1), "blob:00FF10");
}

TEST_F(DatabaseDialogue, InsertFileAndBack) {
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    WorkstationClient& ws = loggedIn();
    beginInsertFile(ws, "3000", "INSERT INTO Pliki(id, data) VALUES(1, ?);");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(0, data.substr(0, 1000))), "#OK");
    // A piece out of turn is refused and not stored.
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(5, std::string(1000, 'x'))), "#ER");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(1, data.substr(1000, 1000))), "#OK");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(2, data.substr(2000))), "#OK");
    EXPECT_EQ(ws.request("END"), "#OK");
    EXPECT_EQ(blob(1), "blob:" + hex(data));

    // Back out as a blob record: 1, the length, the bytes (two pieces).
    std::string expected = std::string("\x01\0\0\0\xB8\x0B\0\0", 8) + data;
    EXPECT_EQ(selectFile(ws, "SELECT data FROM Pliki WHERE id=1;"), expected);

    // No bytes: no piece, the closing text, an empty blob.
    beginInsertFile(ws, "0", "INSERT INTO Pliki(id, data) VALUES(2, ?);");
    EXPECT_EQ(ws.request("END"), "#OK");
    EXPECT_EQ(blob(2), "blob:");

    // A failing statement answers its error text.
    beginInsertFile(ws, "3", "INSERT INTO Nope VALUES(?);");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(0, "abc")), "#OK");
    EXPECT_EQ(ws.request("END"), errorRecord("no such table: Nope"));
    beginInsertFile(ws, "3", "INSERT INTO Pliki(data) VALUES(?); DELETE FROM Pliki;");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(0, "abc")), "#OK");
    EXPECT_EQ(ws.request("END"), errorRecord("only one statement allowed"));
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Pliki;"), "2");
}

// A byte count or piece that cannot be placed ends the connection as a
// protocol error, with nothing stored.
TEST_F(DatabaseDialogue, InsertFileProtocolErrors) {
    ScopedLimit upload("max_upload_bytes", 100, 16 * 1024 * 1024);
    ScopedLimit resends("max_resends", 2, 10);
    const std::string statement = "INSERT INTO Pliki(id, data) VALUES(1, ?);";
    struct Case {
        const char* what;
        std::string count;
        std::vector<std::string> pieces;  // each but the last answered "#OK" or "#ER"
    } cases[] = {
        {"negative count", "-1", {}},
        {"count over the limit", "101", {}},
        {"count not a number", "12x", {}},
        {"piece too short for its number", "10", {"0000"}},
        {"zero byte in the number", "10", {std::string("0000\0\0\0\0abc", 11)}},
        {"piece over what remains", "10", {WorkstationClient::uploadPiece(0, "12345"), WorkstationClient::uploadPiece(1, "123456")}},
        {"too many refused pieces", "10",
         {WorkstationClient::uploadPiece(1, "a"), WorkstationClient::uploadPiece(1, "a"), WorkstationClient::uploadPiece(1, "a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int broken = rows(21);
        WorkstationClient& ws = loggedIn();
        EXPECT_EQ(ws.request("INSERTFILE"), "INSERTFILE");
        if (c.pieces.empty()) {
            ws.send(c.count);
        } else {
            EXPECT_EQ(ws.request(c.count), "#OK");
            EXPECT_EQ(ws.request(statement), "#OK");
            for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
                const std::string reply = ws.request(c.pieces[i]);
                EXPECT_TRUE(reply == "#OK" || reply == "#ER") << reply;
            }
            ws.send(c.pieces.back());
        }
        EXPECT_TRUE(ws.waitClosed(5000));
        if (c.count != "12x") {
            EXPECT_TRUE(waitRows(21, broken + 1));
        }
        EXPECT_TRUE(orva::test::eventually([&] { return listed() == 0; }));
        EXPECT_EQ(blob(1), "none");
    }
}

TEST_F(DatabaseDialogue, SystemTime) {
    WorkstationClient& ws = loggedIn();
    tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const time_t at = mktime(&local);
    orva::Clock::setManual(static_cast<int64_t>(at) * 1000 + 500);
    ws.send("SYSTEMTIME");
    const std::string now = ws.receiveAndAnswer("#OK");
    orva::Clock::setReal();
    EXPECT_EQ(now, "2026-03-04 05:06:07");
    // Nothing else follows the acknowledged time.
    EXPECT_THROW(ws.receive(300), WorkstationClient::Timeout);
}

// Each guard answers the workstation in the command's error shape and
// leaves the database and the file system as they were.
TEST_F(DatabaseDialogue, GuardsRefuseAndChangeNothing) {
    const std::string attached = tdb->dir() + "/attached.db";
    const std::string copy = tdb->dir() + "/copy.db";
    struct Case {
        const char* word;
        std::string text;
        std::string reason;
    } cases[] = {
        {"SELECT", "SELECT 1; DELETE FROM Abonent", "only one statement allowed"},
        {"SELECT", "DELETE FROM Abonent", "statement changes the database"},
        {"UPDATE", "ATTACH DATABASE '" + attached + "' AS x;", "not authorized"},
        {"SELECT", "ATTACH DATABASE '" + attached + "' AS x;", "not authorized"},
        {"UPDATE", "PRAGMA writable_schema=1;", "not authorized"},
        {"SELECT", "SELECT load_extension('x');", "not authorized"},
        {"UPDATE", "VACUUM;", "not authorized"},
        {"DELETE", "VACUUM INTO '" + copy + "';", "not authorized"},
        {"UPDATE", "CREATE TABLE t(x);", "not authorized"},
        {"DELETE", "DROP TABLE Tel;", "not authorized"},
    };
    WorkstationClient& ws = loggedIn();
    ASSERT_TRUE(waitRows(20, 1));  // the login's own event is stored
    const std::string before = fingerprint();
    const std::set<std::string> files = filesIn(tdb->dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (std::string(c.word) == "SELECT")
            EXPECT_EQ(select(ws, c.text), Pages{errorRecord(c.reason)});
        else
            EXPECT_EQ(change(ws, c.word, c.text), errorRecord(c.reason));
        EXPECT_EQ(fingerprint(), before);
        EXPECT_EQ(filesIn(tdb->dir()), files);
        EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
    }

    // Reading a table's layout is answered.
    const Pages layout = select(ws, "PRAGMA table_info(Abonent);");
    ASSERT_FALSE(layout.empty());
    EXPECT_EQ(layout[0].rfind("##0||abonent_id||", 0), 0u) << layout[0];

    // A larger result than the cap is refused whole.
    {
        ScopedLimit cap("max_select_rows", 10, 50000);
        EXPECT_EQ(select(ws, "SELECT * FROM Abonent;"), Pages{errorRecord("more than 10 rows")});
        EXPECT_EQ(select(ws, "SELECT number FROM Abonent WHERE number <= 10;").size(), 2u);
    }

    // Schema changes only with the setting.
    orva::Settings::get().operatorSchemaChanges = true;
    const std::string allowed = change(ws, "UPDATE", "CREATE TABLE t(x);");
    orva::Settings::get().operatorSchemaChanges = false;
    EXPECT_EQ(allowed, "#OK");
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM sqlite_master WHERE name='t';"), "1");
}

// A refused table or row query answers the packed error; the insert stays.
TEST_F(DatabaseDialogue, RowReadBackGuards) {
    struct Case {
        const char* table;
        const char* rowQuery;
        std::string reason;
    } cases[] = {
        {"Abonent; DROP TABLE Tel", "", "no such table: Abonent; DROP TABLE Tel"},
        {"Nope", "", "no such table: Nope"},
        {"Abonent", "SELECT * FROM Abonent WHERE imie='%s' AND abonent_id=%d", "row query needs exactly one %d"},
        {"Abonent", "SELECT * FROM Abonent WHERE abonent_id=%d OR abonent_id=%d", "row query needs exactly one %d"},
    };
    WorkstationClient& ws = loggedIn();
    int number = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + std::string(" / ") + c.rowQuery);
        const int before = abonents();
        const std::string insert = "INSERT INTO Abonent(number) VALUES(" + std::to_string(number++) + ");";
        EXPECT_EQ(insertRow(ws, insert, c.table, c.rowQuery), Pages{errorRecord(c.reason)});
        EXPECT_EQ(abonents(), before + 1);
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Tel;"), "1");
    }
}

TEST_F(DatabaseDialogue, AuditLineWithoutTheStatement) {
    orva::test::ProgramLogCapture log;
    WorkstationClient& ws = loggedIn();
    EXPECT_EQ(change(ws, "UPDATE", "UPDATE Pracownik SET password='Secret-123' WHERE imie='viewer';"), "#OK");
    EXPECT_EQ(tdb->scalar("SELECT password FROM Pracownik WHERE imie='viewer';"), "Secret-123");
    expectAuditWithout(log, "Operator SQL oper1 UPDATE [Pracownik]: ok\n", "Secret-123");
}

// The connection's trace reaches the console only: the query stays out of
// the program log, which gets the audit line.
TEST_F(DatabaseDialogue, TraceLinesOnTheConsoleOnly) {
    tdb->exec("INSERT INTO Pliki(id, data) VALUES(1, x'010203');");
    orva::test::ProgramLogCapture log;
    WorkstationClient& ws = loggedIn();
    orva::test::StdoutWatch console("Przesylanie pliku", 2);
    const std::string query = "SELECT number FROM Abonent WHERE imie <> 'Tajne-9';";
    EXPECT_EQ(select(ws, query).size(), 3u);
    selectFile(ws, "SELECT data FROM Pliki WHERE id=1;");
    beginInsertFile(ws, "2", "INSERT INTO Pliki(id, data) VALUES(2, ?);");
    EXPECT_EQ(ws.request(WorkstationClient::uploadPiece(0, "ab")), "#OK");
    EXPECT_EQ(ws.request("END"), "#OK");
    const std::string text = console.finish();
    EXPECT_NE(text.find(query + "\n"), std::string::npos);
    EXPECT_NE(text.find("SELECT Wyniki: 11\n"), std::string::npos);
    EXPECT_NE(text.find("Przesylanie pliku: 3 bajtow w "), std::string::npos);
    EXPECT_NE(text.find("Przesylanie pliku: 2 bajtow w "), std::string::npos);
    expectAuditWithout(log, "Operator SQL oper1 SELECT [Abonent]: ok\n", "Tajne-9");
}

// The endless query is cut at its limit; an alarm the road decodes
// meanwhile waits behind it and is stored.
TEST_F(DatabaseDialogue, ThreadedEndlessQueryIsInterruptedAndTheAlarmStored) {
    timing("operator_sql_limit", 200, 5000);
    WorkstationClient& ws = loggedIn();
    EXPECT_EQ(ws.request("SELECT"), "SELECT");
    const auto sent = std::chrono::steady_clock::now();
    ws.send("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
    ASSERT_TRUE(orva::test::eventually([&] { return db.getCountLock() > 0; }));
    auto road = std::async(std::launch::async, [this] {
        cidEvent e(ZTString("0Ad21503221500A1113001007"), false);
        Decoder(k.get()).decode(&e, false);
        return e.getId();
    });
    EXPECT_EQ(ws.receivePacked(), Pages{errorRecord("interrupted")});
    const auto answered = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(answered, std::chrono::milliseconds(200));
    EXPECT_LT(answered, std::chrono::milliseconds(3000));
    ASSERT_EQ(road.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const int64_t stored = road.get();
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?;", {std::to_string(stored)}), "1");
}

// A workstation that keeps its "#RES" reply unacknowledged holds nothing:
// the road stores an alarm, a statement of another thread completes and
// another workstation's SELECT is answered meanwhile.
TEST_F(DatabaseDialogue, ThreadedAStalledReplyHoldsUpNobody) {
    WorkstationClient& slow = loggedIn();
    WorkstationClient& fast = loggedIn("oper2", "pass2");
    beginInsert(slow, "INSERT INTO Abonent(number, imie) VALUES(40, 'wolny');", "#RES", "Abonent", "");
    EXPECT_EQ(slow.receive(), "1");  // the page count, not acknowledged yet

    auto road = std::async(std::launch::async, [this] {
        cidEvent e(ZTString("0Ad21503221500A1113001008"), false);
        Decoder(k.get()).decode(&e, false);
        return e.getId();
    });
    ASSERT_EQ(road.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=?;", {std::to_string(road.get())}), "1");
    auto other = std::async(std::launch::async, [this] { return db.insertSQL("UPDATE Tel SET Tel_nr='456';").str(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other.get(), "");
    EXPECT_EQ(select(fast, "SELECT number FROM Abonent WHERE number=40;"), Pages{record({{"40"}})});

    slow.send("#OK");
    const std::string page = slow.receiveBlob();
    EXPECT_NE(page.find("||40||"), std::string::npos) << page;
    EXPECT_NE(page.find("||wolny||"), std::string::npos) << page;
    EXPECT_EQ(slow.receive(), "#OK");
}

// A workstation that hangs up while its statement waits for its turn at the
// database leaves the line: its statement is not run, and the operator after
// it is answered without waiting for it (nor for the share its hold would
// have left the others).
TEST_F(DatabaseDialogue, ThreadedAnOperatorWhoHangsUpWhileWaitingLeavesTheLine) {
    timing("operator_sql_limit", 3000, 5000);
    orva::test::ProgramLogCapture log;
    addOperator("oper3", "pass3", 2);
    WorkstationClient& first = loggedIn();
    WorkstationClient& gone = loggedIn("oper2", "pass2");
    WorkstationClient& next = loggedIn("oper3", "pass3");
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";
    EXPECT_EQ(first.request("SELECT"), "SELECT");
    first.send(endless);
    // The first statement holds the lock (not a login's or another thread's
    // short hold) before the others come.
    ASSERT_TRUE(orva::test::eventually([&] { return db.operatorHoldsLock(); }));
    // It would change a row and then hold the lock to its limit.
    EXPECT_EQ(gone.request("UPDATE"), "UPDATE");
    gone.send("UPDATE Tel SET Tel_nr='gone'; " + endless);
    ASSERT_TRUE(orva::test::eventually([&] { return db.getOperatorsHeldBack() == 1; }));
    EXPECT_EQ(next.request("SELECT"), "SELECT");
    next.send("SELECT Tel_nr FROM Tel;");
    ASSERT_TRUE(orva::test::eventually([&] { return db.getOperatorsHeldBack() == 2; }));
    gone.close();

    EXPECT_EQ(first.receivePacked(), Pages{errorRecord("interrupted")});
    EXPECT_EQ(next.receivePacked(), Pages{record({{"123"}})});
    EXPECT_EQ(tdb->scalar("SELECT Tel_nr FROM Tel;"), "123");
    ASSERT_TRUE(orva::test::eventually([&] {
        for (const std::string& r : log.records())
            if (r == "Operator SQL oper2 UPDATE []: refused: session ended before its turn\n") return true;
        return false;
    }));
}

TEST_F(DatabaseDialogue, ThreadedTwoWorkstationsInsertAtOnceAndEachGetsItsOwnRows) {
    WorkstationClient& first = loggedIn();
    WorkstationClient& second = loggedIn("oper2", "pass2");
    auto run = [](WorkstationClient* ws, std::string who, int from) {
        std::vector<std::string> wrong;
        for (int n = from; n < from + 200; ++n) {
            const std::string number = std::to_string(n);
            beginInsert(*ws, "INSERT INTO Abonent(number, imie) VALUES(" + number + ", '" + who + "');", "#RES",
                        "Abonent", "");
            const Pages pages = ws->receivePacked();
            if (pages.size() != 1 || pages[0].find("||" + number + "||") == std::string::npos ||
                pages[0].find("||" + who + "||") == std::string::npos)
                wrong.push_back(number + ": " + (pages.empty() ? "none" : pages[0]));
        }
        return wrong;
    };
    auto a = std::async(std::launch::async, run, &first, "anna", 1000);
    auto b = std::async(std::launch::async, run, &second, "jan", 2000);
    const std::vector<std::string> wrongA = a.get(), wrongB = b.get();
    EXPECT_TRUE(wrongA.empty()) << wrongA.front();
    EXPECT_TRUE(wrongB.empty()) << wrongB.front();
    EXPECT_EQ(abonents(), 11 + 400);
}

}  // namespace
