// The upgrade chain over databases of the older versions, made in the test
// from the project's scripts (tests/support/OldDatabase): each upgrade's
// result, the whole chain, and failures that must leave the centre's
// database as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/StartCheck.h"
#include "installer/SchemaUpgrade.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "support/OldDatabase.h"
#include "support/TestDatabase.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::TestDatabase;
using orva::test::toCp852;
using orva::test::writeFile;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// 2024-03-10 15:30:00 UTC; its midnight is minute 28500480.
constexpr int64_t kNowMs = 1710084600000;
// Kept as text because query results are compared as strings; upgrade 1 writes it as the counter
// of rows 101 and 102 (see expectUpgrade1Done).
const std::string kMidnightMinutes = "28500480";
// The same key TestDatabase uses, so open() and patcher_ reach the fixture's file.
const std::string kKey = TestDatabase::key();
// The 128 byte values 0x80 to 0xFF, none of them ASCII, so any text conversion applied to the Maps
// image would show up as a changed hex dump.
const std::string kBlob = [] {
    std::string b;
    for (int c = 0x80; c <= 0xFF; ++c) b.push_back(static_cast<char>(c));
    return b;
}();

// Sorted so the comparisons do not depend on directory order; every entry counts, including
// subdirectories and hidden files.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a manual clock at kNowMs, captured notices and a fresh database in server; work
// is the patcher's work directory. TearDown restores both process-wide settings so later tests see
// the real clock and notices that are not captured.
class SchemaUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        orva::Clock::setManual(kNowMs);
        orva::captureNotices(true);
        TestDatabase::Options o;
        o.dir = server.path();
        db = std::make_unique<TestDatabase>(o);
    }
    void TearDown() override {
        orva::captureNotices(false);
        orva::Clock::setReal();
    }

    // A "1.0a" database with the rows each upgrade step has to carry over.
    void makeOldCentre() {
        orva::test::downgradeDatabase(*db, "1.0a");
        // Subscribers 3 and 9 share number 5; 40 is the highest.
        db->exec("INSERT INTO Abonent (abonent_id, number, imie, info) VALUES (1, 1, 'A', ''), (2, 40, 'B', ''), "
                 "(3, 5, ?, ''), (9, 5, 'D', '');",
                 {toCp852("Zając")});
        // Two partition rows with one key: the first one stays.
        db->exec("INSERT INTO tableZone VALUES (7, '01', 'first', 1, 1, 0, ''), (7, '01', 'second', 2, 2, 0, ''), "
                 "(7, '02', 'other', 0, 0, 0, '');");
        db->exec("INSERT INTO tableTest VALUES (101, 2, 'true', 480, 10, 1, 3, 5, 'x'), "
                 "(102, 2, 'true', 1440, 0, 1, 0, 6, ''), (103, 1, 'true', 300, 0, 1, 2, 7, 'y');");
        db->exec("INSERT INTO Def VALUES (5, 0, 'A1', '00', '01', '001', ?), (3, 1, 'B2', '02', '00', '002', 'two'), "
                 "(9, 2, 'C3', '00', '03', '003', 'three');",
                 {toCp852("ąa")});
        db->exec("INSERT INTO QELM VALUES (1, 'QE0001', 5, 0, 0, 1);");
        // Inserted as a hex literal so the bytes are stored as a blob, not as text.
        db->exec("INSERT INTO Maps (abonent_id, nazwa, obraz) VALUES (1, 'plan', X'" + hex(kBlob) + "');");
        db->exec("INSERT INTO Zdarzenie (kiedy, ident, kind, text) VALUES ('2006-01-02 03:04:05', 5, 1, ?);",
                 {toCp852("Alarm ą")});
    }

    // Upper-case digits, matching SQLite's hex(): 0xA5 gives "A5" (high nibble 10, low nibble 5).
    static std::string hex(const std::string& bytes) {
        static const char* digits = "0123456789ABCDEF";
        std::string h;
        for (unsigned char c : bytes) {
            h.push_back(digits[c >> 4]);
            h.push_back(digits[c & 15]);
        }
        return h;
    }

    // EXPECT rather than ASSERT, so a failed open still hands back the DataBase and the test goes
    // on.
    std::unique_ptr<DataBase> open() {
        auto d = std::make_unique<DataBase>();
        EXPECT_TRUE(d->Open(ZTString(db->path().c_str()), ZTString(kKey.c_str())));
        return d;
    }

    std::map<std::string, std::string> rowCounts() {
        std::map<std::string, std::string> counts;
        for (const auto& row : db->query("SELECT name FROM sqlite_master WHERE type='table';"))
            counts[row[0]] = db->scalar("SELECT count(*) FROM \"" + row[0] + "\";");
        return counts;
    }

    bool hasNotice(const std::vector<orva::NoticeRecord>& notices, const std::string& title, const std::string& text) {
        return std::any_of(notices.begin(), notices.end(),
                           [&](const orva::NoticeRecord& n) { return n.title == title && n.text == text; });
    }

    // rfind(text, 0) == 0 is a prefix test: the notice only has to start with text.
    bool noticeStarting(const std::vector<orva::NoticeRecord>& notices, const std::string& text) {
        return std::any_of(notices.begin(), notices.end(),
                           [&](const orva::NoticeRecord& n) { return n.text.rfind(text, 0) == 0; });
    }

    std::string version() { return db->scalar("SELECT version FROM config WHERE name='version';"); }

    // Traced from makeOldCentre: subscriber 9, the second one with number 5, becomes 41, the
    // highest number 40 plus one; Def gets ids 1, 2, 3 in insertion order (idents 5, 3, 9); the
    // duplicate tableZone key keeps 'first'; tableTest rows 101 and 102 get a new counter and
    // state, while 103 is unchanged.
    void expectUpgrade1Done() {
        EXPECT_EQ(version(), "1.0b");
        EXPECT_EQ(db->query("SELECT ident, counterDef, counter, stateTest, state, rt FROM tableTest ORDER BY ident;"),
                  (Rows{{"101", "1920", kMidnightMinutes, "4", "0", ""},
                        {"102", "1440", kMidnightMinutes, "4", "0", ""},
                        {"103", "300", "7", "1", "2", "y"}}));
        EXPECT_EQ(db->query("SELECT ident, ip FROM QELM;"), (Rows{{"5", "000.000.000.000"}}));
        EXPECT_EQ(db->query("SELECT id, ident, typ, kod, dekod, SS, CCC, nazwa FROM Def ORDER BY id;"),
                  (Rows{{"1", "5", "0", "A1", "00", "01", "001", toCp852("ąa")},
                        {"2", "3", "1", "B2", "02", "00", "002", "two"},
                        {"3", "9", "2", "C3", "00", "03", "003", "three"}}));
        EXPECT_EQ(db->query("SELECT abonent_id, number, imie FROM Abonent ORDER BY abonent_id;"),
                  (Rows{{"1", "1", "A"}, {"2", "40", "B"}, {"3", "5", toCp852("Zając")}, {"9", "41", "D"}}));
        EXPECT_EQ(db->query("SELECT ident, SS, desc FROM tableZone ORDER BY ident, SS;"),
                  (Rows{{"7", "01", "first"}, {"7", "02", "other"}}));
        EXPECT_EQ(db->query("SELECT lower(name) FROM sqlite_master WHERE lower(name) IN ('abonenttemp', "
                            "'tablezonetemp', 'deftemp', 'manipulatoraccess', 'abonent_number', 'tablezone_index', "
                            "'def_id', 'def_ident') ORDER BY 1;"),
                  (Rows{{"abonent_number"}, {"def_id"}, {"def_ident"}, {"manipulatoraccess"}, {"tablezone_index"}}));
    }

    // The same data as makeOldCentre produced, checked column by column, so no part of upgrade 1
    // was kept.
    void expectUnchangedOldCentre() {
        EXPECT_EQ(version(), "1.0a");
        EXPECT_EQ(db->scalar("SELECT count(*) FROM pragma_table_info('QELM') WHERE name='ip';"), "0");
        EXPECT_EQ(db->scalar("SELECT count(*) FROM pragma_table_info('Def') WHERE name='id';"), "0");
        EXPECT_EQ(db->query("SELECT ident, counterDef, counter, stateTest, state, rt FROM tableTest ORDER BY ident;"),
                  (Rows{{"101", "480", "5", "1", "3", "x"}, {"102", "1440", "6", "1", "0", ""},
                        {"103", "300", "7", "1", "2", "y"}}));
        EXPECT_EQ(db->query("SELECT abonent_id, number FROM Abonent ORDER BY abonent_id;"),
                  (Rows{{"1", "1"}, {"2", "40"}, {"3", "5"}, {"9", "5"}}));
        EXPECT_EQ(db->scalar("SELECT count(*) FROM tableZone;"), "3");
        EXPECT_EQ(db->scalar("SELECT count(*) FROM sqlite_master WHERE lower(name) IN ('abonenttemp', "
                             "'tablezonetemp', 'deftemp', 'manipulatoraccess');"),
                  "0");
    }

    TempDir server;
    TempDir work;
    std::unique_ptr<TestDatabase> db;
};

TEST_F(SchemaUpgrade, EachStepFromOneZeroAToOneZeroD) {
    makeOldCentre();
    {
        auto d = open();
        ASSERT_TRUE(orva::updateDB_1(*d));
    }
    expectUpgrade1Done();

    // Taken before upgrade 2, which must carry every table's rows across its rebuild.
    const auto counts = rowCounts();
    {
        auto d = open();
        ASSERT_TRUE(orva::updateDB_2(*d, work.path()));
        // updateDB_2 closes the handle it was given.
        EXPECT_EQ(d->handle(), nullptr);  // closed on the way
    }
    EXPECT_EQ(version(), "1.0c");
    // The CP852 texts now read as UTF-8: "ą" is the two bytes C4 85.
    EXPECT_EQ(db->scalar("SELECT text FROM Zdarzenie WHERE ident=5;"), "Alarm \xC4\x85");
    EXPECT_EQ(db->scalar("SELECT imie FROM Abonent WHERE abonent_id=3;"), "Zaj\xC4\x85" "c");
    EXPECT_EQ(db->scalar("SELECT nazwa FROM Def WHERE id=1;"), "\xC4\x85" "a");
    // A newly made database is the reference for the contents of KodyCID.
    TestDatabase fresh;
    const std::string codes = "SELECT Q, XYZ, text, typ, ccctyp FROM KodyCID ORDER BY Q, XYZ;";
    EXPECT_EQ(db->query(codes), fresh.query(codes));
    EXPECT_EQ(db->query("SELECT typeof(obraz), hex(obraz) FROM Maps;"), (Rows{{"blob", hex(kBlob)}}));
    EXPECT_EQ(rowCounts(), counts);
    // Neither the dumps in work nor any copy beside ORVA.db is left over.
    EXPECT_TRUE(namesIn(work.path()).empty());
    EXPECT_EQ(namesIn(server.path()), std::vector<std::string>{"ORVA.db"});

    {
        auto d = open();
        ASSERT_TRUE(orva::updateDB_3(*d));
        // After the third step the server's own start check accepts the file.
        EXPECT_EQ(orva::checkDatabase(*d), orva::StartCheckPass);
    }
    EXPECT_EQ(version(), "1.0d");
    EXPECT_EQ(db->query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='ArchiveEvent' ORDER BY name;"),
              (Rows{{"ID_arch"}, {"ident_arch"}, {"obsl_arch"}}));
    EXPECT_TRUE(hasNotice(orva::takeNotices(), "OK", "UPDATE 1.0d"));
}

TEST_F(SchemaUpgrade, WholeChainThroughThePatcher) {
    makeOldCentre();
    // The patcher runs every step from "1.0a" in one call, opening the database itself with kKey.
    EXPECT_EQ(orva::patcher_(server.path(), work.path(), kKey), orva::kPatchDone);
    EXPECT_EQ(version(), "1.0d");
    auto d = open();
    EXPECT_EQ(orva::checkDatabase(*d), orva::StartCheckPass);
    EXPECT_EQ(db->scalar("SELECT text FROM Zdarzenie WHERE ident=5;"), "Alarm \xC4\x85");
    EXPECT_EQ(db->scalar("SELECT number FROM Abonent WHERE abonent_id=9;"), "41");
    EXPECT_TRUE(namesIn(work.path()).empty());
    EXPECT_TRUE(hasNotice(orva::takeNotices(), "OK", "UPDATE 1.0d"));
}

// A text cell with a NUL inside survives the rebuild whole, byte for byte,
// while the texts around it are converted.
TEST_F(SchemaUpgrade, UpgradeTwoKeepsATextWithANulWhole) {
    makeOldCentre();
    {
        auto d = open();
        ASSERT_TRUE(orva::updateDB_1(*d));
    }
    // Seven bytes: "Al", 0xA5, NUL, "rm", 0xA5, as the next line checks.
    db->exec("UPDATE Zdarzenie SET text = 'Al' || CAST(X'A5' AS TEXT) || char(0) || 'rm' || CAST(X'A5' AS TEXT) "
             "WHERE ident=5;");
    ASSERT_EQ(db->scalar("SELECT length(CAST(text AS BLOB)) FROM Zdarzenie WHERE ident=5;"), "7");
    {
        auto d = open();
        ASSERT_TRUE(orva::updateDB_2(*d, work.path()));
    }
    EXPECT_EQ(db->scalar("SELECT typeof(text), hex(text) FROM Zdarzenie WHERE ident=5;"), "text");
    // Both 0xA5 bytes are unchanged, even though the same byte is converted in other cells.
    EXPECT_EQ(db->scalar("SELECT hex(text) FROM Zdarzenie WHERE ident=5;"),
              hex("Al\xA5" + std::string(1, '\0') + "rm\xA5"));
    EXPECT_EQ(db->scalar("SELECT imie FROM Abonent WHERE abonent_id=3;"), "Zaj\xC4\x85" "c");
}

// What a killed run left behind (the dumps in the work directory, a scratch
// copy its record names or a checked restore file beside the database) goes
// with the next upgrade, also one that has nothing to upgrade.
TEST_F(SchemaUpgrade, TheNextRunRemovesAKilledRunsLeftovers) {
    const std::vector<std::string> workLeft = {"dx200", "dx2008"};
    const std::vector<std::string> serverLeft = {"ORVA.new.db", "ORVA.new.db-journal", "ORVA.copy-Ab12Cd.db",
                                                 "ORVA.restore.db", "icon.dll.restore"};
    for (const std::string& name : workLeft) orva::test::writeFile(work.file(name), "BEGIN TRANSACTION; secret");
    for (const std::string& name : serverLeft) orva::test::writeFile(server.file(name), "left");
    // A scratch copy goes by the record its killed run left.
    orva::test::writeFile(server.file("ORVA.unfinished-Q1w2E3"), server.file("ORVA.copy-Ab12Cd.db") + "\n");
    // The database is already current, so there is nothing to upgrade, yet the run still clears
    // all the leftovers.
    EXPECT_EQ(orva::patcher_(server.path(), work.path(), kKey), orva::kPatchDone);
    EXPECT_TRUE(namesIn(work.path()).empty());
    EXPECT_EQ(namesIn(server.path()), std::vector<std::string>{"ORVA.db"});
}

TEST_F(SchemaUpgrade, FromOneZeroCOnlyTheArchiveTableIsAdded) {
    orva::test::downgradeDatabase(*db, "1.0c");
    const auto counts = rowCounts();
    EXPECT_EQ(orva::patcher_(server.path(), work.path(), kKey), orva::kPatchDone);
    EXPECT_EQ(version(), "1.0d");
    auto after = rowCounts();
    // erase returns 1 only if ArchiveEvent is new; every other table keeps its row count.
    EXPECT_EQ(after.erase("ArchiveEvent"), 1u);
    EXPECT_EQ(after, counts);
}

TEST_F(SchemaUpgrade, VersionsOutsideTheChainAndNoVersionRow) {
    struct Case {
        const char* name;
        const char* change;
        int result;
    };
    // Versions outside the chain, including "1.0A" (which the patcher does not treat as "1.0a"),
    // count as done and change nothing; only a missing version row gives kPatchNoVersion.
    const Case cases[] = {
        {"current", "", orva::kPatchDone},
        {"unknown", "UPDATE config SET version='2.0x' WHERE name='version';", orva::kPatchDone},
        {"lower case", "UPDATE config SET version='1.0A' WHERE name='version';", orva::kPatchDone},
        {"no version row", "DELETE FROM config WHERE name='version';", orva::kPatchNoVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestDatabase::Options o;
        o.dir = dir.path();
        TestDatabase t(o);
        // An empty change string is skipped by testing its first character.
        if (*c.change) t.exec(c.change);
        const std::string before = readFile(t.path());
        EXPECT_EQ(orva::patcher_(dir.path(), work.path(), kKey), c.result);
        // For each case the file is unchanged byte for byte.
        EXPECT_EQ(readFile(t.path()), before);
    }
}

TEST_F(SchemaUpgrade, ADatabaseThatDoesNotOpenFails) {
    TempDir empty;
    // With no database in the directory, the run fails and creates nothing there.
    EXPECT_EQ(orva::patcher_(empty.path(), work.path(), kKey), orva::kPatchFailed);
    EXPECT_TRUE(namesIn(empty.path()).empty());
    // Another key: the version cannot be read.
    const std::string before = readFile(db->path());
    EXPECT_EQ(orva::patcher_(server.path(), work.path(), "another-database-key"), orva::kPatchFailed);
    EXPECT_EQ(readFile(db->path()), before);
}

TEST_F(SchemaUpgrade, AFailedUpgradeOneLeavesTheDatabaseAsItWas) {
    // Both RAISE kinds, each run on its own database in a new directory.
    for (const char* raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        TempDir dir;
        TestDatabase::Options o;
        o.dir = dir.path();
        db = std::make_unique<TestDatabase>(o);
        makeOldCentre();
        // The trigger stops upgrade 1 at the point where it sets the version to "1.0b".
        db->exec(std::string("CREATE TRIGGER stop_upgrade BEFORE UPDATE OF version ON config WHEN NEW.version = "
                             "'1.0b' BEGIN SELECT RAISE(") +
                 raise + ", 'stopped'); END;");
        // Clears earlier notices so only this run's notices are checked.
        orva::takeNotices();
        EXPECT_EQ(orva::patcher_(dir.path(), work.path(), kKey), orva::kPatchFailed);
        EXPECT_TRUE(noticeStarting(orva::takeNotices(), "Update 1: 0x05\n ##SQLITE3_ERROR||stopped||$$"));
        expectUnchangedOldCentre();

        // Without the fault the next run goes the whole way.
        db->exec("DROP TRIGGER stop_upgrade;");
        EXPECT_EQ(orva::patcher_(dir.path(), work.path(), kKey), orva::kPatchDone);
        EXPECT_EQ(version(), "1.0d");
        EXPECT_EQ(db->scalar("SELECT number FROM Abonent WHERE abonent_id=9;"), "41");
    }
}

TEST_F(SchemaUpgrade, AFailedRebuildLeavesTheDatabaseByteForByte) {
    struct Case {
        const char* name;
        const char* change;    // on the "1.0b" database
        std::string workDir;   // relative to the work directory
        const char* label;
    };
    // The first case stores -1 while checks are ignored, so the rebuild's insert of that row hits
    // the CHECK; the other two give upgrade 2 a work directory that is a file or does not exist.
    const Case cases[] = {
        // A row stored while checks were off cannot be inserted again.
        {"row the rebuild refuses",
         "CREATE TABLE guard (v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints=ON; "
         "INSERT INTO guard VALUES (-1);",
         "", "Update 2: 0x03"},
        {"work directory is a file", "", "plain", "Update 2: 0x01"},
        {"work directory missing", "", "missing", "Update 2: 0x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, scratch;
        TestDatabase::Options o;
        o.dir = dir.path();
        db = std::make_unique<TestDatabase>(o);
        orva::test::downgradeDatabase(*db, "1.0b");
        if (*c.change) db->exec(c.change);
        writeFile(scratch.file("plain"), "a file");
        // An empty workDir means the scratch directory itself.
        const std::string workDir = c.workDir.empty() ? scratch.path() : scratch.file(c.workDir);
        const std::string before = readFile(db->path());
        orva::takeNotices();

        EXPECT_EQ(orva::patcher_(dir.path(), workDir, kKey), orva::kPatchFailed);
        // The file is byte for byte as it was, and neither directory keeps any leftover.
        EXPECT_EQ(readFile(db->path()), before);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"ORVA.db"});
        EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"plain"});
        const auto notices = orva::takeNotices();
        EXPECT_TRUE(hasNotice(notices, "Error", c.label));
        // Each case reports both the Error notice with its label and this OK notice.
        EXPECT_TRUE(hasNotice(notices, "OK", "Update 2: 0x03x"));
    }
}

TEST(SchemaUpgradeConversion, CodePage852InPiecesToUtf8) {
    TempDir dir;
    // More than two pieces of 1500 bytes; every one converts whole.
    std::string text(4000, '\xA5');
    text += "\x86x\n";  // 'ć' and plain text
    writeFile(dir.file("in"), text);
    // Longer than the result, to show the output is replaced rather than overwritten in place.
    writeFile(dir.file("out"), "old content that is longer than nothing");
    std::string error;
    ASSERT_TRUE(orva::convertCp852File(dir.file("in"), dir.file("out"), &error)) << error;
    std::string expected;
    // 4000 bytes of 0xA5 become 4000 two-byte "ą" sequences, 8000 bytes in all.
    for (int i = 0; i < 4000; ++i) expected += "\xC4\x85";
    expected += "\xC4\x87x\n";
    EXPECT_EQ(readFile(dir.file("out")), expected);
    // A missing input file gives false.
    EXPECT_FALSE(orva::convertCp852File(dir.file("missing"), dir.file("out"), &error));
}

}  // namespace
