/*
 * Checks reactionEvent, the record of an operator's or the system's reaction. The tests cover the
 * action-code constructor, the server setters that fill type, author and description from the
 * language table, the SMS and picture-device setters, and the INSERT statement for Reakcje. The
 * fixture loads the installation texts once per suite and pins the clock so the default timestamp
 * is predictable.
 */
#include "Event/reactionEvent.h"

#include <gtest/gtest.h>

#include <string>

#include "IO/CFile.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/InstallationTexts.h"
#include "support/TestEnv.h"

namespace {

// The language table built from the project's own language source.
class ReactionEvent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { orva::test::loadInstallationTexts(); }
    // The text table is cleared after the suite so later suites do not see it.
    static void TearDownTestSuite() { CFile::clearTable(); }
    // The manual clock takes milliseconds, hence getTime() times 1000; TearDown returns to the
    // real clock.
    void SetUp() override { orva::Clock::setManual(Date(2024, 5, 6, 7, 8, 9).getTime() * 1000); }
    void TearDown() override { orva::Clock::setReal(); }

    static std::string text(int n) { return CFile::getText(n).str(); }
};

TEST_F(ReactionEvent, DefaultIsNoReactionDatedNow) {
    reactionEvent r;
    EXPECT_EQ(r.getType(), -1);
    EXPECT_EQ(r.getNumber(), -1);
    EXPECT_EQ(r.getWho(), ZTString(""));
    // The default timestamp is the pinned clock.
    EXPECT_EQ(r.getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss), ZTString("2024-05-06 07:08:09"));
}

TEST_F(ReactionEvent, ActionConstructor) {
    struct Case {
        int action;
        int type;
        const char* who;
        int textNumber;  // 0: empty description
    } cases[] = {
        {1, 7, "jan", 41},   {2, 7, "jan", 41},   {128, 7, "jan", 41}, {4, 4, "jan", 43}, {16, 6, "jan", 44},
        {32, 6, "jan", 44},  {256, 6, "jan", 44}, {64, 3, "", 45},     {8, -1, "", 0},    {512, -1, "", 0},
        {0, -1, "", 0},
    };
    // Actions 1, 2 and 128 map to type 7 with text 41, 4 to type 4, and 16, 32 and 256 to type 6;
    // 64 gives type 3 with no author. Actions 8, 512 and 0 leave type -1 with no author or
    // description.
    for (const Case& c : cases) {
        reactionEvent r(c.action, "jan");
        EXPECT_EQ(r.getType(), c.type) << c.action;
        EXPECT_EQ(r.getWho().str(), c.who) << c.action;
        EXPECT_EQ(r.getDesc().str(), c.textNumber ? text(c.textNumber) : "") << c.action;
        EXPECT_EQ(r.getNumber(), -1);
    }
}

TEST_F(ReactionEvent, ServerSetters) {
    struct Case {
        void (*apply)(reactionEvent&);
        int type;
        const char* who;
        int textNumber;
    } cases[] = {
        {[](reactionEvent& r) { r.setSameCode(1); }, 8, "SYSTEM", 7},
        {[](reactionEvent& r) { r.setSameCode(4); }, 8, "SYSTEM", 31},
        {[](reactionEvent& r) { r.setSameZone(); }, 9, "SYSTEM", 8},
        {[](reactionEvent& r) { r.setSubNoActive(); }, 4, "SYSTEM", 51},
        {[](reactionEvent& r) { r.setControlTest(); }, 11, "SYSTEM", 22},
        {[](reactionEvent& r) { r.setControlZone(); }, 12, "SYSTEM", 21},
        {[](reactionEvent& r) { r.setTimeConnect("ola"); }, 5, "ola", 46},
        {[](reactionEvent& r) { r.setDelFailure("ola"); }, 7, "ola", 41},
    };
    for (const Case& c : cases) {
        reactionEvent r;
        // descEx and number are set first, to show that every setter keeps descEx but resets
        // number to -1.
        r.setDescEx("kept");
        r.setNumber(5);
        c.apply(r);
        EXPECT_EQ(r.getType(), c.type);
        EXPECT_EQ(r.getWho().str(), c.who);
        EXPECT_EQ(r.getDesc().str(), text(c.textNumber));
        EXPECT_EQ(r.getDescEx(), ZTString("kept"));
        EXPECT_EQ(r.getNumber(), -1);
    }
    // The two setSameCode cases only differ if texts 7 and 31 differ, which this confirms.
    EXPECT_NE(text(7), text(31));
}

TEST_F(ReactionEvent, SmsAndPictureDevice) {
    reactionEvent sms;
    // descEx keeps the phone number and desc is just "SMS"; none of the checked fields holds the
    // message.
    sms.setSendSMS("+48600100200", "Alarm w obiekcie");
    EXPECT_EQ(sms.getType(), 2);
    EXPECT_EQ(sms.getWho(), ZTString("SYSTEM"));
    EXPECT_EQ(sms.getDesc(), ZTString("SMS"));
    EXPECT_EQ(sms.getDescEx(), ZTString("+48600100200"));

    reactionEvent duv;
    // descEx holds the date as digits without separators, and the description comes from
    // getLine(86) rather than getText.
    duv.setDUVConnect("DUV1", Date(2024, 5, 6, 7, 8, 9), 42);
    EXPECT_EQ(duv.getType(), 10);
    EXPECT_EQ(duv.getWho(), ZTString("DUV1"));
    EXPECT_EQ(duv.getDesc().str(), CFile::getLine(86).str());
    EXPECT_EQ(duv.getDescEx(), ZTString("20240506070809"));
    EXPECT_EQ(duv.getNumber(), 42);
}

TEST_F(ReactionEvent, InsertStatementQuotesTexts) {
    reactionEvent r;
    r.setWho("SYSTEM");
    r.setType(9);
    r.setDesc("Repeat");
    // Every value is quoted, the number -1 included.
    EXPECT_EQ(r.getInsertSQL(17).str(),
              "INSERT INTO Reakcje VALUES ('17', '2024-05-06 07:08:09', 'SYSTEM', '9', 'Repeat', '', '-1');");
    r.setWho("o'hara");
    // Each quote inside a text is doubled, so the DROP TABLE text stays inside one literal.
    r.setDescEx("a'); DROP TABLE Reakcje; --");
    EXPECT_EQ(r.getInsertSQL(3).str(),
              "INSERT INTO Reakcje VALUES ('3', '2024-05-06 07:08:09', 'o''hara', '9', 'Repeat', "
              "'a''); DROP TABLE Reakcje; --', '-1');");
}

}  // namespace
