#include "IO/StreamDataComm.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "IO/SerialTestUtil.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/FakeSerialDevice.h"

using orva::test::bytesOf;
using orva::test::failureOf;
using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

std::string le32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((u >> (8 * i)) & 0xFF);
    return s;
}

// A well-formed frame around a payload.
std::string frame(const std::string& payload) {
    int32_t n = static_cast<int32_t>(payload.size());
    return "\xFF\xFF" + le32(n) + le32(~n) + payload;
}

class FramedStream : public ::testing::Test {
protected:
    void SetUp() override {
        dev.mapAs("COM3");
        stream.setMode(CRS::MODEM);
        stream.setTimeOut(5);
        ASSERT_TRUE(stream.open("COM3"));
    }
    void TearDown() override {
        orva::Clock::setReal();
    }
    // Puts bytes on the line and reads a frame from them; "!" + message when it fails.
    std::string readFrameFrom(const std::string& line) {
        stream.clear_in();
        if (!sendVisible(dev, stream, line)) return "!device";
        try {
            return textOf(stream.readHeaderData());
        } catch (CException& e) {
            return "!" + e.getMessage().str();
        }
    }

    // Puts bytes on the line and reads frames from them until a read fails:
    // the payloads, then "!" + the failure, joined by "|".
    std::string readFramesFrom(const std::string& line) {
        stream.clear_in();
        if (!sendVisible(dev, stream, line)) return "!device";
        std::string frames;
        for (;;) {
            try {
                frames += textOf(stream.readHeaderData()) + "|";
            } catch (CException& e) {
                return frames + "!" + e.getMessage().str();
            }
        }
    }

    FakeSerialDevice dev;
    StreamDataComm stream;
};

TEST_F(FramedStream, ReadsFramesAndSkipsNoiseBeforeThem) {
    struct Case {
        const char* what;
        std::string line;
        std::string result;
    } cases[] = {
        {"plain frame", std::string("\xFF\xFF\x03\x00\x00\x00\xFC\xFF\xFF\xFF" "ABC", 13), "ABC"},
        {"empty frame", frame(""), ""},
        {"noise and a lone FF before the marker", "xyz\xFF" "A" + frame("ABC"), "ABC"},
        {"R not followed by ING", "RINX" + frame("ABC"), "ABC"},
        {"E not followed by RROR", "ERR0R" + frame("ABC"), "ABC"},
        {"N not followed by O CARRIER", "NO CARRIEX" + frame("ABC"), "ABC"},
        // The bytes read to tell a word from noise may hold the marker.
        {"one N just before the marker", "N" + frame("KAL"), "KAL"},
        {"one E just before the marker", "E" + frame("KAL"), "KAL"},
        {"one R just before the marker", "R" + frame("KAL"), "KAL"},
        {"a word broken off just before the marker", "NO CAR" + frame("KAL"), "KAL"},
        {"a lone FF, then N, just before the marker", "\xFF" "N" + frame("KAL"), "KAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readFrameFrom(c.line), c.result);
    }
}

// The hunt for a frame's marker among stray FF bytes: a header that does not
// agree with itself is looked at again from its next byte, and where two
// readings agree the frame is the one that ends where the bytes end.
TEST_F(FramedStream, StrayFfBytesCostNothingOfTheFrameAfterThem) {
    const std::string kilobyte = std::string(995, 'p') + "tail.";
    // Lengths whose low byte is FF, payloads that begin with FF: a marker
    // inside the header whose reading agrees as well (length 0, then 1).
    const std::string ff255 = "\xFF" + std::string(254, 'q');
    const std::string ff511 = "\xFF" + std::string(510, 'r');
    const std::string damaged = "\xFF\xFF" + le32(3) + le32(0) + "KAL";
    struct Case {
        const char* what;
        std::string line;
        std::string frames;
    } cases[] = {
        // Read one byte early, the header agrees: FF 03 00 00 | 00 FC FF FF.
        {"a stray FF before a keep-alive", "\xFF" + frame("KAL"), "KAL|!Comm timeout"},
        {"a stray FF before an empty frame", "\xFF" + frame(""), "|!Comm timeout"},
        // Read one byte early, the length is out of range.
        {"a stray FF before a 1,000-byte frame", "\xFF" + frame(kilobyte), kilobyte + "|!Comm timeout"},
        {"FF FF before a frame, and the next frame", "\xFF\xFF" + frame("KAL") + frame("OFF"), "KAL|OFF|!Comm timeout"},
        {"a run of three FF", std::string(3, '\xFF') + frame("KAL"), "KAL|!Comm timeout"},
        {"a run of eleven FF", std::string(11, '\xFF') + frame("KAL"), "KAL|!Comm timeout"},
        {"noise, then an FF", "x\xFF" + frame("OFF"), "OFF|!Comm timeout"},
        {"a stray FF between two frames", frame("KAL") + "\xFF" + frame("OFF"), "KAL|OFF|!Comm timeout"},
        // The keep-alive's late copy follows at once: the bytes end after it.
        {"a stray FF before a frame sent twice", "\xFF" + frame("KAL") + frame("KAL"), "KAL|KAL|!Comm timeout"},
        {"FF in the length", frame(std::string(255, 'q')), std::string(255, 'q') + "|!Comm timeout"},
        {"FF in the length, a second reading agrees", frame(ff255), ff255 + "|!Comm timeout"},
        {"FF in the length, a second reading of 1 agrees", frame(ff511), ff511 + "|!Comm timeout"},
        {"a stray FF before FF in the length", "\xFF" + frame(ff255), ff255 + "|!Comm timeout"},
        // The hunt goes on in the bytes after a refused header.
        {"a damaged header, then a frame", damaged + frame("KAL"), "KAL|!Comm timeout"},
        {"a damaged header, then nothing", damaged, "!Niepoprawny naglowek danych"},
        {"a damaged header, then RING", damaged + "\r\nRING\r\n", "!Niepoprawny naglowek danych: RING"},
        {"a damaged header, then a word broken off", damaged + "NO CARR", "!Niepoprawny naglowek danych"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readFramesFrom(c.line), c.frames);
    }
}

using FramedStreamThreaded = FramedStream;

// The largest frame is more than a terminal's input buffer holds: the device
// keeps writing while the stream reads.
TEST_F(FramedStreamThreaded, ReadsTheLargestFrame) {
    const std::string payload(StreamDataComm::kMaxFrame, 'p');
    // The reading starts with the device's thread: a loaded machine may start
    // that thread late, so the read waits 300 ms for it, not 30.
    stream.setTimeOut(50);
    dev.answer(frame(payload)).start();
    EXPECT_EQ(textOf(stream.readHeaderData()), payload);
    EXPECT_EQ(dev.finish(), "");
}

TEST_F(FramedStream, ModemWordsAndBadHeadersAreRefused) {
    struct Case {
        const char* what;
        std::string line;
        std::string result;
    } cases[] = {
        {"RING", "RING\r\n", "!Niepoprawny naglowek danych: RING"},
        {"ERROR", "ERROR\r\n", "!Niepoprawny naglowek danych: ERROR"},
        {"NO CARRIER", "xNO CARRIER\r\n", "!Niepoprawny naglowek danych: NO CARRIER"},
        {"RING after a stray E", "ERING\r\n", "!Niepoprawny naglowek danych: RING"},
        {"NO CARRIER after a stray N", "NNO CARRIER\r\n", "!Niepoprawny naglowek danych: NO CARRIER"},
        {"ERROR after a lone FF", "\xFF" "ERROR\r\n", "!Niepoprawny naglowek danych: ERROR"},
        {"complement does not match", std::string("\xFF\xFF\x03\x00\x00\x00\x00\x00\x00\x00" "ABC", 13),
         "!Niepoprawny naglowek danych"},
        {"length above the limit", "\xFF\xFF" + le32(8193) + le32(~8193), "!Niepoprawny naglowek danych"},
        {"negative length", "\xFF\xFF" + le32(-1) + le32(~-1), "!Niepoprawny naglowek danych"},
        {"line falls silent inside the frame", "\xFF\xFF" + le32(5) + le32(~5) + "AB", "!Comm timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readFrameFrom(c.line), c.result);
    }
}

TEST_F(FramedStream, SentFramesCarryTheirLengthAndComplement) {
    stream.sendHeaderData(bytesOf("ABC"));
    EXPECT_EQ(dev.readBytes(13), std::string("\xFF\xFF\x03\x00\x00\x00\xFC\xFF\xFF\xFF" "ABC", 13));
    stream.sendHeaderData(ByteArray());
    EXPECT_EQ(dev.readBytes(10), frame(""));
}

TEST_F(FramedStream, KeyedFramesEncipherThePayloadAndKeepThePlainLength) {
    const std::string plain = "LOGDUV 1.00 station 17";  // more than one cipher block
    stream.setEnigma("session-key");
    ASSERT_TRUE(stream.hasEnigma());
    ByteArray payload = bytesOf(plain);
    stream.sendHeaderData(payload);
    EXPECT_EQ(textOf(payload), plain) << "the caller's bytes are not touched";

    std::string wire = dev.readBytes(plain.size() + 10);
    ASSERT_EQ(wire.size(), plain.size() + 10);
    EXPECT_EQ(wire.substr(0, 10), frame(plain).substr(0, 10)) << "the header holds the plain length";
    EXPECT_NE(wire.substr(10), plain);

    // The peer answers with the same key: the payload comes back plain.
    EXPECT_EQ(readFrameFrom(wire), plain);

    // An empty key switches the cipher off for both directions.
    stream.setEnigma("");
    EXPECT_FALSE(stream.hasEnigma());
    EXPECT_EQ(readFrameFrom(frame(plain)), plain);
}

TEST_F(FramedStream, TerminatedReadsStopBelowTheirLimit) {
    struct Case {
        const char* what;
        std::string line, terminator;
        int max;
        std::string result;
    } cases[] = {
        {"149 bytes with the CR", std::string(148, 'v') + "\r", "\r", 150, std::string(148, 'v')},
        {"150 bytes with the CR", std::string(149, 'v') + "\r", "\r", 150, "!Read terminated max len"},
        {"two-byte terminator", "A\rB\r\nrest", "\r\n", 150, "A\rB"},
        {"terminator alone", "\r", "\r", 150, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream.clear_in();
        ASSERT_TRUE(sendVisible(dev, stream, c.line));
        std::string got;
        try {
            got = textOf(stream.readDataTerminated(bytesOf(c.terminator), c.max));
        } catch (CommException& e) {
            got = "!" + e.getMessage().str();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST_F(FramedStream, ConfirmedSendTurnsFailuresIntoFalse) {
    orva::Clock::setManual(0);  // the silent device's time-outs pass at once
    EXPECT_FALSE(stream.sendData(bytesOf("AT\r"), bytesOf("OK")));
    EXPECT_EQ(dev.readFor(20), "AT\r");
    EXPECT_TRUE(stream.sendData(bytesOf("\x01!")));
}

TEST(FramedStreamClosed, PlainSendOnAClosedStreamIsFalse) {
    StreamDataComm stream;
    EXPECT_EQ(stream.getTimeOut(), 10);
    EXPECT_FALSE(stream.sendData(bytesOf("x")));
}

}  // namespace
