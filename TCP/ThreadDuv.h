#pragma once
// ThreadDuv: one picture device's connection. It runs the device protocol:
// the login, the key exchange, then the commands "DUV" (an input, which takes
// the event road as a duvEvent with its type-10 reaction), "OBR" (a JPEG
// picture, stored in DUV_jpg and queued in the device's live record for the
// workstation that watches it), "LV?" (live mode), "OFF" (logout) and "KAL"
// (keep-alive).
//
// Two ways in, one protocol code over a DuvLink (TCP/DuvLink.h):
// - TCP on the picture-device port: once its first frame has shown it
//   (TCP/Admission.h), serve() makes the connection over the accepted
//   socket, lists it in the container's list of device connections and
//   starts its thread; the thread frees the connection when it ends.
// - A modem call: the modem line makes the connection with `new` over a
//   DuvSerialLink on its own stream and calls runProcess() on its own thread
//   (holding its port lock). When runProcess returns the connection has
//   freed itself; the link and its stream stay the line's.
//
// Peers without credentials are bounded too: they come in as TCP/Admission.h
// says (the first frame within [timing] duv_login_limit, then a place among
// at most [limits] max_device_connections (64) TCP connections, of those not
// logged in yet at most [limits] max_device_pending_per_address (4) from one
// address; PendingPeers, TCP/PeerLimits.h); a TCP login must be done within
// [timing] duv_login_limit (30000 ms) of the connection's start however
// slowly it trickles; failed logins are stored as events only as
// FailedLogins allows (TCP/PeerLimits.h). A device id that logs in while a
// connection of the same id is on ends that older connection: the newest
// wins.
//
// What a device may choose is bounded: an announced picture size above
// [limits] duv_picture_bytes (8 MiB) and every frame that does not fit its
// format end the connection with a broken-connection event, before anything
// of it is stored or acknowledged. An input is only credited to the device
// that logged in: another device id is refused ("#ERR") and logged.
// Passwords and keys never reach the log.
#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "IO/CTCP.h"
#include "TCP/Admission.h"
#include "Util/ByteArray.h"
#include "Util/Date.h"
#include "Util/Thread.h"
#include "Util/ZTString.h"

class CKontener;
class DuvLink;
class StreamDataSocket;
class pictureDUV;
class rt_duv;

class ThreadDuv : public Thread {
public:
    // A TCP connection over the accepted socket's stream (owned: the
    // connection closes the socket and frees the stream when it goes).
    ThreadDuv(CKontener* kontener, StreamDataSocket* stream);
    // A modem call over the line's serial link (not owned); run it with
    // runProcess() on the line's thread. Made with new: runProcess frees it.
    ThreadDuv(CKontener* kontener, DuvLink* serialLink);
    ~ThreadDuv() override;
    ThreadDuv(const ThreadDuv&) = delete;
    ThreadDuv& operator=(const ThreadDuv&) = delete;

    // The picture-device port's part of the way in (TCP/Admission.h): the
    // opening, the first frame's limit ([timing] duv_login_limit), no pace,
    // the session places and the session start (serve).
    static Admission::Door door(CKontener* kontener);
    // Whether a first frame's payload is the opening: "LOGDUV" (its six
    // characters are not compared) and the protocol "1.00"; for another
    // protocol *answer gets "#ERR2" as a whole frame, for a text too short
    // nothing.
    static bool opens(const std::string& payload, std::string* answer);
    // A TCP connection for the accepted socket, whose first frame has shown
    // it, listed and started (true); a connection over the cap or without a
    // thread is closed at once (false). Its login is timed from `startMs`
    // (orva::Clock ticks; -1: now), when the connection came; its peer took
    // `firstFrameMs` over its first frame.
    static bool serve(CKontener* kontener, SOCKET socket, sockaddr_in peer, int64_t startMs = -1,
                      int64_t firstFrameMs = 0);
    // TCP connections started by serve() whose thread has not finished its
    // work (tests and the stop wait for 0).
    static int liveSessions();
    // The orderly end of the process, in two calls so that the receiver
    // lines can be stopped in between. Once the container is stopping,
    // serve() closes every new connection at once; signalStop signals every
    // listed connection (a wait for the device's next frame ends; an input
    // already stored still gets its "#OK") and returns; waitForSessions
    // then waits until all have ended, logging an overrun past `graceMs`
    // and waiting on. Connections free themselves: nothing is freed here.
    static void signalStop(CKontener* kontener);
    static void waitForSessions(int64_t graceMs);

    // Fields to their first values: user "-", no device id nor password,
    // login time now, no picture index yet; the link without a cipher.
    void init();
    void setSocet(SOCKET socket, sockaddr_in address);

    // The thread body of a TCP connection.
    int threadMain(void* cell) override;
    // The whole life of the connection; frees it as its last act.
    int runProcess();

    // The steps of the protocol (each raises on a link failure).
    bool login();
    void generateSessionKey();
    void event();
    ByteArray recPicture();
    // Stores the picture in DUV_jpg: false when the row was not stored.
    bool storePicture(pictureDUV* picture);

    void sendData(const ByteArray& frame);
    void sendData(const char* text);
    ByteArray recData();
    void setEnigma(ZTString key);

    void setDuvId(ZTString id) { duvId = id; }
    ZTString getDuvId() const { return duvId; }
    void setUser(ZTString u) { user = u; }
    ZTString getUser() const { return user; }
    void setPassword(ZTString p) { password = p; }
    ZTString getPassword() const { return password; }
    void setLoginTime(Date d) { loginTime = d; }
    Date getLoginTime() const { return loginTime; }
    ZTString getConnectId() const { return connectId; }

private:
    // The command loop; returns when the connection ends.
    void commands();
    // One "OBR": the picture's header, the picture itself, then store and queue.
    void picture(const ByteArray& header);
    // "LV?": the camera the watcher asks for.
    void liveMode();
    // The picture index of a device index (the index arithmetic wraps as
    // 32-bit two's complement).
    int32_t pictureIndex(uint32_t deviceIndex);
    // After RELOG: the device's newest stored connection and index.
    void takeNewestConnection();
    // Removes the connection from the container's list of device connections.
    void unlist();
    // After a login: ends the other listed connections of the same device id.
    void endOlderConnections();
    // A failed login: stored as a bad-login event while the address's minute
    // allows it.
    void failedLogin();
    // Leaves the count of connections not logged in from the address (once);
    // `loggedIn`: its address is known from now on, as one of its device id's.
    void leavePending(bool loggedIn = false);

    CKontener* kontener;
    std::unique_ptr<DuvLink> ownLink;  // a TCP connection's link (with its stream and socket)
    DuvLink* link = nullptr;           // the one in use: ownLink, or a modem call's (not owned)
    ZTString listedId;                 // the logged-in id, under the device connections' list lock
    ZTString connectId;
    ZTString duvId;
    ZTString user;
    ZTString password;
    Date loginTime;
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in address{};
    int32_t baseIndex = -1;
    int32_t indexOffset = 0;
    int32_t maxIndex = -1;
    bool live = false;
    rt_duv* record = nullptr;
    bool pending = false;  // counted among its address's connections not logged in
    int64_t startedMs = 0;  // when the connection was made (orva::Clock ticks)
};
