// The scripted fake device itself, as the receiver tests rely on it.
#include "support/FakeSerialDevice.h"

#include <gtest/gtest.h>

#include "support/FakeCardChain.h"

#include "IO/CRS.h"
#include "IO/SerialTestUtil.h"

using orva::test::bytesOf;
using orva::test::FakeCardChain;
using orva::test::FakeSerialDevice;
using orva::test::textOf;

namespace {

TEST(FakeSerialDeviceThreaded, RepeatsItsReportUntilAcknowledged) {
    FakeSerialDevice dev;
    dev.mapAs("COM4");
    CRS port;
    port.setTimeOut(50);  // six empty polls outlast many 20 ms repeat periods
    ASSERT_TRUE(port.open("COM4"));

    dev.expect("\x01STT").repeatUntil("\x01" "E1", 20, "\x01!").answer("bye").start();
    ASSERT_TRUE(port.write(bytesOf("\x01STT")));
    EXPECT_EQ(textOf(port.read(3)), "\x01" "E1");
    EXPECT_EQ(textOf(port.read(3)), "\x01" "E1") << "not acknowledged yet: sent again";
    ASSERT_TRUE(port.write(bytesOf("\x01!")));
    EXPECT_EQ(dev.finish(), "");
    // Repeats sent before the acknowledgement arrived may still come first.
    std::string rest;
    while (rest.size() < 64 && (rest.size() < 3 || rest.compare(rest.size() - 3, 3, "bye") != 0)) {
        rest += textOf(port.read(1));
    }
    EXPECT_EQ(rest.substr(rest.size() - 3), "bye");
    EXPECT_GE(dev.repeats(), 2);
    EXPECT_EQ(dev.received(), "\x01STT\x01!");
}

TEST(FakeSerialDeviceThreaded, ReportsTheStepThatWasNotMet) {
    {
        FakeSerialDevice dev;
        dev.expect("never", 30).start();
        EXPECT_EQ(dev.finish(), "step 1: expected [6E 65 76 65 72] within 30 ms, pending []");
    }
    {
        FakeSerialDevice dev;
        dev.repeatUntil("R", 10, "ACK", 50).start();
        EXPECT_EQ(dev.finish(), "step 1: no acknowledgement [41 43 4B] within 50 ms");
        EXPECT_GE(dev.repeats(), 2);
    }
}

TEST(FakeSerialDeviceThreaded, HangUpEndsTheLineForThePort) {
    FakeSerialDevice dev;
    dev.mapAs("COM4");
    CRS port;
    ASSERT_TRUE(port.open("COM4"));
    dev.answer("last").hangUp().start();
    EXPECT_EQ(dev.finish(), "");
    EXPECT_FALSE(dev.masterOpen());
    EXPECT_FALSE(port.write(bytesOf("x")));
}

TEST(FakeSerialDeviceThreaded, StandingRepliesAnswerEachTimeTheirBytesArrive) {
    FakeSerialDevice dev;
    dev.mapAs("COM4");
    CRS port;
    port.setTimeOut(50);
    ASSERT_TRUE(port.open("COM4"));

    // The script and the standing replies see the same bytes; the limited
    // reply stops after its two answers; the replies go on after the script.
    dev.reply("POLL", "st").reply("ATZ", "OK", 2).expect("POLL").answer("!").start();
    ASSERT_TRUE(port.write(bytesOf("PO")));
    ASSERT_TRUE(port.write(bytesOf("LL")));  // a trigger split over two writes
    std::string first = textOf(port.read(3));
    EXPECT_TRUE(first == "st!" || first == "!st") << first;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(port.write(bytesOf("POLL")));
        EXPECT_EQ(textOf(port.read(2)), "st") << i;
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(port.write(bytesOf("ATZ")));
    EXPECT_EQ(textOf(port.read(4)), "OKOK");
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(dev.replies(), 6);
    EXPECT_EQ(port.queue_in(), 0) << "the third ATZ is not answered";

    ASSERT_TRUE(port.write(bytesOf("POLL")));
    EXPECT_EQ(orva::test::failureOf<CommException>([&] { port.read(1); }), "Comm timeout")
        << "nothing is served after finish()";
}

// Card 3 of the test chain on COM2, identified by the line's port.
class FakeCardChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.mapAs("COM2");
        port.setTimeOut(200);
        ASSERT_TRUE(port.open("COM2"));
        ASSERT_TRUE(port.write(bytesOf("\x03RNG")));
        EXPECT_FALSE(card.serve(7));
        ASSERT_EQ(textOf(port.read(3)), "\x03r5");
    }

    FakeSerialDevice dev;
    CRS port;
    FakeCardChain card{&dev};
};

// A card repeats only a report it has not been acknowledged for. An
// acknowledgement that came while the card waited to repeat is taken
// before it sends again: a copy sent after it would reach the line after
// the acknowledgement, be acknowledged again as a repeat, and that second
// acknowledgement would be taken for the card's next report, which the line
// has not stored.
TEST_F(FakeCardChainTest, AnAcknowledgementThatCameBetweenCopiesEndsTheReportWithoutAnotherCopy) {
    for (bool repeats : {false, true}) {
        SCOPED_TRACE(repeats ? "repeat()" : "serve()");
        const int report = repeats ? 8 : 7;
        EXPECT_FALSE(repeats ? card.repeat(report, 20) : card.serve(report));
        EXPECT_EQ(textOf(port.read(static_cast<int>(FakeCardChain::report(report).size()))),
                  FakeCardChain::report(report));
        ASSERT_TRUE(port.write(bytesOf("\x03!")));
        EXPECT_TRUE(repeats ? card.repeat(report, 20) : card.serve(report));
        EXPECT_EQ(port.queue_in(), 0) << "a copy sent after its acknowledgement";
    }
}

// The line's clock (00 "CLK", hour, minute, day, month in BCD) can hold the
// bytes of an acknowledgement: at 03:21, or in minute 3 of the 21st. The card
// takes none of them for its own, also when the clock comes in two pieces;
// the acknowledgement after it still ends the report.
TEST_F(FakeCardChainTest, TheLinesClockIsNoAcknowledgement) {
    const struct {
        const char* name;
        std::string first, rest;
    } clocks[] = {
        {"03:21", std::string("\0CLK\x03\x21\x15\x12", 8), ""},
        {"minute 3 of the 21st", std::string("\0CLK\x12\x03\x21\x05", 8), ""},
        {"03:21 in two pieces", std::string("\0CLK\x03", 5), std::string("\x21\x15\x12", 3)},
    };
    for (const auto& c : clocks) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(port.write(bytesOf(c.first)));
        EXPECT_FALSE(card.serve(7));
        if (!c.rest.empty()) {
            ASSERT_TRUE(port.write(bytesOf(c.rest)));
            EXPECT_FALSE(card.serve(7));
        }
        port.clear_in();
    }
    ASSERT_TRUE(port.write(bytesOf("\x03!")));
    EXPECT_TRUE(card.serve(7));
}

}  // namespace
