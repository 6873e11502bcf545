// Operators' own notices on the real server: a notice that the other
// workstations would read as one of the session's words goes to nobody, and
// the operator who checks his notices keeps his connection and gets the
// notices after it.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "support/NoticeCheck.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

TEST(OperatorNotices, ANoticeNamedIdleCutsNoOtherOperatorOff) {
    TestInstallation inst;
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2);");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("Server ready")) << server.output();
    WorkstationClient b({.port = inst.port()});
    ASSERT_EQ(b.open("oper2", "pw-2"), "#OK");
    WorkstationClient a({.port = inst.port()});
    ASSERT_EQ(a.open("oper1", "pw-1"), "#OK");

    for (const char* name : {"IDLE", "GOOD"}) {
        EXPECT_EQ(a.request("REAL_TIME"), "REAL_TIME");
        EXPECT_EQ(a.request("SEND"), "#OK");
        a.sendArgs({name, "3", "##x||$$"});
        EXPECT_EQ(a.receive(), "#OK");
    }
    // A's next command is read once its last SEND has broadcast.
    a.send("SYSTEMTIME");
    a.receiveAndAnswer("#OK");

    try {
        // Past the notices of the logins.
        std::optional<CheckedNotice> first = checkNotice(b);
        while (first && first->name != "GOOD") first = checkNotice(b);
        EXPECT_EQ(first ? first->name + " " + first->text : "none", "GOOD ##x||$$");
        const std::optional<CheckedNotice> second = checkNotice(b);
        EXPECT_FALSE(second && second->name == "IDLE");
        b.send("SYSTEMTIME");
        EXPECT_TRUE(std::regex_match(b.receiveAndAnswer("#OK"),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    } catch (const WorkstationClient::Closed&) {
        FAIL() << "B's connection was ended\n" << server.output();
    }
    EXPECT_TRUE(server.waitFor("REAL_TIME SEND by oper1: notice IDLE of kind 3 not broadcast")) << server.output();
}

}  // namespace
}  // namespace orva::test
