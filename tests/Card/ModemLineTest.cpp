// The answering modem's line against a scripted modem on a pseudo-terminal:
// rings and answering, a call's session and hang-up, the modem check, the search.
#include <atomic>
#include <iterator>

#include "Card/ModemCard.h"
#include "Card/OrvaModem.h"
#include "DeviceLineTestSupport.h"
#include "IO/StreamDataComm.h"

using orva::test::FakeSerialDevice;
using linetest::DeviceLineTest;
using orva::test::TestKontener;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kProbe = std::string("\0ATE0V1Q0S0\r\n", 13);
const std::string kAt = std::string("\0AT\r\n", 5);
const std::string kAtz = std::string("\0ATZ\r\n", 6);
const std::string kAta = std::string("\0ATA\r\n", 6);

std::string le32(int32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}
// A picture device's serial frame around a plain payload.
std::string frame(const std::string& payload) {
    const int32_t n = static_cast<int32_t>(payload.size());
    return "\xFF\xFF" + le32(n) + le32(~n) + payload;
}

class ModemLineThreaded : public DeviceLineTest {
protected:
    // Every 20th pass checks the modem and clears its input first, which
    // takes a ring that comes just then: passes long enough that the test's
    // rings fall between two checks.
    void SetUp() override {
        DeviceLineTest::SetUp();
        quiet = std::make_unique<orva::test::ScopedTiming>(OrvaModem::kQuietPauseSetting, 20, 1);
    }
    void TearDown() override {
        OrvaModem::setCallSession(nullptr);
        quiet.reset();
        DeviceLineTest::TearDown();
    }
    std::unique_ptr<orva::test::ScopedTiming> quiet;
    std::unique_ptr<OrvaModem> configuredLine(int ring) { return DeviceLineTest::configuredLine<OrvaModem>(CARD_MODEM, ring); }
};

TEST_F(ModemLineThreaded, WithRingSettingOneTheFirstRingIsAnswered) {
    dev.reply(kProbe, kOk).reply(kAt, kOk);
    dev.expect(kAt).pause(50).answer("\r\nRING\r\n").expect(kAta).start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_EQ(received(kAta), 1);
}

TEST_F(ModemLineThreaded, WithRingSettingThreeTheThirdRingOfALaterCallIsAnswered) {
    orva::test::ScopedTiming connect("modem_connect_wait", 20, 15000);
    // The rings come right after a check, well before the next.
    dev.reply(kProbe, kOk).reply(kAt, kOk).reply(kAta, "\r\nNO CARRIER\r\n");
    // The first call after start is answered at its first ring (the count
    // starts high); the next call at its third.
    dev.expect(kAt).pause(50).answer("RING\r\n").expect(kAta).expect(kProbe, 5000).pause(30);
    dev.answer("RING\r\n").pause(20).answer("RING\r\n").pause(20).answer("RING\r\n").expect(kAta).start();
    auto line = configuredLine(3);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_EQ(received(kAta), 2);
    int ringing = 0;
    for (const TestKontener::Notice& n : notices("CARD")) {
        if (n.text.find("||8||") != std::string::npos) ++ringing;
    }
    EXPECT_EQ(ringing, 2);
}

TEST_F(ModemLineThreaded, AConnectedCallRunsTheSessionThenClearsTheKeyAndHangsUp) {
    orva::test::ScopedTiming connect("modem_connect_wait", 2000, 15000);
    std::atomic<bool> ran{false};
    OrvaModem::setCallSession([&](CKontener*, OrvaModem* l) {
        StreamDataComm* stream = l->getStreamDataComm();
        stream->setEnigma(ZTString("0123456789abcdef0123456789abcdef"));
        stream->sendHeaderData(ByteArray("picture"));
        ran = true;
    });
    dev.reply(kProbe, kOk).reply(kAt, kOk).reply(kAta, "\r\nCONNECT 9600\r\n").reply("+++", kOk).reply(kAtz, kOk);
    dev.expect(kAt).pause(50).answer("\r\nRING\r\n").expect("+++").expect("ATH").expect(kAtz).expect(kProbe);
    dev.expect(kAt).expect(kAtz).start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    EXPECT_TRUE(ran.load());
    {
        OrvaComm::PortHold hold(line.get());
        EXPECT_FALSE(line->getStreamDataComm()->hasEnigma());
    }
    line.reset();
    const std::string all = dev.received();
    const size_t plus = all.find("+++");
    ASSERT_NE(plus, std::string::npos);
    EXPECT_EQ(all.substr(plus, 6), "+++ATH");  // neither with an address byte or a line end
}

// Replies of the modem queued before its connection report (a RING that
// crossed the "ATA", an OK the line had not read yet) are passed over: the
// call is connected and its session runs, instead of the modem being left
// in the call while the line reads the device's frames as modem replies.
TEST_F(ModemLineThreaded, ARingOrOkBeforeTheConnectionReportStillConnects) {
    orva::test::ScopedTiming connect("modem_connect_wait", 2000, 15000);
    std::atomic<bool> ran{false};
    OrvaModem::setCallSession([&](CKontener*, OrvaModem*) { ran = true; });
    dev.reply(kProbe, kOk).reply(kAt, kOk).reply("+++", kOk).reply(kAtz, kOk);
    dev.expect(kAt).pause(50).answer("\r\nRING\r\n").expect(kAta);
    dev.answer("\r\nOK\r\n\r\nRING\r\n\r\nCONNECT 38400\r\n").expect("+++").start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_TRUE(ran.load());
}

// A picture device answers each frame of the server at once: each of its
// frames is read as its bytes arrive, not at the end of the line's poll,
// however long that is.
TEST_F(ModemLineThreaded, EachFrameOfACallIsReadAsItArrives) {
    orva::test::ScopedTiming connect("modem_connect_wait", 2000, 15000);
    orva::test::ScopedTiming poll(OrvaModem::kReadPollSetting, 3000, 1000);
    OrvaModem::setCallSession([&](CKontener*, OrvaModem* l) {
        StreamDataComm* stream = l->getStreamDataComm();
        for (int i = 0; i < 3; ++i) {
            stream->readHeaderData();
            stream->sendHeaderData(ByteArray("#OK"));
        }
    });
    dev.reply(kProbe, kOk).reply(kAt, kOk).reply(kAta, "\r\nCONNECT 38400\r\n").reply("+++", kOk).reply(kAtz, kOk);
    dev.expect(kAt).pause(50).answer("\r\nRING\r\n").expect(kAta);
    // The device thinks a little before each frame, so the line's read
    // finds nothing yet and waits; each answer must come well within a poll.
    for (int i = 0; i < 3; ++i) dev.pause(100).answer(frame("KAL")).expect(frame("#OK"), 1000);
    dev.expect("+++").start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
}

TEST_F(ModemLineThreaded, NoCarrierGetsNothing) {
    dev.reply(kProbe, kOk).reply(kAt, kOk);
    dev.expect(kAt).pause(50).answer("\r\nNO CARRIER\r\n").pause(200).start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_EQ(received(kAta), 0);
    EXPECT_EQ(received("+++"), 0);
}

TEST_F(ModemLineThreaded, AnUnpluggedModemGivesOneFailureAndPluggedBackOneRestore) {
    dev.reply(kAt, kOk);
    // The probe, then the initialisation's setting (its reply is cleared),
    // then the first check unanswered and the second answered.
    dev.expect(kProbe).answer(kOk).expect(kProbe).expect(kProbe, 10000).expect(kProbe, 10000).answer(kOk).start();
    auto line = configuredLine(1);
    const char* failures = "SELECT count(*) FROM Zdarzenie WHERE text='L88'";
    const char* restores = "SELECT count(*) FROM Zdarzenie WHERE text='L89'";
    ASSERT_TRUE(waitFor([&] { return count(restores) == 1; }, 20000));
    EXPECT_EQ(dev.finish(), "");
    line.reset();
    EXPECT_EQ(count(failures), 1);
    EXPECT_EQ(count(restores), 1);
}

// A line stopped (the server's stop, a reload) while its modem check waits
// for the reply: the check was cut short, which says nothing of the modem,
// so no modem failure is raised.
TEST_F(ModemLineThreaded, ALineStoppedDuringTheCheckRaisesNoFailure) {
    // The check waits long for its first reply (100 steps of 30 ms): the
    // stop comes well within that wait.
    orva::test::ScopedTiming ackStep(CRS::kAckStepSetting, 30, 5);
    dev.reply(kAt, kOk);
    // The probe, the initialisation's setting, then the check, unanswered.
    dev.expect(kProbe).answer(kOk).expect(kProbe).expect(kProbe, 10000).start();
    auto line = configuredLine(1);
    EXPECT_EQ(dev.finish(10000), "");
    line.reset();
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE text='L88'"), 0);
}

// A RING that comes just before the OK to the modem check is a call, no
// failure: it counts toward the ring setting as a ring of a pass does, and
// the check is answered by the OK after it.
TEST_F(ModemLineThreaded, ARingBeforeTheOkOfTheCheckIsACallNotAFailure) {
    const char* failures = "SELECT count(*) FROM Zdarzenie WHERE text='L88'";
    struct Case {
        const char* what;
        int ring;
        int ringNow;
        const char* before;  // what the modem sends before the check's OK
        int answeredAt;      // the rings of the pass after the check that make "ATA"
    } cases[] = {
        {"the ring that reaches the setting", 1, 0, "\r\nRING\r\n", 0},
        {"a ring below the setting, two more in passes", 3, 0, "\r\nRING\r\n", 2},
    };
    // A loaded machine may be slow to let the modem answer: the
    // initialisation's confirmed "AT" and the check wait long for it.
    orva::test::ScopedTiming ackStep(CRS::kAckStepSetting, 30, 5);
    const char* ports[] = {"COM14", "COM15"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        FakeSerialDevice modem;
        modem.mapAs(ports[i]);
        modem.reply(kAt, kOk).reply(kAta, "\r\nNO CARRIER\r\n");
        // The probe, the initialisation (its setting's reply is cleared),
        // then the first check.
        modem.expect(kProbe).answer(kOk).expect(kProbe).expect(kAt).expect(kProbe, 10000).answer(c.before + kOk);
        for (int r = 0; r < c.answeredAt; ++r) modem.pause(30).answer("\r\nRING\r\n");
        modem.expect(kAta).start();
        auto line = DeviceLineTest::configuredLine<OrvaModem>(CARD_MODEM, c.ring, 0, ports[i]);
        {
            OrvaComm::PortHold hold(line.get());
            static_cast<ModemCard*>(line->cardAt(0))->setRingNow(c.ringNow);
        }
        EXPECT_EQ(modem.finish(10000), "");
        line.reset();
        EXPECT_EQ(occurrences(modem.received(), kAta), 1);
        EXPECT_EQ(count(failures), 0);
    }
}

TEST_F(ModemLineThreaded, ASearchFindsAModemThatAnswersOkAndNothingOnASilentPort) {
    {
        dev.reply(std::string("\x02" "ATE0V1Q0S0\r\n"), kOk).start();
        OrvaModem line(ZTString(kPort), 2, registry());
        EXPECT_TRUE(init(line, true, client));
        ASSERT_EQ(line.cardCount(), 1);
        EXPECT_EQ(line.cardAt(0)->getKind(), CARD_MODEM);
        EXPECT_EQ(line.cardAt(0)->getAddress(), 2);
        EXPECT_EQ(line.cardAt(0)->getVersion().str(), "MODEM");
        EXPECT_EQ(dev.finish(), "");
    }
    FakeSerialDevice silent;
    silent.mapAs("COM13");
    OrvaModem line(ZTString("COM13"), 2, registry());
    EXPECT_FALSE(init(line, true, client));
    EXPECT_EQ(line.cardCount(), 0);
    // The progress the asking workstation saw: the probe, then the modem's
    // own type; on the silent port the probe, then the error.
    EXPECT_EQ(kontener->clientTexts(client),
              (std::vector<std::string>{"##COM12||2||0||EMPTY||2||$$", "##COM12||2||0||MODEM||2||$$",
                                        "##COM13||2||0||EMPTY||2||$$", "##COM13||2||0||ERROR||2||$$"}));
}

}  // namespace
