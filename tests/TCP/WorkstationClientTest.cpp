// The test workstation against peers built from the server's own socket,
// cipher and RSA layers on loopback: where the two were written apart, each
// checks the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IO/CTCP.h"
#include "IO/MyRijndael.h"
#include "IO/RSA.h"
#include "IO/StreamDataSocket.h"
#include "TCP/CText.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "support/Loopback.h"
#include "support/ScopedTiming.h"
#include "support/TestEnv.h"
#include "support/WorkstationClient.h"

using orva::test::bytes;
using orva::test::kTestLinkKey;
using orva::test::plainFrame;
using orva::test::str;
using orva::test::WorkstationClient;
using orva::test::writeAll;

namespace {

// The server side's receive slice here: 21 quiet slices give up a frame.
const int kSliceMs = 250;

std::string rec(CTCP& link, int s) {
    ByteArray frame;
    link.RecData(s, &frame, kSliceMs);
    return str(frame);
}

void snd(CTCP& link, int s, const std::string& text) {
    ByteArray frame = bytes(text);
    if (link.SendData(s, &frame) < 0) throw std::runtime_error("send failed");
}

// A waited send as the server makes one: "#OK" or an echo ends it, "#ER"
// sends the frame again.
void sndWaited(CTCP& link, int s, const std::string& text) {
    snd(link, s, text);
    for (;;) {
        const std::string reply = rec(link, s);
        if (reply == "#OK" || reply == text) return;
        if (reply != "#ER") throw std::runtime_error("waited send answered " + reply);
        snd(link, s, text);
    }
}

// A download as the server cuts one: the length, then numbered pieces.
void sndBlob(CTCP& link, int s, const std::string& data) {
    sndWaited(link, s, CText::IntToString(static_cast<int>(data.size())));
    for (int i = 0; i < CText::GetSizeBlob(data, CText::kPieceBytes); ++i)
        sndWaited(link, s, CText::GetTextFromBlob(data, i));
}

// Takes frames until the link ends; how many came.
int drain(CTCP& link, int s) {
    int frames = 0;
    try {
        for (;;) {
            rec(link, s);
            ++frames;
        }
    } catch (CException&) {
    }
    return frames;
}

// A server-side peer: a listener on 127.0.0.1 and one thread that accepts a
// connection and runs a script on it with a CTCP under the opening key.
// The script may re-key the link, and may close the socket (setting it to -1).
class Peer {
public:
    using Script = std::function<void(CTCP& link, int& socket)>;

    explicit Peer(Script script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("peer listener");
        port_ = ntohs(a.sin_port);
        accepter_.setSocket(listener_);
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }
    ~Peer() {
        finish();
        ::close(listener_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    // Waits for the script to end: "" when it ran through, else what stopped it.
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        return failure_;
    }
    // The client's address as accept gave it (after finish).
    const std::string& address() const { return address_; }

private:
    void run(const Script& script) {
        int s = -1;
        sockaddr_in from{};
        if (accepter_.AcceptConnect(&s, &from) != 1) {
            failure_ = "no connection";
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        address_ = text;
        CTCP link;
        link.setEnigma(kTestLinkKey);
        try {
            script(link, s);
        } catch (CException& e) {
            failure_ = e.getMessage().str();
        } catch (std::exception& e) {
            failure_ = e.what();
        }
        if (s >= 0) ::close(s);
    }

    int listener_ = -1;
    int port_ = 0;
    CTCP accepter_;
    std::thread thread_;
    std::string failure_;
    std::string address_;
};

// Bytes (i * 7 + 3) & 0xff, zero bytes included.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

const RSA& smallPair() {
    static const RSA* pair = new RSA(40);  // quick to make; the rule is the same at 256 digits
    return *pair;
}

}  // namespace

TEST(WorkstationClient, CipherAgreesWithTheServersForEveryKeyAndLength) {
    const std::string keys[] = {"", "abc", kTestLinkKey, "0123456789abcdefghijklmnopqrstuvwxyzABCD",
                                "4821337712093847561029384756102955512"};
    for (const std::string& key : keys) {
        const MyRijndael server{ZTString(key)};
        for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1508}) {
            const std::string plain = pattern(length);
            std::string theirs = plain;
            server.encode(theirs.data(), 0, static_cast<int>(length));
            EXPECT_EQ(WorkstationClient::encipher(key, plain), theirs) << key << " " << length;
            EXPECT_EQ(WorkstationClient::decipher(key, theirs), plain) << key << " " << length;
        }
    }
    // The keyed "#OK" as the server's frame layer puts it on the wire.
    WorkstationClient ws({});
    ws.setKey(kTestLinkKey);
    EXPECT_EQ(ws.wire("#OK"), std::string("\x03\0\0\0\x5E\xF2\xC3", 7));
    ws.setKey("");
    EXPECT_EQ(ws.wire("#OK"), std::string("\x03\0\0\0#OK", 7));
}

// Key exchange under the opening key, then the login under the session key
// the server's RSA pair recovers, with the session key random or chosen.
TEST(WorkstationClient, KeyExchangeAndLoginMeetTheServersRsaAndFrames) {
    const RSA& rsa = smallPair();
    const std::string e = rsa.getPublicKey().str(), n = rsa.getSecondKey().str();
    for (const std::string chosen : {"", "98765432109876543210987654321098765"}) {
        std::vector<std::string> seen;
        std::string serverKey;
        Peer peer([&](CTCP& link, int& s) {
            seen.push_back(rec(link, s));
            sndWaited(link, s, e);
            snd(link, s, n);
            const std::string c = rec(link, s);
            snd(link, s, "#OK");
            serverKey = rsa.decode(ZTString(c)).str();
            link.setEnigma(ZTString(serverKey));
            for (const char* answer : {"LOG", "4", "#OK", "#OK"}) {
                seen.push_back(rec(link, s));
                snd(link, s, answer);
            }
            snd(link, s, rec(link, s));  // one command word, echoed
        });
        WorkstationClient ws({.port = peer.port(), .sessionKey = chosen});
        ws.connect();
        EXPECT_EQ(ws.exchangeKeys(), (std::vector<std::string>{e, n, "#OK"}));
        EXPECT_EQ(ws.login("oper1", "secret"), (std::vector<std::string>{"LOG", "4", "#OK", "#OK"}));
        EXPECT_EQ(ws.request("REAL_TIME"), "REAL_TIME");
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(seen, (std::vector<std::string>{"PUBLIC_KEY", "LOG", "1.1.0.8", "oper1", "secret"}));
        EXPECT_EQ(ws.key(), serverKey);
        if (!chosen.empty()) {
            EXPECT_EQ(serverKey, chosen);
        }
    }
}

// Each session step stops at the first frame that is not the protocol's
// own there, and hands it to the caller.
TEST(WorkstationClient, SessionStepsStopAtTheFirstRefusal) {
    struct Case {
        const char* what;
        std::vector<std::string> answers;  // the peer's answer to each frame it takes
        std::function<std::vector<std::string>(WorkstationClient&)> run;
        std::vector<std::string> frames;
        bool keyed;  // the link left under the opening key
    };
    const Case cases[] = {
        {"refused key exchange", {"#ERR3"}, [](WorkstationClient& ws) { return ws.exchangeKeys(); }, {"#ERR3"}, true},
        {"refused LOG", {"#ERR3"}, [](WorkstationClient& ws) { return ws.login("oper1", "x"); }, {"#ERR3"}, true},
        {"wrong feature flag", {"LOG", "5"}, [](WorkstationClient& ws) { return ws.login("oper1", "x"); },
         {"LOG", "5"}, true},
        {"bad password", {"LOG", "4", "#OK", "#ERR1"}, [](WorkstationClient& ws) { return ws.login("oper1", "x"); },
         {"LOG", "4", "#OK", "#ERR1"}, true},
        {"login in halves", {"LOG", "4", "#OK", "#ERR4"},
         [](WorkstationClient& ws) {
             std::vector<std::string> frames = ws.beginLogin("oper1");
             frames.push_back(ws.finishLogin("x"));
             return frames;
         },
         {"LOG", "4", "#OK", "#ERR4"}, true},
    };
    for (const Case& c : cases) {
        Peer peer([&](CTCP& link, int& s) {
            for (const std::string& answer : c.answers) {
                rec(link, s);
                snd(link, s, answer);
            }
        });
        WorkstationClient ws({.port = peer.port()});
        ws.connect();
        EXPECT_EQ(c.run(ws), c.frames) << c.what;
        EXPECT_EQ(ws.key(), kTestLinkKey) << c.what;
        EXPECT_TRUE(ws.waitClosed(5000)) << c.what;
        EXPECT_EQ(peer.finish(), "") << c.what;
    }
}

TEST(WorkstationClient, ConnectsFromTheChosenSourceAddress) {
    for (const std::string source : {"", "127.0.0.9"}) {
        Peer peer([](CTCP& link, int& s) { snd(link, s, "hello"); });
        WorkstationClient ws({.port = peer.port(), .sourceAddress = source});
        ws.connect();
        const std::string expected = source.empty() ? "127.0.0.1" : source;
        EXPECT_EQ(ws.localAddress(), expected);
        EXPECT_EQ(ws.receive(), "hello");
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(peer.address(), expected);
    }
}

// Acknowledgements both ways with the picture-device stream's confirmed send
// on the other end: "#ER" brings the same frame again, an echo confirms.
TEST(WorkstationClient, AnswersAndWaitedSendsAgainstTheConfirmedSend) {
    std::vector<std::string> got;
    Peer peer([&](CTCP&, int& s) {
        StreamDataSocket stream(s, sockaddr_in{});
        stream.setTimeOut(kSliceMs);
        stream.setEnigma(kTestLinkKey);
        ByteArray event = bytes("EVENT 17"), ok = bytes("#OK");
        stream.sendData(&event, &ok);
        ByteArray ready = bytes("READY");
        stream.sendData(&ready, &ready);
        for (const char* reply : {"#ER", "#ER", "#OK", "IDLE"}) {
            got.push_back(str(stream.readHeaderData()));
            stream.sendHeaderData(bytes(reply));
        }
        ByteArray echo = stream.readHeaderData();
        got.push_back(str(echo));
        stream.sendHeaderData(echo);
    });
    WorkstationClient ws({.port = peer.port()});
    ws.connect();
    std::vector<std::string> wires;
    for (const char* answer : {"#ER", "#ER", "#OK"}) {
        EXPECT_EQ(ws.receiveAndAnswer(answer), "EVENT 17");
        wires.push_back(ws.lastWire());
    }
    EXPECT_EQ(wires, std::vector<std::string>(3, ws.wire("EVENT 17")));
    EXPECT_EQ(ws.receiveAndEcho(), "READY");

    WorkstationClient::Waited w = ws.sendWaited("INSERT");
    EXPECT_TRUE(w.done());
    EXPECT_EQ(w.sends, 3);
    w = ws.sendWaited("SELECT");
    EXPECT_FALSE(w.done());
    EXPECT_EQ(w.reply, "IDLE");
    w = ws.sendWaited("UPDATE");
    EXPECT_TRUE(w.done());
    EXPECT_TRUE(w.echoed);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(got, (std::vector<std::string>{"INSERT", "INSERT", "INSERT", "SELECT", "UPDATE"}));
}

TEST(WorkstationClient, ResendsOnRefusalAreCapped) {
    int frames = 0;
    Peer peer([&](CTCP& link, int& s) {
        for (;;) {
            try {
                rec(link, s);
            } catch (CException&) {
                return;
            }
            ++frames;
            snd(link, s, "#ER");
        }
    });
    {
        WorkstationClient ws({.port = peer.port()});
        ws.connect();
        EXPECT_THROW(ws.sendWaited("00000000abc", 3), WorkstationClient::ProtocolError);
    }
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(frames, 4);
}

// Downloads cut by the server's own text helpers come through whole; pieces
// that break the numbering or the sizes are refused.
TEST(WorkstationClient, DownloadsAreTakenPieceByPieceAndChecked) {
    for (size_t size : {0, 1, 1500, 1501, 3001}) {
        const std::string data = pattern(size);
        Peer peer([&](CTCP& link, int& s) { sndBlob(link, s, data); });
        WorkstationClient ws({.port = peer.port()});
        ws.connect();
        EXPECT_EQ(ws.receiveBlob(), data) << size;
        EXPECT_EQ(peer.finish(), "") << size;
    }

    struct Bad {
        const char* what;
        std::vector<std::string> frames;
    };
    const Bad bad[] = {
        {"length not a number", {"x12"}},
        {"negative length", {"-3"}},
        {"first piece numbered 1", {"3", "00000001abc"}},
        {"upload numbering", {"1510", "00000000" + std::string(1500, 'a'), "0000000Ab"}},
        {"piece short of 1500", {"3001", "00000000" + std::string(1499, 'a')}},
        {"last piece too long", {"3", "00000000abcd"}},
        {"piece without data", {"3", "00000000"}},
    };
    for (const Bad& b : bad) {
        Peer peer([&](CTCP& link, int& s) {
            for (const std::string& f : b.frames) snd(link, s, f);
            drain(link, s);
        });
        WorkstationClient ws({.port = peer.port()});
        ws.connect();
        EXPECT_THROW(ws.receiveBlob(), WorkstationClient::ProtocolError) << b.what;
        ws.close();
        EXPECT_EQ(peer.finish(), "") << b.what;
    }

    // A frame over 8192 bytes is refused before its payload is awaited.
    for (uint32_t length : {8192u, 8193u}) {
        Peer peer([&](CTCP&, int& s) {
            std::string frame;
            for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(length >> (8 * i)));
            writeAll(s, frame + std::string(std::min(length, 8192u), 'x'));
            CTCP plain;
            drain(plain, s);
        });
        WorkstationClient ws({.port = peer.port(), .openingKey = ""});
        ws.connect();
        if (length == 8192)
            EXPECT_EQ(ws.receive(), std::string(8192, 'x'));
        else
            EXPECT_THROW(ws.receive(), WorkstationClient::ProtocolError);
        ws.close();
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST(WorkstationClient, PackedResultsArriveAsPages) {
    // A result of 11 rows of one column "r1" .. "r11", paged by 5.
    std::vector<std::string> text = {"name"};
    for (int r = 1; r <= 11; ++r) text.push_back("r" + std::to_string(r));
    std::vector<char*> cells;
    for (std::string& t : text) cells.push_back(t.data());
    for (int rows : {11, 0}) {
        Peer peer([&](CTCP& link, int& s) {
            const int pages = CText::GetSize(rows, 5);
            sndWaited(link, s, CText::IntToString(pages));
            for (int p = 0; p < pages; ++p) sndBlob(link, s, CText::GetTextFromTable(cells.data(), rows, 1, p, 5));
            snd(link, s, "#OK");
        });
        WorkstationClient ws({.port = peer.port()});
        ws.connect();
        const std::vector<std::string> expected =
            rows ? std::vector<std::string>{"##r1||##r2||##r3||##r4||##r5||$$", "##r6||##r7||##r8||##r9||##r10||$$",
                                            "##r11||$$"}
                 : std::vector<std::string>{};
        EXPECT_EQ(ws.receivePacked(), expected) << rows;
        EXPECT_EQ(peer.finish(), "") << rows;
    }
}

// An upload of 11 pieces is numbered 00000000 to 0000000A in hex; a refused
// piece goes again. Arguments go one by one, each acknowledged.
TEST(WorkstationClient, UploadsAndArgumentsAreNumberedAndAcknowledged) {
    EXPECT_EQ(WorkstationClient::uploadPiece(10, "x"), "0000000Ax");
    EXPECT_EQ(WorkstationClient::uploadPiece(16, ""), "00000010");

    const std::string data = pattern(10 * 1500 + 7);
    std::vector<std::string> numbers, args;
    std::string uploaded;
    Peer peer([&](CTCP& link, int& s) {
        const int pieces = Integer::parseInt(ZTString(rec(link, s)));
        snd(link, s, "#OK");
        for (int i = 0; i < pieces; ++i) {
            std::string piece = rec(link, s);
            numbers.push_back(piece.substr(0, 8));
            if (i == 3 && numbers.size() == 4) {  // refuse piece 3 once
                snd(link, s, "#ER");
                piece = rec(link, s);
                numbers.push_back(piece.substr(0, 8));
            }
            if (Integer::parseInt(ZTString(piece.substr(0, 8)), 16) != i) throw std::runtime_error("piece number");
            uploaded += piece.substr(8);
            snd(link, s, "#OK");
        }
        const int count = Integer::parseInt(ZTString(rec(link, s)));
        snd(link, s, "#OK");
        for (int i = 0; i < count; ++i) {
            args.push_back(rec(link, s));
            snd(link, s, "#OK");
        }
    });
    WorkstationClient ws({.port = peer.port()});
    ws.connect();
    ws.sendUpload(data);
    ws.sendArgs({"SELECT * FROM Abonent", "", "ZONE"});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(numbers, (std::vector<std::string>{"00000000", "00000001", "00000002", "00000003", "00000003", "00000004",
                                                 "00000005", "00000006", "00000007", "00000008", "00000009",
                                                 "0000000A"}));
    EXPECT_EQ(uploaded, data);
    EXPECT_EQ(args, (std::vector<std::string>{"SELECT * FROM Abonent", "", "ZONE"}));
}

// A trickled frame is reassembled by the server's frame layer; one left
// half-sent stalls it until its slices run out, and then the client sees the
// connection end.
TEST(WorkstationClient, TrickleAndStallInsideAFrame) {
    std::string trickled, stalled;
    Peer peer([&](CTCP& link, int& s) {
        trickled = rec(link, s);
        snd(link, s, "#OK");
        ByteArray frame;
        try {
            link.RecData(s, &frame, 5);
        } catch (CException& e) {
            stalled = e.getMessage().str();
        }
        ::close(s);
        s = -1;
    });
    WorkstationClient ws({.port = peer.port()});
    ws.connect();
    EXPECT_TRUE(ws.trickle(ws.wire("TRICKLED FRAME"), 2, 10));
    EXPECT_EQ(ws.receive(), "#OK");
    ws.sendRaw(ws.wire("STALLED FRAME").substr(0, 6));
    EXPECT_TRUE(ws.waitClosed(5000));
    EXPECT_FALSE(ws.trickle(std::string(64, 'x'), 1, 1));
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(trickled, "TRICKLED FRAME");
    EXPECT_EQ(stalled, "Socket Error: disconected client");
}

// Bytes of a frame that came before a time-out stay for the next receive;
// a closed connection is told apart from silence.
TEST(WorkstationClient, TimeoutKeepsAPartFrameAndCloseIsSeen) {
    std::promise<void> timedOut;
    Peer peer([&](CTCP&, int& s) {
        const std::string frame = plainFrame("HALF AND HALF");
        writeAll(s, frame.substr(0, 7));
        timedOut.get_future().wait();
        writeAll(s, frame.substr(7));
    });
    WorkstationClient ws({.port = peer.port(), .openingKey = ""});
    ws.connect();
    EXPECT_THROW(ws.receive(50), WorkstationClient::Timeout);
    timedOut.set_value();
    EXPECT_EQ(ws.receive(), "HALF AND HALF");
    EXPECT_EQ(peer.finish(), "");
    EXPECT_THROW(ws.receive(), WorkstationClient::Closed);
}

// A client that stops reading holds up the server's sends once the path's
// buffers are full (on loopback mostly the server's own send buffer, which
// grows to net.ipv4.tcp_wmem's maximum); once it reads again every whole
// frame arrives in order.
TEST(WorkstationClient, StopReadingHoldsUpTheSenderAndLosesNothing) {
    const std::string body(8000, 'p');
    int sent = 0;
    std::promise<void> blocked;
    std::promise<void> reading;
    // The server gives up a frame that cannot leave within its send limit.
    orva::test::ScopedTiming limit(CTCP::kSendLimitSetting, 100);
    Peer peer([&](CTCP& link, int& s) {
        link.setEnigma("");
        for (;; ++sent) {
            ByteArray frame = bytes(CText::CRT(sent).str() + body);
            if (link.SendData(s, &frame) < 0) break;
        }
        blocked.set_value();
        reading.get_future().wait();
    });
    WorkstationClient ws({.port = peer.port(), .openingKey = "", .receiveBufferBytes = 4096});
    ws.connect();
    blocked.get_future().wait();
    EXPECT_GT(sent, 0);
    reading.set_value();
    for (int i = 0; i < sent; ++i) ASSERT_EQ(ws.receive(), CText::CRT(i).str() + body);
    EXPECT_EQ(peer.finish(), "");
}
