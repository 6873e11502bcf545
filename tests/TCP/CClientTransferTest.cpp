// Packed transfers and waited sends of one connection, run on the test's
// own thread against the independent test workstation on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Event/EventTestSupport.h"
#include "IO/CTCP.h"
#include "TCP/CClient.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "support/TestKontener.h"
#include "support/WorkstationClient.h"

using orva::test::ScopedLimit;
using orva::test::ScopedTiming;
using orva::test::TestKontener;
using orva::test::WorkstationClient;

namespace {

// A connection whose server side the test drives directly.
class Transfer : public evtest::EventDbTest {
protected:
    // Builds a real loopback pair. The listener binds to port zero because the zeroed address
    // leaves sin_port at 0, so the kernel picks a free port. getsockname reads that port back for
    // the workstation. The server end of the accepted socket is handed to the CClient.
    void SetUp() override {
        EventDbTest::SetUp();
        orva::Clock::setReal();
        k = std::make_unique<TestKontener>(&db);
        const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The bind is asserted because a failed bind would leave port zero for the workstation to
        // connect to. The later calls get no such check.
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(lfd, 1);
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        WorkstationClient::Options o;
        o.port = ntohs(a.sin_port);
        o.timeoutMs = 5000;
        ws = std::make_unique<WorkstationClient>(o);
        // Connecting first puts the connection in the backlog of one, so the accept below returns
        // at once on this same thread.
        ws->connect();
        sockaddr_in peer{};
        len = sizeof peer;
        const int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
        ::close(lfd);
        c = std::make_unique<CClient>(k.get());
        c->setTCP(nullptr);
        c->setSocet(fd, peer);
        c->setBaza(&db);
    }
    // Teardown runs in reverse order of construction. The CClient holds k.get() and the socket to
    // ws, so it goes first.
    void TearDown() override {
        c.reset();
        ws.reset();
        k.reset();
        EventDbTest::TearDown();
    }
    // Runs a server-side step on a thread of its own while the test plays
    // the workstation.
    template <typename F>
    std::future<void> server(F f) {
        // std::launch::async forces a separate thread. Under the default policy the step could be
        // deferred until get(), and the workstation calls would then wait forever for data the
        // server never sent.
        return std::async(std::launch::async, f);
    }

    std::unique_ptr<TestKontener> k;
    std::unique_ptr<WorkstationClient> ws;
    std::unique_ptr<CClient> c;
    ScopedTiming slice{"client_slice", 200, 1000};
};

// The length "3001" goes first. The data then follows in 1500-byte pieces, each behind an
// eight-digit piece number: 1500 + 1500 + 1 gives three pieces, each answered #OK.
TEST_F(Transfer, BlobOf3001BytesIsThreePieces) {
    std::string data(3001, '\0');
    // The varying byte pattern makes a shifted or reordered piece show up in the comparisons
    // below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    auto done = server([&] {
        ByteArray blob(static_cast<int>(data.size()));
        blob.setBytes(data.data(), 0, 0, static_cast<int>(data.size()));
        c->sendByteBlob(&blob);
    });
    EXPECT_EQ(ws->receiveAndAnswer("#OK"), "3001");
    const std::string p0 = ws->receiveAndAnswer("#OK");
    const std::string p1 = ws->receiveAndAnswer("#OK");
    const std::string p2 = ws->receiveAndAnswer("#OK");
    // get() joins the server thread and rethrows anything it raised, so the comparisons run only
    // on a finished send.
    done.get();
    EXPECT_EQ(p0, "00000000" + data.substr(0, 1500));
    EXPECT_EQ(p1, "00000001" + data.substr(1500, 1500));
    EXPECT_EQ(p2, "00000002" + data.substr(3000));
}

TEST_F(Transfer, QueryResultsArePagedByFive) {
    // Eleven rows paged by five give pages of 5, 5 and 1 rows, so three pages. Zero rows must give
    // no pages at all.
    for (int rowsWanted : {11, 0}) {
        SCOPED_TRACE(rowsWanted);
        std::vector<std::string> cells = {"n"};
        for (int i = 0; i < rowsWanted; ++i) cells.push_back("r" + std::to_string(i));
        std::vector<char*> table;
        for (auto& s : cells) table.push_back(s.data());
        // The first cell "n" is the header, which is why the pages begin at r0.
        DataBase::ResultStruct r{table.data(), rowsWanted, 1};
        auto done = server([&] { c->sendPacked(r); });
        const auto pages = ws->receivePacked();
        done.get();
        if (rowsWanted == 0) {
            EXPECT_TRUE(pages.empty());
            continue;
        }
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_EQ(pages[0], "##r0||##r1||##r2||##r3||##r4||$$");
        EXPECT_EQ(pages[2], "##r10||$$");
    }
    // A string already framed as ##…$$ is passed through as a single page.
    auto done = server([&] { c->sendPacked(std::string("##a||$$")); });
    const auto packed = ws->receivePacked();
    done.get();
    EXPECT_EQ(packed, std::vector<std::string>{"##a||$$"});
}

// Piece numbers are hexadecimal, so piece ten is "0000000A". "00000010" would be sixteen, so it is
// refused with #ER and the right number is then accepted.
TEST_F(Transfer, UploadOfElevenPiecesUsesHexNumbers) {
    std::string data;
    for (int i = 0; i < 11; ++i) data += std::string(10, static_cast<char>('a' + i));
    std::promise<std::string> got;
    auto done = server([&] { got.set_value(c->recPacked().str()); });
    // The piece count is sent first and acknowledged before any piece.
    ws->send("11");
    EXPECT_EQ(ws->receive(), "#OK");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ws->request(WorkstationClient::uploadPiece(i, data.substr(i * 10, 10))), "#OK");
    }
    EXPECT_EQ(ws->request("00000010" + data.substr(100)), "#ER");
    EXPECT_EQ(ws->request("0000000A" + data.substr(100)), "#OK");
    done.get();
    EXPECT_EQ(got.get_future().get(), data);
}

// Each #ER reply makes the same bytes go out again, which lastWire checks. After three refusals,
// the echoed frame ends the send with a result of 1.
TEST_F(Transfer, WaitedSendReplies) {
    {
        auto done = server([&] { EXPECT_EQ(c->sendData(std::string("FRAME"), true), 1); });
        EXPECT_EQ(ws->receiveAndAnswer("#ER"), "FRAME");
        const std::string wire = ws->lastWire();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(ws->receiveAndAnswer("#ER"), "FRAME");
            EXPECT_EQ(ws->lastWire(), wire);
        }
        EXPECT_EQ(ws->receiveAndEcho(), "FRAME");
        done.get();
    }
    // Any reply that is neither #ER nor an echo ends the waited send. ERROR raises
    // SocketException, while IDLE and anything unknown raise ClientException.
    struct Case {
        const char* reply;
        const char* raised;  // "socket", "client"
        const char* message;
    } cases[] = {
        {"IDLE", "client", "Client send IDLE"},
        {"ERROR", "socket", "Socket Error: disconected client"},
        {"WHAT", "client", "Client send unnormal data"},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.reply);
        std::string raised, message;
        auto done = server([&] {
            try {
                c->sendData(std::string("X"), true);
            } catch (SocketException& e) {
                raised = "socket";
                message = e.getMessage().str();
            } catch (ClientException& e) {
                raised = "client";
                message = e.getMessage().str();
            }
        });
        ws->receiveAndAnswer(cs.reply);
        done.get();
        EXPECT_EQ(raised, cs.raised);
        EXPECT_EQ(message, cs.message);
    }
    // With ten resends allowed, one send plus ten resends is eleven frames. Eleven #ER replies
    // therefore exhaust it, and the send gives up with SocketException.
    ScopedLimit resends("max_resends", 10, 10);
    std::string raised;
    auto done = server([&] {
        try {
            c->sendData(std::string("Y"), true);
        } catch (SocketException&) {
            raised = "socket";
        }
    });
    for (int i = 0; i < 11; ++i) ws->receiveAndAnswer("#ER");
    done.get();
    EXPECT_EQ(raised, "socket");
}

// Each case makes the server raise the same ClientException. The 15000-byte upload cap over
// 1500-byte pieces allows 10 pieces, so "11" is already too many. Ten 1600-byte pieces are 16000
// bytes, which is over the cap. Sending piece 1 where piece 0 is expected is refused eleven times.
TEST_F(Transfer, PeerChosenSizesPastTheirLimitsAreProtocolErrors) {
    ScopedLimit upload("max_upload_bytes", 15000, 16 * 1024 * 1024);
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool args;
    } cases[] = {
        {"negative piece count", {"-1"}, false},
        {"piece count over the cap", {"11"}, false},
        {"pieces past the upload cap",
         [] {
             std::vector<std::string> f{"10"};
             for (int i = 0; i < 10; ++i) f.push_back(WorkstationClient::uploadPiece(i, std::string(1600, 'x')));
             return f;
         }(),
         false},
        {"eleven refused pieces", {"1", "00000001", "00000001", "00000001", "00000001", "00000001", "00000001",
                                   "00000001", "00000001", "00000001", "00000001", "00000001"}, false},
        {"65 arguments", {"65"}, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::string message;
        auto done = server([&] {
            try {
                if (cs.args) {
                    ZTString* args = nullptr;
                    c->recStringArgs(&args);
                    delete[] args;
                } else {
                    c->recPacked();
                }
            } catch (ClientException& e) {
                message = e.getMessage().str();
            }
        });
        for (const std::string& f : cs.frames) {
            ws->send(f);
        }
        done.get();
        EXPECT_EQ(message, "Client send unnormal data");
        // Drain the acknowledgements this case produced.
        while (true) {
            try {
                ws->receive(100);
            } catch (WorkstationClient::Timeout&) {
                break;
            }
        }
    }
}

// An empty argument keeps its place in the list. With a count of zero, the args pointer stays null
// and only an #OK is exchanged.
TEST_F(Transfer, ArgumentLists) {
    std::vector<std::string> got;
    int count = -2;
    auto done = server([&] {
        ZTString* args = nullptr;
        count = c->recStringArgs(&args);
        for (int i = 0; i < count; ++i) got.push_back(args[i].str());
        delete[] args;
    });
    ws->sendArgs({"A", "", "C"});
    done.get();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(got, (std::vector<std::string>{"A", "", "C"}));
    auto none = server([&] {
        ZTString* args = nullptr;
        count = c->recStringArgs(&args);
        EXPECT_EQ(args, nullptr);
    });
    EXPECT_EQ(ws->request("0"), "#OK");
    none.get();
    EXPECT_EQ(count, 0);
}

// The workstation never reads, so the 8000-byte sends fill both socket buffers and one send then
// blocks. With a 300 ms send limit, that send returns -1. The 15 s bound shows the limit is paid
// once, not once per blocked send. The 100000-send bound keeps the loop finite if no send ever
// fails.
TEST_F(Transfer, APeerThatStopsReadingCostsTheSendLimitOnce) {
    ScopedTiming sendLimit(CTCP::kSendLimitSetting, 300);
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    for (int i = 0; i < 100000 && result >= 0; ++i) result = c->sendData(std::string(8000, 'z'), false);
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // The failed send shut the link: the next receive ends at once.
    EXPECT_THROW(c->recData(), SocketException);
}

// "0000000A" is 10 and matches, while "00000010" reads as 16. For the length check, an empty frame
// passes but an eight-character header with no data does not. isEndPacked requires the closing
// "$$".
TEST(PieceChecks, Table) {
    EXPECT_TRUE(CClient::isCorrectNumPacked(ZTString("0000000Axyz"), 10));
    EXPECT_FALSE(CClient::isCorrectNumPacked(ZTString("00000010xyz"), 10));
    EXPECT_TRUE(CClient::isCorrectData(ZTString("short"), 0));
    EXPECT_TRUE(CClient::isCorrectLenData(ZTString("00000010ab")));
    EXPECT_FALSE(CClient::isCorrectLenData(ZTString("00000011ab")));
    EXPECT_TRUE(CClient::isCorrectLenData(ZTString("")));
    EXPECT_FALSE(CClient::isCorrectLenData(ZTString("00000008")));
    EXPECT_TRUE(CClient::isEndPacked(ZTString("##a||$$")));
    EXPECT_FALSE(CClient::isEndPacked(ZTString("$")));
}

// The 14 cells are a seven-column header followed by one row. The line carries the row's first six
// values, then the peer address and login time. With no row, the six fields are left empty.
TEST_F(Transfer, UserLineWithAndWithoutItsRow) {
    std::vector<std::string> cells = {"a", "b", "c", "d", "e", "f", "g", "1", "2", "3", "4", "5", "6", "7"};
    std::vector<char*> table;
    for (auto& s : cells) table.push_back(s.data());
    const std::string tail = "127.0.0.1||" + c->getLoginTime().toString(0).str() + "||";
    EXPECT_EQ(c->getUserInfo({table.data(), 1, 7}).str(), "##1||2||3||4||5||6||" + tail);
    EXPECT_EQ(c->getUserInfo({table.data(), 0, 7}).str(), "##||||||||||||" + tail);
}

}  // namespace
