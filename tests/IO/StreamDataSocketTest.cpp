// A picture device's framed socket stream over real loopback sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IO/StreamDataSocket.h"
#include "Util/CException.h"
#include "platform/Settings.h"
#include "support/Loopback.h"
#include "support/StdoutWatch.h"

using orva::test::bytes;
using orva::test::LoopbackPair;
using orva::test::plainFrame;
using orva::test::readExact;
using orva::test::StdoutWatch;
using orva::test::str;
using orva::test::writeAll;

namespace {

// Shortens the picture-device slice for one test.
class SliceSetting {
public:
    explicit SliceSetting(int ms) { orva::Settings::get().setTimingMs("duv_slice", ms); }
    ~SliceSetting() { orva::Settings::get().setTimingMs("duv_slice", 5000); }
};

}  // namespace

// The descriptor 17 is never read or written. Only the accessors are checked, so no socket is
// needed.
TEST(StreamDataSocket, NewStreamHasTheDefaultSliceAndItsPeer) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4321);
    StreamDataSocket stream(17, peer);
    EXPECT_EQ(stream.getTimeOut(), 5000);
    EXPECT_EQ(stream.getSocketClient(), 17);
    EXPECT_EQ(ntohs(stream.getStrucktClient().sin_port), 4321);
}

TEST(StreamDataSocket, KeyedSendLeavesTheCallersBytesAndTheDeviceReadsThem) {
    LoopbackPair link;
    StreamDataSocket stream(link.server(), sockaddr_in{});
    CTCP device;
    const ZTString session("48213377120938475610293847561029");
    stream.setEnigma(session);
    device.setEnigma(session);

    ByteArray picture = bytes("OBR picture bytes longer than one block........");
    EXPECT_EQ(stream.sendHeaderData(picture), picture.getLength() + 4);
    EXPECT_EQ(str(picture), "OBR picture bytes longer than one block........");
    ByteArray got;
    ASSERT_EQ(device.RecData(link.client(), &got, 1000), 1);
    EXPECT_EQ(str(got), str(picture));

    ByteArray reply = bytes("DUV 12");
    ASSERT_GT(device.SendData(link.client(), &reply), 0);
    EXPECT_EQ(str(stream.readHeaderData()), "DUV 12");
}

// The confirmed send: the device's replies are waiting before the call, so
// the whole dialogue runs on one thread.
TEST(StreamDataSocket, ConfirmedSendFollowsTheReplies) {
    struct Case {
        std::vector<std::string> replies;
        int framesSent;
        std::string failure;  // "" when the send returns
    };
    // "#ER" and "#ERR" each cause one more send, so three replies ending in "#OK" mean 3 frames.
    // The reply is matched exactly, which is why "#ok" and "#OK " are refused.
    const Case cases[] = {
        {{"#OK"}, 1, ""},
        {{"#ER", "#ER", "#OK"}, 3, ""},
        {{"#ERR", "#OK"}, 2, ""},
        {{"IDLE"}, 1, "Client send IDLE"},
        {{"ERROR"}, 1, "Socket Error: disconected client"},
        {{"#ok"}, 1, "Client send unnormal data"},
        {{"#OK "}, 1, "Client send unnormal data"},
    };
    for (const Case& c : cases) {
        LoopbackPair link;
        // The replies are written before the stream exists and wait in the socket, so no second
        // thread is needed.
        for (const std::string& r : c.replies) ASSERT_TRUE(writeAll(link.client(), plainFrame(r)));
        StreamDataSocket stream(link.server(), sockaddr_in{});
        std::string failure;
        try {
            stream.sendHeaderData(bytes("CONF"), bytes("#OK"));
        } catch (CException& ex) {
            failure = ex.getMessage().str();
        }
        EXPECT_EQ(failure, c.failure) << c.replies.back();
        // Asks for one frame more than expected, so an extra resend shows: with 3 frames that is
        // 32 bytes asked for and 24 expected.
        std::string wire = readExact(link.client(), 8u * static_cast<size_t>(c.framesSent) + 8, 50);
        std::string expected;
        for (int i = 0; i < c.framesSent; ++i) expected += plainFrame("CONF");
        EXPECT_EQ(wire, expected) << c.replies.back();
    }
}

TEST(StreamDataSocket, ConfirmedSendEndsWhenTheDeviceHangsUp) {
    LoopbackPair link;
    // The client is closed first, so the confirmed send meets the hang-up and throws instead of
    // waiting for a reply.
    link.closeClient();
    StreamDataSocket stream(link.server(), sockaddr_in{});
    ByteArray data = bytes("CONF"), ok = bytes("#OK");
    EXPECT_THROW(stream.sendData(&data, &ok), SocketException);
}

// A device silent for 20 slices and then sending a frame is served: the
// frame is sent the moment the 20th quiet slice shows in the log.
TEST(StreamDataSocketThreaded, TwentyQuietSlicesThenAFrameIsServed) {
    // With a 200 ms slice the 20 quiet slices take about 4 seconds.
    SliceSetting slice(200);
    LoopbackPair link;
    StreamDataSocket stream(link.server(), sockaddr_in{});
    ASSERT_EQ(stream.getTimeOut(), 200);
    // The watch writes the frame once "timeOut: " has appeared 20 times on standard output, so the
    // frame arrives during the 21st slice.
    StdoutWatch watch("timeOut: ", 20, [&] { writeAll(link.client(), plainFrame("DUV late")); });
    std::string got, failure;
    try {
        got = str(stream.readHeaderData());
    } catch (CException& ex) {
        failure = ex.getMessage().str();
    }
    std::string log = watch.finish();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got, "DUV late");
    // Exactly 20 lines: the frame arriving in the 21st slice is read before that slice times out.
    EXPECT_EQ(StdoutWatch::occurrences(log, "timeOut: "), 20);
}

TEST(StreamDataSocket, TwentyOneQuietSlicesEndTheWait) {
    // A 5 ms slice keeps the 21 quiet slices near 105 ms.
    SliceSetting slice(5);
    LoopbackPair link;
    StreamDataSocket stream(link.server(), sockaddr_in{});
    testing::internal::CaptureStdout();
    std::string failure;
    try {
        stream.readHeaderData();
    } catch (SocketException& ex) {
        failure = ex.getMessage().str();
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "Socket Error: disconected client");
    // Each quiet slice logs once, and the 21st ends the read with the disconnect failure.
    EXPECT_EQ(StdoutWatch::occurrences(log, "timeOut: "), 21);
}
