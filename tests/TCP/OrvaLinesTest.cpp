// ORVA's card operations and search against receiver lines on pseudo-
// terminals: what reaches a port, which notices go out, what comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Card/GsmCard.h"
#include "Card/LineTestSupport.h"
#include "Card/OrvaComm.h"
#include "Card/OrvaSystem.h"
#include "Card/QelmCard.h"
#include "support/FakeSerialDevice.h"
#include "support/NoticeCheck.h"
#include "support/WorkstationSession.h"

using orva::test::CheckedNotice;
using orva::test::FakeSerialDevice;
using orva::test::WorkstationClient;

namespace {

class IdleRegistry : public OrvaSystem {
public:
    using OrvaSystem::OrvaSystem;

protected:
    // A GSM module line holds one GSM card at the address searched, a card
    // chain one QELM module; any other mode no card.
    Orva* makeLine(int mode, ZTString port, int value) override {
        auto* line = new linetest::IdleLine(port, this, mode);
        if (mode == GSM) line->addCard(new GsmCard(value, port, CARD_GSM));
        if (mode == CARDS) line->addCard(new QelmCard(value, port));
        return line;
    }
};

class OrvaLines : public orva::test::WorkstationSessionTest {
protected:
    void SetUp() override {
        WorkstationSessionTest::SetUp();
        k->setOrvaSystem(new IdleRegistry(k.get()));
        for (size_t i = 0; i < devices.size(); ++i) devices[i].mapAs(ports[i]);
    }
    void TearDown() override {
        k->setOrvaSystem(nullptr);  // lines stop before their devices go
        WorkstationSessionTest::TearDown();
    }
    // A line of the mode on port i, as a search would make it.
    void addLine(size_t i, int mode, int address) {
        OrvaSystem* registry = k->getOrvaSystem();
        std::lock_guard<OrvaSystem> held(*registry);
        registry->createOrva(mode, ZTString(ports[i].c_str()), address, nullptr);
    }
    int lines() { return k->getOrvaSystem()->getArrayOrva()->size(); }
    WorkstationClient& loggedIn() {
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open("oper1", "secret"), "#OK");
        while (orva::test::checkNotice(ws)) {
        }
        return ws;
    }
    static void orva(WorkstationClient& ws, const std::vector<std::string>& args) {
        EXPECT_EQ(ws.request("ORVA"), "ORVA");
        ws.sendArgs(args);
    }

    // What reached the device: the expected bytes as soon as they are
    // there, or whatever comes within a short look when none are expected.
    static std::string arrived(FakeSerialDevice& device, const std::string& expected) {
        return expected.empty() ? device.readFor(50) : device.readBytes(expected.size());
    }

    std::vector<std::string> ports{"COM5", "COM6", "COM7"};
    std::vector<FakeSerialDevice> devices = std::vector<FakeSerialDevice>(3);
};

TEST_F(OrvaLines, CardCommandsReachTheNamedPortOnly) {
    addLine(0, OrvaSystem::KELTA, 0);
    addLine(1, OrvaSystem::KELTA, 0);
    ASSERT_EQ(lines(), 2);
    WorkstationClient& ws = loggedIn();
    const struct {
        std::vector<std::string> args;
        std::string atCom5, atCom6;
    } cases[] = {
        {{"CARD", "3", "COM5", "ODB"}, "\x03ODB", ""},
        {{"CARD", "17", "COM6", "BRK"}, "", "\x11" "BRK"},
        {{"CARD", "255", "COM6", "BRK"}, "", "\xFF" "BRK"},
        {{"CARD", "256", "COM5", "ODB"}, "", ""},  // its low byte would be card 0
        {{"CARD", "-1", "COM5", "ODB"}, "", ""},
        {{"CARD", "3", "COM7", "ODB"}, "", ""},  // no line on the port
        {{"CARD", "3", "", "ODB"}, "", ""},      // the closed line
        {{"CARD", "3", "COM5", "RST"}, "", ""},
        {{"CARD", "3", "COM5", "odb"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        orva(ws, c.args);
        EXPECT_EQ(ws.receive(), "#OK");
        EXPECT_EQ(arrived(devices[0], c.atCom5), c.atCom5);
        EXPECT_EQ(arrived(devices[1], c.atCom6), c.atCom6);
    }
    EXPECT_EQ(devices[2].readFor(50), "");
}

TEST_F(OrvaLines, StateBroadcastsEveryLinesCardStates) {
    addLine(0, OrvaSystem::GSM, 3);
    addLine(1, OrvaSystem::GSM, 4);
    addLine(2, OrvaSystem::KELTA, 0);
    ASSERT_EQ(lines(), 3);
    WorkstationClient& ws = loggedIn();
    WorkstationClient& other = client();
    ASSERT_EQ(other.open("oper2", "pass2"), "#OK");
    while (orva::test::checkNotice(other)) {
    }
    orva(ws, {"CARD", "0", "COM5", "STATE"});
    EXPECT_EQ(ws.receive(), "#OK");
    std::vector<CheckedNotice> cards;
    while (std::optional<CheckedNotice> n = orva::test::checkNotice(other))
        if (n->name == "CARD") cards.push_back(*n);
    ASSERT_EQ(cards.size(), 3u);
    for (const CheckedNotice& n : cards) EXPECT_EQ(n.kind, "UPDATE");
    EXPECT_NE(cards[0].text, "#PUSTO");
    EXPECT_EQ(cards[0].text.substr(cards[0].text.size() - 2), "$$");
    EXPECT_EQ(cards[2].text, "#PUSTO");
}

TEST_F(OrvaLines, StateExSendsTheModulesStatusOrNothing) {
    addLine(0, OrvaSystem::GSM, 3);
    WorkstationClient& ws = loggedIn();
    orva(ws, {"CARD", "3", "COM5", "STATEEX"});
    EXPECT_EQ(ws.receive(), "");  // a GSM card, no QELM module
    EXPECT_EQ(ws.receive(), "#OK");

    addLine(1, OrvaSystem::CARDS, 3);
    Card* module = k->getOrvaSystem()->getOrva(ZTString("COM6"))->getCard(3);
    ASSERT_NE(module, nullptr);
    const std::string status = static_cast<QelmCard*>(module)->getStatus().str();
    orva(ws, {"CARD", "3", "COM5", "STATEEX"});
    EXPECT_EQ(ws.receive(), status);
    EXPECT_EQ(ws.receive(), "#OK");
    orva(ws, {"CARD", "4", "COM5", "STATEEX"});
    EXPECT_EQ(ws.receive(), "");
    EXPECT_EQ(ws.receive(), "#OK");
}

TEST_F(OrvaLines, ConfigReloadsTheCardsSettingsOnEveryLine) {
    addLine(0, OrvaSystem::GSM, 3);
    WorkstationClient& ws = loggedIn();
    auto* line = static_cast<OrvaComm*>(k->getOrvaSystem()->getOrva(ZTString("COM5")));
    line->setDirtyConfig(false);
    orva(ws, {"CARD", "4", "COM5", "CONFIG"});  // no card there: nothing asked of the line
    EXPECT_EQ(ws.receive(), "#OK");
    EXPECT_EQ(line->pendingRequests(), 0);
    EXPECT_FALSE(line->isDirtyConfig());
    orva(ws, {"CARD", "3", "COM7", "CONFIG"});  // every line, whatever the port
    EXPECT_EQ(ws.receive(), "#OK");
    // The reload is the line's next pass.
    EXPECT_TRUE(orva::test::eventually([&] { return line->isDirtyConfig(); }));
}

// A line busy in a pass that holds its port (a hook that keeps it until the
// test lets go) holds up neither the commands on its cards nor those on
// another line: each returns at once, the other line carries its requests
// out at its next pass, the busy one once its pass ends.
class OrvaLinesThreaded : public OrvaLines {};

TEST_F(OrvaLinesThreaded, CardCommandsDoNotWaitForABusyPort) {
    addLine(0, OrvaSystem::GSM, 3);
    addLine(1, OrvaSystem::GSM, 3);  // the same address on another port
    ASSERT_EQ(lines(), 2);
    auto* busy = static_cast<linetest::IdleLine*>(k->getOrvaSystem()->getOrva(ZTString("COM5")));
    auto* other = static_cast<linetest::IdleLine*>(k->getOrvaSystem()->getOrva(ZTString("COM6")));
    busy->setDirtyConfig(false);
    other->setDirtyConfig(false);
    WorkstationClient& ws = loggedIn();

    std::promise<void> entered, letGo;
    std::shared_future<void> released = letGo.get_future().share();
    // The hook lets go at the latest when the test ends, so the lines can stop.
    struct LetGoAtEnd {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~LetGoAtEnd() { now(); }
    } letGoAtEnd{letGo};
    busy->setPassHook([&entered, released] {
        entered.set_value();
        released.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Every answer comes while the hook still holds the busy line's port.
    orva(ws, {"CARD", "3", "COM5", "CONFIG"});
    EXPECT_EQ(ws.receive(), "#OK");
    orva(ws, {"CARD", "3", "COM5", "ODB"});
    EXPECT_EQ(ws.receive(), "#OK");
    orva(ws, {"CARD", "3", "COM6", "BRK"});
    EXPECT_EQ(ws.receive(), "#OK");
    auto clock = std::async(std::launch::async, [&] { k->getOrvaSystem()->setClock(); });
    EXPECT_EQ(clock.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The other line: its next pass.
    EXPECT_EQ(arrived(devices[1], "\x03" "BRK"), "\x03" "BRK");
    EXPECT_TRUE(orva::test::eventually([&] { return other->isDirtyConfig(); }));
    // The busy line: nothing until its pass ends, then in the order asked.
    EXPECT_EQ(busy->pendingRequests(), 2);
    EXPECT_FALSE(busy->isDirtyConfig());
    letGoAtEnd.now();
    EXPECT_EQ(arrived(devices[0], "\x03ODB"), "\x03ODB");
    EXPECT_TRUE(orva::test::eventually([&] { return busy->isDirtyConfig(); }));
    EXPECT_EQ(busy->pendingRequests(), 0);
}

TEST_F(OrvaLines, TestReplacesThePortsLine) {
    addLine(0, OrvaSystem::GSM, 3);
    WorkstationClient& ws = loggedIn();
    orva(ws, {"TEST", "COM5", "1", "9"});
    EXPECT_EQ(ws.receive(), "#RESTART");
    ASSERT_EQ(lines(), 1);
    Orva* line = k->getOrvaSystem()->getOrva(ZTString("COM5"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->getMode(), OrvaSystem::CARDS);
    EXPECT_NE(line->getCard(9), nullptr);
    EXPECT_EQ(line->getCard(3), nullptr);
}

TEST_F(OrvaLines, RestRebuildsTheLinesFromTheConfigurationFirst) {
    // A line without cards leaves no "card" rows: the configuration names no port.
    addLine(0, OrvaSystem::KELTA, 0);
    ASSERT_EQ(lines(), 1);
    WorkstationClient& ws = loggedIn();
    orva(ws, {"REST"});
    EXPECT_EQ(ws.receive(), "#RESTART");
    EXPECT_EQ(lines(), 0);
}

}  // namespace
