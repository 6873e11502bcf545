#include "TCP/PeerLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/ProgramLog.h"
#include "support/ScopedTiming.h"

namespace {

// The lines of the log that count failed logins not stored.
std::vector<std::string> notStoredLines(const orva::test::ProgramLogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& r : log.records())
        if (r.find("not stored as events") != std::string::npos) out.push_back(r);
    return out;
}

class FailedLoginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        orva::Clock::setManual(1700000000000);
        FailedLogins::get().reset();
    }
    void TearDown() override {
        FailedLogins::get().reset();
        orva::Clock::setReal();
    }
};

// Bad logins from many addresses: besides the five per address, only so many
// a minute are stored in all, and the rest of the minute is one log line.
TEST_F(FailedLoginsTest, ManyAddressesStoreAtMostTheMinutesShare) {
    orva::test::ProgramLogCapture log;
    FailedLogins& failed = FailedLogins::get();
    int stored = 0;
    for (int round = 0; round < 6; ++round)
        for (int a = 0; a < 1000; ++a) stored += failed.fail("10.0." + std::to_string(a / 250) + "." + std::to_string(a % 250));
    EXPECT_EQ(stored, 30);
    orva::Clock::advanceMs(59000);
    failed.flush();
    EXPECT_TRUE(notStoredLines(log).empty());
    orva::Clock::advanceMs(2000);
    failed.flush();
    EXPECT_EQ(notStoredLines(log), (std::vector<std::string>{"5970 failed logins not stored as events\n"}));

    // A new minute stores again, up to the setting.
    orva::test::ScopedLimit fewer("bad_login_events_per_minute", 2, 30);
    EXPECT_TRUE(failed.fail("10.0.0.1"));
    EXPECT_TRUE(failed.fail("10.0.0.2"));
    EXPECT_FALSE(failed.fail("10.0.0.3"));
}

}  // namespace
