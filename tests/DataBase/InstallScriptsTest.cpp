// The installation's SQL scripts: a database made from them passes the
// server's start-up check, keeps the column orders that rows are written in,
// accepts every statement text the server runs, and decodes the well-known
// Contact ID codes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/TestDatabase.h"

namespace orva::test {
namespace {

// Tables the start-up check looks for one by one; each must exist as a table under exactly this
// spelling.
const char* const kRequiredTables[] = {
    "synoptic", "IPAccept",   "config",    "Reakcje",   "SMS",         "Tel",       "action",
    "tableZone", "tableTime", "tableTimeEx", "Maps",     "Def",         "KodyCID",   "UserCodeCID",
    "tableTest", "Stacje",    "Abonent",   "Zdarzenie", "Notatka",     "Pracownik", "DUV_index",
    "DUV_jpg",  "DUV_def",    "QELM",      "tableMac",  "table_int",   "ArchiveEvent"};

std::vector<std::string> columnsOf(TestDatabase& db, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : db.query("PRAGMA table_info(" + table + ");")) names.push_back(row[1]);
    return names;
}

// The start-up check, query by query as the server runs it.
void expectStartupCheckPasses(TestDatabase& db) {
    // Each name is compared with =, which in SQLite's default collation is case-sensitive, so a
    // table created as stacje instead of Stacje fails here.
    for (const char* table : kRequiredTables) {
        std::string sql =
            std::string("SELECT name FROM sqlite_master WHERE type='table' AND name='") + table + "';";
        auto rows = db.query(sql);
        // ASSERT stops this table's checks before rows[0] is read when the table is missing.
        ASSERT_EQ(rows.size(), 1u) << table;
        EXPECT_EQ(rows[0][0], table);  // same case as the server asks for it
    }
    // The version row must exist once and hold 1.0d.
    auto version = db.query("SELECT version FROM config WHERE name='version';");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0][0], "1.0d");
}

TEST(InstallScripts, StartupCheckPassesForBothScriptLists) {
    // Builds a fresh database for each value of the military option and runs the same check on
    // both; SCOPED_TRACE names which build a failure came from.
    for (bool military : {false, true}) {
        SCOPED_TRACE(military ? "with the variant's script" : "common scripts");
        TestDatabase::Options options;
        options.military = military;
        TestDatabase db(options);
        expectStartupCheckPasses(db);
        // The map positions are used besides the checked tables.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='MapsMain';"), "1");
    }
}

TEST(InstallScripts, StartListReadsTheScriptsInInstallerOrderAndForm) {
    // The whole file is compared byte for byte, so the order of the five scripts, their quoting,
    // the space before each line end and the CRLF line ends all matter.
    std::string text = readFile(TestDatabase::sqlDir() + "/start.sql");
    EXPECT_EQ(text,
              ".read \"struktura.sql\" \r\n.read \"kodycid.sql\" \r\n.read \"integer.sql\" \r\n"
              ".read \"konfiguracja.sql\" \r\n.read \"konieczne.sql\" \r\n");
}

TEST(InstallScripts, FixedColumnOrders) {
    TestDatabase db;
    // An empty columns list checks only the count; Reakcje {} 7 just requires seven columns, while
    // config pins eight leading names out of eleven.
    struct Case {
        const char* table;
        std::vector<std::string> columns;  // leading columns, in order
        size_t count;                      // exact number of columns
    };
    const Case cases[] = {
        {"Zdarzenie",
         {"id", "linia", "kiedy", "ident", "abonent_id", "kind", "text", "obsl", "kiedyobsl", "kto", "cid", "Q",
          "XYZ", "SS", "CCC", "grupa", "ccctype", "strefa", "wejscie", "systemTime"},
         20},
        {"ArchiveEvent",
         {"id", "linia", "kiedy", "ident", "abonent_id", "kind", "text", "obsl", "kiedyobsl", "kto", "cid", "Q",
          "XYZ", "SS", "CCC", "grupa", "ccctype", "strefa", "wejscie", "systemTime"},
         20},
        {"Reakcje", {}, 7},
        {"Stacje", {"ident", "abonent_id", "typ", "confirm"}, 4},
        {"config",
         {"name", "value", "kind", "serial", "beeper", "ring", "version", "time"},
         11},
        {"Abonent",
         {"abonent_id", "number", "easyObsl", "activateDT", "active", "imie", "adres", "tel", "prior", "info",
          "Bypass", "BypassTime", "instalator"},
         13},
        {"tableZone", {"ident", "SS", "desc", "stateZone", "stateZoneDef", "state", "rt"}, 7},
        {"MapsMain", {"abonent_id", "x", "y"}, 3},
        {"DUV_jpg", {"duv_id", "connect", "camera", "date", "index_jpg", "type", "picture"}, 7},
        {"QELM", {"card_address"}, 7},
        {"tableMac", {"card_address"}, 3},
        {"synoptic", {}, 2},
        {"Notatka", {}, 13},
        {"Def", {"id", "ident", "typ", "kod", "dekod", "SS", "CCC", "nazwa"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto cols = columnsOf(db, c.table);
        // The size check comes first and stops the case, so the loop below never indexes past a
        // short table.
        ASSERT_EQ(cols.size(), c.count);
        for (size_t i = 0; i < c.columns.size(); ++i) EXPECT_EQ(cols[i], c.columns[i]) << "position " << i;
    }
    // QELM is read by position: record number at 3, the added address column last.
    EXPECT_EQ(columnsOf(db, "QELM")[3], "record_nr");
    EXPECT_EQ(columnsOf(db, "QELM")[6], "ip");
    // The test notice sends the first nine columns: text in the third, rt ninth.
    auto test = db.query("PRAGMA table_info(tableTest);");
    ASSERT_GE(test.size(), 9u);
    EXPECT_EQ(test[2][2], "TEXT");
    EXPECT_EQ(test[8][1], "rt");
    // Every one of the first nine columns except the third must be declared INTEGER, rt at index 8
    // only by name.
    for (int i : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(test[i][2], "INTEGER") << test[i][1];
    // The first six operator columns go to the workstations: no password among them.
    auto staff = columnsOf(db, "Pracownik");
    ASSERT_GE(staff.size(), 7u);
    // None of the first six names may be password, yet the column must exist further on.
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(staff[i], "password");
    EXPECT_NE(std::find(staff.begin(), staff.end(), "password"), staff.end());
}

TEST(InstallScripts, NoOperatorAndNoRemoteAddressComeWithTheScripts) {
    TestDatabase db;
    // A fresh database has no rows in Pracownik or IPAccept.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM Pracownik;"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM IPAccept;"), "0");
}

TEST(InstallScripts, RequiredConfigurationRows) {
    TestDatabase db;
    struct Case {
        const char* sql;
        const char* expected;
    };
    // Each query is compared through db.scalar; the version count, the port 3000 and the true
    // flags must hold in a database straight from the scripts.
    const Case cases[] = {
        {"SELECT count(*) FROM config WHERE name='version';", "1"},
        {"SELECT kind FROM config WHERE name= 'server';", "1"},  // a new database starts as stopped in order
        {"SELECT value FROM config WHERE name='port';", "3000"},
        {"SELECT beeper FROM config WHERE name='senderSMS';", "false"},
        {"SELECT value FROM config WHERE name='synoptic';", "0"},
        {"SELECT value FROM config WHERE name='tableTest';", "true"},
        {"SELECT value FROM config WHERE name='tableZone';", "true"},
        {"SELECT count(*) FROM config WHERE name='card';", "0"},
        {"SELECT count(*), min(number), max(number) FROM table_int;", "1024"},
        {"SELECT text FROM Zdarzenie WHERE id=1;", "ORVA-2"},
    };
    // The SQL is streamed on failure, so a broken case names its own query.
    for (const Case& c : cases) EXPECT_EQ(db.scalar(c.sql), c.expected) << c.sql;
    // The life-sign date of row server must read as a date.
    EXPECT_EQ(db.scalar("SELECT value FROM config WHERE name='server';"), "0000-00-00 00:00:00");
}

// Every statement text the server runs, filled with sample values. Each must
// prepare against the schema: no missing table or column, no ambiguous name.
const char* const kServerStatements[] = {
    // start-up check, run state, status dialog
    "SELECT name FROM sqlite_master WHERE type='table' AND name='Zdarzenie';",
    "SELECT version FROM config WHERE name='version';",
    "SELECT kind, value FROM config WHERE name= 'server';",
    "UPDATE config SET kind='-1', value='2024-05-06 07:08:09' WHERE name='server';",
    "UPDATE config SET kind='-1', value='2024-05-06 07:08:09', ring='2024-05-06 07:08:09' WHERE name='server';",
    "SELECT COUNT ('EVENT COUNT') FROM zdarzenie WHERE kiedy>='2024-05-06 07:08:09';",
    "SELECT serial FROM config WHERE name='card' GROUP BY serial;",
    "SELECT COUNT ('CARD COUNT') FROM config WHERE name='card';",
    "SELECT value FROM config WHERE name='port';",
    "SELECT beeper, version FROM config WHERE name='senderSMS';",
    "SELECT kind FROM config WHERE name='senderSMS'",
    "SELECT imie, adres FROM Abonent WHERE abonent_id='5';",
    // register, events, reactions
    "SELECT * FROM Zdarzenie ORDER BY id DESC LIMIT 1;",
    "SELECT id FROM Zdarzenie ORDER BY id DESC LIMIT 1;",
    "select * from zdarzenie where obsl&15!= 2 OR obsl&16!= 16;",
    "INSERT INTO Zdarzenie VALUES (NULL, 0, '0000-00-00 00:00:00', '0', '0', '2', '', '18', '0000-00-00 "
    "00:00:00', '', 2, '', '', '', '', '00', '5', '', '', '2024-05-06 07:08:09');",
    "INSERT INTO Zdarzenie VALUES (7, 3, '2024-05-06 07:08:09', '4660', '1', '1', 'O''Brien', '16', "
    "'0000-00-00 00:00:00', '', 1, '1', '130', '01', '005', '00', '1', '', '', '2024-05-06 07:08:09');",
    "INSERT INTO 'Zdarzenie' VALUES(NULL, 0, '2024-05-06 07:08:09', 0, 0, 8, 'ORVA-2', 18, '0000-00-00 "
    "00:00:00', '', 2, '', '', '', '', '00', '5', '', '', '2024-05-06 07:08:09');",
    "UPDATE Zdarzenie SET obsl='17', kto='jan', kiedyobsl='2024-05-06 07:08:09' WHERE id='7';",
    "INSERT INTO Reakcje VALUES ('17', '2024-05-06 07:08:09', 'SYSTEM', '9', 'Repeat', '', '-1');",
    "SELECT Bypass, bypassTime FROM Abonent WHERE abonent_id='1';",
    "SELECT s.abonent_id, s.ident, a.active FROM Stacje s INNER JOIN abonent a on (s.abonent_id= "
    "a.abonent_id) WHERE ident='4660';",
    "SELECT s.abonent_id, s.typ, a.active FROM Stacje s INNER JOIN abonent a on (s.abonent_id= "
    "a.abonent_id) WHERE ident='4660';",
    "SELECT desc FROM tableZone WHERE ident='4660' AND SS='01';",
    "SELECT text, typ, ccctyp FROM KodyCID WHERE Q='1' AND XYZ='130';",
    "SELECT text, typ, ccctyp FROM UserCodeCID WHERE ident='4660' AND Q='1' AND XYZ='130';",
    "SELECT nazwa FROM Def WHERE typ='1' AND ident='4660' AND (SS='01' OR SS='00') AND CCC='005' ORDER BY SS "
    "DESC;",
    "SELECT id FROM Zdarzenie WHERE kind='4' AND ident='4660' AND Q='1' AND XYZ='130' AND SS='01' AND "
    "CCC='005' AND kiedy>='2007-03-15 22:05:40';",
    "SELECT id FROM Zdarzenie WHERE kind='1' AND ident='4660' AND SS='01' AND kiedy>='2007-03-15 22:05:40';",
    "SELECT id FROM Zdarzenie WHERE (systemTime BETWEEN '2024-05-06 07:00:00' AND '2024-05-06 07:08:09') AND "
    "linia='2' AND ident='4660' AND Q='1' AND XYZ='130' AND SS='01' AND CCC='005';",
    "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE ident='4660' AND Q='1' AND XYZ='130' AND SS='01' AND "
    "CCC='005' AND obsl=(obsl&15);",
    "SELECT typ, SS, dekod, nazwa FROM Def WHERE kod = '1A' AND ident='291';",
    "SELECT id FROM Zdarzenie WHERE kind='4' AND ident='291' AND XYZ='E1' AND kiedy>='2007-03-15 22:05:40';",
    "SELECT id FROM Zdarzenie WHERE (systemTime BETWEEN '2024-05-06 07:00:00' AND '2024-05-06 07:08:09') AND "
    "linia='5' AND ident='291' AND XYZ='1A';",
    "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE ident='291' AND XYZ='E1' AND obsl=(obsl&15);",
    "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE linia='3' AND XYZ='001' AND obsl=(obsl&15);",
    "SELECT ident FROM stacje WHERE ident='6703';",
    "SELECT s.ident, s.abonent_id FROM Stacje s INNER JOIN Tel t ON (t.ident=s.ident) WHERE "
    "t.GSM_tel_nr='600100200'",
    "SELECT v.ident, s.typ FROM DUV_index v INNER JOIN stacje s ON (v.ident= s.ident) WHERE v.duv_id='DUV01';",
    "SELECT d.Q, d.XYZ, d.SS, d.CCC, d.active FROM DUV_def d WHERE d.duv_id='DUV01' AND input='10';",
    "SELECT * FROM Abonent WHERE rowid=3;",
    // login checks, stations
    "SELECT * FROM IPAccept WHERE (a='10' OR a='*') AND (b='0' OR b='*') AND (c='0' OR c='*') AND (d='7' OR "
    "d='*');",
    "SELECT upr, status FROM Pracownik WHERE imie=? AND password=?;",
    "SELECT * FROM Pracownik WHERE imie=?;",
    "SELECT * FROM DUV_index WHERE duv_id=? AND login=? AND password=? AND ident!=0;",
    "SELECT ident FROM Stacje WHERE ident>=14 ORDER BY ident;",
    "INSERT INTO Stacje Values ('14', '3', '2', '0');INSERT INTO Stacje Values ('15', '3', '2', '0');",
    "SELECT confirm FROM Stacje WHERE ident='14';",
    "SELECT Stacje.*, Abonent.number, Abonent.Imie, Abonent.prior, Abonent.easyobsl, Tel.GSM_tel_nr, "
    "Tel.Tel_nr FROM Stacje LEFT JOIN Tel ON (Stacje.ident= Tel.ident) LEFT JOIN Abonent ON "
    "(Stacje.abonent_id = Abonent.abonent_id) WHERE stacje.ident= '12' OR stacje.ident= '15'  ORDER BY "
    "Stacje.abonent_id, Stacje.ident;",
    "UPDATE Stacje SET ident='16', typ='1', confirm='0' WHERE ident='15';",
    "SELECT * FROM Abonent ORDER BY abonent_id desc LIMIT 1;",
    "DELETE FROM MapsMain WHERE abonent_id='5';INSERT INTO mapsMain VALUES('5', '10', '20');",
    // test supervision
    "UPDATE tableTest SET stateTest='2',counter=28000000-(counterDef-counterDef%1440) WHERE ident='12' AND "
    "type='2' AND stateTest='4' AND 600>=counterDef%1440-tolerance AND 600<=counterDef%1440+tolerance",
    "SELECT * FROM tableTest WHERE ident='12' AND stateTest='2'",
    "UPDATE tableTest SET stateTest='1', state='3', counter= CASE WHEN type=1 THEN (28000600) WHEN type=2 THEN "
    "28000000 WHEN type=3 THEN 28000600 ELSE 0 END WHERE ident='12' AND ( stateTest='2' OR (type='3' OR "
    "type='1')) AND active='true';\n",
    "UPDATE tableTest SET stateTest='5', state='3' WHERE ident='12' AND type='2' AND stateTest!='2' AND "
    "stateTest!='4' AND active='true';UPDATE tableTest SET stateTest='5', state='3', counter=28000600 WHERE "
    "ident='12' AND type='1' AND stateTest!='2' AND stateTest!='4' AND active='true';UPDATE tableTest SET "
    "stateTest='1', state='3', counter=28000600 WHERE ident='12' AND stateTest!='5' AND (type='1' OR "
    "type='3') AND active='true';",
    "UPDATE tableTest SET stateTest='1', state='3', counter= CASE WHEN type=1 THEN (28000600) WHEN type=3 THEN "
    "28000600 ELSE 0 END WHERE ident='12' AND (type='1' OR type='3') AND active='true';",
    "UPDATE tableTest SET stateTest='2', state='3' WHERE active='true' AND counter+counterDef-tolerance<=28000600 "
    "AND counter+counterDef+tolerance>=28000600 AND stateTest!='2';",
    "UPDATE tableTest SET stateTest='3', state='3', counter=28000600-tolerance WHERE active='true' AND "
    "counter+counterDef+tolerance<=28000600; ",
    "UPDATE tableTest SET counter=28000000 WHERE stateTest='3' AND state='3' AND type='2';",
    "SELECT value FROM config WHERE name='tableTest';",
    "SELECT ident, type, counterDef, tolerance, stateTest FROM tableTest WHERE (stateTest='3' OR stateTest='5') "
    "AND state!='0' ORDER BY counterDef;",
    "SELECT * FROM tableTest WHERE state!='0' OR rt!='';",
    "DELETE FROM tableTest WHERE state='2';",
    "UPDATE tableTest SET state='0', rt='' WHERE state!='0' OR rt!='';",
    // reminders
    "SELECT * FROM Notatka WHERE typ='1' AND waznaod<='2024-05-06' AND waznado>='2024-05-06' AND "
    "counter+naczas<=28000600;",
    "UPDATE notatka SET counter=counter+1440 WHERE typ='1' AND waznaod<='2024-05-06' AND waznado>='2024-05-06' "
    "AND counter+naczas<=28000600;",
    "DELETE FROM Notatka WHERE typ='1' AND waznaod<='2024-05-06' AND waznado<='2024-05-06' AND naczas<='07:08';",
    // synoptic boards
    "SELECT value, kind, beeper FROM config WHERE name='synoptic';",
    "SELECT * FROM synoptic;",
    "SELECT abonent_id, number, active FROM abonent WHERE number>0 AND number<=64 ORDER BY number;",
    "SELECT s.abonent_id, t.stateZone, t.stateZoneDef FROM tableZone t INNER JOIN stacje s ON(s.ident= t.ident) "
    "WHERE stateZoneDef!= 16 GROUP BY abonent_id, t.stateZone ORDER BY s.abonent_id;",
    "SELECT s.abonent_id, t.stateZone, t.stateZoneDef FROM tableZone t INNER JOIN stacje s ON(s.ident= t.ident) "
    "WHERE stateZoneDef!= 16 AND s.ident='12' GROUP BY abonent_id, t.stateZone ORDER BY s.abonent_id;",
    "SELECT abonent_id, number, active FROM Abonent ORDER BY abonent_id desc LIMIT 1;",
    "SELECT abonent_id, number, active FROM abonent WHERE abonent_id=5;",
    // partitions and their windows, actions
    "SELECT ident, SS, stateZone, stateZoneDef FROM tableZone WHERE stateZone!=stateZoneDef AND stateZoneDef!=4 "
    "AND stateZoneDef!=16 AND stateZone!=4 AND state!=0;",
    "DELETE FROM tableZone WHERE state=3;",
    "UPDATE tableZone SET state=0, rt='' WHERE state!=0;",
    "SELECT ident, SS, type, state FROM tableTime WHERE state!=0 AND ((toTime<=? AND toTime>fromTime) OR "
    "(fromTime>? AND toTime>fromTime)) ORDER BY fromTime;",
    "SELECT ident, SS, type, state FROM tableTimeEx WHERE state!=5 AND fromDate<=? AND toDate>? AND fromTime<=? "
    "AND toTime>?;",
    "DELETE FROM tableTimeEx WHERE toValid<=? AND toValid!='0000-00-00 00:00:00';",
    "UPDATE action SET ident=?, SS=? WHERE ident=? AND SS=?;",
    // receivers and modules
    "SELECT * FROM config WHERE name='card' AND value='3';",
    "SELECT * FROM config WHERE name='card' AND serial=?;",
    "DELETE FROM config WHERE name='card' AND serial=?;",
    "INSERT INTO config VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
    "SELECT value, version, time FROM config WHERE name='GSM' AND kind=4;",
    "SELECT value FROM config WHERE name='QUVER' AND kind=? AND serial=?;",
    "SELECT * from QELM WHERE card_address='5' ORDER BY record_nr;",
    "SELECT * from tableMac WHERE card_address='5';",
    "SELECT GSM_tel_nr FROM Tel WHERE GSM_tel_nr LIKE '%' || ?;",
    "SELECT s.ident, s.typ FROM Stacje s INNER JOIN Tel t ON (t.ident=s.ident) WHERE t.GSM_tel_nr=?;",
    "SELECT smstext, smsexact, Q, XYZ, SS, CCC FROM SMS WHERE GSM_Tel_nr=?;",
    "SELECT Q, XYZ, SS, CCC FROM SMS WHERE GSM_Tel_nr=? AND smstext=?;",
    // picture devices
    "INSERT INTO DUV_jpg VALUES (?, ?, ?, ?, ?, ?, ?);",
    "SELECT connect, index_jpg FROM DUV_jpg WHERE duv_id=? ORDER BY connect DESC, index_jpg DESC LIMIT 1;",
    // the upgrade chain's repair copies rely on these layouts
    "INSERT INTO abonent SELECT abonent_id, 41, easyObsl, activateDT, active, imie, adres, tel, prior, info, "
    "Bypass, BypassTime,instalator FROM abonent WHERE abonent_id =9;",
    "INSERT INTO def ('ident', 'typ', 'kod', 'dekod', 'SS', 'CCC', 'nazwa') SELECT ident, typ, kod, dekod, SS, "
    "CCC, nazwa FROM def WHERE 0;",
    "UPDATE config set value='2007-01-26 12:00:00', version='1.0d' WHERE name='version';\n",
    "SELECT * FROM zdarzenie LIMIT 1;",
};

TEST(InstallScripts, EveryServerStatementPreparesAgainstTheSchema) {
    TestDatabase db;
    // A raw connection on the same database, closed at the end; the checks use EXPECT only, so the
    // close is always reached.
    sqlite3* conn = db.openConnection();
    // Statements are prepared but never stepped, so the schema is checked without changing any
    // row; unbound ? parameters still prepare.
    for (const char* text : kServerStatements) {
        const char* rest = text;
        // One text can hold several statements separated by ";", so tail moves rest to the next
        // one until the text is used up.
        while (rest && *rest) {
            sqlite3_stmt* st = nullptr;
            const char* tail = nullptr;
            // Preparation also checks positional inserts, so a VALUES list with the wrong number
            // of values for the table fails here, as for config's eleven.
            int rc = sqlite3_prepare_v2(conn, rest, -1, &st, &tail);
            EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(conn) << "\n  in: " << text;
            // st is null when the remainder held only whitespace; sqlite3_finalize accepts a null
            // statement.
            sqlite3_finalize(st);
            // Stopping when tail has not moved keeps the loop from preparing the same text
            // forever.
            if (rc != SQLITE_OK || tail == rest) break;
            rest = tail;
        }
    }
    sqlite3_close(conn);
}

TEST(InstallScripts, StoredCodesKeepLeadingZerosAndNumbersCompareAsNumbers) {
    TestDatabase db;
    // Values come quoted from the event's insert; the schema must keep codes as
    // texts and make the quoted numbers real numbers.
    db.exec(
        "INSERT INTO Zdarzenie VALUES (NULL, 3, '2024-05-06 07:08:09', '4660', '1', '4', 'x', '0', "
        "'0000-00-00 00:00:00', '', 1, '1', '030', '01', '005', '00', '1', '', '', '2024-05-06 07:08:09');");
    // The insert supplies every value quoted; the column types decide what each one is stored as.
    auto row = db.query("SELECT id, XYZ, SS, CCC, typeof(obsl), typeof(ident) FROM Zdarzenie WHERE ident='4660';");
    ASSERT_EQ(row.size(), 1u);
    // The scripts already hold one event row with id 1, so the new row gets id 2.
    EXPECT_EQ(row[0][0], "2");  // after the installer's first row
    // Codes are kept as text, so the leading zeros of 030, 01 and 005 survive.
    EXPECT_EQ(row[0][1], "030");
    EXPECT_EQ(row[0][2], "01");
    EXPECT_EQ(row[0][3], "005");
    // Quoted numbers in INTEGER columns are stored as integers, which lets the bit masks and
    // ident=4660 below compare as numbers.
    EXPECT_EQ(row[0][4], "integer");
    EXPECT_EQ(row[0][5], "integer");
    // The restore update and the register's loader work on the masked numbers.
    db.exec("UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE ident='4660' AND Q='1' AND XYZ='030' AND SS='01' AND "
            "CCC='005' AND obsl=(obsl&15);");
    // obsl starts at 0, so obsl=(obsl&15) holds and the update sets (0 & 15) | 16 = 16.
    EXPECT_EQ(db.scalar("SELECT obsl FROM Zdarzenie WHERE ident=4660;"), "16");
    // For the changed row 16 & 15 = 0, which differs from 2, so it is counted; the expected total
    // of 1 means the script's own row does not match.
    EXPECT_EQ(db.scalar("select count(*) from zdarzenie where obsl&15!= 2 OR obsl&16!= 16;"), "1");
    // Reserved stations: the positional insert of four values.
    db.exec("INSERT INTO Stacje Values ('14', '3', '2', '0');");
    // The quoted '2' in the typ column comes back as the integer 2.
    EXPECT_EQ(db.scalar("SELECT typ FROM Stacje WHERE ident=14;"), "2");
    // A station ident is unique.
    EXPECT_THROW(db.exec("INSERT INTO Stacje Values ('14', '4', '2', '0');"), std::runtime_error);
}

TEST(InstallScripts, PartitionKeysAndSubscriberNumbersAreUnique) {
    TestDatabase db;
    // The second insert differs only in desc and repeats ident and SS, and must fail.
    db.exec("INSERT INTO tableZone VALUES ('12', '01', 'Biuro', '4', '4', '1', '');");
    EXPECT_THROW(db.exec("INSERT INTO tableZone VALUES ('12', '01', 'Inna', '4', '4', '1', '');"),
                 std::runtime_error);
    // Abonent number must be unique; the failed second insert leaves the first row in place.
    db.exec("INSERT INTO Abonent (number, imie) VALUES (5, 'A');");
    EXPECT_THROW(db.exec("INSERT INTO Abonent (number, imie) VALUES (5, 'B');"), std::runtime_error);
    // active is not given in the insert, so the table's default must yield true.
    EXPECT_EQ(db.scalar("SELECT active FROM Abonent WHERE number=5;"), "true");
}

TEST(InstallScripts, WellKnownContactIdCodesDecode) {
    TestDatabase db;
    struct Case {
        const char* q;
        const char* xyz;
        const char* kind;     // event kind
        const char* ccctype;  // what CCC names
    };
    // Each case pairs a qualifier Q and a code XYZ with the event kind and the meaning of CCC that
    // the table must give.
    const Case cases[] = {
        {"1", "130", "1", "1"},  // burglary alarm, zone
        {"3", "130", "5", "1"},  // its restore
        {"1", "110", "1", "1"},  // fire, zone
        {"1", "120", "1", "1"},  // panic, zone
        {"1", "301", "4", "5"},  // AC loss: a failure, CCC names nothing
        {"3", "301", "5", "5"},  // AC restored
        {"1", "401", "2", "3"},  // opening by user: partition state 2, user in partition
        {"3", "401", "3", "3"},  // closing by user: partition state 1
        {"1", "602", "6", "5"},  // periodic test
        {"1", "570", "8", "1"},  // zone bypass: information
    };
    for (const Case& c : cases) {
        // Values are bound as parameters, and each pair must match exactly one row with a
        // non-empty text.
        auto rows = db.query("SELECT text, typ, ccctyp FROM KodyCID WHERE Q=? AND XYZ=?;", {c.q, c.xyz});
        ASSERT_EQ(rows.size(), 1u) << c.q << c.xyz;
        EXPECT_FALSE(rows[0][0].empty());
        EXPECT_EQ(rows[0][1], c.kind) << c.q << c.xyz;
        EXPECT_EQ(rows[0][2], c.ccctype) << c.q << c.xyz;
    }
}

TEST(InstallScripts, ContactIdTableIsCompleteAndConsistent) {
    // Four checks over KodyCID: each XYZ has three rows with Q from 1 to 6; there are at least 672
    // rows, which at three per code means at least 224 codes; codes are three digits, typ lies in
    // its set with no 7, ccctyp lies between 0 and 5 and no text is empty; and each Q=1 row of
    // kind 1 or 4 is joined to the Q=3 row of the same code, which must be of kind 5.
    TestDatabase db;
    // Every code comes with its new-event, restore and status qualifier.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT XYZ FROM KodyCID GROUP BY XYZ HAVING count(*)!=3 OR "
                        "min(Q)!='1' OR max(Q)!='6');"),
              "0");
    // The test report generator picks rows by offset below 672.
    EXPECT_GE(std::stoi(db.scalar("SELECT count(*) FROM KodyCID;")), 672);
    // Codes are three digits; kinds and CCC meanings from their value sets.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM KodyCID WHERE length(XYZ)!=3 OR XYZ GLOB '*[^0-9]*' OR "
                        "typ NOT IN (1,2,3,4,5,6,8) OR ccctyp NOT BETWEEN 0 AND 5 OR text='';"),
              "0");
    // Alarms and failures end with a restore.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM KodyCID a JOIN KodyCID r ON r.XYZ=a.XYZ AND r.Q='3' "
                        "WHERE a.Q='1' AND a.typ IN (1,4) AND r.typ!=5;"),
              "0");
}

}  // namespace
}  // namespace orva::test
