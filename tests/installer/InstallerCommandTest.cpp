// The installer library as the setup program meets it: its C exports loaded
// from the built library, and the orva-installer command that calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/StartCheck.h"
#include "installer/InstallerTestSupport.h"
#include "installer/exports.h"
#include "support/OldDatabase.h"
#include "support/TestDatabase.h"

using orva::test::inChild;
using orva::test::installerExport;
using orva::test::readFile;
using orva::test::runInstaller;
using orva::test::TempDir;
using orva::test::TestDatabase;
using orva::test::writeFile;
using orva::test::Rows;

namespace {

std::string nowText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The server's operator lookup: login and password both match.
Rows login(const std::string& dbFile, const std::string& name, const std::string& password) {
    return orva::test::queryFile(dbFile, "SELECT upr, status FROM Pracownik WHERE imie=? AND password=?;",
                                 {name, password});
}

class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        sqlDir = base.file("sql 100%d");
        std::filesystem::create_directory(sqlDir);
        orva::test::copyScripts(sqlDir);
        settings = base.file("settings.conf");
        orva::test::writeSettings(settings);
    }
    TempDir base;
    std::string sqlDir;
    std::string settings;
};

TEST_F(Installation, CreateDataBase3FromTheLoadedLibrary) {
    // The settings file beside the database gives the key.
    const std::string server = base.file("server");
    std::filesystem::create_directory(server);
    orva::test::writeSettings(server + "/orva2.conf");
    const std::string dbFile = server + "/ORVA.db";
    const std::string before = nowText();
    const int rc = inChild([&] {
        unsetenv("ORVA2_CONFIG");
        auto create = reinterpret_cast<decltype(&createDataBase3)>(installerExport("createDataBase3"));
        std::string tmpl = sqlDir + "/%s";
        return create ? create(tmpl.data(), const_cast<char*>(dbFile.c_str()), nullptr) : 99;
    });
    const std::string after = nowText();
    ASSERT_EQ(rc, 0);

    std::string expected;
    for (const char* name :
         {"struktura.sql", "kodycid.sql", "integer.sql", "konfiguracja.sql", "konieczne.sql", "military.sql"})
        expected += ".read \"" + sqlDir + "/" + name + "\" \r\n";
    EXPECT_EQ(readFile(sqlDir + "/start.sql"), expected);
    EXPECT_EQ(orva::test::startCheckFile(dbFile), orva::StartCheckPass);
    const Rows rows = orva::test::queryFile(dbFile, "SELECT kiedy, systemTime, text FROM Zdarzenie;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], rows[0][1]);
    EXPECT_GE(rows[0][0], before);
    EXPECT_LE(rows[0][0], after);
    EXPECT_EQ(rows[0][2], "ORVA-2");
}

TEST_F(Installation, ExportResultCodes) {
    const std::string dbFile = base.file("ORVA.db");
    auto call = [&](const std::function<int()>& fn, bool withSettings = true) {
        return inChild([&] {
            if (withSettings)
                setenv("ORVA2_CONFIG", settings.c_str(), 1);
            else
                unsetenv("ORVA2_CONFIG");
            return fn();
        });
    };
    std::string tmpl = sqlDir + "/%s";
    std::string db = dbFile;
    // Without a settings file there is no key: nothing is built.
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&createDataBase)>(installerExport("createDataBase"))(
                             tmpl.data(), db.data(), nullptr); },
                   false),
              2);
    EXPECT_FALSE(orva::test::pathThere(dbFile));
    // A list kind without scripts: an empty database.
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&createDataBase0)>(installerExport("createDataBase0"))(
                             0, 7, tmpl.data(), db.data(), nullptr); }),
              0);
    EXPECT_TRUE(orva::test::pathThere(dbFile));
    EXPECT_EQ(readFile(sqlDir + "/start.sql"), "");
    std::filesystem::remove(dbFile);
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&createDataBase2)>(installerExport("createDataBase2"))(
                             tmpl.data(), db.data(), nullptr); }),
              0);
    EXPECT_EQ(orva::test::startCheckFile(dbFile), orva::StartCheckPass);
    std::string missing = base.file("missing.sql");
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&importData2)>(installerExport("importData2"))(
                             missing.data(), db.data(), nullptr); }),
              11);
    std::string script = base.file("rows.sql");
    writeFile(script, "INSERT INTO Pracownik (imie, upr, password) VALUES ('ola', 1, 'p');\n");
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&importData)>(installerExport("importData"))(
                             script.data(), db.data()); }),
              0);
    EXPECT_EQ(login(dbFile, "ola", "p"), (Rows{{"1", "0"}}));
    std::string name = "admin", password = "sixteen-chars-xx";
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&createOperator)>(installerExport("createOperator"))(
                             db.data(), name.data(), password.data()); }),
              2);
    password = "fifteen-chars-x";
    EXPECT_EQ(call([&] { return reinterpret_cast<decltype(&createOperator)>(installerExport("createOperator"))(
                             db.data(), name.data(), password.data()); }),
              0);
    EXPECT_EQ(login(dbFile, "admin", "fifteen-chars-x"), (Rows{{"2147483647", "0"}}));
}

TEST_F(Installation, CommandCreatesTheDatabaseAndTheFirstOperator) {
    const std::string dbFile = base.file("ORVA.db");
    auto run = runInstaller({"create", "--military", "--operator", "kierownik", sqlDir, dbFile}, "tajne haslo 1\n",
                            settings);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(orva::test::startCheckFile(dbFile), orva::StartCheckPass);
    EXPECT_EQ(login(dbFile, "kierownik", "tajne haslo 1"), (Rows{{"2147483647", "0"}}));
    EXPECT_EQ(orva::test::queryFile(dbFile, "SELECT count(*) FROM Pracownik;"), (Rows{{"1"}}));
    // The password appears nowhere in what the command printed.
    EXPECT_EQ(run.out.find("tajne"), std::string::npos);
    EXPECT_EQ(run.err.find("tajne"), std::string::npos);
    EXPECT_NE(readFile(sqlDir + "/start.sql").find("military.sql"), std::string::npos);

    // An existing file is refused and left as it is.
    const std::string bytes = readFile(dbFile);
    run = runInstaller({"create", "--operator", "drugi", sqlDir, dbFile}, "haslo\n", settings);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(readFile(dbFile), bytes);
}

// The first operator's login and password are typed in the locale's
// character set and stored in the installation's code page (CP1250), as a
// workstation sends them: "Józef" and "Żółw-12" are stored as those bytes,
// from a UTF-8 locale, from the C locale (taken as UTF-8) and from an
// ISO-8859-2 one the system need not have installed. A character CP1250
// lacks, or bytes that are no text in the locale, make nothing.
TEST_F(Installation, CommandStoresTheOperatorInTheCodePage) {
    const std::string jozef = "J\xF3zef", zolw = "\xAF\xF3\xB3w-12";  // CP1250
    struct Case {
        const char* locale;
        std::string login, password;
        bool made;
    };
    const Case cases[] = {
        {"C.UTF-8", "J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-12", true},
        {"C", "J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-12", true},
        {"pl_PL.ISO-8859-2", "J\xF3zef", "\xAF\xF3\xB3w-12", true},
        {"C.UTF-8", "J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-\xCE\xA9", false},  // an omega
        {"C.UTF-8", "J\xF3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-12", false},            // no UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.made ? "" : ", refused"));
        const std::string dbFile = base.file("ORVA.db");
        auto run = runInstaller({"create", "--operator", c.login, sqlDir, dbFile}, c.password + "\n", settings,
                                {std::string("LC_ALL=") + c.locale});
        EXPECT_EQ(run.code, c.made ? 0 : 1) << run.err;
        if (c.made) {
            EXPECT_EQ(login(dbFile, jozef, zolw), (Rows{{"2147483647", "0"}}));
            std::filesystem::remove(dbFile);
        } else {
            EXPECT_NE(run.err.find("CP1250"), std::string::npos) << run.err;
            EXPECT_FALSE(orva::test::pathThere(dbFile));
        }
    }
}

TEST_F(Installation, CommandRefusesBadInput) {
    const std::string dbFile = base.file("ORVA.db");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        int code;
    };
    const Case cases[] = {
        {"password too long", {"create", "--operator", "admin", sqlDir, dbFile}, "0123456789abcdef\n", 1},
        {"no password at all", {"create", "--operator", "admin", sqlDir, dbFile}, "", 2},
        {"no operator", {"create", sqlDir, dbFile}, "password\n", 2},
        {"nothing", {}, "", 2},
        {"unknown command", {"remove", dbFile}, "", 2},
        {"import without database", {"import", "script.sql"}, "", 2},
        {"archive with three arguments", {"archive", "a", "b", "c"}, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runInstaller(c.args, c.input, settings);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_FALSE(orva::test::pathThere(dbFile));
    }
}

// An import says how many statements failed and the first; it fails only
// when its work was rolled back, a script it reads is missing or no regular
// file (each such .read a failed statement), or its .read files nest past the
// limit, and then nothing of it is in the database.
TEST_F(Installation, CommandImportSaysWhatFailed) {
    TempDir server;
    TestDatabase t(TestDatabase::Options{.dir = server.path()});
    struct Case {
        const char* name;
        std::string script;
        int code;
        std::string said;
        const char* rowsAfter;  // rows with Tel_nr 'imp'
    };
    writeFile(base.file("reads-folder.sql"), ".read " + base.path() + "\n");
    ASSERT_EQ(mkfifo(base.file("fifo.sql").c_str(), 0600), 0);
    writeFile(base.file("cycle.sql"), "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.file("cycle.sql") + "\n");
    const Case cases[] = {
        {"a statement fails, the others go in",
         "INSERT INTO nope VALUES (1);\nINSERT INTO Tel (Tel_nr) VALUES ('imp');\nCREATE TABLE Tel (x);\n", 0,
         "2 statements failed; the first: SQL error near line 1: no such table: nope", "1"},
        {"a .read of a missing file", "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.file("gone.sql") + "\n",
         1, "1 statement failed; the first: can't open \"", "1"},
        {"a .read of a folder", "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.path() + "\n", 1,
         "1 statement failed; the first: can't read a folder \"", "1"},
        {"a nested .read of a folder",
         "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.file("reads-folder.sql") + "\n", 1,
         "a script it reads is missing or not a regular file: " + base.path(), "1"},
        // Not waited on for a writer.
        {"a .read of a FIFO", "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.file("fifo.sql") + "\n", 1,
         "1 statement failed; the first: can't read \"" + base.file("fifo.sql") + "\": it is not a regular file", "1"},
        {"a .read cycle past the depth limit",
         "INSERT INTO Tel (Tel_nr) VALUES ('imp');\n.read " + base.file("cycle.sql") + "\n", 1,
         "1 statement failed; the first: Error: .read nested more than 16 deep at \"" + base.file("cycle.sql") + "\"",
         "0"},
        {"ends inside BEGIN", "BEGIN;\nINSERT INTO Tel (Tel_nr) VALUES ('imp');\n", 1,
         "the script ended inside a transaction: its work was rolled back", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.exec("DELETE FROM Tel WHERE Tel_nr='imp'");
        writeFile(base.file("import.sql"), c.script);
        auto run = runInstaller({"import", base.file("import.sql"), t.path()}, "", settings);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM Tel WHERE Tel_nr='imp'"), c.rowsAfter);
    }
}

TEST_F(Installation, CommandImportUpgradeAndArchive) {
    TempDir server;
    TestDatabase::Options o;
    o.dir = server.path();
    TestDatabase t(o);

    auto run = runInstaller({"import", base.file("missing.sql"), t.path()}, "", settings);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("importData returned 11"), std::string::npos) << run.err;
    // A directory is no script: the engine would read nothing and succeed.
    std::filesystem::create_directory(base.file("dir.sql"));
    run = runInstaller({"import", base.file("dir.sql"), t.path()}, "", settings);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("importData returned 11"), std::string::npos) << run.err;
    // A script that reads itself ends with a message, not a crash.
    writeFile(base.file("self.sql"), ".read " + base.file("self.sql") + "\n");
    run = runInstaller({"import", base.file("self.sql"), t.path()}, "", settings);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("nested more than 16 deep"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("importData returned 2"), std::string::npos) << run.err;
    if (geteuid() != 0) {  // root reads any file
        writeFile(base.file("closed.sql"), "SELECT 1;\n");
        chmod(base.file("closed.sql").c_str(), 0);
        run = runInstaller({"import", base.file("closed.sql"), t.path()}, "", settings);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find("importData returned 11"), std::string::npos) << run.err;
    }

    // The upgrade takes its key from the server directory's settings file;
    // its work files go to the server directory when no other is named.
    orva::test::downgradeDatabase(t, "1.0a");
    orva::test::writeSettings(server.file("orva2.conf"));
    run = runInstaller({"upgrade", server.path()}, "", "");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(t.scalar("SELECT version FROM config WHERE name='version';"), "1.0d");
    EXPECT_FALSE(orva::test::pathThere(server.file("dx200")));
    EXPECT_FALSE(orva::test::pathThere(server.file("dx2008")));
    EXPECT_FALSE(orva::test::pathThere(server.file("ORVA.new.db")));

    writeFile(server.file("icon.dll"), std::string(34621, 'k'));
    run = runInstaller({"archive", server.path(), base.file("backup.bak")}, "", "");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(base.file("backup.bak")).size(), 34621 + 1 + readFile(t.path()).size() + 1);

    // A key file the restore would split wrongly is refused.
    writeFile(server.file("icon.dll"), std::string(34620, 'k'));
    run = runInstaller({"archive", server.path(), base.file("short.bak")}, "", "");
    EXPECT_EQ(run.code, 1);
    EXPECT_FALSE(orva::test::pathThere(base.file("short.bak")));

    run = runInstaller({"archive", base.file("no-server"), base.file("other.bak")}, "", "");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("archives returned 0"), std::string::npos) << run.err;
    EXPECT_FALSE(orva::test::pathThere(base.file("other.bak")));
}

}  // namespace
