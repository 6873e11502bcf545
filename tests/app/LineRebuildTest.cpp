// A reload or a search asked by a workstation that goes away or falls
// silent meanwhile: the real server on a card chain played by a pseudo-
// terminal. The line is rebuilt all the same, the card's next report is
// stored and acknowledged, and nothing counts as a failure of the line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeCardChain.h"
#include "support/ServerProcess.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

using steady = std::chrono::steady_clock;

// Serves the chain without reports until the server's output, after
// `from`, shows `first` and then `then`; false at the limit.
bool serveQuietlyUntil(FakeCardChain& chain, ServerProcess& server, size_t from, const std::string& first,
                       const std::string& then, std::chrono::seconds limit) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        chain.serve(1, false);
        const std::string out = server.output();
        const size_t at = out.find(first, from);
        if (at != std::string::npos && out.find(then, at) != std::string::npos) return true;
    }
    return false;
}

TEST(LineRebuild, AWorkstationThatGoesAwayOrFallsSilentCostsNoLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool staysSilent;
        // A search probes all sixteen addresses: the card found first keeps
        // its reports back until the new line runs, or they would be noise
        // to the probes of the others.
        bool search;
    } cases[] = {
        {"REST, the asker closes at once", {"REST"}, false, false},
        {"REST, the asker stays connected and silent", {"REST"}, true, false},
        {"TEST on the port, the asker closes at once", {"TEST", "COM2", "1", "0"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialDevice dev;
        auto inst = chainInstallation(dev);
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('oper1', 'pw-1', 2);");
        ServerProcess server(*inst);
        FakeCardChain chain(&dev);
        ASSERT_TRUE(chain.serveUntilAcknowledged(0, std::chrono::seconds(60))) << server.output();
        // The lines run before the workstation listener opens.
        ASSERT_TRUE(server.waitFor("Server ready", std::chrono::seconds(60))) << server.output();

        // The card waits for the new line's identification before it reports again.
        chain.restart();
        WorkstationClient ws({.port = inst->port()});
        ASSERT_EQ(ws.open("oper1", "pw-1"), "#OK");
        ASSERT_EQ(ws.request("ORVA"), "ORVA");
        const size_t before = server.output().size();
        ws.sendArgs(c.args);
        const auto asked = steady::now();
        if (!c.staysSilent) ws.close();
        if (c.search) {
            ASSERT_TRUE(serveQuietlyUntil(chain, server, before, "findCards", "runProcess", std::chrono::seconds(90)))
                << server.output();
        }

        ASSERT_TRUE(chain.serveUntilAcknowledged(1, std::chrono::seconds(90))) << server.output();
        const double seconds = std::chrono::duration<double>(steady::now() - asked).count();
        std::printf("%s: %.1f s from the request to the first acknowledgement\n", c.name, seconds);
        ws.close();
        server.signal(SIGTERM);
        server.wait();

        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='001'"), "1");
        // Neither the rebuild failed nor was the card reported missing.
        EXPECT_EQ(server.output().find("initOrva"), std::string::npos) << server.output();
        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND SS='04'"), "0");
    }
}

// How an asker of a reload or search treats the progress texts it is sent.
enum class Asker { Prompt, Silent, Late, ResendThrice, Trickles };

// The asker's side of one rebuild, on a thread of its own until stopped.
// The link's slice is kSliceMs: every wait here is measured against it.
class AskerThread {
public:
    static constexpr int kSliceMs = 250;
    // One acknowledgement wait of the server: 21 quiet slices.
    static constexpr int kAckWaitMs = 21 * kSliceMs;
    // Below one acknowledgement wait, so each reply counts on its own.
    static constexpr int kLateMs = 4000;
    static constexpr int kResendPauseMs = 1500;

    AskerThread(WorkstationClient* ws, Asker how) : ws(ws), thread([this, how] { run(how); }) {}
    ~AskerThread() {
        stop = true;
        thread.join();
    }

private:
    // A frame, or "" once stopped or gone.
    std::string next() {
        while (!stop) {
            try {
                return ws->receive(100);
            } catch (WorkstationClient::Timeout&) {
            } catch (WorkstationClient::Error&) {
                return "";
            }
        }
        return "";
    }
    void pause(int ms) {
        const auto until = steady::now() + std::chrono::milliseconds(ms);
        while (!stop && steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void answer(const std::string& reply) {
        try {
            ws->send(reply);
        } catch (WorkstationClient::Error&) {
        }
    }
    void run(Asker how) {
        if (how == Asker::Silent) return;
        for (std::string text = next(); !text.empty() && text != "#RESTART" && !stop; text = next()) {
            if (text == "IDLE") continue;  // the answer to a late reply
            switch (how) {
                case Asker::Prompt: answer("#OK"); break;
                case Asker::Late:
                    pause(kLateMs);
                    answer("#OK");
                    break;
                case Asker::ResendThrice:
                    for (int i = 0; i < 3 && !stop; ++i) {
                        pause(kResendPauseMs);
                        answer("#ER");
                        next();  // the text again
                    }
                    pause(kResendPauseMs);
                    answer("#OK");
                    break;
                case Asker::Trickles: {
                    // A reply announcing 8,000 bytes, one byte at a time,
                    // each well within a slice of the one before.
                    const std::string reply = ws->wire(std::string(8000, 'x'));
                    for (size_t i = 0; i < reply.size() && !stop; ++i) {
                        try {
                            ws->sendRaw(reply.substr(i, 1));
                        } catch (WorkstationClient::Error&) {
                            return;
                        }
                        pause(kSliceMs / 3);
                    }
                    return;
                }
                case Asker::Silent: return;
            }
        }
    }

    WorkstationClient* ws;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// No asker holds the lines longer than one acknowledgement wait, however it
// treats the progress texts (late replies, "#ER" again and again, a reply
// that trickles in): a report the card queues 1 s after ORVA REST is
// acknowledged within one acknowledgement wait of the time a prompt asker
// costs, and stored once; a search with a late asker ends within one
// acknowledgement wait of the prompt asker's search.
TEST(LineRebuild, NoAskerHoldsTheLinesLongerThanOneAcknowledgementWait) {
    const struct {
        const char* name;
        Asker how;
    } rests[] = {
        {"prompt", Asker::Prompt},
        {"silent", Asker::Silent},
        {"each text acknowledged late", Asker::Late},
        {"\"#ER\" three times", Asker::ResendThrice},
        {"a reply frame trickled in", Asker::Trickles},
    };
    const double ackWait = AskerThread::kAckWaitMs / 1000.0;
    // What the machine may add to a case beside its asker's wait.
    const double slack = 1.5;
    FakeSerialDevice dev;
    auto inst = chainInstallation(dev, {{"timing", "client_slice = " + std::to_string(AskerThread::kSliceMs)}});
    const int operators = static_cast<int>(std::size(rests)) + 2;
    for (int i = 1; i <= operators; ++i)
        inst->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, 2)",
                   {"oper" + std::to_string(i), "pw-" + std::to_string(i)});
    ServerProcess server(*inst);
    FakeCardChain chain(&dev);
    int report = 0;
    ASSERT_TRUE(chain.serveUntilAcknowledged(report++, std::chrono::seconds(60))) << server.output();
    ASSERT_TRUE(server.waitFor("Server ready", std::chrono::seconds(60))) << server.output();

    int login = 0;
    // The asker, logged in, has asked with `args`; `how` it then behaves.
    auto ask = [&](const std::vector<std::string>& args) {
        auto ws = std::make_unique<WorkstationClient>(WorkstationClient::Options{.port = inst->port()});
        ++login;
        EXPECT_EQ(ws->open("oper" + std::to_string(login), "pw-" + std::to_string(login)), "#OK");
        EXPECT_EQ(ws->request("ORVA"), "ORVA");
        ws->sendArgs(args);
        return ws;
    };

    double promptRest = 0;
    for (const auto& c : rests) {
        SCOPED_TRACE(c.name);
        chain.restart();  // the card reports again once the new line has identified it
        auto ws = ask({"REST"});
        const auto asked = steady::now();
        AskerThread asker(ws.get(), c.how);
        // The card's report comes 1 s after the request.
        while (steady::now() < asked + std::chrono::seconds(1)) chain.serve(report, false);
        ASSERT_TRUE(chain.serveUntilAcknowledged(report, std::chrono::seconds(90))) << server.output();
        const double seconds = std::chrono::duration<double>(steady::now() - asked).count();
        std::printf("REST, %s: %.1f s from the request to the acknowledgement\n", c.name, seconds);
        if (c.how == Asker::Prompt) promptRest = seconds;
        EXPECT_LE(seconds, promptRest + ackWait + slack);
        ++report;
    }

    double promptSearch = 0;
    for (Asker how : {Asker::Prompt, Asker::Late}) {
        SCOPED_TRACE(how == Asker::Prompt ? "TEST, prompt" : "TEST, each text acknowledged late");
        chain.restart();
        const size_t before = server.output().size();
        auto ws = ask({"TEST", "COM2", "1", "0"});
        const auto asked = steady::now();
        AskerThread asker(ws.get(), how);
        ASSERT_TRUE(serveQuietlyUntil(chain, server, before, "findCards", "runProcess", std::chrono::seconds(300)))
            << server.output();
        const double seconds = std::chrono::duration<double>(steady::now() - asked).count();
        std::printf("TEST, %s: %.1f s from the request to the new line's first pass\n",
                    how == Asker::Prompt ? "prompt" : "late", seconds);
        if (how == Asker::Prompt) promptSearch = seconds;
        EXPECT_LE(seconds, promptSearch + ackWait + slack);
        ASSERT_TRUE(chain.serveUntilAcknowledged(report++, std::chrono::seconds(60))) << server.output();
    }

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    for (int i = 0; i < report; ++i) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03d", i);
        EXPECT_EQ(inst->scalar("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC=?", {zone}), "1") << i;
    }
    EXPECT_EQ(server.output().find("initOrva"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace orva::test
