// Creating a database from the scripts and importing scripts into one: the
// list file's exact lines, the checks that keep a half-built database from
// passing for a built one, and the import's result codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/DumpEngine.h"
#include "DataBase/StartCheck.h"
#include "installer/CreateDatabase.h"
#include "installer/InstallerTestSupport.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "support/TestDatabase.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::TestDatabase;
using orva::test::writeFile;

namespace {

// One key for every build, import and dump in these tests; the dump test below relies on the dump
// and the import using the same key.
const std::string kKey = TestDatabase::key();

class CreateDatabase : public ::testing::Test {
protected:
    // The manual clock fixes the time that the Zdarzenie row gets, so the military test can
    // compare kiedy and systemTime against exact text. Notices are captured for the length of each
    // test.
    void SetUp() override {
        orva::Clock::setManual(1700000000000);  // 2023-11-14 22:13:20 UTC
        orva::captureNotices(true);
        // A directory whose name holds '%' and a blank: neither may change a path.
        sqlDir = base.file("sql 100%d");
        std::filesystem::create_directory(sqlDir);
        orva::test::copyScripts(sqlDir);
        dbFile = base.file("ORVA.db");
    }
    // Undoes SetUp in reverse, so later tests get the real clock and uncaptured notices again.
    void TearDown() override {
        orva::captureNotices(false);
        orva::Clock::setReal();
    }
    // The exact form the list file gives each script: .read, the path in double quotes, a space,
    // then CR LF. Because of this, a quote, CR or LF in the directory must be refused.
    std::string listLine(const std::string& name) { return ".read \"" + sqlDir + "/" + name + "\" \r\n"; }

    TempDir base;
    std::string sqlDir;
    std::string dbFile;
};

TEST_F(CreateDatabase, MilitaryListWithPercentAndBlankInTheDirectory) {
    // Kind 1 lists six scripts, with military.sql last.
    ASSERT_EQ(orva::createDataBase_(1, sqlDir + "/%s", dbFile, kKey), orva::kInstallerDone);
    EXPECT_EQ(readFile(sqlDir + "/start.sql"), listLine("struktura.sql") + listLine("kodycid.sql") +
                                                   listLine("integer.sql") + listLine("konfiguracja.sql") +
                                                   listLine("konieczne.sql") + listLine("military.sql"));
    EXPECT_EQ(orva::test::startCheckFile(dbFile), orva::StartCheckPass);
    EXPECT_EQ(orva::test::queryFile(dbFile, "SELECT kiedy, systemTime, kind, text, obsl FROM Zdarzenie;"),
              (orva::test::Rows{{"2023-11-14 22:13:20", "2023-11-14 22:13:20", "8", "ORVA-2",
                                                      "18"}}));
    // The finished database must be readable and writable by its owner only (mode 0600).
    struct stat st {};
    ASSERT_EQ(stat(dbFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CreateDatabase, BackslashesBecomeSlashesInTheListFile) {
    std::string text;
    // Kind 0 gives five lines, against kind 1's six. Every backslash of a Windows-style template
    // becomes a slash.
    ASSERT_TRUE(orva::readListText(0, "C:\\Program Files\\ORVA\\%s", &text));
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), ".read \"C:/Program Files/ORVA/struktura.sql\" \r\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_EQ(text.find('\\'), std::string::npos);
}

TEST_F(CreateDatabase, DirectoryTemplates) {
    struct Case {
        const char* tmpl;
        const char* path;  // "" when refused
    };
    const Case cases[] = {
        {"/a/%s", "/a/x.sql"},
        {"/100%/%d %x/%s", "/100%/%d %x/x.sql"},
        {"/a/%s/b", "/a/x.sql/b"},
        {"/a/%%s", "/a/%x.sql"},
        {"/a/", ""},
        {"/a%s/%s", ""},
        {"/a\"b/%s", ""},
        {"/a\rb/%s", ""},
        {"/a\nb/%s", ""},
    };
    // The result must be true exactly when the case has a path. The path is compared only then, so
    // a refused call may leave it at "unchanged". Only %s is filled: "/100%/%d %x/%s" keeps its
    // other percent signs, and "%%s" keeps one percent before the name. Templates with two %s,
    // none, or a quote, CR or LF are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string path = "unchanged";
        EXPECT_EQ(orva::fillDirectoryTemplate(c.tmpl, "x.sql", &path), *c.path != '\0');
        if (*c.path) {
            EXPECT_EQ(path, c.path);
        }
    }
}

// Each case gets its own TempDir, so what one failed build leaves cannot affect the next. After a
// failure there must be no database, no journal and, apart from the case below, no list file.
TEST_F(CreateDatabase, AnythingMissingGivesNoDatabase) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& sqlDir)> prepare;  // gives the template
    };
    const Case cases[] = {
        {"missing script",
         [](const std::string& d) {
             std::filesystem::remove(d + "/integer.sql");
             return d + "/%s";
         }},
        {"missing military script",
         [](const std::string& d) {
             std::filesystem::remove(d + "/military.sql");
             return d + "/%s";
         }},
        {"unwritable list file",
         [](const std::string& d) {
             std::filesystem::create_directory(d + "/start.sql");
             return d + "/%s";
         }},
        {"two %s", [](const std::string& d) { return d + "/%s%s"; }},
        {"no %s", [](const std::string& d) { return d + "/"; }},
        {"quote", [](const std::string& d) { return d + "/\"%s"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string scripts = dir.file("sql");
        std::filesystem::create_directory(scripts);
        orva::test::copyScripts(scripts);
        const std::string tmpl = c.prepare(scripts);
        EXPECT_EQ(orva::createDataBase_(1, tmpl, dir.file("ORVA.db"), kKey), orva::kInstallerNotBuilt);
        EXPECT_FALSE(orva::test::pathThere(dir.file("ORVA.db")));
        EXPECT_FALSE(orva::test::pathThere(dir.file("ORVA.db-journal")));
        // That case made start.sql a directory, so the path is there by design.
        if (std::string(c.name) != "unwritable list file") {
            EXPECT_FALSE(orva::test::pathThere(scripts + "/start.sql"));
        }
    }
}

TEST_F(CreateDatabase, ADatabaseTheServerWouldRefuseIsNotHandedOver) {
    // A script that breaks the version row: the database is built, but the
    // server's start check fails on it.
    writeFile(sqlDir + "/konieczne.sql", "UPDATE config SET version='1.0c' WHERE name='version';\n");
    // The build itself succeeds, but the start check fails, so the result is NotBuilt and the new
    // file is removed.
    EXPECT_EQ(orva::createDataBase_(0, sqlDir + "/%s", dbFile, kKey), orva::kInstallerNotBuilt);
    EXPECT_FALSE(orva::test::pathThere(dbFile));
}

TEST_F(CreateDatabase, AnExistingDatabaseGetsTheScriptsAgainAndIsKept) {
    // Running the scripts again on a built database still executes them: the counts show two
    // Zdarzenie rows and two version rows. The file is kept even though the result is NotBuilt.
    ASSERT_EQ(orva::createDataBase_(0, sqlDir + "/%s", dbFile, kKey), orva::kInstallerDone);
    // The tables clash one by one; the second version row fails the start check.
    EXPECT_EQ(orva::createDataBase_(0, sqlDir + "/%s", dbFile, kKey), orva::kInstallerNotBuilt);
    ASSERT_TRUE(orva::test::pathThere(dbFile));
    EXPECT_EQ(orva::test::queryFile(dbFile, "SELECT count(*) FROM Zdarzenie;")[0][0], "2");
    EXPECT_EQ(orva::test::queryFile(dbFile, "SELECT count(*) FROM config WHERE name='version';")[0][0], "2");
}

TEST_F(CreateDatabase, KindWithoutScriptsGivesAnEmptyDatabase) {
    // Kind 7 writes an empty list file. The result is still Done, and the database has no schema
    // objects.
    ASSERT_EQ(orva::createDataBase_(7, sqlDir + "/%s", dbFile, kKey), orva::kInstallerDone);
    EXPECT_EQ(readFile(sqlDir + "/start.sql"), "");
    ASSERT_TRUE(orva::test::pathThere(dbFile));
    EXPECT_TRUE(orva::test::queryFile(dbFile, "SELECT name FROM sqlite_master;").empty());
}

// An empty or missing script gives NoScript. The existing database stays byte-for-byte the same,
// and a database that does not exist yet is not created.
TEST_F(CreateDatabase, ImportOfAMissingOrEmptyScriptLeavesTheDatabase) {
    TestDatabase t;
    const std::string before = readFile(t.path());
    writeFile(base.file("empty.sql"), "");
    EXPECT_EQ(orva::importData_(base.file("empty.sql"), t.path(), kKey), orva::kInstallerNoScript);
    EXPECT_EQ(orva::importData_(base.file("missing.sql"), t.path(), kKey), orva::kInstallerNoScript);
    EXPECT_EQ(orva::importData_(base.file("missing.sql"), base.file("new.db"), kKey), orva::kInstallerNoScript);
    EXPECT_EQ(readFile(t.path()), before);
    EXPECT_FALSE(orva::test::pathThere(base.file("new.db")));
}

TEST_F(CreateDatabase, ImportRunsAScriptIntoAnExistingDatabaseFailuresIncluded) {
    TestDatabase t;
    writeFile(base.file("more.sql"),
              "INSERT INTO Pracownik (imie, upr, password) VALUES ('ola', 1, 'p');\n"
              "INSERT INTO NoSuchTable VALUES (1);\n"
              "INSERT INTO Pracownik (imie, upr, password) VALUES ('ela', 2, 'q');\n");
    // A failing statement in the middle does not stop the ones after it, and the import still
    // returns Done. Both rows go in, in script order.
    EXPECT_EQ(orva::importData_(base.file("more.sql"), t.path(), kKey), orva::kInstallerDone);
    EXPECT_EQ(t.scalar("SELECT group_concat(imie) FROM (SELECT imie FROM Pracownik ORDER BY pracownik_id);"), "ola,ela");
    // A script path that cannot stand between quotes is not run.
    writeFile(base.file("a\"b.sql"), "INSERT INTO Pracownik (imie) VALUES ('x');\n");
    // A script path containing a double quote gives NotBuilt, and its insert never runs: the count
    // stays 2.
    EXPECT_EQ(orva::importData_(base.file("a\"b.sql"), t.path(), kKey), orva::kInstallerNotBuilt);
    EXPECT_EQ(t.scalar("SELECT count(*) FROM Pracownik;"), "2");
}

TEST_F(CreateDatabase, AScrambledDumpImportedIntoANewDatabaseGivesItsRows) {
    TestDatabase t;
    t.exec("INSERT INTO Pracownik (imie, upr, password) VALUES ('ola', 7, 'p');"
           "INSERT INTO Abonent (abonent_id, number, imie, info) VALUES (12, 3, 'Kowalski', '');");
    const std::string dump = base.file("backup.dmp");
    // executeMain takes char*, so the arguments live in strings the test can modify. argc is 6 and
    // argv ends with a null pointer.
    std::string a0 = "x", a1 = "-key", a2 = kKey, a3 = "-dumpx", a4 = dump, a5 = t.path();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    // All three engine streams write to one anonymous temporary file, which the unique_ptr closes
    // with fclose.
    std::unique_ptr<FILE, int (*)(FILE*)> none(std::tmpfile(), std::fclose);
    orva::EngineStreams quiet{none.get(), none.get(), none.get()};
    ASSERT_EQ(orva::executeMain(6, argv, quiet), 0);
    // The dump's first byte is asserted before the dump is imported.
    ASSERT_EQ(static_cast<unsigned char>(readFile(dump)[0]), 0xFD);

    const std::string fresh = base.file("fresh.db");
    // Importing into a path with no database creates it. The new database must hold the dumped
    // rows and pass the start check.
    EXPECT_EQ(orva::importData_(dump, fresh, kKey), orva::kInstallerDone);
    EXPECT_EQ(orva::test::queryFile(fresh, "SELECT imie, upr FROM Pracownik;"), (orva::test::Rows{{"ola", "7"}}));
    EXPECT_EQ(orva::test::queryFile(fresh, "SELECT abonent_id, imie FROM Abonent;"),
              (orva::test::Rows{{"12", "Kowalski"}}));
    EXPECT_EQ(orva::test::startCheckFile(fresh), orva::StartCheckPass);
}

}  // namespace
