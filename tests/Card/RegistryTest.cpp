// The registry: which rows make which line, the closed line, the search that
// replaces a port's line, and the SMS sender.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Card/GsmCard.h"
#include "Card/TimerCard.h"
#include "LineTestSupport.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "app/SmsOutbox.h"

namespace linetest {
namespace {

// A GSM module line as far as the registry sees it: mode 2, one module card.
class FakeGsmLine : public IdleLine {
public:
    FakeGsmLine(ZTString port, OrvaSystem* registry, int address) : IdleLine(port, registry, OrvaSystem::GSM) {
        addCard(new GsmCard(address, port, CARD_GSM));
    }
};

// A registry that builds fake GSM module lines.
class GsmRegistry : public OrvaSystem {
public:
    using OrvaSystem::OrvaSystem;
    int built = 0;

protected:
    Orva* makeLine(int mode, ZTString port, int value) override {
        if (mode != GSM) return OrvaSystem::makeLine(mode, port, value);
        ++built;
        return new FakeGsmLine(port, this, value);
    }
    Orva* makeLine(int mode, const DataBase::ResultStruct& rows) override {
        if (mode != GSM) return OrvaSystem::makeLine(mode, rows);
        ++built;
        const char* port = rows.result[rows.nColumn + 3];
        return new FakeGsmLine(ZTString(port), this, std::atoi(rows.result[rows.nColumn + 1]));
    }
};

class Registry : public LineTest {
protected:
    void reload() { kontener->onInitOrva(nullptr); }
    int lines() { return registry()->getArrayOrva()->size(); }
    void setSender(int address) {
        tdb->exec("UPDATE config SET kind=? WHERE name='senderSMS'", {std::to_string(address)});
    }
    // Two chain ports whose devices answer their card's identification:
    // card 3 on COM2 and card 5 on COM3, with their config rows.
    void addAnsweringChains(FakeSerialDevice& com2, FakeSerialDevice& com3) {
        com2.mapAs("COM2");
        com3.mapAs("COM3");
        com2.reply("\x03RNG", "\x03r5").start();
        com3.reply("\x05RNG", "\x05r5").start();
        addCardRow(3, 1, "COM2");
        addCardRow(5, 1, "COM3");
    }
    ScopedTiming fastProbe{OrvaCards::kProbePauseSetting, 2, 400};
};

TEST(RegistryModes, ModeOfRows) {
    const struct {
        int rows, kind, mode;
    } cases[] = {{1, 0, 1}, {3, 2, 1}, {1, 5, 1}, {1, 7, 2}, {2, 7, 0}, {1, 6, 3},  {1, 9, 4},
                 {1, 10, 5}, {1, 8, 0}, {2, 8, 0}, {1, 4, 1}, {0, 1, 0}, {1, 11, 0}, {1, -1, 0}};
    for (const auto& c : cases) EXPECT_EQ(OrvaSystem::modeOf(c.rows, c.kind), c.mode) << c.rows << " " << c.kind;
}

TEST_F(Registry, RowsOfOnePortMakeOneChainInRowOrder) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    addCardRow(4, 2, "COM2");
    addCardRow(1, 1, "COM2");
    addCardRow(9, 5, "COM2");
    reload();
    ASSERT_EQ(lines(), 1);
    auto* line = dynamic_cast<OrvaCards*>(registry()->getOrva(ZTString("COM2")));
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->cardCount(), 3);
    EXPECT_EQ(line->cardAt(0)->getKind(), CARD_PCI);
    EXPECT_EQ(line->cardAt(1)->getKind(), CARD_ISA);
    EXPECT_EQ(line->cardAt(2)->getKind(), CARD_QELM);
    // None answered: kept, marked as not answering, one event each.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(line->cardAt(i)->getStateCard()->isSetFlag(STATE_NOT_ANSWERING));
    EXPECT_EQ(line->getTimerCard()->size(), 3);
    EXPECT_EQ(count("SELECT count(*) FROM config WHERE name='card' AND serial='COM2'"), 3);
}

TEST_F(Registry, RowsThatMakeNoLine) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    FakeSerialDevice dev3;
    dev3.mapAs("COM3");
    addCardRow(1, 7, "COM2");
    addCardRow(2, 7, "COM2");
    addCardRow(1, 8, "COM3");
    addCardRow(2, 1, "COM3");
    addCardRow(5, 1, "");
    reload();
    EXPECT_EQ(lines(), 0);
    // Rows naming no port are left out, and left in place.
    EXPECT_EQ(count("SELECT count(*) FROM config WHERE name='card' AND serial=''"), 1);
}

TEST_F(Registry, UnreadableRowsCostOnlyTheirOwnPort) {
    FakeSerialDevice dev;
    dev.mapAs("COM5");
    tdb->exec("INSERT INTO config (name, serial) VALUES ('card', 'COM3')");  // no address
    tdb->exec("INSERT INTO config (name, value, kind, serial) VALUES ('card', '1', 'x', 'COM4')");
    addCardRow(3, 1, "COM5");
    reload();
    EXPECT_EQ(lines(), 1);
    EXPECT_NE(registry()->getOrva(ZTString("COM5")), nullptr);
}

TEST_F(Registry, ClosedLineAndLookups) {
    Orva* closed = registry()->getOrva(ZTString(""));
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->getMode(), 0);
    EXPECT_EQ(closed->getTextStateCard().str(), "#PUSTO");
    EXPECT_EQ(closed, registry()->getOrva(ZTString("")));
    EXPECT_EQ(registry()->getOrva(ZTString("COM9")), nullptr);
    EXPECT_FALSE(closed->getStreamDataComm()->isOpen());
}

TEST_F(Registry, SearchOfAModeWithoutLineRemovesThePortsLine) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    addCardRow(3, 1, "COM2");
    reload();
    ASSERT_NE(registry()->getOrva(ZTString("COM2")), nullptr);
    registry()->lock();
    registry()->createOrva(7, ZTString("COM2"), 0, client);
    registry()->unlock();
    EXPECT_EQ(registry()->getOrva(ZTString("COM2")), nullptr);
    EXPECT_EQ(lines(), 0);
}

TEST_F(Registry, NoSenderWithoutRowOrWhenOnlyAChainHoldsTheAddress) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    addCardRow(3, 1, "COM2");
    setSender(3);
    reload();
    ASSERT_EQ(lines(), 1);
    EXPECT_EQ(registry()->getSenderSMS(), nullptr);
    EXPECT_FALSE(registry()->hasSenderSMS());

    tdb->exec("DELETE FROM config WHERE name='senderSMS'");
    registry()->setSenderSMS();
    EXPECT_EQ(registry()->getSenderSMS(), nullptr);
    registry()->sendSMS(ZTString("123456789"), ZTString("text"));
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 0u);
}

TEST_F(Registry, SenderIsTheGsmModuleCardAndFollowsItsReplacement) {
    FakeSerialDevice dev;
    dev.mapAs("GSM1");
    auto* gsm = new GsmRegistry(kontener.get());
    kontener->setOrvaSystem(gsm);
    addCardRow(2, 7, "GSM1");
    setSender(2);
    reload();
    ASSERT_EQ(lines(), 1);
    Card* first = registry()->getSenderSMS();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, registry()->getOrva(ZTString("GSM1"))->getCard(2));
    EXPECT_TRUE(registry()->hasSenderSMS());
    registry()->sendSMS(ZTString("123456789"), ZTString("text"));
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 1u);

    // A search replaces the sender's line: the new card is named and the old
    // one is freed (ASan reports any later use of it).
    registry()->lock();
    registry()->createOrva(OrvaSystem::GSM, ZTString("GSM1"), 2, client);
    registry()->unlock();
    Card* second = registry()->getSenderSMS();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, registry()->getOrva(ZTString("GSM1"))->getCard(2));
    EXPECT_EQ(second->getKind(), CARD_GSM);
    EXPECT_EQ(gsm->built, 2);
}

// A workstation gone while its reload or search runs (every text to it
// raises what a lost connection raises): its first progress text is the
// only one tried, so a silent one costs a single wait, and the lines are
// built as if it had taken every text.
TEST_F(Registry, AnAskerThatIsGoneCostsOneTextAndNoLine) {
    FakeSerialDevice com2, com3;
    addAnsweringChains(com2, com3);
    int tried = 0;
    kontener->onSendToClient = [&](CClient*, const std::string&) {
        ++tried;
        ORVA_THROW(SocketException, "gone");
    };
    const struct {
        const char* name;
        std::function<void()> rebuild;
    } cases[] = {
        {"reload of two lines", [&] { kontener->onInitOrva(client); }},
        {"search on one port", [&] { registry()->createOrva(OrvaSystem::CARDS, ZTString("COM2"), 0, client); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tried = 0;
        c.rebuild();
        EXPECT_EQ(tried, 1);
        ASSERT_EQ(lines(), 2);
        for (const auto& [port, address] : {std::pair{"COM2", 3}, std::pair{"COM3", 5}}) {
            Orva* line = registry()->getOrva(ZTString(port));
            ASSERT_NE(line, nullptr) << port;
            ASSERT_NE(line->getCard(address), nullptr) << port;
            EXPECT_FALSE(line->getCard(address)->getStateCard()->isSetFlag(STATE_NOT_ANSWERING)) << port;
        }
    }
    kontener->onSendToClient = nullptr;
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE SS='04'"), 0);  // no card reported missing
    com2.finish();
    com3.finish();
}

// An asker slow to acknowledge: all texts of one rebuild share one
// acknowledgement wait (21 slices) for it. Once its slow replies have used
// that up, the texts left are dropped; the lines are built all the same.
TEST_F(Registry, AnAskerSlowToAcknowledgeIsGivenOneWaitInAll) {
    ScopedTiming slice("client_slice", 20);  // one wait: 420 ms
    FakeSerialDevice com2, com3;
    addAnsweringChains(com2, com3);
    int prompt = 0;
    kontener->onSendToClient = [&](CClient*, const std::string&) { ++prompt; };
    kontener->onInitOrva(client);
    int tried = 0;
    kontener->onSendToClient = [&](CClient*, const std::string&) {
        ++tried;
        orva::Clock::sleepMs(150);
    };
    kontener->onInitOrva(client);
    kontener->onSendToClient = nullptr;
    // 150 ms a text: the third uses the wait up (fewer on a slow machine).
    EXPECT_GE(prompt, 4);
    EXPECT_LE(tried, 3);
    EXPECT_GE(tried, 1);
    EXPECT_EQ(lines(), 2);
    com2.finish();
    com3.finish();
}

TEST_F(Registry, ClockGoesToEveryLine) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    addCardRow(3, 1, "COM2");
    reload();
    ASSERT_EQ(lines(), 1);
    dev.readFor(50);  // the identification
    const Date now(ZTString("now"));
    if (!OrvaCards::isClockTime(now.getHour(), now.getMinute())) GTEST_SKIP() << "the chain's quiet minutes";
    registry()->setClock();
    EXPECT_NE(dev.readFor(200).find(std::string("\0CLK", 4)), std::string::npos);
}

}  // namespace
}  // namespace linetest
