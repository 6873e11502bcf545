// A picture device calling the modem: the same session over serial frames on
// a pseudo-terminal, run inline on a thread of the test as the modem line
// runs it, under the port lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "IO/StreamDataComm.h"
#include "TCP/DuvLink.h"
#include "TCP/ThreadDuv.h"
#include "support/DuvSession.h"
#include "support/FakeSerialDevice.h"

namespace orva::test {
namespace {

class DuvSerial : public DuvSessionTest {
protected:
    void SetUp() override {
        DuvSessionTest::SetUp();
        ASSERT_TRUE(stream.open(ZTString(line.slavePath().c_str())));
    }
    void TearDown() override {
        stop = true;
        if (call.joinable()) call.join();
        stream.close();
        DuvSessionTest::TearDown();
    }
    // The modem line's part: the session inline, holding the port lock.
    void answer() {
        call = std::thread([this] {
            stream.lock();
            (new ThreadDuv(k.get(), &link))->runProcess();
            stream.unlock();
        });
    }

    FakeSerialDevice line;
    StreamDataComm stream;
    std::atomic<bool> stop{false};
    // The line is being stopped from the moment the device's input is stored.
    std::atomic<bool> stopOnceStored{false};
    DuvSerialLink link{&stream, [this] {
        return stop.load() || (stopOnceStored.load() && cell("SELECT count(*) FROM Zdarzenie WHERE linia=200;") != "0");
    }};
    std::thread call;
};

TEST_F(DuvSerial, LoginAndOnePicture) {
    answer();
    DuvDevice dev(&line);
    const std::vector<std::string> got = dev.login("CAM00001", "cam1", "pw1");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "LOGDUV");
    EXPECT_EQ(got.back(), "#OK");
    EXPECT_EQ(dev.modulus(), k->getRSA()->getSecondKey().str());
    const std::string picture = std::string("\xFF\xD8", 2) + std::string(9000, 'p') + "\xFF\xD9";
    EXPECT_EQ(dev.picture(DuvDevice::obr(2024, 1, 2, 3, 4, 5, 1, 2, 9), picture), "#OK");
    EXPECT_EQ(queued("CAM00001"), 1);
    EXPECT_EQ(dev.logout(), "#OK");
    call.join();
    // The key stays set: the modem line switches it off after the call.
    EXPECT_TRUE(stream.hasEnigma());
    EXPECT_EQ(cell("SELECT duv_id || '/' || index_jpg || '/' || length(picture) FROM DUV_jpg;"), "CAM00001/0/9004");
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(ThreadDuv::liveSessions(), 0);
}

TEST_F(DuvSerial, StoppedLineEndsTheCall) {
    answer();
    DuvDevice dev(&line);
    EXPECT_EQ(dev.login("CAM00001", "cam1", "pw1").back(), "#OK");
    EXPECT_EQ(dev.request("KAL"), "#OK");
    stop = true;
    call.join();
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE kind=21 AND text='L5: cam1';"), "1");
    EXPECT_EQ(records(), 0);
}

// One noise byte just before a frame: the bytes read to tell a modem word
// ("NO CARRIER", "ERROR", "RING") from noise are looked at again for the
// frame's marker, so the frame is answered at once; the words themselves
// still end the call.
TEST_F(DuvSerial, ANoiseLetterBeforeAFrameCostsNothingOfIt) {
    answer();
    DuvDevice dev(&line);
    EXPECT_EQ(dev.login("CAM00001", "cam1", "pw1").back(), "#OK");
    for (const char* noise : {"N", "E", "R", "X", "NO CA"}) {
        SCOPED_TRACE(noise);
        dev.sendRaw(noise + dev.wire("KAL"));
        EXPECT_EQ(dev.receive(1000), "#OK");
    }
    line.send("\r\nNO CARRIER\r\n");
    call.join();
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE kind=21 AND text='L5: cam1';"), "1");
}

// The carrier lost in the middle of a frame: the modem's "NO CARRIER" and
// then the rings of the next call arrive where the rest of the frame was
// awaited. The call ends at the carrier's loss, so the rings reach the
// line, instead of filling the frame for as long as they keep coming.
TEST_F(DuvSerial, ACarrierLostInsideAFrameEndsTheCall) {
    std::atomic<bool> ended{false};
    call = std::thread([this, &ended] {
        stream.lock();
        (new ThreadDuv(k.get(), &link))->runProcess();
        stream.unlock();
        ended = true;
    });
    DuvDevice dev(&line);
    EXPECT_EQ(dev.login("CAM00001", "cam1", "pw1").back(), "#OK");
    const std::string frame = dev.wire(std::string(4000, 'p'));
    dev.sendRaw(frame.substr(0, 300));
    line.send("\r\nNO CARRIER\r\n");
    // Rings well within a read's time-out of each other (six empty polls of 10 ms).
    int rings = 0;
    for (; rings < 200 && !ended; ++rings) {
        line.send("\r\nRING\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended.load());
    EXPECT_LT(rings, 20);
    call.join();
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE kind=21 AND text='L5: cam1';"), "1");
}

// A stop that comes while an input is stored: the device still gets its
// "#OK" (else it would send the stored input again), then the call ends.
TEST_F(DuvSerial, AnInputStoredAsTheLineStopsIsStillAnswered) {
    answer();
    DuvDevice dev(&line);
    EXPECT_EQ(dev.login("CAM00001", "cam1", "pw1").back(), "#OK");
    stopOnceStored = true;
    EXPECT_EQ(dev.input("CAM00001", 5, 3), "#OK");
    call.join();
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE linia=200;"), "1");
}

}  // namespace
}  // namespace orva::test
