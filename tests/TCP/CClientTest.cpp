#include "TCP/CClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "TCP/rt_notices.h"
#include "platform/Clock.h"
#include "support/ProgramLog.h"
#include "support/TestKontener.h"

namespace {

TEST(CClient, LoginState) {
    CClient c(nullptr);
    EXPECT_FALSE(c.isLoggedIn());
    EXPECT_EQ(c.getLogin().str(), "");
    c.setLogin(ZTString("anna"));
    EXPECT_TRUE(c.isLoggedIn());
    EXPECT_EQ(c.getLogin().str(), "anna");
    c.setLogin(ZTString());
    EXPECT_FALSE(c.isLoggedIn());
    EXPECT_EQ(c.getLogin().str(), "");

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &peer.sin_addr);
    c.setPeerAddress(peer);
    EXPECT_EQ(c.getPeerText().str(), "127.0.0.5");
    c.setUprawnienia(6);
    c.setStatus(3);
    EXPECT_EQ(c.getUprawnienia(), 6);
    EXPECT_EQ(c.getStatus(), 3);
}

TEST(CClient, NoticeListIsBoundedAndMarksTheConnection) {
    // Room for three of these notices, not four.
    const int64_t each = CClient::noticeBytes(rt_event(RT_NEW, ZTString("##1||$$")));
    orva::test::ScopedLimit limit("max_notice_bytes", 3 * each + each / 2, 16 << 20);
    // Notices left in the list are freed with the connection (sanitizer build).
    CClient c(nullptr);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(c.queueNotice(rt_event(RT_NEW, ZTString::format("##%d||$$", i))));
    EXPECT_FALSE(c.isMarkedForEnding());
    EXPECT_FALSE(c.queueNotice(rt_event(RT_NEW, ZTString("##4||$$"))));
    EXPECT_TRUE(c.isMarkedForEnding());
    EXPECT_EQ(c.getArrayRT()->size(), 3);
    // Taken oldest first; a marked connection takes no more.
    const auto got = orva::test::TestKontener::drain(&c);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "##1||$$");
    EXPECT_EQ(got[2].text, "##3||$$");
    EXPECT_FALSE(c.queueNotice(rt_event(RT_NEW, ZTString("##5||$$"))));
    EXPECT_EQ(c.takeNotice(), nullptr);

    CClient keeps(nullptr);
    keeps.queueNotice(rt_zone(RT_DELETE, ZTString("##1||$$")));
}

// What a queue of room for eight notices does with the notices of two
// workstations and the server's own: each sender's take two places (a
// quarter), past them his notices are not queued and the connection goes
// on; the server's own take the room of the oldest sent ones, and only when
// the server's own alone do not fit is the connection ended.
TEST(CClient, ASendersNoticesTakeAQuarterOfTheListAndEndNoConnection) {
    const int64_t each = CClient::noticeBytes(rt_event(RT_NEW, ZTString("##a1||$$")));
    orva::test::ScopedLimit limit("max_notice_bytes", 8 * each + each / 2, 16 << 20);
    CClient c(nullptr);
    const struct {
        const char* sender;  // "" the server's own
        const char* text;
        bool queued;
    } steps[] = {
        {"anna", "##a1||$$", true}, {"anna", "##a2||$$", true}, {"anna", "##a3||$$", false},
        {"bob", "##b1||$$", true},  {"bob", "##b2||$$", true},  {"bob", "##b3||$$", false},
        {"", "##s1||$$", true},     {"", "##s2||$$", true},     {"", "##s3||$$", true},
        {"", "##s4||$$", true},  // the list is full: eight
        {"carl", "##c1||$$", false},  // his share is free, the list is not
        {"", "##s5||$$", true},       // in the room of a1
        {"", "##s6||$$", true},       // of a2
        {"", "##s7||$$", true},       // of b1
        {"anna", "##a5||$$", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        EXPECT_EQ(c.queueNotice(rt_event(RT_NEW, ZTString(step.text)), step.sender), step.queued);
        EXPECT_FALSE(c.isMarkedForEnding());
    }
    std::vector<std::string> texts;
    for (const auto& n : orva::test::TestKontener::drain(&c)) texts.push_back(n.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"##b2||$$", "##s1||$$", "##s2||$$", "##s3||$$", "##s4||$$",
                                               "##s5||$$", "##s6||$$", "##s7||$$"}));
    // Taken notices give their room and their sender's share back.
    for (const char* text : {"##a6||$$", "##a7||$$"}) EXPECT_TRUE(c.queueNotice(rt_event(RT_NEW, ZTString(text)), "anna"));
    EXPECT_FALSE(c.queueNotice(rt_event(RT_NEW, ZTString("##a8||$$")), "anna"));
    // The server's own notices alone past the list: the workstation does not
    // keep up, and is ended as before.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(c.queueNotice(rt_event(RT_NEW, ZTString::format("##t%d||$$", i)))) << i;
    EXPECT_FALSE(c.isMarkedForEnding());
    EXPECT_EQ(c.getArrayRT()->size(), 8);
    EXPECT_FALSE(c.queueNotice(rt_event(RT_NEW, ZTString("##t8||$$"))));
    EXPECT_TRUE(c.isMarkedForEnding());
}

// The notices not kept for a workstation are logged at most once a minute
// of the program clock, with how many since the last line: those past their
// sender's share, and those that made room for the server's own.
TEST(CClient, NoticesNotKeptAreLoggedOnceAMinute) {
    const int64_t each = CClient::noticeBytes(rt_event(RT_NEW, ZTString("##x||$$")));
    orva::test::ScopedLimit limit("max_notice_bytes", 4 * each, 16 << 20);
    orva::Clock::setManual(1700000000000);
    orva::test::ProgramLogCapture log;
    CClient::resetNoticeLogs();
    CClient c(nullptr);
    c.setLogin(ZTString("carl"));
    for (int i = 0; i < 5; ++i) c.queueNotice(rt_event(RT_NEW, ZTString("##x||$$")), "anna");  // one queued
    for (int i = 0; i < 4; ++i) c.queueNotice(rt_event(RT_NEW, ZTString("##x||$$")));  // the last in anna's room
    orva::Clock::advanceMs(60000);
    c.queueNotice(rt_event(RT_NEW, ZTString("##x||$$")), "anna");
    delete c.takeNotice();
    c.queueNotice(rt_event(RT_NEW, ZTString("##x||$$")), "bob");
    c.queueNotice(rt_event(RT_NEW, ZTString("##x||$$")));
    orva::Clock::setReal();
    std::vector<std::string> notQueued, dropped;
    for (const std::string& r : log.records()) {
        if (r.find("CClient carl: a notice sent by anna not queued") != std::string::npos) notQueued.push_back(r);
        if (r.find("CClient carl: the oldest notice of a workstation dropped") != std::string::npos)
            dropped.push_back(r);
    }
    ASSERT_EQ(notQueued.size(), 2u);
    EXPECT_NE(notQueued[0].find("(1 since the last line)"), std::string::npos) << notQueued[0];
    EXPECT_NE(notQueued[1].find("(4 since the last line)"), std::string::npos) << notQueued[1];
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find("(1 since the last line)"), std::string::npos) << dropped[0];
    EXPECT_NE(dropped[1].find("(1 since the last line)"), std::string::npos) << dropped[1];
    EXPECT_FALSE(c.isMarkedForEnding());
}

// A burst of alarms from a mass power cut is many notices but few bytes: a
// workstation that takes its notices at its usual pace is not dropped.
TEST(CClient, TenThousandAlarmNoticesAreKeptUnderTheDefaultCap) {
    CClient c(nullptr);
    const ZTString alarm("##123456||2026-01-02 03:04:05||4660||1||Zanik zasilania 230V, strefa 12, linia 3||0||"
                         "1||2026-01-02 03:04:05||E301||Abonent 4660, ul. Dluga 15, Warszawa||$$");
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(c.queueNotice(rt_event(RT_NEW, alarm))) << i;
    EXPECT_FALSE(c.isMarkedForEnding());
    EXPECT_EQ(c.getArrayRT()->size(), 10000);
    EXPECT_EQ(orva::test::TestKontener::drain(&c).size(), 10000u);
    // Taking them frees their room again.
    orva::test::ScopedLimit limit("max_notice_bytes", 2 * CClient::noticeBytes(rt_event(RT_NEW, alarm)), 16 << 20);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c.queueNotice(rt_event(RT_NEW, alarm)));
        delete c.takeNotice();
    }
    EXPECT_FALSE(c.isMarkedForEnding());
}

}  // namespace
