// The rows a new installation's database gets: the installer's first event
// row on the program clock, and the first operator with bound values.
#include <gtest/gtest.h>

#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/NewDatabase.h"
#include "platform/Clock.h"
#include "support/TestDatabase.h"

using orva::test::TestDatabase;

namespace {

struct ManualClock {
    explicit ManualClock(int64_t wallMs) { orva::Clock::setManual(wallMs); }
    ~ManualClock() { orva::Clock::setReal(); }
};

TEST(NewDatabase, FirstRowIsTheInstallersInformationEventAtTheClocksTime) {
    ManualClock clock(1700000000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(orva::firstRowStatement(),
              "INSERT INTO 'Zdarzenie' VALUES(NULL, 0, '2023-11-14 22:13:20', 0, 0, 8, 'ORVA-2', 18, "
              "'0000-00-00 00:00:00', '', 2, '', '', '', '', '00', '5', '', '', '2023-11-14 22:13:20');");

    // The test database's first row is the same statement.
    TestDatabase t;
    auto rows = t.query("SELECT kiedy, systemTime, kind, text, obsl, cid, grupa, ccctype FROM Zdarzenie;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2023-11-14 22:13:20", "2023-11-14 22:13:20", "8", "ORVA-2", "18",
                                                  "2", "00", "5"}));
}

class FirstOperator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.Open(ZTString(t.path().c_str()), ZTString(TestDatabase::key().c_str())));
    }
    // The server's login lookup: a row whose login and password both match.
    std::vector<std::vector<std::string>> login(const std::string& name, const std::string& password) {
        return t.query("SELECT upr, status FROM Pracownik WHERE imie=? AND password=?;", {name, password});
    }
    TestDatabase t;
    DataBase db;
};

TEST_F(FirstOperator, GetsEveryRightsBitButTheSignAndLogsIn) {
    std::string error;
    // Quotes and SQL in the texts are values, nothing more.
    ASSERT_TRUE(orva::insertFirstOperator(db, "o'neil", "x'); DROP--", &error)) << error;
    auto rows = login("o'neil", "x'); DROP--");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "2147483647");
    EXPECT_EQ(rows[0][1], "0");
    EXPECT_TRUE(login("o'neil", "other").empty());
    // The login is unique.
    EXPECT_FALSE(orva::insertFirstOperator(db, "o'neil", "second", &error));
    EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
}

TEST_F(FirstOperator, LoginAndPasswordLimits) {
    struct Case {
        const char* login;
        std::string password;
        bool ok;
    };
    const Case cases[] = {
        {"admin", "p", true},
        {"admin2", std::string(15, 'p'), true},
        // Texts are in the installation's code page (CP1250): fifteen
        // national letters fit the exit check, sixteen do not.
        {"admin3", std::string(15, '\xB9'), true},
        {"admin6", std::string(16, '\xB9'), false},
        // A byte the code page leaves undefined is no text.
        {"admin7", "p\x98", false},
        {"admin4", std::string(16, 'p'), false},
        {"admin5", "", false},
        {"", "password", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        std::string error;
        EXPECT_EQ(orva::insertFirstOperator(db, c.login, c.password, &error), c.ok) << error;
        EXPECT_EQ(login(c.login, c.password).size(), c.ok ? 1u : 0u);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
