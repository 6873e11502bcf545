// SUB, IDENT, ZONE and EDIT as a workstation meets them: real sessions on
// loopback, the test workstation on the other end, a container over a
// database made from the installation's scripts, with the synoptic model
// built from it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DataBase/QueryRows.h"
#include "Function/LedSynoptic.h"
#include "Function/TableSynoptic.h"
#include "TCP/CClient.h"
#include "support/NoticeCheck.h"
#include "support/WorkstationSession.h"

using orva::test::CheckedNotice;
using orva::test::WorkstationClient;

namespace {

class ObjectCommands : public orva::test::WorkstationSessionTest {
protected:
    // A logged-in workstation whose notices so far are fetched and dropped.
    WorkstationClient& loggedIn(const std::string& login, const std::string& password) {
        // Each client() call hands back a fresh session, so the two loggedIn calls in a test give
        // two distinct workstations, one issuing commands and one watching what is broadcast.
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open(login, password), "#OK");
        // Draining right after login means later drain or named calls see only notices that
        // follow; tests that assert an exact notice count or an empty list depend on this.
        drain(ws);
        return ws;
    }
    static std::vector<CheckedNotice> drain(WorkstationClient& ws) {
        std::vector<CheckedNotice> all;
        while (std::optional<CheckedNotice> n = orva::test::checkNotice(ws)) all.push_back(*n);
        return all;
    }
    static std::vector<CheckedNotice> named(WorkstationClient& ws, const std::string& name) {
        std::vector<CheckedNotice> picked;
        // Filtering goes through drain, so notices with other names are consumed and lost; a later
        // drain will not see them.
        for (const CheckedNotice& n : drain(ws))
            if (n.name == name) picked.push_back(n);
        return picked;
    }
    // Nothing more was sent: the next word's answer comes first.
    static void expectSilence(WorkstationClient& ws) { EXPECT_EQ(ws.request("NO_SUCH_WORD"), "IDLE"); }

    // One board, built from the database as the server builds it.
    TableSynoptic& boards() {
        // The config row must be set before onInitTableSynoptic, which builds the model from the
        // database as it stands; a subscriber inserted after this call is not placed, as the
        // failing SUB INSERT test shows with LED 6 staying 0.
        tdb->exec("UPDATE config SET value='1', kind='0', beeper='false' WHERE name='synoptic'");
        k->onInitTableSynoptic();
        return *k->getTableSynoptic();
    }
    // LED reads under the model's lock, as the server's threads read it.
    int ledSub(int number) {
        TableSynoptic& model = *k->getTableSynoptic();
        // std::lock_guard only needs lock and unlock, so the model itself serves as the mutex
        // here, and the read happens while no server thread can change it.
        std::lock_guard<TableSynoptic> hold(model);
        return model.getLed(number)->getSubId();
    }
    int ledZoneFlags(int number) {
        TableSynoptic& model = *k->getTableSynoptic();
        std::lock_guard<TableSynoptic> hold(model);
        // Only the zone bits of the LED state are kept, so 0 means no zone flag is set, whatever
        // the other state bits hold.
        return model.getLed(number)->getState() & LED_ZONE_FLAGS;
    }

    // SUB INSERT or UPDATE: the packed reply's texts.
    std::vector<std::string> sub(WorkstationClient& ws, const std::string& word, const std::string& statement,
                                 const std::string& id = "") {
        EXPECT_EQ(ws.request("SUB"), "SUB");
        // Each of SUB and the word is answered before the next text is sent; INSERT passes no id,
        // UPDATE passes the subscriber's id, which is sent only when non-empty.
        EXPECT_EQ(ws.request(word), "#OK");
        if (!id.empty()) {
            EXPECT_EQ(ws.request(id), "#OK");
        }
        ws.sendUpload(statement);
        // "$$" ends the upload; the reply is then read as one packed message and split into its
        // texts.
        ws.send("$$");
        return ws.receivePacked();
    }
    // A command with an argument list and its unused closing text; the
    // echo is checked, the caller reads what follows.
    void command(WorkstationClient& ws, const std::string& word, const std::vector<std::string>& args) {
        // The server echoes the command word before reading the argument list.
        EXPECT_EQ(ws.request(word), word);
        ws.sendArgs(args);
        // The closing "-" is sent but unused by the server; without it the argument list would not
        // be finished.
        ws.send("-");
    }
    std::string ident(WorkstationClient& ws, const std::vector<std::string>& args) {
        command(ws, "IDENT", args);
        return ws.receive();
    }

    std::string count(const std::string& sql) { return tdb->scalar(sql); }
    // The stored events of kind 8 that announce a new subscriber.
    std::string newSubscriberEvents() {
        // Each matching event becomes text/abonent_id/kto/obsl, and events are joined by commas,
        // the default separator of group_concat.
        return cell("SELECT group_concat(text || '/' || abonent_id || '/' || kto || '/' || obsl) FROM Zdarzenie "
                    "WHERE kind=8 AND text LIKE 'L60:%';");
    }
    int subscriber(int id, int number, const std::string& name) {
        tdb->exec("INSERT INTO Abonent (abonent_id, number, imie) VALUES (?, ?, ?)",
                  {std::to_string(id), std::to_string(number), name});
        // The id is returned so a caller can use the inserted subscriber's id directly.
        return id;
    }
    void station(int ident, int sub, int typ) {
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ, confirm) VALUES (?, ?, ?, 0)",
                  {std::to_string(ident), std::to_string(sub), std::to_string(typ)});
    }
    void zone(int ident, const std::string& ss, int stateZone = 2, int stateZoneDef = 4) {
        // Every partition gets desc 'z'; the ZONE test later checks that desc of partition 01 is
        // still 'z' after copies and edits of other partitions.
        tdb->exec("INSERT INTO tableZone (ident, SS, \"desc\", stateZone, stateZoneDef) VALUES (?, ?, 'z', ?, ?)",
                  {std::to_string(ident), ss, std::to_string(stateZone), std::to_string(stateZoneDef)});
    }
    // Every row that hangs on a station, with two telephones and their SMS
    // rules, and a picture device with one input.
    void stationRows(int ident, const std::string& tel1, const std::string& tel2) {
        // Per station this adds 1 UserCodeCID, 2 Tel, 1 DUV_index, 1 DUV_def, 1 tableTest, 1 Def
        // and 1 QELM row, plus 2 SMS rules keyed by the telephone numbers rather than the ident.
        const std::string i = std::to_string(ident);
        tdb->exec("INSERT INTO UserCodeCID (ident, Q, XYZ, text) VALUES (" + i + ", '1', '001', 'door')");
        tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr, Tel_nr) VALUES (?, ?, 't1'), (?, ?, 't2')", {i, tel1, i, tel2});
        tdb->exec("INSERT INTO SMS (GSM_Tel_nr, smstext) VALUES (?, 'r1'), (?, 'r2')", {tel1, tel2});
        tdb->exec("INSERT INTO DUV_index (duv_id, ident) VALUES (?, ?)", {"D" + i, i});
        tdb->exec("INSERT INTO DUV_def (duv_id, input) VALUES (?, 1)", {"D" + i});
        tdb->exec("INSERT INTO tableTest (ident) VALUES (" + i + ")");
        tdb->exec("INSERT INTO Def (ident, kod) VALUES (" + i + ", '11')");
        tdb->exec("INSERT INTO QELM (card_address, ident) VALUES (3, " + i + ")");
    }
    // The rows of stationRows under the ident, table by table.
    std::string rowsOf(int ident) {
        const std::string i = std::to_string(ident);
        std::string counts;
        // The table order fixes the positions in the result: stationRows alone gives "1 2 1 1 1 1
        // 0 ", and two zone calls turn the last count into 2. SMS and DUV_def carry no ident, so
        // the tests count them separately.
        for (const char* t : {"UserCodeCID", "Tel", "DUV_index", "tableTest", "Def", "QELM", "tableZone"})
            counts += count(std::string("SELECT count(*) FROM ") + t + " WHERE ident=" + i) + " ";
        return counts;
    }
    // Subscriber 36 (LED 6) with stations 4660 and 4661; partition "01" of
    // 4660 reported armed (2), requiring `mode`.
    void twoStationsOnePartition(int mode) {
        // 0x1234 is ident 4660 and 0x1235 is 4661; only 4660 gets a partition, so 4661 starts with
        // none.
        subscriber(36, 6, "owner");
        station(0x1234, 36, 1);
        station(0x1235, 36, 1);
        zone(0x1234, "01", 2, mode);
    }
    std::string zonesOf(int ident) {
        // Partitions are sorted by SS and joined as SS:stateZoneDef, e.g. "00:4,01:4"; a station
        // without partitions gives the empty string.
        return count("SELECT group_concat(SS || ':' || stateZoneDef, ',') FROM (SELECT * FROM tableZone WHERE ident=" +
                     std::to_string(ident) + " ORDER BY SS)");
    }
};

// ----- SUB -----

TEST_F(ObjectCommands, SubInsertAnnouncesMarksRecordsAndPlacesTheNewSubscriber) {
    // Subscriber 36 is the highest id when the statement runs, so the inserted row is expected to
    // be 37, and it is created before boards so the model already knows LED 6.
    subscriber(36, 6, "older");
    boards();
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");

    const std::vector<std::string> reply = sub(ws, "INSERT", "INSERT INTO Abonent (number, imie) VALUES (5, 'Nowak');");
    ASSERT_EQ(reply.size(), 1u);
    // rfind with position 0 checks that the reply starts with the given id and number.
    EXPECT_EQ(reply[0].rfind("##37||5||", 0), 0u) << reply[0];
    EXPECT_NE(reply[0].find("||Nowak||"), std::string::npos);

    const std::vector<CheckedNotice> seen = drain(other);
    // At least two notices are required, and they must arrive in this order: the SUB record
    // identical to the sender's reply, then the EVENT.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "SUB");
    EXPECT_EQ(seen[0].kind, "NEW");
    EXPECT_EQ(seen[0].text, reply[0]);
    EXPECT_EQ(seen[1].name, "EVENT");
    EXPECT_EQ(newSubscriberEvents(), "L60: 000000037 - Nowak/37/oper1/18");
    // Placed once the reply is sent.
    EXPECT_TRUE(orva::test::eventually([&] { return ledSub(5) == 37; }));

    // The creating operator holds the mark.
    command(other, "EDIT", {"START", "37"});
    EXPECT_EQ(other.receive(), "EDIT_SUB");
}

TEST_F(ObjectCommands, SubInsertWithoutANewerRowAnswersPustoAndNothingElse) {
    subscriber(36, 6, "older");
    boards();
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    // Neither statement leaves a row above the highest id 36, so both count as no new subscriber.
    const char* statements[] = {
        "UPDATE Abonent SET imie='renamed' WHERE abonent_id=36;",
        // An explicit id below the highest is not a new subscriber either.
        "INSERT INTO Abonent (abonent_id, number, imie) VALUES (3, 7, 'low');",
    };
    for (const char* statement : statements) {
        EXPECT_EQ(sub(ws, "INSERT", statement), std::vector<std::string>{"#PUSTO"}) << statement;
        // After #PUSTO nothing further is queued for the sender: the probe's IDLE comes back
        // first.
        expectSilence(ws);
    }
    EXPECT_TRUE(drain(other).empty());
    EXPECT_EQ(newSubscriberEvents(), "");
    EXPECT_EQ(ledSub(7), 0);
    // -1 is what isEditSub returns here for an id nobody marked; the EDIT test below sees the same
    // for id 5.
    EXPECT_EQ(k->isEditSub(3), -1);
}

TEST_F(ObjectCommands, SubInsertThatFailsAnswersTheErrorRecordOnly) {
    boards();
    // This subscriber is added after boards, so the model has no LED for it; ledSub(6) staying 0
    // shows the failure placed no one.
    subscriber(36, 6, "after the boards");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    EXPECT_EQ(sub(ws, "INSERT", "INSERT INTO NoSuchTable VALUES (1);"),
              std::vector<std::string>{"##SQLITE3_ERROR||no such table: NoSuchTable||$$"});
    expectSilence(ws);
    EXPECT_TRUE(drain(other).empty());
    EXPECT_EQ(newSubscriberEvents(), "");
    // The newest subscriber is not placed in its stead.
    EXPECT_EQ(ledSub(6), 0);
}

TEST_F(ObjectCommands, SubUpdateAnswersTheRowAnnouncesItAndMovesTheLed) {
    subscriber(36, 6, "moving");
    boards();
    // The precondition that LED 6 holds 36 makes the later check of LED 6 meaningful.
    ASSERT_EQ(ledSub(6), 36);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    // For UPDATE the subscriber id is sent between the word and the statement.
    const std::vector<std::string> reply = sub(ws, "UPDATE", "UPDATE Abonent SET number=9 WHERE abonent_id=36;", "36");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].rfind("##36||9||", 0), 0u) << reply[0];
    const std::vector<CheckedNotice> seen = drain(other);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "SUB");
    EXPECT_EQ(seen[0].kind, "UPDATE");
    EXPECT_EQ(seen[0].text, reply[0]);
    // The LED moves with the number: LED 9 now holds 36 and LED 6 is cleared.
    EXPECT_EQ(ledSub(9), 36);
    EXPECT_EQ(ledSub(6), 0);
}

TEST_F(ObjectCommands, SubUpdateWithABadIdEndsTheConnectionBeforeTheStatement) {
    subscriber(36, 6, "kept");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    EXPECT_EQ(ws.request("SUB"), "SUB");
    EXPECT_EQ(ws.request("UPDATE"), "#OK");
    // "3x" is not a decimal id, so the connection closes before any statement is uploaded, and
    // number 6 stays stored.
    ws.send("3x");
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_EQ(count("SELECT number FROM Abonent WHERE abonent_id=36"), "6");
}

TEST_F(ObjectCommands, SubCoordinatesStoresThePositionAllOrNothingAndAnswersNothing) {
    const struct {
        const char* name;
        bool insertFails;
        const char* positions;
        // Expected number of notices the watching client receives for this case.
        size_t notices;
    } cases[] = {
        {"stored", false, "6,2,2;5,10,20", 1},
        {"insert refused", true, "5,1,1;6,2,2", 0},  // the old row stays
    };
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is reset every pass, but the trigger is never dropped, so the refused case
        // must stay last or it would also block the stored case.
        tdb->exec("DELETE FROM MapsMain; INSERT INTO MapsMain VALUES (5, 1, 1), (6, 2, 2);");
        if (c.insertFails)
            tdb->exec("CREATE TRIGGER no_moves BEFORE INSERT ON MapsMain BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        EXPECT_EQ(ws.request("SUB"), "SUB");
        EXPECT_EQ(ws.request("COORDINATES"), "#OK");
        EXPECT_EQ(ws.request("5"), "#OK");
        // The upload holds two eight-digit hex fields, 0x0A and 0x14, which is why the stored row
        // and the notice read 10 and 20.
        ws.sendUpload("0000000A00000014");
        ws.send("$$");
        // The sender gets no reply in either case.
        expectSilence(ws);
        // Ordering by rowid shows the stored case deletes and re-inserts row 5: it moves behind 6
        // as "6,2,2;5,10,20". The refused case keeps "5,1,1;6,2,2", so the delete did not survive
        // the failed insert.
        EXPECT_EQ(count("SELECT group_concat(abonent_id || ',' || x || ',' || y, ';') FROM "
                        "(SELECT * FROM MapsMain ORDER BY rowid)"),
                  c.positions);
        const std::vector<CheckedNotice> seen = drain(other);
        ASSERT_EQ(seen.size(), c.notices);
        if (c.notices == 0) continue;
        EXPECT_EQ(seen[0].name, "SUB");
        EXPECT_EQ(seen[0].kind, "COORDINATES");
        EXPECT_EQ(seen[0].text, "##5||10||20||$$");
    }
}

TEST_F(ObjectCommands, SubCoordinatesWithAShortPositionEndsTheConnectionUnchanged) {
    tdb->exec("INSERT INTO MapsMain VALUES (5, 1, 1)");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    EXPECT_EQ(ws.request("SUB"), "SUB");
    EXPECT_EQ(ws.request("COORDINATES"), "#OK");
    EXPECT_EQ(ws.request("5"), "#OK");
    // Twelve hex digits are shorter than the two eight-digit fields, so the connection closes and
    // row 5 keeps 1,1.
    ws.sendUpload("0000000A0000");
    ws.send("$$");
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_EQ(count("SELECT group_concat(abonent_id || ',' || x || ',' || y, ';') FROM MapsMain"), "5,1,1");
}

TEST_F(ObjectCommands, SubWithAnUnknownWordSendsNothingMore) {
    WorkstationClient& ws = loggedIn("oper1", "secret");
    EXPECT_EQ(ws.request("SUB"), "SUB");
    // DELETE is not a SUB word; the server sends nothing, not even an error.
    ws.send("DELETE");
    expectSilence(ws);
}

// ----- IDENT -----

TEST_F(ObjectCommands, IdentInsertWithoutRoomAnswersErrAndAnnouncesNothing) {
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    // The texts are word, first ident, count and owner; a count of 0 or below, or a range running
    // past the last ident, is refused.
    const std::vector<std::vector<std::string>> cases = {
        {"INSERT", "4369", "0", "1"},      // nothing asked for
        {"INSERT", "4369", "-2", "1"},
        {"INSERT", "65535", "2", "1"},     // above the last ident
    };
    for (const auto& args : cases) EXPECT_EQ(ident(ws, args), "#ERR") << args[1] << " " << args[2];
    expectSilence(ws);
    EXPECT_TRUE(drain(other).empty());
    EXPECT_EQ(count("SELECT count(*) FROM Stacje"), "0");
}

TEST_F(ObjectCommands, IdentInsertReservesAndAnnouncesEveryStationOnce) {
    subscriber(36, 6, "owner");
    station(0x1111, 36, 1);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    // Station 4369 (0x1111) already exists, so the two requested stations take the next idents,
    // 4370 and 4371, each with type 2.
    EXPECT_EQ(ident(ws, {"INSERT", "4369", "2", "36"}), "#OK");
    EXPECT_EQ(count("SELECT group_concat(ident || ':' || typ, ',') FROM (SELECT * FROM Stacje WHERE ident>4369 "
                    "ORDER BY ident)"),
              "4370:2,4371:2");
    const std::vector<CheckedNotice> seen = drain(other);
    // Both new stations are announced in a single IDENT NEW notice holding one record each.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "IDENT");
    EXPECT_EQ(seen[0].kind, "NEW");
    EXPECT_NE(seen[0].text.find("##4370||36||2||0||"), std::string::npos) << seen[0].text;
    EXPECT_NE(seen[0].text.find("##4371||36||2||0||"), std::string::npos) << seen[0].text;
}

TEST_F(ObjectCommands, IdentDeleteRemovesTheStationWithItsRowsAndOnlyItsSmsRules) {
    subscriber(36, 6, "owner");
    station(0x1234, 36, 1);
    station(0x1235, 36, 1);
    stationRows(0x1234, "+48111", "+48222");
    stationRows(0x1235, "+48333", "+48444");
    zone(0x1234, "00");
    zone(0x1234, "01");
    boards();
    // Flags are present because the partitions of 4660 existed when boards built the model.
    ASSERT_NE(ledZoneFlags(6), 0);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");

    EXPECT_EQ(ident(ws, {"DELETE", "4660"}), "#OK");
    EXPECT_EQ(count("SELECT count(*) FROM Stacje WHERE ident=4660"), "0");
    EXPECT_EQ(rowsOf(0x1234), "0 0 0 0 0 0 0 ");
    EXPECT_EQ(count("SELECT count(*) FROM DUV_def WHERE duv_id='D4660'"), "0");
    // Only the SMS rules of 4660's telephones go; 4661's +48333 and +48444 remain.
    EXPECT_EQ(count("SELECT group_concat(GSM_Tel_nr, ',') FROM (SELECT * FROM SMS ORDER BY GSM_Tel_nr)"),
              "+48333,+48444");
    // The other station keeps all its rows; its zone count is 0 because it never had partitions.
    EXPECT_EQ(rowsOf(0x1235), "1 2 1 1 1 1 0 ");
    // The subscriber's LED lost the flags of the removed station's partitions.
    EXPECT_EQ(ledZoneFlags(6), 0);
    // Only IDENT notices are counted, since the deletion may cause notices under other names.
    const std::vector<CheckedNotice> idents = named(other, "IDENT");
    ASSERT_EQ(idents.size(), 1u);
    EXPECT_EQ(idents[0].kind, "DELETE");
    EXPECT_EQ(idents[0].text, "##4660||$$");
}

TEST_F(ObjectCommands, IdentDeleteThatFailsKeepsEverythingAndAnswersErr) {
    subscriber(36, 6, "owner");
    station(0x1234, 36, 1);
    stationRows(0x1234, "+48111", "+48222");
    zone(0x1234, "00");
    zone(0x1234, "01");
    // The trigger aborts the QELM delete, which comes among the station's deletions; the checks
    // below show the whole removal is undone, partitions, SMS rules and DUV_def included.
    tdb->exec("CREATE TRIGGER keep_qelm BEFORE DELETE ON QELM BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    EXPECT_EQ(ident(ws, {"DELETE", "4660"}), "#ERR");
    expectSilence(ws);
    EXPECT_EQ(count("SELECT count(*) FROM Stacje WHERE ident=4660"), "1");
    EXPECT_EQ(rowsOf(0x1234), "1 2 1 1 1 1 2 ");
    EXPECT_EQ(count("SELECT count(*) FROM SMS"), "2");
    EXPECT_EQ(count("SELECT count(*) FROM DUV_def"), "1");
    EXPECT_TRUE(drain(other).empty());
}

// One IDENT UPDATE case: args are the new ident, the new type, a 0, then the existing station's
// ident and type, which in every case match the station the test creates; the notice checked later
// echoes the first three after the old ident.
struct IdentUpdateCase {
    const char* name;
    int oldType;
    std::vector<std::string> args;  // after "UPDATE"
    // Expected afterwards: station rows by ident, rows of the old and the new
    // ident (rowsOf), their partitions (SS:mode), and the reply.
    const char* stations;
    const char* oldRows;
    const char* newRows;
    const char* oldZones;
    const char* newZones;
    const char* reply;
};

TEST_F(ObjectCommands, IdentUpdateKeepsTheStationAndItsRowsInStep) {
    // For example, "1 to 3, same ident" keeps only the zone rows, with partition 01 gone and 00
    // set to mode 16; "1 to 2" drops every row, partitions included; "onto a taken ident" answers
    // #ERR and leaves both stations as they were.
    const IdentUpdateCase cases[] = {
        {"reserved to 1, same ident", 2, {"4660", "1", "0", "4660", "2"}, "4660:1,4661:1", "1 2 1 1 1 1 2 ",
         "1 2 1 1 1 1 2 ", "00:4,01:4", "00:4,01:4", "#OK"},
        {"reserved to 1, new ident", 2, {"4662", "1", "0", "4660", "2"}, "4661:1,4662:1", "0 0 0 0 0 0 0 ",
         "1 2 1 1 1 1 2 ", "", "00:4,01:4", "#OK"},
        {"1 to 3, same ident", 1, {"4660", "3", "0", "4660", "1"}, "4660:3,4661:1", "0 0 0 0 0 0 1 ",
         "0 0 0 0 0 0 1 ", "00:16", "00:16", "#OK"},
        {"1 to 2, same ident", 1, {"4660", "2", "0", "4660", "1"}, "4660:2,4661:1", "0 0 0 0 0 0 0 ",
         "0 0 0 0 0 0 0 ", "", "", "#OK"},
        {"onto a taken ident", 1, {"4661", "1", "0", "4660", "1"}, "4660:1,4661:1", "1 2 1 1 1 1 2 ",
         "1 2 1 1 1 1 0 ", "00:4,01:4", "", "#ERR"},
        {"type change and new ident", 1, {"4662", "3", "0", "4660", "1"}, "4661:1,4662:3", "0 0 0 0 0 0 0 ",
         "0 0 0 0 0 0 1 ", "", "00:16", "#OK"},
    };
    WorkstationClient& ws = loggedIn("oper1", "secret");
    for (const IdentUpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All tables are emptied first so each case starts from the same two stations and no
        // earlier case's result leaks in.
        tdb->exec("DELETE FROM Stacje; DELETE FROM Abonent; DELETE FROM UserCodeCID; DELETE FROM Tel; DELETE FROM SMS;"
                  "DELETE FROM DUV_index; DELETE FROM DUV_def; DELETE FROM tableTest; DELETE FROM Def; DELETE FROM QELM;"
                  "DELETE FROM tableZone;");
        subscriber(36, 6, "owner");
        station(0x1234, 36, c.oldType);
        station(0x1235, 36, 1);
        stationRows(0x1234, "+48111", "+48222");
        stationRows(0x1235, "+48333", "+48444");
        zone(0x1234, "00");
        zone(0x1234, "01");
        std::vector<std::string> args{"UPDATE"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ident(ws, args), c.reply);
        // The new ident is read back from the texts so the rows and partitions of the target can
        // be counted; for same-ident cases this is 4660 again.
        const int newIdent = std::stoi(c.args[0]);
        EXPECT_EQ(count("SELECT group_concat(ident || ':' || typ, ',') FROM (SELECT * FROM Stacje ORDER BY ident)"),
                  c.stations);
        EXPECT_EQ(rowsOf(0x1234), c.oldRows);
        EXPECT_EQ(rowsOf(newIdent), c.newRows);
        EXPECT_EQ(zonesOf(0x1234), c.oldZones);
        EXPECT_EQ(zonesOf(newIdent), c.newZones);
        // The notice is taken from the updating client itself, and it starts with the old ident
        // 4660.
        const std::vector<CheckedNotice> idents = named(ws, "IDENT");
        if (std::string(c.reply) == "#OK") {
            ASSERT_EQ(idents.size(), 1u);
            EXPECT_EQ(idents[0].kind, "UPDATE");
            EXPECT_EQ(idents[0].text, "##4660||" + c.args[0] + "||" + c.args[1] + "||0||$$");
        } else {
            EXPECT_TRUE(idents.empty());
        }
        // Only the "1 to 3, same ident" case reaches this check: its surviving partition 00 must
        // carry desc L47 instead of 'z'.
        if (newIdent == 0x1234 && std::string(c.newZones) == "00:16") {
            EXPECT_EQ(count("SELECT \"desc\" FROM tableZone WHERE ident=4660 AND SS='00'"), "L47");
        }
    }
}

TEST_F(ObjectCommands, IdentUpdateOfAMissingStationOntoAnotherChangesNothing) {
    subscriber(36, 6, "owner");
    station(0x1235, 36, 1);
    stationRows(0x1235, "+48333", "+48444");
    zone(0x1235, "01");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    // No station 4662: neither a new configuration nor a re-key of it may
    // reach station 4661.
    const std::vector<std::vector<std::string>> cases = {
        {"UPDATE", "4661", "3", "0", "4662", "1"},
        {"UPDATE", "4661", "1", "0", "4662", "1"},
        {"UPDATE", "4661", "1", "0", "4662", "2"},
    };
    for (const auto& args : cases) {
        // The trace names the new type, args[2], and the claimed old type, args[5].
        SCOPED_TRACE(args[2] + " from " + args[5]);
        EXPECT_EQ(ident(ws, args), "#ERR");
        EXPECT_EQ(count("SELECT group_concat(ident || ':' || typ || ':' || abonent_id) FROM Stacje"), "4661:1:36");
        // The final 1 is 4661's partition 01, which must survive every attempt.
        EXPECT_EQ(rowsOf(0x1235), "1 2 1 1 1 1 1 ");
        EXPECT_EQ(count("SELECT group_concat(GSM_Tel_nr, ',') FROM (SELECT * FROM SMS ORDER BY GSM_Tel_nr)"),
                  "+48333,+48444");
        EXPECT_EQ(zonesOf(0x1235), "01:4");
        // 0x1236 is 4662, which must not gain partitions from a station that does not exist.
        EXPECT_EQ(zonesOf(0x1236), "");
        EXPECT_TRUE(drain(other).empty());
    }
}

TEST_F(ObjectCommands, IdentWithTooFewTextsChangesNothingAndAnswersNothing) {
    subscriber(36, 6, "owner");
    station(0x1234, 36, 2);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    const std::vector<std::vector<std::string>> cases = {
        {"UPDATE", "4662", "1", "0", "4660"}, {"DELETE"}, {"INSERT", "4369", "2"}, {}, {"RENAME", "4660"}};
    for (const auto& args : cases) {
        command(ws, "IDENT", args);
        expectSilence(ws);
    }
    EXPECT_EQ(count("SELECT group_concat(ident || ':' || typ) FROM Stacje"), "4660:2");
    EXPECT_EQ(count("SELECT count(*) FROM tableZone"), "0");
}

TEST_F(ObjectCommands, IdentWithANumberThatIsNotDecimalEndsTheConnectionUnchanged) {
    subscriber(36, 6, "owner");
    station(0x1234, 36, 2);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    // "two" is not decimal, so the server closes the connection and leaves station 4660 with type
    // 2.
    command(ws, "IDENT", {"UPDATE", "4662", "1", "0", "4660", "two"});
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_EQ(count("SELECT group_concat(ident || ':' || typ) FROM Stacje"), "4660:2");
}

// ----- ZONE -----

TEST_F(ObjectCommands, ZoneRunsEachOperationAndAnswersOk) {
    // Partition 01 of 4660 starts with mode 16; 4661 has none.
    twoStationsOnePartition(16);
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    const struct {
        std::vector<std::string> args;
        const char* zones;  // of 4660, then of 4661
        const char* notices;
    } steps[] = {
        {{"SELECT", "-1", "-1"}, "01:16|", "ZONE NEW"},
        {{"COPY", "4661", "4660", "-1"}, "01:16|01:16", "ZONE DELETE,ZONE NEW"},
        {{"INSERT", "4660", "02", "Back door", "4"}, "01:16,02:4|01:16", "ZONE NEW"},
        {{"UPDATE", "4660", "4660", "02", "03", "Garage", "16"}, "01:16,03:16|01:16", "ZONE UPDATE"},
        {{"DELETE", "4660", "03"}, "01:16|01:16", "ZONE DELETE"},
        {{"DELETE", "4661", "-1"}, "01:16|", "ZONE DELETE"},
        {{"RENAME", "4660"}, "01:16|", ""},
        {{"UPDATE", "4660", "4660", "01"}, "01:16|", ""},  // too few texts
        {{}, "01:16|", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args.empty() ? std::string("no texts") : s.args[0]);
        command(ws, "ZONE", s.args);
        // Unlike IDENT, every ZONE step answers #OK, even the unknown word and the short or empty
        // lists.
        EXPECT_EQ(ws.receive(), "#OK");
        EXPECT_EQ(zonesOf(0x1234) + "|" + zonesOf(0x1235), s.zones);
        std::string notices;
        // Notices are joined as "NAME KIND" separated by commas, so "" means none were sent.
        for (const CheckedNotice& n : drain(other)) notices += (notices.empty() ? "" : ",") + n.name + " " + n.kind;
        EXPECT_EQ(notices, s.notices);
    }
    EXPECT_EQ(count("SELECT \"desc\" FROM tableZone WHERE ident=4660 AND SS='01'"), "z");
}

TEST_F(ObjectCommands, ZoneListingAndCopyLeaveTheSynopticModel) {
    twoStationsOnePartition(4);
    boards();
    const int flags = ledZoneFlags(6);
    ASSERT_NE(flags, 0);
    // The change is made after boards, so the model still holds the flags computed with mode 4.
    tdb->exec("UPDATE tableZone SET stateZoneDef=16");
    WorkstationClient& ws = loggedIn("oper1", "secret");
    WorkstationClient& other = loggedIn("oper2", "pass2");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"SELECT", "4660", "-1"}, std::vector<std::string>{"COPY", "4661", "4660", "-1"}}) {
        command(ws, "ZONE", args);
        EXPECT_EQ(ws.receive(), "#OK");
        // SELECT and COPY do not recompute the model, so the flags stay as boards left them.
        EXPECT_EQ(ledZoneFlags(6), flags) << args[0];
    }
    EXPECT_EQ(zonesOf(0x1235), "01:16");
    EXPECT_FALSE(named(other, "ZONE").empty());
    // An edit recomputes: nothing is supervised any more.
    command(ws, "ZONE", {"INSERT", "4660", "02", "Back door", "16"});
    EXPECT_EQ(ws.receive(), "#OK");
    // The INSERT recomputes from the database, where every partition now has mode 16, and the
    // flags drop to 0.
    EXPECT_EQ(ledZoneFlags(6), 0);
}

// ----- EDIT -----

TEST_F(ObjectCommands, EditMarksAreTakenOnceAndReleasedByTheirHolder) {
    WorkstationClient& a = loggedIn("oper1", "secret");
    WorkstationClient& b = loggedIn("oper2", "pass2");
    const struct {
        WorkstationClient* ws;
        std::vector<std::string> args;
        const char* reply;
    } steps[] = {
        {&a, {"START", "-10"}, "#OK"},
        {&b, {"START", "-10"}, "EDIT_EMPLOYE"},
        {&a, {"START", "-10"}, "EDIT_EMPLOYE"},  // the holder too
        {&a, {"START", "12"}, "#OK"},
        {&b, {"START", "12"}, "EDIT_SUB"},
        {&b, {"STOP", "12"}, "#OK"},  // not his: nothing changes
        {&b, {"START", "12"}, "EDIT_SUB"},
        {&a, {"STOP", "12"}, "#OK"},
        {&b, {"START", "12"}, "#OK"},
        {&a, {"STOP", "99"}, "#OK"},  // never marked
    };
    for (const auto& s : steps) {
        // The reply is read from the same client that sent the command.
        command(*s.ws, "EDIT", s.args);
        EXPECT_EQ(s.ws->receive(), s.reply) << s.args[0] << " " << s.args[1];
    }
    // A word not served, or too few texts: nothing is sent.
    command(a, "EDIT", {"TAKE", "5"});
    expectSilence(a);
    command(a, "EDIT", {"START"});
    expectSilence(a);
    // The unserved TAKE left no mark on 5.
    EXPECT_EQ(k->isEditSub(5), -1);
}

}  // namespace
