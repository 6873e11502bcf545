#include "TCP/CClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "TCP/rt_notices.h"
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
