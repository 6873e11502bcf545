// The standalone GSM module's line against a scripted module on a
// pseudo-terminal: search, polling, SMS out and in, silence and restart.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>

#include "Card/GsmCard.h"
#include "Card/OrvaGsm.h"
#include "DeviceLineTestSupport.h"
#include "GsmModuleModel.h"
#include "GsmPdu.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

using orva::test::FakeSerialDevice;
using linetest::DeviceLineTest;

namespace {

// The frames of the line, as the module receives them.
const std::string kTest = "$009F\r\n";
const std::string kOrvaOn = "$0C8C\r\n";
const std::string kPoll = "$059A\r\n";
const std::string kReadSms = "$0699\r\n";
const std::string kDeleteSms = "$0798\r\n";
const std::string kRestart = "$0F0200C7\r\n";
// The module's identification: "1234" as four bytes.
const std::string kIdentity = "$8031323334";

// A status message (26 characters): A with signal level 4, then B.
std::string status(const std::string& b, const std::string& number = "") {
    std::string s = "$85" "00" "80" + b + number;
    s.resize(3 + 26, 'F');
    return s;
}

std::string frame(int code, const ByteArray* data) {
    const ByteArray f = GsmCard::getCommand(0, CARD_GSM, code, data);
    return std::string(f.getArray(), static_cast<size_t>(f.getLength()));
}

class GsmLineThreaded : public DeviceLineTest {
protected:
    // A line that found its module at address 0 and polls it.
    std::unique_ptr<OrvaGsm> foundLine() {
        auto line = std::make_unique<OrvaGsm>(ZTString(kPort), 0, registry());
        EXPECT_TRUE(init(*line, true));
        return line;
    }
    GsmCard* cardOf(OrvaGsm& line) { return dynamic_cast<GsmCard*>(line.getCard(0)); }
};

TEST_F(GsmLineThreaded, ASearchFindsTheModemByItsIdentificationAndSwitchesMonitoringOnBeforeItPolls) {
    dev.reply(kTest, kIdentity).start();
    auto line = foundLine();
    GsmCard* card = cardOf(*line);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->getKind(), CARD_GSM);
    EXPECT_EQ(card->getVersion().str(), "VKD-5s v. 1234");
    EXPECT_EQ(dev.received().rfind(kTest, 0), 0u);  // the first thing written
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > 0; }));
    const std::string all = dev.received();
    ASSERT_NE(all.find(kOrvaOn), std::string::npos);
    EXPECT_LT(all.find(kOrvaOn), all.find(kPoll));
    line.reset();
    EXPECT_EQ(dev.finish(), "");
}

TEST_F(GsmLineThreaded, ASilentPortIsGivenUpAfterFourAttempts) {
    OrvaGsm line(ZTString(kPort), 0, registry());
    EXPECT_FALSE(init(line, true));
    dev.readFor(50);
    EXPECT_EQ(received(kTest), 4);
    EXPECT_EQ(line.cardCount(), 0);
}

TEST_F(GsmLineThreaded, WhileTheDelayRunsMessagesAreReadButNothingIsWritten) {
    // Passes long enough for the module's answer to a poll to come within
    // the same pass.
    orva::test::ScopedTiming pass(OrvaGsm::kPassPauseSetting, 20, 250);
    // The module answers its first poll with a reset report (80 passes of
    // delay) and at once a call.
    dev.reply(kTest, kIdentity);
    dev.expect(kPoll).answer("$F" + status("C0", "48600100200")).start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE kind=31") == 1; }));
    // Read and stored within the delay, and nothing written since that poll.
    const std::string all = dev.received();
    EXPECT_EQ(received(kPoll), 1);
    EXPECT_EQ(all.substr(all.find(kPoll) + kPoll.size()), "");
    // After the delay the polling goes on.
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > 0; }));
    line.reset();
    EXPECT_EQ(dev.finish(), "");
}

TEST_F(GsmLineThreaded, TheOldestSmsGoesOutAgainUntilTheModuleConfirmsItThenTheNext) {
    std::unique_ptr<ByteArray> first(GsmCard::getSMSCommand("123456789", "pierwszy"));
    std::unique_ptr<ByteArray> second(GsmCard::getSMSCommand("987654321", "drugi"));
    const std::string firstFrame = frame(GSM_SEND_SMS, first.get());
    const std::string secondFrame = frame(GSM_SEND_SMS, second.get());
    ASSERT_EQ(firstFrame.size(), 1 + 2 + 144 + 2 + 2u);
    kontener->getSmsOutbox()->add(first.release());
    kontener->getSmsOutbox()->add(second.release());

    dev.reply(kTest, kIdentity);
    dev.expect(firstFrame).expect(firstFrame, 10000).answer("$88").expect(secondFrame, 10000).start();
    auto line = foundLine();
    cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
    EXPECT_EQ(dev.finish(20000), "");
    line.reset();
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 1u);  // the second waits for its confirmation
    EXPECT_EQ(received("!"), 0);
}

// "How are you?" from 31641600986, which station 0x12's rule "are" turns
// into an event of code 130.
const std::string kSmsPdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

class GsmSmsThreaded : public GsmLineThreaded {
protected:
    void SetUp() override {
        GsmLineThreaded::SetUp();
        addStation(0x12, 0);
        tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (18, '31641600986')");
        tdb->exec("INSERT INTO SMS (GSM_Tel_nr, smstext, smsexact, Q, XYZ, SS, CCC) "
                  "VALUES ('31641600986', 'are', 'false', '1', '130', '01', '002')");
    }
};

TEST_F(GsmSmsThreaded, AnSmsAndItsRulesEventsAreStoredThenItIsDeleted) {
    dev.reply(kTest, kIdentity).reply(kPoll, status("41"), 1).reply(kReadSms, "$86" + kSmsPdu + "\r\n").start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE XYZ='130'") == 1; }));
    line.reset();
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=30"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=30 AND text LIKE '%How are you?%'"), 1);
    // The SMS event, then the rule's event; the deletion after the read.
    EXPECT_LT(std::stoi(tdb->scalar("SELECT id FROM Zdarzenie WHERE kind=30")),
              std::stoi(tdb->scalar("SELECT id FROM Zdarzenie WHERE XYZ='130'")));
    const std::string all = dev.received();
    EXPECT_LT(all.find(kReadSms), all.find(kDeleteSms));
    EXPECT_EQ(received("!"), 0);
}

// refuse_first(): true at its first call only; it notes how many deletes the
// module had received by then.
struct Refusal {
    const FakeSerialDevice* dev;
    std::atomic<int> calls{0};
    std::atomic<int> deletesBefore{-1};
};

void refuseFirst(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* r = static_cast<Refusal*>(sqlite3_user_data(ctx));
    const bool refuse = r->calls.fetch_add(1) == 0;
    if (refuse) r->deletesBefore = DeviceLineTest::occurrences(r->dev->received(), kDeleteSms);
    sqlite3_result_int(ctx, refuse ? 1 : 0);
}

TEST_F(GsmSmsThreaded, AnSmsWhoseRuleEventIsRefusedStaysOnTheModuleAndIsStoredOnceWhenItCanBe) {
    // A trigger refuses the rule's event at its first store only.
    Refusal refusal{&dev};
    ASSERT_EQ(sqlite3_create_function(db.handle(), "refuse_first", 0, SQLITE_UTF8, &refusal, refuseFirst, nullptr,
                                      nullptr),
              SQLITE_OK);
    ASSERT_EQ(db.insertSQL(ZTString("CREATE TRIGGER refuse BEFORE INSERT ON Zdarzenie WHEN NEW.XYZ='130' AND "
                                    "refuse_first() BEGIN SELECT RAISE(ABORT, 'refused'); END;"))
                  .str(),
              "");
    // The module offers the SMS at every status until it is deleted (and
    // answers every read sent before that with it).
    dev.reply(kTest, kIdentity)
        .replyUntil(kPoll, status("41"), kDeleteSms)
        .replyUntil(kReadSms, "$86" + kSmsPdu + "\r\n", kDeleteSms)
        .reply(kPoll, status("40"))
        .start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE XYZ='130'") == 1; }));
    ASSERT_TRUE(waitFor([&] { return received(kDeleteSms) > 0; }));
    // Some more passes, where a second store would show.
    const int polls = received(kPoll);
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > polls + 3; }));
    line.reset();
    EXPECT_EQ(dev.finish(), "");
    // Refused once, with nothing of the SMS deleted then; stored once later.
    EXPECT_GE(refusal.calls.load(), 2);
    EXPECT_EQ(refusal.deletesBefore.load(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=30"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE XYZ='130'"), 1);
    EXPECT_EQ(db.insertSQL(ZTString("DROP TRIGGER refuse;")).str(), "");
}

// The module applies a delete to the SMS it handed out last: the copy read
// right after the delete gets no second one, which could take another SMS.
TEST_F(GsmSmsThreaded, AnSmsOfferedAgainBeforeItsDeleteArrivesIsStoredAndDeletedOnce) {
    // Two reads answered before the delete: the same SMS comes twice.
    const std::string message = "$86" + kSmsPdu + "\r\n";
    dev.reply(kTest, kIdentity).reply(kPoll, status("41"), 1).reply(kReadSms, message + message, 1).start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return received(kDeleteSms) == 1; }));
    // The copy is read in the next pass; the passes after it poll.
    const int polls = received(kPoll);
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > polls + 2; }));
    line.reset();
    EXPECT_EQ(received(kDeleteSms), 1);
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=30"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE XYZ='130'"), 1);
}

TEST_F(GsmLineThreaded, ACallBecomesItsEventAndItsClipRuleEvents) {
    addStation(0x12, 0);
    tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (18, '48600100200')");
    tdb->exec("INSERT INTO SMS (GSM_Tel_nr, smstext, smsexact, Q, XYZ, SS, CCC) "
              "VALUES ('48600100200', 'CLIP', 'true', '1', '140', '01', '003')");
    tdb->exec("INSERT INTO config (name, value, kind, version, time) VALUES ('GSM', 'pass', 0, 'CLIP', 0)");
    dev.reply(kTest, kIdentity).reply(kPoll, status("C0", "48600100200"), 1).start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE XYZ='140'") == 1; }));
    line.reset();
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=31"), 1);
    EXPECT_EQ(received("!"), 0);
}

TEST_F(GsmLineThreaded, ThirtyOneEmptyPassesGiveOneFailureAndTheNextByteOneRestore) {
    dev.reply(kTest, kIdentity).start();
    auto line = foundLine();
    StateCard* state = cardOf(*line)->getStateCard();
    const char* failures = "SELECT count(*) FROM Zdarzenie WHERE XYZ='006' AND linia=0";
    const char* restores = "SELECT count(*) FROM Zdarzenie WHERE XYZ='007' AND linia=0";
    ASSERT_TRUE(waitFor([&] { return count(failures) == 1; }));
    EXPECT_TRUE(state->isSetFlag(STATE_NOT_ANSWERING));
    // Well past the 31st pass: still one.
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > 60; }));
    EXPECT_EQ(count(failures), 1);
    EXPECT_EQ(count(restores), 0);
    EXPECT_EQ(dev.finish(), "");
    dev.send("$8C");  // the module's confirmation of monitoring on
    ASSERT_TRUE(waitFor([&] { return count(restores) == 1; }));
    EXPECT_FALSE(state->isSetFlag(STATE_NOT_ANSWERING));
    line.reset();
    EXPECT_EQ(count(failures), 1);
    EXPECT_EQ(count(restores), 1);
}

// The module's adapter unplugged (its pseudo-terminal closed) and plugged
// in again under the port's name (the name's link points at a new one): a
// line whose card has no no-data time, so no restart ever runs, reads the
// module again after one reopen interval.
TEST_F(GsmLineThreaded, AVanishedPortIsReadAgainWithoutANoDataTime) {
    orva::test::ScopedTiming reopen(OrvaComm::kReopenSetting, 300, 60000);
    FakeSerialDevice second;
    linetest::ReplugPort com12(kPort, dev);
    dev.reply(kTest, kIdentity).start();
    auto line = configuredLine<OrvaGsm>(CARD_GSM, 1, 0);
    ASSERT_TRUE(waitFor([&] { return received(kPoll) > 0; }));
    EXPECT_EQ(dev.finish(), "");
    dev.closeMaster();

    com12.plug(second);
    // The module's first answer on the new port is a call: stored once read.
    second.reply(kPoll, status("C0", "48600100200"), 1).start();
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE kind=31") == 1; }));
    line.reset();
    EXPECT_EQ(second.finish(), "");
}

TEST(GsmRestartProgram, TheArgumentIsThePortNumberAndOnlyDigits) {
    const struct {
        const char* port;
        const char* number;
    } cases[] = {{"COM12", "12"}, {"COM5", "5"}, {"COM", ""}, {"COMx1", ""}, {"/dev/ttyUSB0", ""}, {"COM1;2", ""}};
    for (const auto& c : cases) EXPECT_EQ(OrvaGsm::portNumber(c.port).str(), c.number) << c.port;
}

class GsmRestartThreaded : public GsmLineThreaded {
protected:
    void SetUp() override {
        GsmLineThreaded::SetUp();
        helper = dir.file("helper.sh");
        orva::Settings::get().gsmHelper = helper;
    }
    void TearDown() override {
        orva::Settings::get().gsmHelper = "";
        GsmLineThreaded::TearDown();
    }
    void script(const std::string& body) {
        orva::test::writeFile(helper, "#!/bin/sh\nd=$(dirname \"$0\")\n" + body);
        chmod(helper.c_str(), 0700);
    }
    // A configured module (failure time 1 minute) whose minute runs out
    // every `tickMs` x 60 ms.
    std::unique_ptr<OrvaGsm> configuredLine(int tickMs) {
        tick = std::make_unique<orva::test::ScopedTiming>("card_timer_tick", tickMs, 1000);
        return DeviceLineTest::configuredLine<OrvaGsm>(CARD_GSM, 1, 1);
    }
    orva::test::TempDir dir;
    std::string helper;
    std::unique_ptr<orva::test::ScopedTiming> tick;
};

TEST_F(GsmRestartThreaded, TheProgramGetsThePortNumberAndDeviceThenTheRestartFrameGoesOut) {
    script("printf '%s|%s|%s' \"$1\" \"$ORVA2_GSM_PORT\" \"$ORVA2_GSM_DEVICE\" > \"$d/seen.tmp\"; "
           "mv \"$d/seen.tmp\" \"$d/seen\"\n");
    dev.reply(kTest, kIdentity).start();
    auto line = configuredLine(1);
    ASSERT_TRUE(waitFor([&] { return received(kRestart) >= 1; }, 20000));
    line.reset();
    EXPECT_EQ(orva::test::readFile(dir.file("seen")), "12|COM12|" + dev.slavePath());
}

TEST_F(GsmRestartThreaded, AHangingProgramIsKilledAndTheFrameStillGoesOut) {
    // Long enough for a loaded machine to start the script, short enough for a test.
    orva::test::ScopedTiming wait("process_wait", 1000, 300000);
    script("echo $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"\nexec sleep 60\n");
    dev.reply(kTest, kIdentity).start();
    auto line = configuredLine(1);
    ASSERT_TRUE(waitFor([&] { return received(kRestart) >= 1; }, 20000));
    line.reset();
    const std::string pid = orva::test::readFile(dir.file("pid"));
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(kill(std::stoi(pid), 0), 0);
}

TEST_F(GsmRestartThreaded, APortThatDoesNotReopenKeepsTheLineAndTheNextRunOutTriesAgain) {
    // Passes slow enough that thirty silent ones do not mark the card
    // first: the mark must come from the failed reopen.
    orva::test::ScopedTiming slowPasses("gsm_pass_pause", 30, 250);
    // The first run holds the device while the line tries to reopen it.
    script("if [ ! -e \"$d/ran\" ]; then echo x > \"$d/ran\"; while [ ! -e \"$d/go\" ]; do sleep 0.01; done; fi\n");
    dev.reply(kTest, kIdentity).start();
    auto line = configuredLine(2);
    ASSERT_TRUE(waitFor([&] { return !orva::test::readFile(dir.file("ran")).empty(); }, 20000));
    const int holder = open(dev.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    orva::test::writeFile(dir.file("go"), "");
    const char* failedOpen = "SELECT count(*) FROM Zdarzenie WHERE SS='05'";
    // The line stores the failed-open event, then marks its card: wait for both.
    StateCard* state = line->getCard(0)->getStateCard();
    ASSERT_TRUE(waitFor([&] { return count(failedOpen) >= 1 && state->isSetFlag(STATE_NOT_ANSWERING); }, 20000));
    EXPECT_EQ(line->getPort().str(), kPort);
    const int framesBefore = received(kRestart);
    close(holder);
    ASSERT_TRUE(waitFor([&] { return received(kRestart) > framesBefore; }, 20000));
    line.reset();
}

// The restart opens the port again on the timer's thread while workstation
// commands look lines up by their port's name: the name stays as it was,
// untouched (ThreadSanitizer).
TEST_F(GsmRestartThreaded, LinesAreLookedUpByNameWhileTheModuleRestarts) {
    script("exit 0\n");
    dev.reply(kTest, kIdentity).start();
    tick = std::make_unique<orva::test::ScopedTiming>("card_timer_tick", 1, 1000);
    addCardRow(0, CARD_GSM, kPort, false, 1);
    kontener->onInitOrva(nullptr);
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    auto lookups = std::async(std::launch::async, [&] {
        while (!done) {
            if (registry()->getOrva(ZTString(kPort))) ++found;
        }
    });
    ASSERT_TRUE(waitFor([&] { return received(kRestart) >= 2; }, 20000));
    done = true;
    lookups.get();
    EXPECT_GT(found.load(), 0);
    Orva* line = registry()->getOrva(ZTString(kPort));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->getStreamDataComm()->getName().str(), kPort);
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
}

}  // namespace

namespace {

TEST_F(GsmLineThreaded, TheRegistryBuildsTheModulesLineAndItsCardSendsTheOutbox) {
    addCardRow(0, CARD_GSM, kPort);
    tdb->exec("UPDATE config SET kind=0 WHERE name='senderSMS'");
    std::unique_ptr<ByteArray> record(GsmCard::getSMSCommand("123456789", "alarm"));
    const std::string smsFrame = frame(GSM_SEND_SMS, record.get());
    dev.reply(kTest, kIdentity).expect(smsFrame, 10000).start();
    kontener->onInitOrva(nullptr);
    Orva* line = registry()->getOrva(ZTString(kPort));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->getMode(), OrvaSystem::GSM);
    ASSERT_TRUE(registry()->hasSenderSMS());
    EXPECT_EQ(dynamic_cast<GsmCard*>(line->getCard(0))->getSmsSource(), kontener->getSmsOutbox());
    registry()->sendSMS(ZTString("123456789"), ZTString("alarm"));
    EXPECT_EQ(dev.finish(10000), "");
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
}

// A reload takes the sender's line away and builds it again: an alarm's SMS
// meanwhile is still queued for the sender (the new line sends the outbox),
// so the registry never says there is none while the module stays
// configured.
TEST_F(GsmLineThreaded, AReloadLeavesNoMomentWithoutAnSmsSender) {
    addCardRow(0, CARD_GSM, kPort);
    tdb->exec("UPDATE config SET kind=0 WHERE name='senderSMS'");
    dev.reply(kTest, kIdentity).start();
    kontener->onInitOrva(nullptr);
    ASSERT_TRUE(registry()->hasSenderSMS());
    std::atomic<bool> done{false}, without{false};
    std::thread watch([&] {
        while (!done) {
            if (!registry()->hasSenderSMS()) without = true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    kontener->onInitOrva(nullptr);
    done = true;
    watch.join();
    EXPECT_FALSE(without);
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    EXPECT_EQ(dynamic_cast<GsmCard*>(registry()->getOrva(ZTString(kPort))->getCard(0))->getSmsSource(),
              kontener->getSmsOutbox());
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
    EXPECT_FALSE(registry()->hasSenderSMS());
}

}  // namespace

// Against a module that behaves as one in the field (GsmModuleModel): it
// applies a delete to the SMS it last handed out, confirms a sending late or
// never, sends statuses unasked, and meets noise.
namespace {

using gsmtest::GsmModuleModel;
using gsmtest::Pdu;

class GsmModuleThreaded : public GsmLineThreaded {
protected:
    void TearDown() override {
        module.stop();
        if (failTrigger) {
            EXPECT_EQ(db.insertSQL(ZTString("DROP TRIGGER failing_stores;")).str(), "");
        }
        GsmLineThreaded::TearDown();
    }
    // How often the SMS of that text is stored.
    int stored(const std::string& text) {
        return count("SELECT count(*) FROM Zdarzenie WHERE kind=30 AND text LIKE '%" + text + "%'");
    }
    // From here on every store fails while storesFail is set (an outside
    // lock, a full disk).
    void storesFailWhileSet() {
        ASSERT_EQ(sqlite3_create_function(
                      db.handle(), "stores_failing", 0, SQLITE_UTF8, &storesFail,
                      [](sqlite3_context* ctx, int, sqlite3_value**) {
                          sqlite3_result_int(ctx, static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx))->load());
                      },
                      nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(db.insertSQL(ZTString("CREATE TRIGGER failing_stores BEFORE INSERT ON Zdarzenie WHEN "
                                        "stores_failing() BEGIN SELECT RAISE(ABORT, 'disk full'); END;"))
                      .str(),
                  "");
        failTrigger = true;
    }
    // Waits until the module has answered `more` further polls.
    bool morePolls(int more) {
        const int polls = module.frames(GSM_POLL);
        return waitFor([&] { return module.frames(GSM_POLL) >= polls + more; });
    }
    // Runs the module and its line until the module holds no SMS and has
    // answered three polls more, then stops both.
    void runUntilTheModuleIsEmpty() {
        auto running = module.start();
        auto line = foundLine();
        ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }));
        ASSERT_TRUE(morePolls(3));
    }

    GsmModuleModel module{dev};
    std::atomic<bool> storesFail{false};
    bool failTrigger = false;
};

// SMS A is stored and deleted; the module hands out SMS B after a late copy
// of its answer with A. The copy gets no delete: the module would apply it
// to B, which is not stored yet (and with the stores failing, never would
// be). B leaves the module only once it is stored, and is stored once.
class GsmLateCopyThreaded : public GsmModuleThreaded, public ::testing::WithParamInterface<bool> {};

TEST_P(GsmLateCopyThreaded, TheNextSmsLeavesTheModuleOnlyOnceItIsStored) {
    const bool failing = GetParam();
    const std::string a = Pdu::from("48600100201", "message A").text();
    const std::string b = Pdu::from("48600100201", "message B").text();
    if (failing) storesFailWhileSet();
    module.receive(a);
    module.receive(b);
    module.lateCopyBefore(2);
    std::atomic<int> deletes{0};
    std::atomic<int> goneUnstored{0};
    module.onFrame([&](int code) {
        if (code != GSM_DELETE_SMS) return;
        // A's delete: from here on the stores fail, if they are to.
        if (++deletes == 1 && failing) storesFail = true;
        if (!module.holds(b) && stored("message B") == 0) ++goneUnstored;
    });
    auto running = module.start();
    auto line = foundLine();
    if (failing) {
        // B is offered and read again and again; its store fails each time.
        EXPECT_TRUE(waitFor([&] { return module.handOuts(b) >= 3; }));
        EXPECT_TRUE(module.holds(b));
        EXPECT_EQ(stored("message B"), 0);
        storesFail = false;
    }
    ASSERT_TRUE(waitFor([&] { return stored("message B") == 1 && module.heldCount() == 0; }));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_GE(module.handOuts(b), 1);
    EXPECT_EQ(goneUnstored.load(), 0) << "B left the module before it was stored";
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(stored("message B"), 1);
    EXPECT_EQ(deletes.load(), 2) << "one delete for each SMS stored";
}

INSTANTIATE_TEST_SUITE_P(Stores, GsmLateCopyThreaded, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Failing" : "Working";
                         });

// The module never got the delete of a stored SMS: it offers it again. A
// copy read within the window after the delete gets none (it may be a late
// one); once the window has passed, the SMS is deleted again.
TEST_F(GsmModuleThreaded, AStoredSmsOfferedAgainAfterTheWindowIsDeletedAgain) {
    orva::test::ScopedTiming window(GsmCard::kSmsRepeatWindowSetting, 300);
    const std::string a = Pdu::from("48600100201", "message A").text();
    module.receive(a);
    module.loseDeletes(1);
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(module.frames(GSM_DELETE_SMS), 2);
    EXPECT_GE(module.handOuts(a), 3) << "offered again within the window, and not deleted then";
}

// The module never got the delete of a stored SMS, and the line that
// stored it is gone (a reload, a stop of the server): the module offers the
// SMS again to the line that follows, which knows it from the database. It
// is not stored again; it is deleted once offered again after the window
// (a copy within it may be a late one).
TEST_F(GsmModuleThreaded, AStoredSmsOfferedAgainToTheNextLineIsDeletedNotStoredAgain) {
    orva::test::ScopedTiming window(GsmCard::kSmsRepeatWindowSetting, 300);
    const std::string a = Pdu::from("48600100201", "message A").text();
    module.receive(a);
    module.loseDeletes(1);
    auto running = module.start();
    {
        auto line = foundLine();
        ASSERT_TRUE(waitFor([&] { return stored("message A") == 1 && module.frames(GSM_DELETE_SMS) == 1; }));
    }
    EXPECT_TRUE(module.holds(a));
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(module.frames(GSM_DELETE_SMS), 2);
}

// The module never got the delete of a stored SMS and offers it again at
// each read request: one copy within the window may be a late one, but a
// copy that keeps coming back to the line's own requests is a lost delete.
// It is deleted again at its second return, not once the window is over
// (which held every SMS behind it up for the whole window).
TEST_F(GsmModuleThreaded, AStoredSmsThatKeepsComingBackIsDeletedAgainWithinTheWindow) {
    orva::test::ScopedTiming window(GsmCard::kSmsRepeatWindowSetting, 60000);
    const std::string a = Pdu::from("48600100201", "message A").text();
    const std::string b = Pdu::from("48600100201", "message B").text();
    module.receive(a);
    module.receive(b);
    module.loseDeletes(1);
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(stored("message B"), 1);
    EXPECT_EQ(module.handOuts(a), 3) << "stored, then back once (maybe a late copy), then deleted again";
    EXPECT_EQ(module.frames(GSM_DELETE_SMS), 3);
}

// The module's answer with an SMS damaged on its way, once; no checksum
// guards it. The answer is no SMS: neither stored nor deleted, so the
// module offers the SMS again whole, and it is stored once. Nothing made
// of the damaged text is stored.
struct DamagedAnswer {
    const char* name;
    std::string (*damage)(const std::string& pdu);
};

void PrintTo(const DamagedAnswer& d, std::ostream* os) { *os << d.name; }

class GsmDamagedAnswerThreaded : public GsmModuleThreaded, public ::testing::WithParamInterface<DamagedAnswer> {};

TEST_P(GsmDamagedAnswerThreaded, CostsNotTheSms) {
    const std::string a = Pdu::from("48600100201", "an alarm at the back door").text();
    module.receive(a);
    std::atomic<int> answers{0};
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$86", 0) != 0 || m.size() < 10 || ++answers > 1) return m;
        return "$86" + GetParam().damage(m.substr(3, m.size() - 5)) + "\r\n";
    });
    std::atomic<int> goneUnstored{0};
    module.onFrame([&](int code) {
        if (code == GSM_DELETE_SMS && !module.holds(a) && stored("back door") == 0) ++goneUnstored;
    });
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    EXPECT_EQ(goneUnstored.load(), 0) << "the SMS left the module unstored";
    EXPECT_EQ(stored("an alarm at the back door"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE kind=30"), 1) << "a text made of the damage was stored";
    EXPECT_EQ(module.handOuts(a), 2);
    EXPECT_EQ(module.frames(GSM_DELETE_SMS), 1);
}

std::string lineEndAt(const std::string& pdu, size_t at) { return pdu.substr(0, at) + "\r\n" + pdu.substr(at); }
std::string withoutAt(const std::string& pdu, size_t at, size_t n) { return pdu.substr(0, at) + pdu.substr(at + n); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, GsmDamagedAnswerThreaded,
    ::testing::Values(
        DamagedAnswer{"LineEndAtItsStart", [](const std::string& p) { return lineEndAt(p, 0); }},
        DamagedAnswer{"CutToNothing", [](const std::string&) { return std::string(); }},
        DamagedAnswer{"LineEndAt8", [](const std::string& p) { return lineEndAt(p, 8); }},
        DamagedAnswer{"LineEndAt9", [](const std::string& p) { return lineEndAt(p, 9); }},
        DamagedAnswer{"LineEndAt30", [](const std::string& p) { return lineEndAt(p, 30); }},
        DamagedAnswer{"CutAt12", [](const std::string& p) { return p.substr(0, 12); }},
        DamagedAnswer{"CutAt40", [](const std::string& p) { return p.substr(0, 40); }},
        DamagedAnswer{"CutBeforeItsLastPair", [](const std::string& p) { return p.substr(0, p.size() - 2); }},
        DamagedAnswer{"OneMissing", [](const std::string& p) { return withoutAt(p, p.size() / 2, 1); }},
        DamagedAnswer{"TwoMissing", [](const std::string& p) { return withoutAt(p, p.size() / 2, 2); }},
        DamagedAnswer{"TwoMissingFromTheTime", [](const std::string& p) { return withoutAt(p, 30, 2); }},
        DamagedAnswer{"SixteenMissing", [](const std::string& p) { return withoutAt(p, p.size() / 2, 16); }},
        DamagedAnswer{"OneInserted", [](const std::string& p) { return p.substr(0, 20) + "7" + p.substr(20); }}),
    [](const ::testing::TestParamInfo<DamagedAnswer>& i) { return std::string(i.param.name); });

// A status says an SMS waits when none does; the module answers the read
// request "no SMS" only after its answer time. Meanwhile an SMS comes in.
// The late answer is its own request's: it is never paired with a later
// request, whose hand-out (the new SMS) its delete would take unstored.
TEST_F(GsmModuleThreaded, ALateEmptyAnswerDeletesNotTheNextSms) {
    const std::string b = Pdu::from("48600100201", "message B").text();
    std::mutex lateMutex;
    std::string late;  // held back answers, in order, sent together
    std::chrono::steady_clock::time_point lateAt{};
    std::atomic<bool> staleSent{false};
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$85", 0) == 0 && !staleSent.exchange(true)) {
            std::string stale = m;
            stale[8] = '1';  // status byte B 40 -> 41: an SMS waits
            return stale;
        }
        if (m.rfind("$86", 0) != 0) return m;
        std::lock_guard<std::mutex> g(lateMutex);
        if (late.empty() && lateAt == std::chrono::steady_clock::time_point{}) {
            lateAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
            module.receive(b);
        } else if (late.empty()) {
            return m;
        }
        late += m;
        return std::string();
    });
    module.onTick([&] {
        std::lock_guard<std::mutex> g(lateMutex);
        if (late.empty() || std::chrono::steady_clock::now() < lateAt) return;
        module.sendNow(late);
        late.clear();
    });
    std::atomic<int> goneUnstored{0};
    module.onFrame([&](int code) {
        if (code == GSM_DELETE_SMS && !module.holds(b) && stored("message B") == 0) ++goneUnstored;
    });
    auto running = module.start();
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return module.handOuts(b) > 0 && module.heldCount() == 0; }));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(goneUnstored.load(), 0) << "the SMS left the module unstored";
    EXPECT_EQ(stored("message B"), 1);
}

// Noise in place of the code of the module's identification answer (at the
// line's start, after a stop or a reload): that probe found nothing, and the
// next finds the module. Neither a search nor a configured line's start ends
// on it, which would leave the module unread until the next reload.
class GsmNoisyIdentificationThreaded : public GsmModuleThreaded, public ::testing::WithParamInterface<bool> {};

TEST_P(GsmNoisyIdentificationThreaded, NoiseInTheIdentificationCostsOnlyItsProbe) {
    const bool search = GetParam();
    module.receive(Pdu::from("48600100201", "message A").text());
    std::atomic<int> identifications{0};
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$80", 0) != 0 || ++identifications > 1) return m;
        return std::string("$8\xFF") + m.substr(2);
    });
    auto running = module.start();
    std::unique_ptr<OrvaGsm> line = search ? foundLine() : configuredLine<OrvaGsm>(CARD_GSM);
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(identifications.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(ByStart, GsmNoisyIdentificationThreaded, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Search" : "ConfiguredLine");
                         });

// The same, by when the line before stored it (the database's time): its
// delete went out then, so the window runs from then, not anew from the
// first offer to the next line. Stored longer ago than the window, the SMS
// is deleted at its first offer; stored just now, a copy may still be a
// late one, and it is deleted only once offered again after the window.
struct StoredBeforeCase {
    const char* name;
    int agoSeconds;  // the line before stored it so long before the next line begins
    int windowMs;
    bool deletedAtFirstOffer;
};

void PrintTo(const StoredBeforeCase& c, std::ostream* os) { *os << c.name; }

class GsmStoredBeforeThreaded : public GsmModuleThreaded, public ::testing::WithParamInterface<StoredBeforeCase> {};

TEST_P(GsmStoredBeforeThreaded, TheNextLineCountsTheWindowFromTheStoredTime) {
    const StoredBeforeCase& c = GetParam();
    orva::test::ScopedTiming window(GsmCard::kSmsRepeatWindowSetting, c.windowMs);
    const std::string a = Pdu::from("48600100201", "message A").text();
    module.receive(a);
    module.loseDeletes(1);
    module.onFrame([&](int code) {
        // The first line reads no more after its delete.
        if (code == GSM_DELETE_SMS && module.frames(GSM_DELETE_SMS) == 1) module.loseReads(1000000);
    });
    auto running = module.start();
    {
        auto line = foundLine();
        ASSERT_TRUE(waitFor([&] { return stored("message A") == 1 && module.frames(GSM_DELETE_SMS) == 1; }));
    }
    tdb->exec("UPDATE Zdarzenie SET kiedy=datetime(kiedy, '-" + std::to_string(c.agoSeconds) +
              " seconds') WHERE kind=30");
    const int handOutsBefore = module.handOuts(a);
    module.loseReads(0);
    auto line = foundLine();
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }, 10000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(module.frames(GSM_DELETE_SMS), 2);
    if (c.deletedAtFirstOffer) EXPECT_EQ(module.handOuts(a) - handOutsBefore, 1);
    else EXPECT_GE(module.handOuts(a) - handOutsBefore, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, GsmStoredBeforeThreaded,
                         ::testing::Values(StoredBeforeCase{"TenSecondsAgo", 10, 5000, true},
                                           StoredBeforeCase{"JustNow", 0, 1000, false}),
                         [](const ::testing::TestParamInfo<StoredBeforeCase>& i) { return std::string(i.param.name); });

// Noise inside the module's answer with the SMS (bytes no PDU holds, a
// "$", as many as keep its end where a pair of digits would be): the answer
// cannot be the SMS, so the line neither stores nor deletes it, and the
// module offers it again whole.
TEST_F(GsmModuleThreaded, NoiseInsideAnAnswerWithAnSmsLeavesTheSmsInTheModule) {
    const std::string a = Pdu::from("48600100201", "message A").text();
    module.receive(a);
    int answers = 0;
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$86", 0) != 0 || ++answers > 1) return m;
        return m.substr(0, 12) + std::string("\xFF$\x00\x13", 4) + m.substr(12);
    });
    std::atomic<int> goneUnstored{0};
    module.onFrame([&](int code) {
        if (code == GSM_DELETE_SMS && !module.holds(a) && stored("message A") == 0) ++goneUnstored;
    });
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    EXPECT_EQ(goneUnstored.load(), 0) << "the SMS left the module unstored";
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(module.handOuts(a), 2);
}

// A lone "$" of noise right before the module's answer with the SMS: the
// answer is still read (its own "$" starts it), so the SMS is stored at
// its first hand-out, not after the line has waited out its delay and
// asked again.
TEST_F(GsmModuleThreaded, ALoneDollarBeforeAnAnswerLosesNotTheAnswer) {
    const std::string a = Pdu::from("48600100201", "message A").text();
    module.receive(a);
    module.strayDollarBefore(1);
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    EXPECT_EQ(stored("message A"), 1);
    EXPECT_EQ(module.handOuts(a), 1);
}

// A noise byte every second, with the line's passes and reads at their
// default pauses (250 ms, and a read given up after 6 x 300 ms): here all
// of them a quarter as long, and the SMS pause shortened. Three SMS wait in
// the module; they are all stored, once, within 20 s (5 s here).
TEST_F(GsmModuleThreaded, ThroughANoiseByteEverySecondThreeWaitingSmsAreStoredOnceWithinTwentySeconds) {
    constexpr int kScale = 4;
    orva::test::ScopedTiming passPause(OrvaGsm::kPassPauseSetting, 250 / kScale);
    orva::test::ScopedTiming readPoll(OrvaGsm::kReadPollSetting, 300 / kScale);
    const std::string texts[] = {"first SMS", "second SMS", "third SMS"};
    for (const std::string& text : texts) module.receive(Pdu::from("48600100201", text).text());
    auto running = module.start();
    auto line = foundLine();
    module.noiseEvery(1000 / kScale);
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE kind=30") == 3; }, 20000 / kScale));
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }, 20000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    for (const std::string& text : texts) EXPECT_EQ(stored(text), 1) << text;
}

// The module takes an SMS to send and never confirms it. The line sends it
// again after each delay (80 passes, at least 20 s at the default pauses)
// and polls in between: an SMS that comes in meanwhile is stored before the
// first resend.
TEST_F(GsmModuleThreaded, AnSmsInWhileAnSmsOutIsNeverConfirmedIsStoredBeforeTheResend) {
    kontener->getSmsOutbox()->add(GsmCard::getSMSCommand("123456789", "never confirmed"));
    const std::string incoming = Pdu::from("48600100201", "incoming").text();
    std::atomic<int> sends{0};
    std::atomic<int> storedAtResend{-1};
    module.onFrame([&](int code) {
        if (code != GSM_SEND_SMS) return;
        if (++sends == 1) module.receive(incoming);
        else if (sends == 2) storedAtResend = stored("incoming");
    });
    auto running = module.start();
    auto line = foundLine();
    cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
    ASSERT_TRUE(waitFor([&] { return sends >= 3; }, 20000));
    line.reset();
    EXPECT_EQ(storedAtResend.load(), 1);
    EXPECT_EQ(stored("incoming"), 1);
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 1u) << "still waiting for its confirmation";
    for (const std::string& text : module.sentTexts()) EXPECT_EQ(text, "never confirmed");
}

// The module's confirmation of an SMS sent comes while the line sits in a
// quiet pass's second pause, after it looked for bytes, and the line is
// stopped then (a reload, the server's end). The confirmation is read
// before the line ends: left unread, the next line would send the SMS again.
TEST_F(GsmModuleThreaded, AConfirmationThatCameBeforeAStopIsReadBeforeTheLineEnds) {
    orva::test::ScopedTiming passPause(OrvaGsm::kPassPauseSetting, 1000);
    kontener->getSmsOutbox()->add(GsmCard::getSMSCommand("123456789", "confirmed before the stop"));
    module.confirmSendsAfter(1300);
    std::atomic<bool> confirmed{false};
    module.onMessage([&](const std::string& m) {
        if (m == "$88") confirmed = true;
        return m;
    });
    auto running = module.start();
    auto line = foundLine();
    cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
    // Stopped once the confirmation is on the line, while the line pauses.
    ASSERT_TRUE(waitFor([&] { return confirmed.load(); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line.reset();
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 0u) << "the confirmation was left unread";
}

// Three SMS come in, each an alarm by its station's rule, and each alarm
// sends an SMS. While the first waits for its confirmation the module sends
// a status unasked, and the line reads the next SMS in: that does not end
// the wait. Each subscriber's SMS goes out once.
TEST_F(GsmModuleThreaded, ThreeRuleAlarmsWithAStatusUnaskedSendOneSmsPerSubscriber) {
    // Passes long enough that the 80 of a confirmation wait outlast the
    // module's 200 ms to confirm.
    orva::test::ScopedTiming passPause(OrvaGsm::kPassPauseSetting, 20);
    const std::string subscribers[] = {"Adamski", "Bednarek", "Cichon"};
    for (int i = 0; i < 3; ++i) {
        const int ident = 0x21 + i;
        const std::string number = "4860010030" + std::to_string(i);
        const int sub = addStation(ident, 1);
        tdb->exec("UPDATE Abonent SET imie=?, adres='Polna' WHERE abonent_id=?", {subscribers[i], std::to_string(sub)});
        tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr) VALUES (?, ?)", {std::to_string(ident), number});
        tdb->exec("INSERT INTO SMS (GSM_Tel_nr, smstext, smsexact, Q, XYZ, SS, CCC) "
                  "VALUES (?, 'alarm', 'false', '1', '130', '01', '001')",
                  {number});
        module.receive(Pdu::from(number, "alarm").text());
    }
    addCardRow(0, CARD_GSM, kPort);
    tdb->exec("UPDATE config SET kind=0, beeper='true', version='600100200' WHERE name='senderSMS'");
    module.confirmSendsAfter(200);
    std::atomic<int> sends{0};
    module.onFrame([&](int code) {
        if (code == GSM_SEND_SMS && ++sends == 1) module.sendStatus();
    });
    auto running = module.start();
    kontener->onInitOrva(nullptr);
    ASSERT_NE(registry()->getOrva(ZTString(kPort)), nullptr);
    EXPECT_TRUE(waitFor(
        [&] { return count("SELECT count(*) FROM Zdarzenie WHERE XYZ='130' AND kind=1") == 3; }, 10000));
    EXPECT_TRUE(waitFor([&] { return kontener->getSmsOutbox()->size() == 0 && module.heldCount() == 0; }, 10000));
    ASSERT_TRUE(morePolls(3));
    registry()->lock();
    registry()->clearConfig();
    registry()->unlock();
    const std::vector<std::string> sent = module.sentTexts();
    for (const std::string& name : subscribers) {
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [&](const std::string& t) { return t.find(";" + name + ";") != std::string::npos; }),
                  1)
            << name;
    }
    EXPECT_EQ(sent.size(), 3u);
}

// An SMS sent twice is confirmed twice: sent again by the same line once
// its wait ran out, or by the next line after a reload or stop (the first
// line's confirmation still to come). Both confirmations come together,
// and the second must not drop the next SMS, which was never sent: it goes
// out, once.
class GsmSentTwiceThreaded : public GsmModuleThreaded, public ::testing::WithParamInterface<bool> {};

TEST_P(GsmSentTwiceThreaded, TheSecondConfirmationOfAnSmsSentTwiceDropsNotTheNextSms) {
    const bool byTheNextLine = GetParam();
    // Passes long enough that the first line's wait outlasts its stop.
    orva::test::ScopedTiming passPause(OrvaGsm::kPassPauseSetting, 20);
    kontener->getSmsOutbox()->add(GsmCard::getSMSCommand("123456789", "first"));
    kontener->getSmsOutbox()->add(GsmCard::getSMSCommand("123456789", "second"));
    // The module confirms the first SMS's two sendings together, right
    // after the second, and the next SMS right after it is sent.
    module.onFrame([&](int code) {
        if (code != GSM_SEND_SMS) return;
        const int sends = module.frames(GSM_SEND_SMS);
        if (sends == 2) module.sendNow("$88$88");
        else if (sends == 3) module.sendNow("$88");
    });
    auto running = module.start();
    std::unique_ptr<OrvaGsm> line = foundLine();
    cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
    if (byTheNextLine) {
        ASSERT_TRUE(waitFor([&] { return module.frames(GSM_SEND_SMS) == 1; }));
        line.reset();
        line = foundLine();
        cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
    }
    ASSERT_TRUE(waitFor([&] { return kontener->getSmsOutbox()->size() == 0; }, 10000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(module.sentTexts(), (std::vector<std::string>{"first", "first", "second"}));
}

INSTANTIATE_TEST_SUITE_P(ByWhichLine, GsmSentTwiceThreaded, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "TheNextLine" : "TheSameLine");
                         });

}  // namespace

// Noise on the module's line, as a bad line brings it: five SMS wait in the
// module and three SMS wait to go out while it lasts. The line asks the
// module for one message at a time, and reads every message waiting in a
// pass, so neither asks nor answers pile up: once the noise ends, every SMS
// is stored within 10 s, once, with one delete each (none leaving the module
// before it is stored), and each SMS out goes out once.
namespace {

class GsmNoiseThreaded : public GsmModuleThreaded {
protected:
    void SetUp() override {
        GsmModuleThreaded::SetUp();
        // The passes as in the field, the SMS pause a quarter of its default.
        overrideWaits({{OrvaGsm::kPassPauseSetting, 100}, {OrvaGsm::kReadPollSetting, 300}, {GsmCard::kSmsPauseSetting, 500}});
    }
    void TearDown() override {
        module.stop();
        GsmModuleThreaded::TearDown();
    }
    // The SMS the module receives, the SMS that go out, and a watch on the
    // deletes: each must take an SMS already stored.
    void prepare(int in, int out) {
        for (int i = 0; i < in; ++i) receive();
        for (int i = 0; i < out; ++i) {
            outgoing.push_back("outgoing " + std::to_string(i));
            kontener->getSmsOutbox()->add(GsmCard::getSMSCommand("123456789", outgoing.back()));
        }
        module.confirmSendsAfter(200);
        module.onFrame([this](int code) {
            if (code == GSM_READ_SMS) {
                std::lock_guard<std::mutex> g(readsMutex);
                reads.push_back(std::chrono::steady_clock::now());
            }
            if (code != GSM_DELETE_SMS) return;
            std::lock_guard<std::mutex> g(readsMutex);
            for (const std::string& text : incoming) {
                if (!module.holds(Pdu::from("48600100201", text).text()) && stored(text) == 0) ++goneUnstored;
            }
        });
    }
    // One more SMS the module receives.
    void receive() {
        std::lock_guard<std::mutex> g(readsMutex);
        incoming.push_back("incoming " + std::to_string(incoming.size()));
        module.receive(Pdu::from("48600100201", incoming.back()).text());
    }
    std::unique_ptr<OrvaGsm> startLine() {
        auto line = foundLine();
        cardOf(*line)->setSmsSource(kontener->getSmsOutbox());
        return line;
    }
    // Within 10 s of the noise's end: every SMS stored and gone from the
    // module, every SMS out confirmed.
    bool settledWithinTenSeconds() {
        return waitFor([&] { return module.heldCount() == 0 && kontener->getSmsOutbox()->size() == 0; }, 10000);
    }
    void expectEachOnce(const std::string& what) {
        for (const std::string& text : incoming) EXPECT_EQ(stored(text), 1) << text << " " << what;
        EXPECT_EQ(module.frames(GSM_DELETE_SMS), static_cast<int>(incoming.size())) << "deletes " << what;
        EXPECT_EQ(goneUnstored.load(), 0) << "an SMS left the module before it was stored " << what;
        std::vector<std::string> sent = module.sentTexts();
        for (const std::string& text : outgoing)
            EXPECT_EQ(std::count(sent.begin(), sent.end(), text), 1) << text << " " << what;
    }

    std::vector<std::string> incoming;
    std::vector<std::string> outgoing;
    std::atomic<int> goneUnstored{0};
    // When the module took each read request.
    std::mutex readsMutex;
    std::vector<std::chrono::steady_clock::time_point> reads;
};

struct NoiseCase {
    const char* name;
    int everyMs;   // a noise byte every so often
    int onMs;      // in bursts this long (0: no pauses)
    int offMs;     // apart
    int lastsMs;   // for so long
    int windowMs;  // the repeat window
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class GsmNoiseCases : public GsmNoiseThreaded, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(GsmNoiseCases, EverySmsIsStoredOnceWithinTenSecondsOfTheNoisesEnd) {
    const NoiseCase& c = GetParam();
    orva::test::ScopedTiming window(GsmCard::kSmsRepeatWindowSetting, c.windowMs);
    prepare(5, 3);
    auto running = module.start();
    auto line = startLine();
    module.noiseBursts(c.everyMs, c.onMs, c.offMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.lastsMs));
    module.noiseEvery(0);
    EXPECT_TRUE(settledWithinTenSeconds()) << module.heldCount() << " SMS left in the module";
    ASSERT_TRUE(morePolls(3));
    line.reset();
    expectEachOnce(c.name);
    EXPECT_EQ(module.frames(GSM_READ_SMS), 5) << "one read request for each SMS";
}

// The noise of the field, its long stretches shortened: 20 s of bursts to
// 6 s; a minute of noise to 8 s, with the repeat window shortened as much
// (copies read long after their SMS's delete).
INSTANTIATE_TEST_SUITE_P(Noise, GsmNoiseCases,
                         ::testing::Values(NoiseCase{"Bursts300msOnAndOff", 5, 300, 300, 6000, 5000},
                                           NoiseCase{"AByteEvery5ms", 5, 0, 0, 4000, 5000},
                                           NoiseCase{"AByteEvery20ms", 20, 0, 0, 4000, 5000},
                                           NoiseCase{"AByteEvery100ms", 100, 0, 0, 4000, 5000},
                                           NoiseCase{"ALongStretch", 5, 0, 0, 8000, 700}),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

// SMS A, B and C wait. A and B are stored and deleted; the module then
// answers the read request for C with a late copy of its answer with A first.
// A is not stored again, and its copy gets no delete: the module would
// apply it to C, not yet stored.
TEST_F(GsmNoiseThreaded, ALateCopyOfAnEarlierSmsAfterAnotherWasStoredIsKnown) {
    prepare(3, 0);
    module.lateCopyBefore(3, 1);
    ASSERT_NO_FATAL_FAILURE(runUntilTheModuleIsEmpty());
    expectEachOnce("");
    EXPECT_EQ(module.handOuts(Pdu::from("48600100201", "incoming 2").text()), 1);
}

// An odd noise byte inside the answer with an SMS puts its end between two
// pairs of digits, and the module's confirmation of an SMS out follows it
// at once: the confirmation is still read (its "$" ends the damaged
// answer), so the SMS out is not sent again; the SMS in, offered again,
// is stored once.
TEST_F(GsmNoiseThreaded, AConfirmationRightAfterADamagedAnswerIsRead) {
    prepare(1, 1);
    module.confirmSendsAfter(-1);
    int answers = 0;
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$86", 0) != 0 || ++answers > 1) return m;
        return m.substr(0, 20) + "\xFE" + m.substr(20) + "$88";
    });
    auto running = module.start();
    auto line = startLine();
    EXPECT_TRUE(waitFor([&] { return kontener->getSmsOutbox()->size() == 0 && module.heldCount() == 0; }, 5000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(answers, 2);
    expectEachOnce("");
}

// A message cut short (after its "$8", inside a status), and the module's
// confirmation of an SMS out right after it: the confirmation's "$" where
// the cut message's code or status should be begins the confirmation, which
// is read, so neither SMS out is sent again.
TEST_F(GsmNoiseThreaded, AConfirmationRightAfterACutMessageIsRead) {
    prepare(0, 2);
    module.confirmSendsAfter(-1);
    const size_t cuts[] = {2, 12};  // bytes of the status left, one cut after each send
    size_t cut = 0;
    module.onMessage([&](const std::string& m) {
        if (cut >= 2 || m.rfind("$85", 0) != 0 || module.frames(GSM_SEND_SMS) <= static_cast<int>(cut)) return m;
        return m.substr(0, cuts[cut++]) + "$88";
    });
    auto running = module.start();
    auto line = startLine();
    EXPECT_TRUE(waitFor([&] { return kontener->getSmsOutbox()->size() == 0; }, 8000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_EQ(cut, 2u);
    expectEachOnce("");
}

// A "$" of noise inside a status, before the last characters of its "F"
// padding, reads as "$F", the module's reset report, which would hold the
// line silent for 80 passes (16 s here). The digits after the "F", or the
// status that "$" cut short, show it is none: the line polls on, and the
// SMS waiting is stored at once.
// So too when noise in place of the status's code keeps the line from
// reading the status at all.
struct DollarInPadding {
    const char* name;
    size_t beforeTheEnd;  // characters of the status after the "$"
    bool noiseForCode;    // a noise byte before the status's code too
};

void PrintTo(const DollarInPadding& c, std::ostream* os) { *os << c.name; }

class GsmDollarInPaddingThreaded : public GsmNoiseThreaded, public ::testing::WithParamInterface<DollarInPadding> {};

TEST_P(GsmDollarInPaddingThreaded, IsNoResetReport) {
    const DollarInPadding& c = GetParam();
    prepare(1, 0);
    std::atomic<int> statuses{0};
    module.onMessage([&](const std::string& m) {
        if (m.rfind("$85", 0) != 0 || ++statuses > 1) return m;
        const std::string status = m.substr(0, m.size() - c.beforeTheEnd) + "$" + m.substr(m.size() - c.beforeTheEnd);
        return c.noiseForCode ? "$8\xD6" + status.substr(2) : status;
    });
    auto running = module.start();
    auto line = startLine();
    EXPECT_TRUE(waitFor([&] { return module.heldCount() == 0; }, 5000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    EXPECT_GE(statuses.load(), 2);
    expectEachOnce("");
}

INSTANTIATE_TEST_SUITE_P(Cases, GsmDollarInPaddingThreaded,
                         ::testing::Values(DollarInPadding{"ThreeBeforeTheEnd", 3, false},
                                           DollarInPadding{"BeforeTheLastF", 1, false},
                                           DollarInPadding{"BeforeTheLastFOfAnUnreadStatus", 1, true}),
                         [](const ::testing::TestParamInfo<DollarInPadding>& i) { return std::string(i.param.name); });

// SMS A is stored and deleted by a line that then goes (a reload, a
// stop); the next line's read request is answered by a late copy of A's
// answer before B's. The copy, known from the database, gets no delete,
// which the module would apply to B before it is stored.
TEST_F(GsmNoiseThreaded, ALateCopyReadByTheNextLineTakesNoSmsUnstored) {
    prepare(2, 0);
    module.lateCopyBefore(2, 1);
    module.onFrame([&](int code) {
        // The first line reads no more after A's delete.
        if (code == GSM_DELETE_SMS && module.frames(GSM_DELETE_SMS) == 1) module.loseReads(1000000);
        if (code != GSM_DELETE_SMS) return;
        for (const std::string& text : incoming)
            if (!module.holds(Pdu::from("48600100201", text).text()) && stored(text) == 0) ++goneUnstored;
    });
    auto running = module.start();
    {
        auto first = startLine();
        ASSERT_TRUE(waitFor([&] { return module.frames(GSM_DELETE_SMS) == 1; }));
    }
    module.loseReads(0);
    auto line = startLine();
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }, 10000));
    ASSERT_TRUE(morePolls(3));
    line.reset();
    expectEachOnce("");
}

// The module never got a read request: the line asks again once the
// module's answer time has passed, and not before.
TEST_F(GsmNoiseThreaded, AReadRequestLostIsSentAgainOnceTheAnswerTimeHasPassed) {
    orva::test::ScopedTiming answerTime(GsmCard::kAnswerTimeSetting, 1500);
    prepare(1, 0);
    module.loseReads(1);
    auto running = module.start();
    auto line = startLine();
    ASSERT_TRUE(waitFor([&] { return module.frames(GSM_READ_SMS) == 1; }));
    // Statuses the module sends unasked meanwhile ask for no other read.
    module.sendStatus();
    module.sendStatus();
    ASSERT_TRUE(waitFor([&] { return module.heldCount() == 0; }));
    {
        std::lock_guard<std::mutex> g(readsMutex);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_GE(reads[1] - reads[0], std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(morePolls(3));
    line.reset();
    expectEachOnce("");
    EXPECT_EQ(module.frames(GSM_READ_SMS), 2);
}

}  // namespace

// Noise placed at random, drawn from a seed: stretches of quiet and of noise
// of every kind above, while SMS come in, SMS go out, and the module now and
// then never gets a read request. The same promises hold for up to five
// SMS in; as the noise may end before the line has read any, the SMS pause
// and the answer time are shortened, so that what is measured is the
// noise's harm, not their length. Two seeds here; ORVA_GSM_NOISE_SEED (the first) and
// ORVA_GSM_NOISE_SEEDS (how many) run others.
namespace {

std::vector<unsigned> noiseSeeds() {
    const char* first = std::getenv("ORVA_GSM_NOISE_SEED");
    const char* many = std::getenv("ORVA_GSM_NOISE_SEEDS");
    const unsigned from = first ? static_cast<unsigned>(std::strtoul(first, nullptr, 10)) : 1;
    const unsigned n = many ? static_cast<unsigned>(std::strtoul(many, nullptr, 10)) : 2;
    std::vector<unsigned> seeds;
    for (unsigned i = 0; i < n; ++i) seeds.push_back(from + i);
    return seeds;
}

class GsmNoiseSeeds : public GsmNoiseThreaded, public ::testing::WithParamInterface<unsigned> {};

TEST_P(GsmNoiseSeeds, NoisePlacedAtRandomLosesNoSmsAndDoublesNone) {
    const unsigned seed = GetParam();
    RecordProperty("noise_seed", std::to_string(seed));
    std::mt19937 draw(seed);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(draw); };
    orva::test::ScopedTiming smsPause(GsmCard::kSmsPauseSetting, 200);
    orva::test::ScopedTiming answerTime(GsmCard::kAnswerTimeSetting, 1000);
    const int first = between(1, 4);
    const int later = between(0, std::min(2, 5 - first));
    prepare(first, between(0, 3));
    if (between(0, 3) == 0) module.loseReads(1);
    auto running = module.start();
    auto line = startLine();
    const int stretches = between(2, 5);
    const int arrivals[] = {between(0, stretches - 1), between(0, stretches - 1)};
    std::string story;
    for (int i = 0; i < stretches; ++i) {
        for (int a = 0; a < later; ++a) {
            if (arrivals[a] == i) receive();
        }
        static const int kGaps[] = {0, 5, 20, 100};
        const int every = kGaps[between(0, 3)];
        const bool bursts = between(0, 1) == 1;
        const int on = bursts ? between(50, 400) : 0;
        const int off = bursts ? between(50, 400) : 0;
        const int lasts = between(100, 1500);
        module.noiseBursts(every, on, off);
        story += " " + std::to_string(every) + "/" + std::to_string(on) + "/" + std::to_string(off) + "x" +
                 std::to_string(lasts);
        std::this_thread::sleep_for(std::chrono::milliseconds(lasts));
    }
    module.noiseEvery(0);
    const std::string what = "(seed " + std::to_string(seed) + ":" + story + ")";
    EXPECT_TRUE(settledWithinTenSeconds()) << module.heldCount() << " SMS left in the module " << what;
    ASSERT_TRUE(morePolls(3)) << what;
    line.reset();
    expectEachOnce(what);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GsmNoiseSeeds, ::testing::ValuesIn(noiseSeeds()));

}  // namespace
