#include "TCP/ThreadDuv.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "Event/duvEvent.h"
#include "Event/reactionEvent.h"
#include "Function/Decoder.h"
#include "IO/RSA.h"
#include "IO/StreamDataSocket.h"
#include "IO/ZTPrintStream.h"
#include "TCP/DuvLink.h"
#include "TCP/DuvViewing.h"
#include "TCP/PeerLimits.h"
#include "TCP/pictureDUV.h"
#include "TCP/rt_duv.h"
#include "Util/ArrayList.h"
#include "Util/CData.h"
#include "Util/CException.h"
#include "Util/StopBound.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// The modulus goes to the device in pieces of this many digits.
constexpr int kModulusPiece = 64;
// The shortest picture header: the word and 13 bytes of date, camera, type and index.
constexpr int kPictureHeader = 16;
// How often the orderly stop looks whether the connections have ended.
constexpr std::chrono::milliseconds kStopLook{5};

constexpr const char* kInsertPicture =
    "INSERT INTO DUV_jpg (duv_id, connect, camera, date, index_jpg, type, picture) VALUES (?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kNewestConnection =
    "SELECT connect, index_jpg FROM DUV_jpg WHERE duv_id=? "
    "ORDER BY connect DESC, CAST(index_jpg AS INTEGER) DESC LIMIT 1;";

std::atomic<int> sessions{0};
// TCP connections not logged in yet, by address.
PendingPeers pendingPeers("ThreadDuv", KnownAddresses::devices());

// What a device's first frame, "LOGDUV" and the protocol version, says.
enum class Hello { Good, TooShort, OtherVersion };

// The text of a frame (up to its first zero byte).
Hello hello(const char* text) {
    if (std::strlen(text) < 10) return Hello::TooShort;
    return std::strcmp(text + 6, "1.00") == 0 ? Hello::Good : Hello::OtherVersion;
}

// A frame that does not fit the protocol: the connection ends.
[[noreturn]] void refuse(const char* what) { ORVA_THROW(ClientException, what); }

ByteArray textFrame(const char* text) { return ByteArray(text); }

bool isWord(const ByteArray& frame, const char* word) { return std::memcmp(frame.getArray(0), word, 3) == 0; }

// The decimal text of a number, as the picture rows keep index and type.
ZTString decimal(int64_t v) { return ZTString(std::to_string(v)); }

}  // namespace

ThreadDuv::ThreadDuv(CKontener* k, StreamDataSocket* s) : kontener(k), ownLink(std::make_unique<DuvSocketLink>(s)) {
    link = ownLink.get();
    init();
}

ThreadDuv::ThreadDuv(CKontener* k, DuvLink* serialLink) : kontener(k), link(serialLink) { init(); }

ThreadDuv::~ThreadDuv() { endThread(); }

int ThreadDuv::liveSessions() { return sessions.load(); }

bool ThreadDuv::opens(const std::string& payload, std::string* answer) {
    const Hello h = hello(payload.c_str());
    if (h == Hello::OtherVersion) *answer = CTCP().frame("#ERR2");
    return h == Hello::Good;
}

Admission::Door ThreadDuv::door(CKontener* k) {
    Admission::Door d;
    d.who = "ThreadDuv";
    d.opens = &ThreadDuv::opens;
    d.limitMs = orva::Settings::get().timingMs("duv_login_limit");
    d.places = &pendingPeers;
    d.start = [k](int s, const sockaddr_in& peer, int64_t startMs, int64_t firstFrameMs) {
        return serve(k, s, peer, startMs, firstFrameMs);
    };
    d.sessions = &ThreadDuv::liveSessions;
    return d;
}

bool ThreadDuv::serve(CKontener* k, SOCKET s, sockaddr_in peer, int64_t startMs, int64_t firstFrameMs) {
    // Each connection costs a thread and descriptors: a flood of silent
    // peers must not take those the database and the operators need.
    const orva::Settings& settings = orva::Settings::get();
    // Before its login a connection is only an address: one address gets a
    // few places, so it cannot take the ones the real devices need, and when
    // all are held a newcomer may take one from the addresses that churn or
    // hold the most. Devices logged in behind one router are not counted here.
    const bool full = sessions.load() >= settings.limit("max_device_connections");
    if (!pendingPeers.admit(s, peer, full ? 0 : INT64_MAX, settings.limit("max_device_pending_per_address"),
                            "ThreadDuv: no place for another picture-device connection", firstFrameMs))
        return false;
    ArrayList* list = k->getArrayDUVClient();
    ThreadDuv* connection = nullptr;
    {
        // Listed and started under the list's lock, under which the stop
        // signals the listed connections: a stop either finds this one's
        // thread running or finds the container stopping here first. And the
        // connection, which leaves the list before it frees itself, cannot
        // go (a login that fails at once) before this call is done with it.
        std::lock_guard<ArrayList> hold(*list);
        if (k->isStopping()) {
            pendingPeers.leave(s);
            ::close(s);
            return false;
        }
        ++sessions;
        connection = new ThreadDuv(k, new StreamDataSocket(s, peer));
        connection->setSocet(s, peer);
        connection->pending = true;
        if (startMs >= 0) connection->startedMs = startMs;
        list->add(connection);
        ZTPrintStream::println("DuvDevice connect");
        ZTPrintStream::println("Uruchamianie procesu komunikacji");
        if (connection->threadStart(false)) return true;
        list->remove(static_cast<void*>(connection));
    }
    ZTPrintStream::println("ThreadDuv: no thread for a picture device");
    connection->leavePending();
    delete connection;
    --sessions;
    return false;
}

void ThreadDuv::signalStop(CKontener* k) {
    ArrayList* list = k->getArrayDUVClient();
    // Listed connections free themselves only after leaving the list, so
    // each is alive while the list is held.
    std::lock_guard<ArrayList> hold(*list);
    for (int i = 0; i < list->size(); ++i) static_cast<ThreadDuv*>(list->get(i))->requestStop();
}

void ThreadDuv::waitForSessions(int64_t graceMs) {
    // Real time, whatever the program's clock says: the connections' threads
    // take real time to end.
    const auto from = std::chrono::steady_clock::now();
    StopBound::Wait bound("the picture-device connections");
    bool overrun = false;
    while (sessions.load() > 0) {
        if (!overrun && std::chrono::steady_clock::now() - from >= std::chrono::milliseconds(graceMs)) {
            overrun = true;
            ZTPrintStream::println("ThreadDuv: %d picture-device connections did not end within %lld ms; waiting for them to end",
                                   sessions.load(), static_cast<long long>(graceMs));
        }
        std::this_thread::sleep_for(kStopLook);
    }
}

void ThreadDuv::init() {
    user = ZTString("-");
    duvId = ZTString("");
    password = ZTString("");
    connectId = ZTString("");
    loginTime = Date(ZTString("now"));
    startedMs = orva::Clock::ticksMs();
    baseIndex = -1;
    indexOffset = 0;
    maxIndex = -1;
    live = false;
    setEnigma(ZTString(""));
}

void ThreadDuv::setSocet(SOCKET s, sockaddr_in a) {
    socket = s;
    address = a;
}

int ThreadDuv::threadMain(void*) {
    if (isPaused()) {
        threadSleep(100);
        return 0;
    }
    return runProcess();
}

int ThreadDuv::runProcess() {
    link->setDeadline(startedMs + orva::Settings::get().timingMs("duv_login_limit"));
    const bool in = login();
    link->setDeadline(0);
    leavePending();  // after a failed login; a good one left at its check
    if (in) {
        record = new rt_duv();
        record->setDUVId(duvId);
        DuvViewing::addRecord(kontener, record);
        try {
            commands();
        } catch (CException& e) {
            ZTPrintStream::println("ThreadDuv %s: connection lost: %s", duvId.cstr(), e.getMessage().cstr());
            kontener->insertLogin(3, user, loginTime);
        } catch (std::exception& e) {
            ZTPrintStream::println("ThreadDuv %s: connection lost: %s", duvId.cstr(), e.what());
            kontener->insertLogin(3, user, loginTime);
        }
        DuvViewing::deviceEnded(kontener, record);
        record = nullptr;
    }
    unlist();
    const bool counted = ownLink != nullptr;
    delete this;
    if (counted) --sessions;
    return 0;
}

void ThreadDuv::leavePending(bool loggedIn) {
    if (!pending) return;
    pending = false;
    pendingPeers.leave(socket, loggedIn, duvId.str());
}

void ThreadDuv::unlist() {
    ArrayList* list = kontener->getArrayDUVClient();
    std::lock_guard<ArrayList> hold(*list);
    list->remove(static_cast<void*>(this));
}

void ThreadDuv::endOlderConnections() {
    ArrayList* list = kontener->getArrayDUVClient();
    std::lock_guard<ArrayList> hold(*list);
    for (int i = 0; i < list->size(); ++i) {
        ThreadDuv* other = static_cast<ThreadDuv*>(list->get(i));
        if (other == this || !other->listedId.equals(duvId)) continue;
        // Its link fails at once; the older session then ends as on any lost
        // link, and it cannot free its link before it has left the list.
        ZTPrintStream::println("ThreadDuv %s: logged in again; the older connection is ended", duvId.cstr());
        other->listedId = ZTString("");
        other->link->shutdown();
    }
    listedId = duvId;
}

void ThreadDuv::failedLogin() {
    char peer[INET_ADDRSTRLEN] = "modem";
    if (ownLink) inet_ntop(AF_INET, &address.sin_addr, peer, sizeof peer);
    if (FailedLogins::get().fail(peer)) kontener->insertLogin(2, user, loginTime);
}

bool ThreadDuv::login() {
    // Nothing of the dialogue is logged: the password and the key cross here.
    try {
        switch (hello(recData().getString().cstr())) {
        case Hello::TooShort:
            refuse("Incorrect LOGDUV");
        case Hello::OtherVersion:
            sendData("#ERR2");
            refuse("Incorrect protocol version");
        case Hello::Good:
            break;
        }
        sendData("LOGDUV");
        generateSessionKey();
        duvId = recData().getString();
        sendData("#OK");
        user = recData().getString();
        sendData("#OK");
        password = recData().getString();
        if (!kontener->isCorrectLoginDUV(user, password, duvId)) {
            sendData("#ERR1");
            failedLogin();
            return false;
        }
        FailedLogins::get().flush();
        // From here the device is in: its place can no longer be taken.
        leavePending(true);
        sendData("#OK");
        const ZTString mode = recData().getString();
        connectId = loginTime.toString(Date::YYYYMMDDhhmmss);
        if (mode.equals(ZTString("RELOG"))) takeNewestConnection();
        sendData("#OK");
        kontener->insertLogin(1, user, loginTime);
        if (ownLink) endOlderConnections();
        return true;
    } catch (CException& e) {
        ZTPrintStream::println("ThreadDuv login: %s", e.getMessage().cstr());
    } catch (std::exception& e) {
        ZTPrintStream::println("ThreadDuv login: %s", e.what());
    }
    return false;
}

void ThreadDuv::takeNewestConnection() {
    QueryRows rows(kontener->getBaza(), kNewestConnection, {duvId});
    if (rows.size() == 0) return;
    connectId = rows.text(0, 0);
    const int64_t newest = std::strtoll(rows.text(0, 1).cstr(), nullptr, 10);
    indexOffset = static_cast<int32_t>(static_cast<uint32_t>(newest) + 1u);
}

void ThreadDuv::generateSessionKey() {
    recData();  // the device's opening frame says nothing the exchange uses
    const ZTString n = kontener->getRSA()->getSecondKey();
    const int length = n.length();
    ByteArray size(4);
    for (int i = 0; i < 4; ++i) size.setByte(static_cast<unsigned char>(static_cast<uint32_t>(length) >> (8 * i)), i);
    sendData(size);
    for (int from = 0; from < length; from += kModulusPiece) {
        recData();
        const int count = std::min(kModulusPiece, length - from);
        ByteArray piece(count);
        piece.setBytes(n.cstr(), from, 0, count);
        sendData(piece);
    }
    const ZTString key = recData().getString();
    sendData("#OK");
    setEnigma(key);
}

void ThreadDuv::commands() {
    for (;;) {
        const ByteArray frame = recData();
        if (frame.getLength() < 3) refuse("DUV command frame too short");
        if (isWord(frame, "DUV")) {
            event();
        } else if (isWord(frame, "OBR")) {
            picture(frame);
        } else if (isWord(frame, "LV?")) {
            liveMode();
        } else if (isWord(frame, "OFF")) {
            kontener->insertLogin(4, user, loginTime);
            sendData("#OK");
            return;
        } else if (isWord(frame, "KAL")) {
            sendData("#OK");
        } else {
            ZTPrintStream::println("niezrozumialy rozkaz DUV");
            refuse("niezrozumialy rozkaz DUV");
        }
    }
}

void ThreadDuv::event() {
    sendData("DUV");
    const ByteArray reporter = recData();
    sendData("#OK");
    const ByteArray reactionFrame = recData();
    if (reactionFrame.getLength() < 1) refuse("DUV reaction frame without a byte");
    const int reaction = reactionFrame.getByte(0);
    sendData("#OK");
    const Date now(ZTString("now"));
    const ByteArray inputFrame = recData();
    if (inputFrame.getLength() < 1) refuse("DUV input frame without a byte");
    const int input = inputFrame.getByte(0);

    // Only the device that logged in reports for its own station.
    const bool own = reporter.getLength() == duvId.length() &&
                     std::memcmp(reporter.getArray(0), duvId.cstr(), static_cast<size_t>(duvId.length())) == 0;
    if (!own) {
        ZTPrintStream::println("ThreadDuv %s: input of another device refused: %s", duvId.cstr(),
                               reporter.getString().cstr());
        sendData("#ERR");
        return;
    }
    duvEvent e(now, duvId, input);
    reactionEvent r;
    r.setDUVConnect(duvId, loginTime, reaction);
    e.setReaction(r);
    bool stored = true;
    try {
        Decoder(kontener).decode(&e, false);
    } catch (CException& ex) {
        ZTPrintStream::println("ThreadDuv %s: input not stored: %s", duvId.cstr(), ex.getMessage().cstr());
        stored = false;
    }
    sendData(stored ? "#OK" : "#ERR");
}

int32_t ThreadDuv::pictureIndex(uint32_t w) {
    if (!live && static_cast<int64_t>(baseIndex) > static_cast<int64_t>(w))
        w = static_cast<uint32_t>(baseIndex) + w + 1u;
    if (baseIndex == -1) baseIndex = static_cast<int32_t>(w);
    const int32_t index =
        live ? maxIndex
             : static_cast<int32_t>(w - static_cast<uint32_t>(baseIndex) + static_cast<uint32_t>(indexOffset));
    if (maxIndex < index) maxIndex = index;
    return index;
}

void ThreadDuv::picture(const ByteArray& header) {
    if (header.getLength() < kPictureHeader) refuse("OBR frame too short");
    const CData date(header.getInteger(3, 5), header.getByte(5), header.getByte(6), header.getByte(7),
                     header.getByte(8), header.getByte(9));
    const int camera = header.getByte(10);
    const int type = header.getByte(11);
    const int32_t index = pictureIndex(static_cast<uint32_t>(header.getInteger(12, 16)));
    sendData("#OK");
    ByteArray bytes = recPicture();
    if (bytes.getLength() == 0) bytes = ByteArray("EMPTY");
    pictureDUV* p = new pictureDUV(connectId, camera, date, index, &bytes);
    p->setType(type);
    const bool stored = storePicture(p);
    // Stored or not, the picture goes to the watching workstation; it is
    // queued before the device hears the answer.
    if (DuvViewing::queuePicture(kontener, record, p) > 0)
        ZTPrintStream::println("ThreadDuv %s: picture queue full, oldest pictures dropped", duvId.cstr());
    sendData(stored ? "#OK" : "#ERR");
}

ByteArray ThreadDuv::recPicture() {
    const ByteArray sizeFrame = recData();
    if (sizeFrame.getLength() < 1 || sizeFrame.getLength() > 4) refuse("picture size frame out of format");
    const uint32_t size = static_cast<uint32_t>(sizeFrame.getInteger());
    if (static_cast<int64_t>(size) > orva::Settings::get().limit("duv_picture_bytes"))
        refuse("picture larger than the limit");
    // The buffer grows with what arrives: an announced size costs nothing
    // until its bytes come.
    std::string bytes;
    sendData("#OK");
    while (bytes.size() < size) {
        const ByteArray piece = recData();
        if (piece.getLength() < 1) refuse("empty picture frame");
        if (static_cast<size_t>(piece.getLength()) > size - bytes.size()) refuse("picture frames longer than announced");
        sendData("#OK");
        bytes.append(piece.getArray(0), static_cast<size_t>(piece.getLength()));
    }
    recData();  // the device's closing frame is not acknowledged
    ByteArray buffer(static_cast<int>(bytes.size()));
    if (!bytes.empty()) buffer.setBytes(bytes.data(), 0, 0, static_cast<int>(bytes.size()));
    return buffer;
}

bool ThreadDuv::storePicture(pictureDUV* p) {
    const ZTString error = kontener->getBaza()->insertSQL(
        ZTString(kInsertPicture), {duvId, connectId, p->getCamera(), p->getDate().toString(0), decimal(p->getIndex()),
                                   decimal(p->getType()), DataBase::Param::blob(*p->getPicture())});
    return error.length() == 0;
}

void ThreadDuv::liveMode() {
    const int camera = DuvViewing::continueCamera(record);
    ByteArray frame(3);
    frame.setBytes("LV", 0, 0, 2);
    frame.setByte(static_cast<unsigned char>(camera), 2);
    live = true;
    if (static_cast<signed char>(frame.getByte(2)) > 0) maxIndex = static_cast<int32_t>(static_cast<uint32_t>(maxIndex) + 1u);
    sendData(frame);
}

void ThreadDuv::sendData(const ByteArray& frame) { link->send(frame); }

void ThreadDuv::sendData(const char* text) { sendData(textFrame(text)); }

ByteArray ThreadDuv::recData() { return link->receive(); }

void ThreadDuv::setEnigma(ZTString key) { link->setKey(key); }
