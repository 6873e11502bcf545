// Operators' statements one after another against the real server's card
// chain: the alarms wait where the card queues them, so that is where they
// are counted. With the operator time limit at 1 s and statements sent back
// to back, the card's backlog (reports it has taken in and the line has not
// acknowledged) stays small and empties soon after the last report; and
// while the card always has a report ready, the operator still gets his
// statements through.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kLimitMs = 1000;
// What a loaded machine may add to a bound that is a multiple of the limit.
constexpr int kLoadMarginMs = 3000;
const char* const kReady = "Server ready";
// Runs until the operator time limit cuts it.
const char* const kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";

int64_t msSince(SteadyClock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

// Operators oper1.. logged in, each sending `sql` as SELECTs back to back
// on his own thread until destroyed; the moments their answers came.
class BackToBack {
public:
    BackToBack(int port, int operators, std::string sql) {
        for (int i = 1; i <= operators; ++i) {
            auto ws = std::make_unique<WorkstationClient>(WorkstationClient::Options{.port = port, .timeoutMs = 30000});
            EXPECT_EQ(ws->open("oper" + std::to_string(i), "pw"), "#OK");
            threads.emplace_back([this, sql, ws = std::move(ws)] {
                try {
                    while (!stop.load()) {
                        if (ws->request("SELECT") != "SELECT") throw WorkstationClient::ProtocolError("SELECT");
                        ws->send(sql);
                        ws->receivePacked();
                        std::lock_guard<std::mutex> hold(m);
                        answered.push_back(SteadyClock::now());
                    }
                } catch (std::exception& e) {
                    std::lock_guard<std::mutex> hold(m);
                    failure = e.what();
                }
            });
        }
    }
    ~BackToBack() { end(); }
    void end() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    std::mutex m;
    std::vector<SteadyClock::time_point> answered;
    std::string failure;

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

class AlarmsFirst : public ::testing::Test {
protected:
    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult start(int operators) {
        installation = chainInstallation(dev, {{"timing", "operator_sql_limit = " + std::to_string(kLimitMs)}});
        for (int i = 1; i <= operators; ++i)
            installation->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper" + std::to_string(i) +
                               "', 'pw', 2);");
        server = std::make_unique<ServerProcess>(*installation);
        if (::testing::AssertionResult ready = server->started({kReady}); !ready) return ready;
        // The line identifies the card before any report goes out.
        const SteadyClock::time_point t0 = SteadyClock::now();
        while (!chain.isIdentified() && msSince(t0) < 60000) chain.serve(0, false);
        if (chain.isIdentified()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the line did not identify the card; the server's output:\n"
                                             << server->output();
    }
    void TearDown() override {
        if (!server) return;
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
    }

    FakeSerialDevice dev;
    FakeCardChain chain{&dev};
    std::unique_ptr<TestInstallation> installation;
    std::unique_ptr<ServerProcess> server;
};

class AlarmsFirstBacklog : public AlarmsFirst, public ::testing::WithParamInterface<int> {};

// The card takes in a report every 0.5 s for 60 s while the operators' statements
// each run into the limit, back to back.
TEST_P(AlarmsFirstBacklog, OperatorsBackToBackBuildNoQueueAtTheCard) {
    constexpr int kReports = 120;
    constexpr int kEveryMs = 500;
    ASSERT_TRUE(start(GetParam()));
    BackToBack operators(installation->port(), GetParam(), kEndless);
    const SteadyClock::time_point t0 = SteadyClock::now();
    int acknowledged = 0, maxBacklog = 0;
    while (acknowledged < kReports && msSince(t0) < (kReports - 1) * kEveryMs + 30000) {
        const int takenIn = static_cast<int>(std::min<int64_t>(kReports, msSince(t0) / kEveryMs + 1));
        maxBacklog = std::max(maxBacklog, takenIn - acknowledged);
        if (chain.serve(acknowledged, acknowledged < takenIn)) ++acknowledged;
    }
    const int64_t emptyAfterLastMs = msSince(t0) - (kReports - 1) * kEveryMs;
    operators.end();
    std::printf("largest backlog %d, empty %lld ms after the last report, %zu statements answered\n", maxBacklog,
                static_cast<long long>(emptyAfterLastMs), operators.answered.size());
    ASSERT_EQ(acknowledged, kReports) << server->output();
    EXPECT_LE(maxBacklog, 3);
    EXPECT_LE(emptyAfterLastMs, 3000);
    {
        std::lock_guard<std::mutex> hold(operators.m);
        EXPECT_EQ(operators.failure, "");
        // The operators were not shut out meanwhile.
        EXPECT_GE(operators.answered.size(), 10u);
    }
    for (int i = 0; i < kReports; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(installation->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Operators, AlarmsFirstBacklog, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "Operator" : "Operators");
                         });

// Reports without end do not shut the operator out: while the card always
// has a report ready for 20 s, his statements, sent back to back, are
// answered throughout. The share itself gives him an answer about once every
// two time limits; the bound adds a margin of seconds for what a loaded
// machine adds to each answer, and still fails an operator kept out for
// most of the 20 s.
TEST_F(AlarmsFirst, AnOperatorGetsThroughWhileTheCardAlwaysHasAReport) {
    // Statements well under the limit, so that each one is answered; longer
    // ones would leave the line a longer share after them.
    const std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                            "SELECT count(*) FROM c;";
    ASSERT_TRUE(start(1));
    int acknowledged = 0;
    SteadyClock::time_point began, ended;
    {
        BackToBack operators(installation->port(), 1, sql);
        began = SteadyClock::now();
        while (msSince(began) < 20000)
            if (chain.serve(acknowledged)) ++acknowledged;
        ended = SteadyClock::now();
        operators.end();
        std::lock_guard<std::mutex> hold(operators.m);
        EXPECT_EQ(operators.failure, "");
        std::vector<SteadyClock::time_point> times = operators.answered;
        std::printf("%zu statements answered, %d reports acknowledged\n", times.size(), acknowledged);
        times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return t > ended; }), times.end());
        times.insert(times.begin(), began);
        times.push_back(ended);
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(),
                      2 * kLimitMs + kLoadMarginMs)
                << "between answer " << i - 1 << " and " << i;
    }
    // The line went on meanwhile.
    EXPECT_GT(acknowledged, 20);
}

}  // namespace
}  // namespace orva::test
