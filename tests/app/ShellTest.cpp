// The shell's actions on a fake backend, and the database's part of the
// backend (status queries, operator lookup) on a real database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DataBase/DataBase.h"
#include "app/DataBaseShellBackend.h"
#include "app/Shell.h"
#include "support/ProgramLog.h"
#include "support/TestDatabase.h"
#include "tests/app/ShellTestSupport.h"

namespace {

using shelltest::FakeBackend;
using shelltest::T;

class ShellTest : public shelltest::TextsTest {
protected:

    FakeBackend backend;
    orva::Shell shell{backend};
};

TEST_F(ShellTest, StatusShowsTheSixLabelsWithTheirValues) {
    const orva::ShellReply r = shell.status();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           T(601),
                           T(607) + " 2024-05-06 07:08:09",
                           T(608) + " 192.0.2.7 : 3000",
                           T(609) + " 2",
                           T(610) + " 41",
                           T(611) + " COM1, COM3",
                           T(612) + " 2",
                       }));
    EXPECT_EQ(T(607), "Uruchomiony:");  // the installation's own texts, not the fallback
}

TEST_F(ShellTest, AboutShowsTheProgramAndSchemaVersions) {
    const orva::ShellReply r = shell.about();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{T(600), "v.1.1.2.1  dbv.1.0d"}));
}

// The exit check's refusals in their order, against operator op1/secret1.
TEST_F(ShellTest, ExitCheckRefusesInOrder) {
    struct Case {
        std::string login, password;
        int text, caption;
    };
    const std::string sixteen = "abcdefghijklmnop";
    const std::string sixteenWide = "ąąąąąąąąąąąąąąąą";        // 16 characters, 32 bytes
    const std::string fifteenWide = "ąąąąąąąąąąąąąąą";         // 15 characters: not too long
    const Case cases[] = {
        {"", sixteen, 619, 618},          // too long wins over the empty login
        {"op1", sixteen, 619, 618},       // before the login is looked at
        {"op1", sixteenWide, 619, 618},   // counted in characters
        {"", "", 620, 618},               // empty password before empty login
        {"", "secret1", 621, 618},
        {"op1", "wrong", 622, 617},
        {"op1", fifteenWide, 622, 617},
        {"OP1", "secret1", 622, 617},     // the login compares exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login + "/" + c.password);
        const orva::ShellReply r = shell.exitCheck(c.login, c.password);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.lines, std::vector<std::string>{T(c.text)});
        EXPECT_EQ(r.caption, T(c.caption));
        EXPECT_FALSE(r.finish);
    }
    // Only the last three reached the operator lookup.
    EXPECT_EQ(backend.takeCalls(),
              (std::vector<std::string>{"loginExists op1", "loginExists op1", "loginExists OP1"}));
}

TEST_F(ShellTest, PassedExitCheckStopsOnlyInItsLastStep) {
    const orva::ShellReply r = shell.exitCheck("op1", "secret1");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.finish);
    EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"loginExists op1"});  // not stopped yet
    r.finish();
    EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"closeProgram op1"});
}

TEST_F(ShellTest, BackupReportsTheFileOrTheReason) {
    orva::ShellReply r = shell.backup("/srv/out.bak");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.lines, std::vector<std::string>{"/srv/out.bak"});
    backend.backupOk = false;
    r = shell.backup("/srv/out.bak");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lines, std::vector<std::string>{"cannot read icon.dll"});
    EXPECT_EQ(r.caption, "Error Message");
}

TEST_F(ShellTest, RestoreChecksFirstAndAnswersOnceInPlace) {
    backend.restoreOk = false;
    orva::ShellReply r = shell.restore("/srv/bad.bak");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.finish);
    EXPECT_EQ(r.lines, std::vector<std::string>{"cannot read icon.dll"});
    EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"checkRestore /srv/bad.bak"});

    // A checked archive is put in place before the reply, which says so;
    // the end of the process follows the reply, also after a failed commit.
    for (const bool commitOk : {true, false}) {
        orva::Shell run{backend};  // one restore a run
        backend.restoreOk = true;
        backend.commitOk = commitOk;
        r = run.restore("/srv/good.bak");
        EXPECT_EQ(r.ok, commitOk);
        EXPECT_EQ(r.lines, std::vector<std::string>{commitOk ? "in place" : "cannot rename"});
        ASSERT_TRUE(r.finish);
        EXPECT_EQ(backend.takeCalls(), (std::vector<std::string>{"checkRestore /srv/good.bak", "restore /srv/good.bak"}));
        r.finish();
        EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"endAfterRestore"});
    }
}

// A request that ends the process has one commit point: an asker gone
// before it abandons the request (nothing done, no last step); past it the
// request is marked committed and its last step follows whatever happens.
// Once the end of the process has begun, by a restore's commit or another
// way (a stop signal, CLOSEDOWN), every request but the icon's is refused
// as the server is ending, before it reaches the backend: the database may
// be closed already.
TEST_F(ShellTest, EveryRequestButTheIconIsRefusedOnceTheEndHasBegun) {
    for (const bool byRestore : {true, false}) {
        SCOPED_TRACE(byRestore ? "restore committed" : "end begun elsewhere");
        FakeBackend ended;
        orva::Shell run{ended};
        if (byRestore)
            ASSERT_TRUE(run.restore("/srv/good.bak").ok);
        else
            ended.endBegun = true;
        ended.takeCalls();
        const std::function<orva::ShellReply()> requests[] = {
            [&] { return run.status(); },
            [&] { return run.about(); },
            [&] { return run.exitCheck("op1", "secret1"); },
            [&] { return run.backup("/srv/out.bak"); },
            [&] { return run.restore("/srv/other.bak"); },
        };
        for (const auto& request : requests) {
            const orva::ShellReply r = request();
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.lines, std::vector<std::string>{orva::Shell::kEnding});
            EXPECT_FALSE(r.finish);
        }
        EXPECT_TRUE(ended.takeCalls().empty());
        EXPECT_TRUE(run.iconState().ok);
    }
}

TEST_F(ShellTest, AnAskerGoneBeforeTheCommitPointAbandonsTheRequest) {
    struct Case {
        const char* name;
        std::function<orva::ShellReply(orva::Shell&, const std::function<bool()>&)> ask;
        std::vector<std::string> callsWhenGone;
        std::vector<std::string> callsWhenThere;
    };
    const Case cases[] = {
        {"exit", [](orva::Shell& s, const std::function<bool()>& gone) { return s.exitCheck("op1", "secret1", gone); },
         {"loginExists op1"}, {"loginExists op1"}},
        {"restore", [](orva::Shell& s, const std::function<bool()>& gone) { return s.restore("/srv/good.bak", gone); },
         {"checkRestore /srv/good.bak"}, {"checkRestore /srv/good.bak", "restore /srv/good.bak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        orva::Shell shell{backend};
        auto ask = [&](const std::function<bool()>& gone) { return c.ask(shell, gone); };
        orva::ShellReply r = ask([] { return true; });
        EXPECT_TRUE(r.abandoned);
        EXPECT_FALSE(r.committed);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.finish);
        EXPECT_EQ(r.lines, std::vector<std::string>{orva::Shell::kAskerGone});
        EXPECT_EQ(backend.takeCalls(), c.callsWhenGone);

        EXPECT_FALSE(shell.ending());

        r = ask([] { return false; });
        EXPECT_FALSE(r.abandoned);
        EXPECT_TRUE(r.committed);
        EXPECT_TRUE(r.ok);
        ASSERT_TRUE(r.finish);
        EXPECT_EQ(backend.takeCalls(), c.callsWhenThere);
        EXPECT_TRUE(shell.ending());

        // Past the commit the server is ending: no exit, backup or restore
        // is begun again, and the login is not checked on its closed database.
        for (const orva::ShellReply& later : {shell.exitCheck("op1", "secret1"), shell.backup("/srv/out.bak"),
                                              shell.restore("/srv/good.bak")}) {
            EXPECT_FALSE(later.ok);
            EXPECT_FALSE(later.finish);
            EXPECT_EQ(later.lines, std::vector<std::string>{orva::Shell::kEnding});
        }
        EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{});
    }
    // A refusal is no commit.
    backend.restoreOk = false;
    const orva::ShellReply refused = shell.restore("/srv/bad.bak", [] { return false; });
    EXPECT_FALSE(refused.committed);
    EXPECT_FALSE(refused.abandoned);
}

// A name without an extension gets ".bak"; a folder's name stays as it is.
TEST(ShellNames, BackupNameWithoutExtensionGetsBak) {
    const std::pair<std::string, std::string> cases[] = {
        {"out", "out.bak"},           {"out.bak", "out.bak"},       {"out.zip", "out.zip"},
        {"/a.b/out", "/a.b/out.bak"}, {"dir/.hidden", "dir/.hidden.bak"}, {"x.y/z", "x.y/z.bak"},
        // A folder's name stays, to be refused as a folder.
        {"dir/", "dir/"},             {".", "."},                   {"dir/..", "dir/.."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(orva::Shell::withBackupExtension(in), out) << in;
}

// ---- The database's part, on a database made from the installation's scripts ----

using shelltest::TestServerBackend;

class ShellDatabaseTest : public shelltest::TextsTest {
protected:

    void SetUp() override {
        orva::test::TestDatabase::Options options;
        options.firstRow = false;  // only the events a test adds
        tdb = std::make_unique<orva::test::TestDatabase>(options);
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
        tdb->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    }
    void TearDown() override { db.Close(); }

    void addEvent(const std::string& when) { tdb->exec("INSERT INTO Zdarzenie (kiedy) VALUES (?)", {when}); }
    void addCard(const std::string& serial) {
        tdb->exec("INSERT INTO config (name, serial) VALUES ('card', ?)", {serial});
    }

    std::unique_ptr<orva::test::TestDatabase> tdb;
    DataBase db;
    TestServerBackend backend{&db};
};

TEST_F(ShellDatabaseTest, StatusCountsEventsSinceTheStartAndTheCards) {
    tdb->exec("UPDATE config SET ring='2024-05-06 07:00:00' WHERE name='server'");
    addEvent("2024-05-06 06:59:59");
    addEvent("2024-05-06 07:00:00");
    addEvent("2024-05-06 08:00:00");
    addCard("COM3");
    addCard("COM1");
    addCard("COM3");
    const orva::ShellStatus s = backend.status();
    EXPECT_EQ(s.start, "2024-05-06 07:00:00");
    EXPECT_EQ(s.address, "192.0.2.7 : 3000");
    EXPECT_EQ(s.workstations, "1");
    EXPECT_EQ(s.events, "2");
    EXPECT_EQ(s.ports, "COM1, COM3");
    EXPECT_EQ(s.cards, "3");
    EXPECT_EQ(backend.databaseVersion(), "1.0d");

    orva::Shell shell(backend);
    EXPECT_EQ(shell.about().lines.back(), "v.1.1.2.1  dbv.1.0d");
}

TEST_F(ShellDatabaseTest, StartTimeIsBoundNotPasted) {
    addEvent("2024-05-06 08:00:00");
    // A start time that would widen a pasted condition to every row.
    EXPECT_EQ(backend.eventsSince("9' OR '1'='1"), "0");
    EXPECT_EQ(backend.eventsSince("2024-05-06 08:00:00"), "1");
}

TEST_F(ShellDatabaseTest, NoCardsGiveAnEmptyListAndZero) {
    EXPECT_EQ(backend.cardPorts(), "");
    EXPECT_EQ(backend.cardCount(), "0");
}

TEST_F(ShellDatabaseTest, FailedQueriesShowErrorNotData) {
    tdb->exec("DROP TABLE Zdarzenie");
    EXPECT_EQ(backend.eventsSince("2024-01-01 00:00:00"), "ERROR");
}

TEST_F(ShellDatabaseTest, OperatorLookupIsBoundAndExact) {
    tdb->exec("INSERT INTO Pracownik (imie, password) VALUES ('o''brien', 'pa''ss')");
    struct Case {
        std::string login, password;
        bool found;
    };
    const Case cases[] = {
        {"op1", "secret1", true},
        {"op1", "wrong", false},
        {"op1", "", false},
        {"op1' --", "x", false},
        {"op1", "x' OR '1'='1", false},
        {"o'brien", "pa'ss", true},
        {"nobody", "secret1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(backend.loginExists(c.login, c.password), c.found) << c.login;
}

// The exit check's cases against the real operator row.
TEST_F(ShellDatabaseTest, ExitCheckAgainstTheOperatorRow) {
    int stops = 0;
    struct StoppingBackend : TestServerBackend {
        using TestServerBackend::TestServerBackend;
        int* stops = nullptr;
        std::string who;
        void closeProgram(const std::string& login) override {
            ++*stops;
            who = login;
        }
    } stopping(&db);
    stopping.stops = &stops;
    orva::Shell shell(stopping);
    const struct {
        std::string login, password;
        int text;
    } cases[] = {
        {"", "0123456789abcdef", 619}, {"", "", 620}, {"", "secret1", 621}, {"op1", "wrong", 622},
    };
    for (const auto& c : cases) EXPECT_EQ(shell.exitCheck(c.login, c.password).lines.front(), T(c.text));
    const orva::ShellReply r = shell.exitCheck("op1", "secret1");
    ASSERT_TRUE(r.ok);
    r.finish();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(stopping.who, "op1");
}

TEST_F(ShellDatabaseTest, PasswordNeverReachesTheLog) {
    orva::test::ProgramLogCapture log;
    EXPECT_TRUE(backend.loginExists("op1", "secret1"));
    EXPECT_FALSE(backend.loginExists("op1", "guessed-9f"));
    bool sawLookup = false;
    for (const std::string& record : log.records()) {
        EXPECT_EQ(record.find("secret1"), std::string::npos) << record;
        EXPECT_EQ(record.find("guessed-9f"), std::string::npos) << record;
        if (record.find("Pracownik") != std::string::npos) sawLookup = true;
    }
    EXPECT_TRUE(sawLookup);  // the log was written, only without the values
}

}  // namespace
