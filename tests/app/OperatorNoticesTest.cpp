// Operators' own notices on the real server: a notice that the other
// workstations would read as one of the session's words goes to nobody, and
// the operator who checks his notices keeps his connection and gets the
// notices after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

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

// One operator sends notices of 8,000 bytes as fast as he can, one reads a
// few of his notices every 0.5 s and one never reads his. The notice list
// is cut to 128 KiB, so the sender's share of each (a quarter) holds four
// of his notices and his whole flood is four lists' worth: nobody's session
// ends, the sender's included, and afterwards each of them gets the
// server's own notice of a fourth operator's login.
TEST(OperatorNotices, OneOperatorsFloodEndsNobodysSession) {
    TestInstallation inst({.settings = {{"limits", "max_notice_bytes = 131072"}}});
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2), ('oper2', 'pw-2', 2), "
              "('oper3', 'pw-3', 2), ('oper4', 'pw-4', 2);");
    ServerProcess server(inst);
    ASSERT_TRUE(server.waitFor("Server ready")) << server.output();
    WorkstationClient reader({.port = inst.port()});
    ASSERT_EQ(reader.open("oper2", "pw-2"), "#OK");
    WorkstationClient idle({.port = inst.port()});
    ASSERT_EQ(idle.open("oper3", "pw-3"), "#OK");
    WorkstationClient sender({.port = inst.port()});
    ASSERT_EQ(sender.open("oper1", "pw-1"), "#OK");

    constexpr int kNotices = 64;
    const std::string text = "##" + std::string(7994, 'x') + "||$$";
    std::atomic<bool> flooding{true};
    std::string readerFailed;
    std::thread reading([&] {
        try {
            while (flooding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                for (int i = 0; i < 4 && checkNotice(reader); ++i) {
                }
            }
        } catch (const std::exception& e) {
            readerFailed = e.what();
        }
    });
    int sent = 0;
    try {
        for (; sent < kNotices; ++sent) {
            std::string said = sender.request("REAL_TIME");
            if (said == "REAL_TIME") said = sender.request("SEND");
            if (said == "#OK") {
                sender.sendArgs({"CHAT", "3", text});
                said = sender.receive();
            }
            if (said != "#OK") {
                ADD_FAILURE() << "notice " << sent << " answered " << said;
                break;
            }
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the sender's connection failed after " << sent << " notices: " << e.what();
    }
    flooding = false;
    reading.join();
    EXPECT_EQ(readerFailed, "");

    WorkstationClient fourth({.port = inst.port()});
    ASSERT_EQ(fourth.open("oper4", "pw-4"), "#OK");
    const struct {
        const char* who;
        WorkstationClient* ws;
    } others[] = {{"reader", &reader}, {"idle", &idle}, {"sender", &sender}};
    for (const auto& o : others) {
        SCOPED_TRACE(o.who);
        try {
            // The login's notice follows its "#OK": it may not be there yet.
            bool seen = false;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!seen && std::chrono::steady_clock::now() < limit) {
                const std::optional<CheckedNotice> n = checkNotice(*o.ws);
                if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                else seen = n->name == "EVENT" && n->text.find("oper4") != std::string::npos;
            }
            EXPECT_TRUE(seen);
            o.ws->send("SYSTEMTIME");
            EXPECT_TRUE(std::regex_match(o.ws->receiveAndAnswer("#OK"),
                                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the connection was ended: " << e.what() << "\n" << server.output();
        }
    }
    EXPECT_EQ(server.output().find("does not keep up"), std::string::npos) << server.output();
    EXPECT_TRUE(server.waitFor("a notice sent by oper1 not queued")) << server.output();
}

}  // namespace
}  // namespace orva::test
