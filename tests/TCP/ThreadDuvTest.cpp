// Picture devices end to end: the scripted device on the picture-device port,
// the server's connection, and the test workstation that watches the device.
#include "TCP/ThreadDuv.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TCP/DuvViewing.h"
#include "TCP/pictureDUV.h"
#include "support/DuvSession.h"
#include "support/Loopback.h"
#include "support/ProgramLog.h"
#include "support/Tricklers.h"
#include "platform/Clock.h"

namespace orva::test {
namespace {

std::string jpeg(size_t n, int seed = 1) { return DuvDevice::jpeg(n, seed); }

std::string obr(uint32_t index, int camera = 1) { return DuvDevice::obr(2024, 1, 2, 3, 4, 5, camera, 2, index); }

std::string le(int v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<unsigned>(v) >> (8 * i)) & 0xFF);
    return s;
}

class DuvSession : public DuvSessionTest {
protected:
    // Broken-connection and logout events of a device login.
    int broken(const std::string& user) { return rowsWithText(21, "L5: " + user); }
    int loggedOut(const std::string& user) { return rowsWithText(21, "L6: " + user); }
    int badLogins(const std::string& user) { return rowsWithText(8, "L4: " + user); }
    int rowsWithText(int kind, const std::string& text) {
        QueryRows r(&db, "SELECT count(*) FROM Zdarzenie WHERE kind=? AND text=?;", {kind, text.c_str()});
        int n = -1;
        r.integer(0, 0, &n);
        return n;
    }
    bool waitBroken(const std::string& user, int n = 1) {
        return eventually([&] { return broken(user) == n; });
    }
};

TEST_F(DuvSession, InputAndPictureReachTheWatchingWorkstation) {
    DuvDevice& dev = loggedIn();
    EXPECT_EQ(dev.input("CAM00001", 5, 3), "#OK");
    const std::string picture = jpeg(20 * 1024);
    EXPECT_EQ(dev.picture(obr(5), picture), "#OK");

    WorkstationClient& ws = watcher();
    const std::vector<std::string> got = check(ws, "CAM00001");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "REAL_TIME_DUV");
    EXPECT_EQ(got[1], "PICTURE");
    EXPECT_EQ(got[2], "1");
    EXPECT_EQ(got[4], "#OK");
    const std::string& record = got[3];
    ASSERT_EQ(record.size(), 40 + 14 + 19 + picture.size());
    EXPECT_EQ(record.substr(0, 8), le(6) + le(14));
    EXPECT_EQ(record.substr(22, 20), le(4) + le(1) + le(4) + le(2) + le(19));
    EXPECT_EQ(record.substr(42, 19), "2024-01-02 03:04:05");
    EXPECT_EQ(record.substr(61, 12), le(4) + le(0) + le(static_cast<int>(picture.size())));
    EXPECT_TRUE(record.substr(73) == picture);

    // The decoded alarm with its type-10 reaction, and the stored picture.
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE linia=200 AND ident=18979 AND CCC='005' AND XYZ='130';"),
              "1");
    EXPECT_EQ(cell("SELECT r.typ || '/' || r.numer || '/' || r.kto FROM Reakcje r JOIN Zdarzenie z ON r.id=z.id "
                   "WHERE z.linia=200;"),
              "10/5/CAM00001");
    EXPECT_EQ(cell("SELECT duv_id || '/' || camera || '/' || date || '/' || index_jpg || '/' || type FROM DUV_jpg;"),
              "CAM00001/1/2024-01-02 03:04:05/0/2");
    ByteArray stored;
    db.getBlob(ZTString("SELECT picture FROM DUV_jpg;"), &stored);
    EXPECT_TRUE(str(stored) == picture);

    EXPECT_EQ(dev.logout(), "#OK");
    EXPECT_TRUE(dev.waitClosed());
    EXPECT_TRUE(eventually([&] { return loggedOut("cam1") == 1; }));
    EXPECT_EQ(broken("cam1"), 0);
    EXPECT_EQ(rowsWithText(20, "L3: cam1"), 1);
}

TEST_F(DuvSession, LoginVersionTable) {
    struct Case {
        const char* hello;
        bool logsIn;
        std::string sent;  // what a refused device gets before the end
    } cases[] = {
        {"XXXXXX1.00", true, ""},
        {"LOGDUV1.0", false, ""},
        {"LOGDUV1.01", false, plainFrame("#ERR2")},
        {"LOGDUV1.00x", false, plainFrame("#ERR2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hello);
        DuvDevice& dev = device();
        if (c.logsIn) {
            const std::vector<std::string> got = dev.login("CAM00001", "cam1", "pw1", "NEW", c.hello);
            EXPECT_EQ(got.front(), "LOGDUV");
            EXPECT_EQ(got.back(), "#OK");
            EXPECT_EQ(dev.logout(), "#OK");
        } else {
            dev.send(c.hello);
        }
        EXPECT_TRUE(dev.waitClosed());
        if (!c.logsIn) {
            EXPECT_EQ(dev.received(), c.sent);
        }
    }
    EXPECT_EQ(badLogins("cam1"), 0);
}

TEST_F(DuvSession, RefusedLogins) {
    struct Case {
        const char *id, *user, *password;
    } cases[] = {
        {"CAM00001", "cam1", "wrong"},
        {"CAM00002", "cam1", "pw1"},
        {"ZERO0000", "zero", "pw0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        DuvDevice& dev = device();
        const std::vector<std::string> got = dev.login(c.id, c.user, c.password);
        EXPECT_EQ(got.back(), "#ERR1");
        EXPECT_TRUE(dev.waitClosed());
        ++n;
        EXPECT_TRUE(eventually([&] { return badLogins("cam1") + badLogins("zero") == n; }));
    }
    EXPECT_EQ(badLogins("zero"), 1);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(broken("cam1") + broken("zero"), 0);
}

TEST_F(DuvSession, ModulusGoesOutInPiecesOf64) {
    // A pair whose modulus has 511 digits: two primes of 256 digits make one
    // of 511 or 512.
    static RSA* pair = [] {
        RSA* r = new RSA(256);
        while (r->getSecondKey().length() != 511) {
            delete r;
            r = new RSA(256);
        }
        return r;
    }();
    k->useRsa(pair);
    DuvDevice& dev = loggedIn();
    EXPECT_EQ(dev.announcedLength(), 511);
    ASSERT_EQ(dev.modulusPieces().size(), 8u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(dev.modulusPieces()[i].size(), 64u);
    EXPECT_EQ(dev.modulusPieces()[7].size(), 63u);
    EXPECT_EQ(dev.modulus(), pair->getSecondKey().str());
    EXPECT_EQ(dev.logout(), "#OK");
    EXPECT_TRUE(dev.waitClosed());
}

TEST_F(DuvSession, SilentDeviceEndsWithBrokenConnection) {
    ScopedTiming slice("duv_slice", 20, 5000);
    DuvDevice& dev = loggedIn();
    // Keep-alives more often than 21 slices keep it open.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(dev.request("KAL"), "#OK");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(broken("cam1"), 0);
    EXPECT_TRUE(dev.waitClosed());
    EXPECT_TRUE(dev.received().empty());
    EXPECT_TRUE(waitBroken("cam1"));
    EXPECT_TRUE(eventually([&] { return records() == 0; }));
}

TEST_F(DuvSession, PictureIndexes) {
    DuvDevice& dev = loggedIn();
    for (uint32_t w : {5u, 6u, 7u, 2u}) EXPECT_EQ(dev.picture(obr(w), jpeg(100, static_cast<int>(w))), "#OK");
    const std::vector<std::string> rowsGot = pictureRows();
    ASSERT_EQ(rowsGot.size(), 4u);
    const std::string c = rowsGot[0].substr(0, 14);
    EXPECT_EQ(rowsGot, (std::vector<std::string>{c + "/0", c + "/1", c + "/2", c + "/3"}));
    EXPECT_EQ(queued("CAM00001"), 1);  // nobody watches: the newest alone
}

TEST_F(DuvSession, RelogContinuesTheNewestConnection) {
    for (const char* row : {"('CAM00001', '20230101000000', 1, '', '50', '0', x'00')",
                            "('CAM00001', '20240101000000', 1, '', '9', '0', x'00')",
                            "('CAM00001', '20240101000000', 1, '', '41', '0', x'00')",
                            "('CAM00002', '20250101000000', 1, '', '99', '0', x'00')"})
        tdb->exec(std::string("INSERT INTO DUV_jpg VALUES ") + row, {});
    DuvDevice& dev = loggedIn("CAM00001", "cam1", "pw1", "RELOG");
    EXPECT_EQ(dev.picture(obr(17), jpeg(50)), "#OK");
    EXPECT_EQ(dev.picture(obr(18), jpeg(50)), "#OK");
    EXPECT_EQ(cell("SELECT group_concat(connect || '/' || index_jpg, ' ') FROM DUV_jpg WHERE rowid > 4;"),
              "20240101000000/42 20240101000000/43");
}

TEST_F(DuvSession, LiveModeIndexes) {
    DuvDevice& dev = loggedIn();
    EXPECT_EQ(dev.picture(obr(5), jpeg(50)), "#OK");  // index 0
    withRecord("CAM00001", [](rt_duv* r) { r->setContinueCamera(2); });
    EXPECT_EQ(dev.liveMode(), std::string("LV\x02", 3));
    EXPECT_EQ(dev.picture(obr(100), jpeg(50)), "#OK");
    EXPECT_EQ(dev.picture(obr(3), jpeg(50)), "#OK");
    EXPECT_EQ(dev.liveMode(), std::string("LV\x02", 3));
    EXPECT_EQ(dev.picture(obr(4), jpeg(50)), "#OK");
    withRecord("CAM00001", [](rt_duv* r) { r->setContinueCamera(0); });
    EXPECT_EQ(dev.liveMode(), std::string("LV\x00", 3));
    EXPECT_EQ(dev.picture(obr(9), jpeg(50)), "#OK");
    EXPECT_EQ(cell("SELECT group_concat(index_jpg, ' ') FROM DUV_jpg;"), "0 1 1 2 2");
}

TEST_F(DuvSession, EmptyPictureIsStoredAndQueuedAsEMPTY) {
    DuvDevice& dev = loggedIn();
    EXPECT_EQ(dev.request(obr(1)), "#OK");
    EXPECT_EQ(dev.request(DuvDevice::size(0)), "#OK");
    dev.send("closing frame");
    EXPECT_EQ(dev.receive(), "#OK");
    ByteArray stored;
    db.getBlob(ZTString("SELECT picture FROM DUV_jpg;"), &stored);
    EXPECT_EQ(str(stored), "EMPTY");
    WorkstationClient& ws = watcher();
    const std::vector<std::string> got = check(ws, "CAM00001");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].substr(got[3].size() - 9), le(5) + "EMPTY");
}

TEST_F(DuvSession, HighestDeviceIndexWrapsCleanly) {
    DuvDevice& dev = loggedIn();
    for (uint32_t w : {0xFFFFFFFFu, 0u, 0x7FFFFFFFu, 0x80000000u}) EXPECT_EQ(dev.picture(obr(w), jpeg(20)), "#OK");
    EXPECT_EQ(dev.liveMode().substr(0, 2), "LV");
    EXPECT_EQ(pictureRows().size(), 4u);
}

TEST_F(DuvSession, InputOfAnotherDeviceIsRefused) {
    DuvDevice& dev = loggedIn();
    const int before = rows(7) + rows(1) + rows(22);
    for (const std::string& other : {std::string("CAM00002"), std::string("CAM0000"), std::string("CAM00001\0", 9)}) {
        SCOPED_TRACE(other.size());
        EXPECT_EQ(dev.request("DUV"), "DUV");
        EXPECT_EQ(dev.request(other), "#OK");
        EXPECT_EQ(dev.request("\x01"), "#OK");
        EXPECT_EQ(dev.request("\x03"), "#ERR");
        EXPECT_EQ(dev.request("KAL"), "#OK");
    }
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE linia=200;"), "0");
    EXPECT_EQ(cell("SELECT count(*) FROM Reakcje WHERE typ=10;"), "0");
    EXPECT_EQ(rows(7) + rows(1) + rows(22), before);
}

TEST_F(DuvSession, FailedStoreAnswersErrAndKeepsThePictureQueued) {
    DuvDevice& dev = loggedIn();
    db.insertSQL(ZTString("DROP TABLE DUV_jpg;"));
    EXPECT_EQ(dev.picture(obr(1), jpeg(300)), "#ERR");
    EXPECT_EQ(queued("CAM00001"), 1);
    db.insertSQL(ZTString("DROP TABLE Reakcje;"));
    EXPECT_EQ(dev.input("CAM00001", 1, 3), "#ERR");
    EXPECT_EQ(dev.request("KAL"), "#OK");
}

TEST_F(DuvSession, ProtocolErrorsEndTheConnection) {
    ScopedLimit cap("duv_picture_bytes", 1000, 8 << 20);
    struct Case {
        const char* name;
        std::vector<std::string> frames;  // after the login; the last one ends the connection
    } cases[] = {
        {"short command", {"KA"}},
        {"unknown command", {"XYZ"}},
        {"short OBR", {obr(1).substr(0, 15)}},
        {"reaction without a byte", {"DUV", "CAM00001", ""}},
        {"input without a byte", {"DUV", "CAM00001", "\x01", ""}},
        {"empty size frame", {obr(1), ""}},
        {"size frame of 5 bytes", {obr(1), DuvDevice::size(10) + "x"}},
        {"size over the limit", {obr(1), DuvDevice::size(1001)}},
        {"empty data frame", {obr(1), DuvDevice::size(10), ""}},
        {"data longer than announced", {obr(1), DuvDevice::size(10), "12345", "123456"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DuvDevice& dev = loggedIn();
        for (size_t i = 0; i + 1 < c.frames.size(); ++i) dev.request(c.frames[i]);
        dev.send(c.frames.back());
        EXPECT_TRUE(dev.waitClosed());
        EXPECT_TRUE(dev.received().empty());
        EXPECT_TRUE(waitBroken("cam1", ++n));
        EXPECT_TRUE(eventually([&] { return records() == 0; }));
    }
    EXPECT_EQ(cell("SELECT count(*) FROM DUV_jpg;"), "0");
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE linia=200;"), "0");
}

TEST_F(DuvSession, QueueLimitDropsTheOldest) {
    ScopedLimit cap("duv_queue_bytes", 2500, 64 << 20);
    DuvDevice& dev = loggedIn();
    WorkstationClient& ws = watching("CAM00001");
    for (uint32_t w : {1u, 2u, 3u}) EXPECT_EQ(dev.picture(obr(w), jpeg(1000)), "#OK");
    EXPECT_EQ(queued("CAM00001"), 2);
    EXPECT_EQ(pictureRows().size(), 3u);
    const std::vector<std::string> got = check(ws, "CAM00001");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].substr(61, 8), le(4) + le(1));  // the oldest left is index 1
}

// Pictures wait for a viewer only while someone watches: a device nobody
// watches keeps its newest picture alone queued, however many it sends; a
// watched one queues up to its limit; once its watcher has gone, the next
// picture leaves the newest alone again. Every picture stays stored.
TEST_F(DuvSession, OnlyAWatchedDeviceQueuesMoreThanItsNewestPicture) {
    DuvDevice& dev = loggedIn();
    for (uint32_t w : {1u, 2u, 3u}) EXPECT_EQ(dev.picture(obr(w), jpeg(1000, static_cast<int>(w))), "#OK");
    EXPECT_EQ(queued("CAM00001"), 1);
    EXPECT_EQ(rt_duv::allQueuedBytes(), 1000);
    WorkstationClient& ws = watcher();
    std::vector<std::string> got = check(ws, "CAM00001");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[3].substr(73) == jpeg(1000, 3));  // the newest
    for (uint32_t w : {4u, 5u, 6u}) EXPECT_EQ(dev.picture(obr(w), jpeg(1000, static_cast<int>(w))), "#OK");
    EXPECT_EQ(queued("CAM00001"), 3);
    ws.close();
    EXPECT_TRUE(eventually([&] {
        bool claimed = true;
        withRecord("CAM00001", [&](rt_duv* r) { claimed = r->getEmployee().length() > 0; });
        return !claimed;
    }));
    EXPECT_EQ(dev.picture(obr(7), jpeg(1000, 7)), "#OK");
    EXPECT_EQ(queued("CAM00001"), 1);
    EXPECT_EQ(rt_duv::allQueuedBytes(), 1000);
    EXPECT_EQ(pictureRows().size(), 7u);
}

// The queues of all devices together are capped: the oldest picture of any
// device goes first, and every picture stays stored.
TEST_F(DuvSession, TotalQueueLimitDropsTheOldestOfAnyDevice) {
    ScopedLimit cap("duv_total_queue_bytes", 2500, 256 << 20);
    DuvDevice& one = loggedIn();
    DuvDevice& two = loggedIn("CAM00002", "cam2", "pw2");
    WorkstationClient& ws = watching("CAM00001");
    EXPECT_EQ(check(ws, "CAM00002"), (std::vector<std::string>{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(one.picture(obr(1), jpeg(1000)), "#OK");
    EXPECT_EQ(two.picture(obr(1), jpeg(1000)), "#OK");
    EXPECT_EQ(one.picture(obr(2), jpeg(1000)), "#OK");
    EXPECT_EQ(queued("CAM00001"), 1);
    EXPECT_EQ(queued("CAM00002"), 1);
    EXPECT_EQ(rt_duv::allQueuedBytes(), 2000);
    EXPECT_EQ(pictureRows().size(), 3u);
    EXPECT_EQ(one.logout(), "#OK");
    EXPECT_EQ(two.logout(), "#OK");
    // A record leaves the list before it is freed, and gives its bytes back
    // only then.
    EXPECT_TRUE(eventually([&] { return records() == 0 && rt_duv::allQueuedBytes() == 0; }));
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(rt_duv::allQueuedBytes(), 0);
}

TEST_F(DuvSession, RealTimeDuvAnswers) {
    DuvDevice& dev = loggedIn();
    WorkstationClient& first = watcher();
    WorkstationClient& second = watcher("oper2", "pass2");
    using V = std::vector<std::string>;
    EXPECT_EQ(check(first, "NOSUCHID"), (V{"REAL_TIME_DUV", "FAILED", "IDLE"}));
    EXPECT_EQ(check(first, "CAM00001", 1, 2), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(check(second, "CAM00001", 0xA, 0xB), (V{"REAL_TIME_DUV", "BUSY", "IDLE"}));
    withRecord("CAM00001", [](rt_duv* r) {
        EXPECT_EQ(r->getContinueCamera(), 10);
        EXPECT_EQ(r->getMode(), 11);
        EXPECT_EQ(r->getEmployee().str(), "oper1");
    });
    EXPECT_EQ(dev.picture(obr(1), jpeg(100, 1)), "#OK");
    EXPECT_EQ(dev.picture(obr(2), jpeg(100, 2)), "#OK");
    for (int i = 0; i < 2; ++i) {
        const V got = check(first, "CAM00001");
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[1], "PICTURE");
        EXPECT_TRUE(got[3].substr(73) == jpeg(100, i + 1));
    }
    EXPECT_EQ(check(first, "CAM00001"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(dev.logout(), "#OK");
    EXPECT_TRUE(dev.waitClosed());
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 0; }));
    EXPECT_EQ(records(), 1);  // watched: it waits for its watcher
    EXPECT_EQ(check(second, "CAM00001"), (V{"REAL_TIME_DUV", "BUSY", "IDLE"}));
    EXPECT_EQ(check(first, "CAM00001"), (V{"REAL_TIME_DUV", "END", "IDLE"}));
    EXPECT_EQ(check(first, "CAM00001"), (V{"REAL_TIME_DUV", "FAILED", "IDLE"}));
    EXPECT_EQ(records(), 0);
}

TEST_F(DuvSession, DisconnectingWatcherReleasesItsClaims) {
    DuvDevice& one = loggedIn();
    DuvDevice& two = loggedIn("CAM00002", "cam2", "pw2");
    WorkstationClient& gone = watcher();
    WorkstationClient& other = watcher("oper2", "pass2");
    using V = std::vector<std::string>;
    EXPECT_EQ(check(gone, "CAM00001"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(check(gone, "CAM00002"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(two.logout(), "#OK");
    EXPECT_TRUE(two.waitClosed());
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 1; }));
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(check(other, "CAM00001"), (V{"REAL_TIME_DUV", "BUSY", "IDLE"}));
    gone.close();
    // The claim on the connected device is released, the gone device's record freed.
    EXPECT_TRUE(eventually([&] { return records() == 1; }));
    EXPECT_EQ(check(other, "CAM00001"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(check(other, "CAM00002"), (V{"REAL_TIME_DUV", "FAILED", "IDLE"}));
    EXPECT_EQ(one.logout(), "#OK");
}

TEST_F(DuvSession, ReloginThenLogoffLeavesNoClaim) {
    DuvDevice& dev = loggedIn();
    WorkstationClient& ws = watcher();
    using V = std::vector<std::string>;
    EXPECT_EQ(check(ws, "CAM00001"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));  // claimed by oper1
    ws.send("LOG");
    ASSERT_EQ(ws.login("oper2", "pass2").back(), "#OK");
    EXPECT_EQ(ws.request("LOGOFF"), "LOGOFF");
    EXPECT_TRUE(ws.waitClosed(3000));
    WorkstationClient& other = watcher("viewer", "view");
    EXPECT_TRUE(eventually([&] { return listed() == 1; }));
    EXPECT_EQ(check(other, "CAM00001"), (V{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
    EXPECT_EQ(dev.logout(), "#OK");
}

// A device that logs in again while its old connection still seems alive
// (a lost link not noticed yet) wins: the older connection is ended.
TEST_F(DuvSession, TwoDevicesWithOneIdTheNewestWins) {
    DuvDevice& first = loggedIn();
    DuvDevice& second = device();
    EXPECT_EQ(second.login("CAM00001", "cam1", "pw1").back(), "#OK");
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(waitBroken("cam1"));
    EXPECT_EQ(second.input("CAM00001", 5, 3), "#OK");
    EXPECT_EQ(second.request("KAL"), "#OK");
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 1; }));
    // Another device id is not touched.
    DuvDevice& other = loggedIn("CAM00002", "cam2", "pw2");
    EXPECT_EQ(second.request("KAL"), "#OK");
    EXPECT_EQ(other.logout(), "#OK");
    EXPECT_EQ(second.logout(), "#OK");
}

// The end of the process: every device connection is ended (each as a
// broken connection, its input stored before still answered), the call
// returns once all have gone, and a device whose opening comes from then on
// is closed at once.
TEST_F(DuvSession, TheEndOfTheProcessEndsEveryDeviceConnectionAndServesNoNewOne) {
    DuvDevice& one = loggedIn();
    DuvDevice& two = loggedIn("CAM00002", "cam2", "pw2");
    EXPECT_EQ(one.input("CAM00001", 5, 3), "#OK");
    k->stopReceivers();
    EXPECT_EQ(ThreadDuv::liveSessions(), 0);
    EXPECT_TRUE(one.waitClosed());
    EXPECT_TRUE(two.waitClosed());
    EXPECT_EQ(broken("cam1"), 1);
    EXPECT_EQ(broken("cam2"), 1);
    EXPECT_EQ(cell("SELECT count(*) FROM Zdarzenie WHERE linia=200;"), "1");
    DuvDevice& late = device();
    late.send("LOGDUV1.00");
    EXPECT_TRUE(late.waitClosed(3000));
    EXPECT_EQ(ThreadDuv::liveSessions(), 0);
}

// A device that hangs up before its login while the end of the process
// begins: its connection can end and free itself before serve() has
// returned, and serve() must not touch it then (AddressSanitizer reports a
// use after free otherwise). Each round races one stop against one such
// connection in a container of its own, all on one processor, where the
// connection's thread often runs to its end before serve() goes on.
TEST_F(DuvSession, AConnectionEndingAtOnceDuringTheStopIsNotTouchedOnceFreed) {
    // The calling thread, and the threads it starts meanwhile, on one processor.
    struct OneProcessor {
        cpu_set_t all;
        OneProcessor() {
            sched_getaffinity(0, sizeof all, &all);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        ~OneProcessor() { sched_setaffinity(0, sizeof all, &all); }
    } pinned;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        SessionKontener stopping(&db);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[1]);  // the login fails at its first read
        std::atomic<bool> go{false};
        std::thread stop([&] {
            while (!go.load()) std::this_thread::yield();
            stopping.stopReceivers();
        });
        go = true;
        ThreadDuv::serve(&stopping, pair[0], peer);
        stop.join();
        ASSERT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 0; }));
    }
}

// Connections past the cap are closed at once when their opening comes;
// the ones served go on, and a place that comes free is taken again.
TEST_F(DuvSession, ConnectionsPastTheCapAreClosedAtOnce) {
    ScopedLimit cap("max_device_connections", 2, 64);
    DuvDevice& one = loggedIn();
    DuvDevice& two = device();
    two.send("LOGDUV1.00");
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 2; }));
    for (int i = 0; i < 3; ++i) {
        DuvDevice& over = device();
        over.send("LOGDUV1.00");
        EXPECT_TRUE(over.waitClosed(3000));
    }
    EXPECT_EQ(one.request("KAL"), "#OK");
    two.close();
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 1; }));
    DuvDevice& again = device();
    EXPECT_EQ(again.login("CAM00002", "cam2", "pw2").back(), "#OK");
    EXPECT_EQ(again.logout(), "#OK");
    EXPECT_EQ(one.logout(), "#OK");
}

// A device that trickles a byte now and then keeps each slice alive but
// not its login: it ends at the login limit, and nothing is recorded.
TEST_F(DuvSession, TricklingLoginEndsAtItsLimit) {
    ScopedTiming limit("duv_login_limit", 600, 30000);
    startDeviceAcceptor();
    const int before = std::stoi(cell("SELECT count(*) FROM Zdarzenie;"));
    DuvDevice& dev = device();
    const std::string hello = dev.wire("LOGDUV1.00");  // 14 bytes: 1.4 s at this pace
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < hello.size() && !closed; ++i) {
        try {
            dev.sendRaw(hello.substr(i, 1));
        } catch (std::exception&) {
            closed = true;
            break;
        }
        closed = dev.waitClosed(100);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600 + 2000));
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 0; }));
    EXPECT_EQ(std::stoi(cell("SELECT count(*) FROM Zdarzenie;")), before);
}

// A hundred connections from one address that trickle a byte a second take
// only that address's few places before the login: a real device from
// another address still logs in and reports its input, every time.
TEST_F(DuvSession, TricklingAddressDoesNotShutOutOtherDevices) {
    constexpr int kFlood = 100;
    std::vector<int> fds(kFlood, -1);
    {
        std::vector<std::thread> connecting;
        for (int t = 0; t < 10; ++t)
            connecting.emplace_back([&, t] {
                for (int i = t; i < kFlood; i += 10) fds[static_cast<size_t>(i)] = connectLoopback(devicePort);
            });
        for (auto& t : connecting) t.join();
    }
    EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }), kFlood);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string hello = plainFrame("LOGDUV1.00");
        for (size_t step = 0; !done.load(); ++step) {
            for (int fd : fds)
                if (fd >= 0) ::send(fd, hello.data() + step % hello.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 20 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int reported = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            DuvDevice dev(devicePort, "127.0.0.2");
            if (dev.login("CAM00001", "cam1", "pw1").back() == "#OK" && dev.input("CAM00001", 1, 3) == "#OK" &&
                dev.logout() == "#OK")
                ++reported;
        } catch (std::exception&) {
        }
    }
    done = true;
    trickle.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    EXPECT_EQ(reported, 20);
}

// Devices logged in are never closed to make room: with every place held,
// trickling addresses take places from each other and a device from another
// address takes one, while the devices in go on.
TEST_F(DuvSession, LoggedInDevicesAreNeverClosedToMakeRoom) {
    ScopedLimit cap("max_device_connections", 4, 64);
    addDevice("CAM00003", 0x4A23, "cam3", "pw3");
    DuvDevice& one = loggedIn("CAM00002", "cam2", "pw2");
    DuvDevice& two = loggedIn("CAM00003", "cam3", "pw3");
    Tricklers flood(devicePort, {"127.0.0.10", "127.0.0.10", "127.0.0.10", "127.0.0.11", "127.0.0.11", "127.0.0.11"},
                    plainFrame("LOGDUV1.00"));
    // Until the first tricklers are old enough to be taken.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PendingPeers::kYoungestTakenMs + 1000);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(one.request("KAL"), "#OK");
        EXPECT_EQ(two.request("KAL"), "#OK");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    DuvDevice visitor(devicePort, "127.0.0.2");
    EXPECT_EQ(visitor.login("CAM00001", "cam1", "pw1").back(), "#OK");
    EXPECT_EQ(visitor.input("CAM00001", 1, 3), "#OK");
    EXPECT_EQ(one.request("KAL"), "#OK");
    EXPECT_EQ(two.request("KAL"), "#OK");
    EXPECT_EQ(visitor.logout(), "#OK");
    EXPECT_EQ(one.logout(), "#OK");
    EXPECT_EQ(two.logout(), "#OK");
    // The accept loop reads the cap: it ends before the cap is set back.
    deviceAcceptor->threadStop(5);
}

// An address's turn counts only the sessions that started: after a login,
// thirty connections from its address that hang up before their turn, with
// their opening sent or nothing, leave the next login's turn where it was,
// on either port (the picture devices have no pace at all).
TEST_F(DuvSession, ConnectionsGoneBeforeTheirTurnLeaveTheTurnAsItWas) {
    constexpr int kDelayMs = 3000;
    ScopedTiming pace("accept_delay", kDelayMs, 5000);
    startAcceptor();
    struct Case {
        const char* name;
        const char* source;
        int port;
        Admission* admission;
        std::string opening;
        // One whole login and its logout from the source: whether both passed.
        std::function<bool(const char* source)> login;
    } cases[] = {
        {"workstation port", "127.0.0.7", port, admission.get(), WorkstationClient({.port = port}).wire("PUBLIC_KEY"),
         [this](const char* source) {
             WorkstationClient::Options o;
             o.port = port;
             o.sourceAddress = source;
             o.timeoutMs = kDelayMs + 5000;
             WorkstationClient ws(o);
             return ws.open("oper1", "secret") == "#OK" && ws.request("LOGOFF") == "LOGOFF";
         }},
        {"picture-device port", "127.0.0.8", devicePort, deviceAdmission.get(), plainFrame("LOGDUV1.00"),
         [this](const char* source) {
             DuvDevice dev(devicePort, source);
             return dev.login("CAM00001", "cam1", "pw1").back() == "#OK" && dev.logout() == "#OK";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.login(c.source));
        for (int i = 0; i < 30; ++i) {
            const uint64_t before = c.admission->taken();
            const int fd = connectLoopback(c.port, c.source);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(eventually([&] { return c.admission->taken() > before; })) << i;
            if (i % 2 == 0 && c.port == port) {
                // Shown, waiting for its turn: the workstation port's pace.
                ASSERT_TRUE(writeAll(fd, c.opening));
                ASSERT_TRUE(eventually([&] { return c.admission->shown() == 1; })) << i;
            }
            ::close(fd);
            ASSERT_TRUE(eventually([&] { return c.admission->held() == 0; })) << i;
        }
        const auto t0 = std::chrono::steady_clock::now();
        bool in = false;
        try {
            in = c.login(c.source);
        } catch (std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        std::printf("%s: the login after the thirty took %.0f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_TRUE(in);
        EXPECT_LT(took, std::chrono::milliseconds(kDelayMs + 2000));
    }
}

// Failed logins from one address: the first five of a minute are stored and
// broadcast, the rest counted in one log line; a correct login still gets in.
TEST_F(DuvSession, FailedLoginsOfOneAddressAreStoredFivePerMinute) {
    WorkstationClient& ws = watcher();
    orva::Clock::setManual(orva::Clock::wallMs());
    orva::test::ProgramLogCapture log;
    const int before = badLogins("cam1");
    for (int i = 0; i < 200; ++i) {
        DuvDevice& dev = device();
        ASSERT_EQ(dev.login("CAM00001", "cam1", "wrong").back(), "#ERR1") << i;
        EXPECT_TRUE(dev.waitClosed());
        deviceList.pop_back();
        if (i % 10 == 0) {
            EXPECT_EQ(ws.request("POLL"), "IDLE");  // the operator polls meanwhile
        }
    }
    EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 0; }));
    EXPECT_EQ(badLogins("cam1"), before + 5);
    EXPECT_EQ(ws.request("POLL"), "IDLE");  // still connected
    orva::Clock::setWallMs(orva::Clock::wallMs() + 61000);
    DuvDevice& good = loggedIn();
    EXPECT_EQ(good.logout(), "#OK");
    std::vector<std::string> lines;
    for (const std::string& r : log.records())
        if (r.find("more failed logins") != std::string::npos) lines.push_back(r);
    EXPECT_EQ(lines, (std::vector<std::string>{"195 more failed logins from 127.0.0.1\n"}));
    EXPECT_EQ(ws.request("POLL"), "IDLE");
    orva::Clock::setReal();
}

// ----- threaded -----

using DuvSessionThreaded = DuvSession;

// Workstation slices of a second: a watcher that stops acknowledging holds
// its own command for 21 seconds. A fixture member, so that it outlives the
// sessions that read it.
class DuvStallThreaded : public DuvSession {
protected:
    ScopedTiming slow{"client_slice", 1000, 1000};
};

TEST_F(DuvStallThreaded, StalledWatcherDoesNotDelayAnotherDevice) {
    DuvDevice& one = loggedIn();
    EXPECT_EQ(one.picture(obr(1), jpeg(60 * 1024)), "#OK");
    WorkstationClient& stalled = watcher();
    stalled.request("REAL_TIME_DUV");
    stalled.send("CHECKCAM0000100");
    EXPECT_EQ(stalled.receiveAndAnswer("#OK"), "PICTURE");
    EXPECT_EQ(stalled.receiveAndAnswer("#OK"), "1");
    stalled.receiveAndAnswer("#OK");  // the blob's length
    stalled.receive();                // its first piece, never acknowledged
    EXPECT_EQ(queued("CAM00001"), 0);

    // The stalled watcher's command waits for up to 21 seconds; meanwhile
    // another device logs in and sends a picture that another operator gets.
    const auto start = std::chrono::steady_clock::now();
    DuvDevice& two = loggedIn("CAM00002", "cam2", "pw2");
    EXPECT_EQ(two.picture(obr(1), jpeg(500, 7)), "#OK");
    WorkstationClient& other = watcher("oper2", "pass2");
    const std::vector<std::string> got = check(other, "CAM00002");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[3].substr(73) == jpeg(500, 7));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The picture the stalled watcher did not take goes back to the front.
    stalled.close();
    EXPECT_TRUE(eventually([&] { return queued("CAM00001") == 1; }, 10000));
}

TEST_F(DuvSessionThreaded, DeviceEndsWhileItsRecordIsRead) {
    DuvDevice& dev = loggedIn();
    WorkstationClient& ws = watcher();
    EXPECT_EQ(check(ws, "CAM00001")[1], "EMPTY");
    std::thread uploads([&] {
        for (uint32_t w = 1; w <= 20; ++w)
            if (dev.picture(obr(w), jpeg(2000, static_cast<int>(w))) != "#OK") break;
        dev.close();
    });
    int pictures = 0;
    for (;;) {
        const std::vector<std::string> got = check(ws, "CAM00001");
        if (got[1] == "PICTURE") ++pictures;
        if (got[1] == "END") break;
        ASSERT_NE(got[1], "FAILED");
    }
    uploads.join();
    EXPECT_EQ(check(ws, "CAM00001")[1], "FAILED");
    EXPECT_LE(pictures, 20);
    EXPECT_TRUE(waitBroken("cam1"));
    EXPECT_EQ(records(), 0);
}

}  // namespace
}  // namespace orva::test
