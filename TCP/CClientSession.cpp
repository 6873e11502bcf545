// The life of a workstation connection: the key exchange, the login
// dialogue, the command loop and the acknowledged frames they all ride on.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

#include "Function/TableEvent.h"
#include "IO/RSA.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ClientLimits.h"
#include "TCP/OperatorSql.h"
#include "TCP/PeerLimits.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kUnnormal = CTCP::kUnnormalText;
constexpr const char* kDisconnected = CTCP::kDisconnectedText;

// Each timing is read from the settings on every call, in milliseconds; one slice bounds a single
// receive in recData and recByteData.
int sliceMs() { return static_cast<int>(orva::Settings::get().timingMs("client_slice")); }
int64_t idlePauseMs() { return orva::Settings::get().timingMs("client_idle_pause"); }
// Key exchange and login together; longer than the 21 silent slices a
// well-behaved but slow workstation may use for each of their frames.
int64_t loginLimitMs() { return orva::Settings::get().timingMs("client_login_limit"); }
// The first frame: a peer that trickles it would hold a place among the
// connections not logged in for the whole login limit.
int64_t firstFrameLimitMs() { return orva::Settings::get().timingMs("first_frame_limit"); }

// A frame's text: its bytes up to the first zero byte.
std::string frameText(std::string bytes) {
    // For a frame holding "ab\0cd" the text is "ab"; a frame with no zero byte keeps all its
    // bytes.
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    return bytes;
}

std::string frameText(const ByteArray& frame) {
    const char* bytes = frame.getArray(0);
    // A frame with no array or no positive length gives empty text, which matches no command word
    // and no acknowledgement.
    if (!bytes || frame.getLength() <= 0) return std::string();
    return frameText(std::string(bytes, static_cast<size_t>(frame.getLength())));
}

// The link's opening, the one first frame a workstation sends.
constexpr const char* kOpening = "PUBLIC_KEY";

ByteArray textFrame(const std::string& text) {
    // The frame is exactly as long as the text, with no zero byte added; an empty text gives a
    // zero-length frame and skips setBytes.
    ByteArray frame(static_cast<int>(text.size()));
    if (!text.empty()) frame.setBytes(text.data(), 0, 0, static_cast<int>(text.size()));
    return frame;
}

// Counts connection threads started or being started: serve raises it, and a failed thread start
// or the end of runProcess lowers it.
std::atomic<int> live{0};

// Connections not logged in yet, in all and by address.
PendingPeers pendingPeers("CClient", KnownAddresses::workstations());

}  // namespace

int CClient::liveSessions() { return live.load(); }

bool CClient::serve(CKontener* k, CTCP* listener, SOCKET s, sockaddr_in peer, int64_t firstFrameMs) {
    const orva::Settings& settings = orva::Settings::get();
    constexpr const char* kRefused = "CClient: too many connections not logged in";
    // The pending places cap connections not yet logged in, in all and per address; when they
    // refuse, no client is made and false is returned.
    if (!pendingPeers.admit(s, peer, settings.limit("max_pending_workstations"),
                            settings.limit("max_pending_per_address"), kRefused, firstFrameMs))
        return false;
    CClient* c = new CClient(k);
    // Marks the place taken by admit, so leavePending frees it exactly once, whether the login
    // succeeds, fails or the thread never starts.
    c->pending = true;
    ZTPrintStream::println("New Client");
    c->setTCP(listener);
    c->setSocet(s, peer);
    c->setBaza(k->getBaza());
    // Raised before the thread starts, because runProcess lowers it when it ends, and that could
    // otherwise happen first.
    ++live;
    ZTPrintStream::println("Uruchamianie procesu komunikacji");
    // Without a thread, every step above is undone: the count, the pending place and the object
    // itself.
    if (!c->threadStart(false)) {
        --live;
        ZTPrintStream::println("CClient: no thread for the connection from %s", c->getPeerText().cstr());
        c->leavePending();
        delete c;
        return false;
    }
    return true;
}

bool CClient::opens(const std::string& payload, std::string* answer) {
    // A fresh link with only the opening key reads the first frame; anything but PUBLIC_KEY gets a
    // framed "#ERR3" through answer and false.
    CTCP link;
    link.setEnigma(ZTString(orva::Settings::get().keyLink.c_str()));
    if (frameText(link.plain(payload)) == kOpening) return true;
    *answer = link.frame("#ERR3");
    return false;
}

Admission::Door CClient::door(CKontener* k, CTCP* listener) {
    Admission::Door d;
    d.who = "CClient";
    d.opens = &CClient::opens;
    // The same shorter limit that generatePrivateKey sets for the first frame.
    d.limitMs = std::min(firstFrameLimitMs(), loginLimitMs());
    d.paceMs = orva::Settings::get().timingMs("accept_delay");
    d.places = &pendingPeers;
    d.start = [k, listener](int s, const sockaddr_in& peer, int64_t, int64_t firstFrameMs) {
        return serve(k, listener, s, peer, firstFrameMs);
    };
    d.sessions = &CClient::liveSessions;
    return d;
}

void CClient::leavePending(bool loggedIn) {
    // The pending flag makes repeated calls harmless; only the first one tells the pending places
    // whether the login succeeded.
    if (!pending) return;
    pending = false;
    pendingPeers.leave(socket.load(), loggedIn);
}

void CClient::failedLogin(ZTString typed) {
    // The failed login is recorded (type 2) only when FailedLogins reports true for this peer
    // address.
    if (FailedLogins::get().fail(getPeerText().str())) record(2, typed);
}

void CClient::setTCP(CTCP* listener) {
    // Any earlier link is replaced. The listener's address and socket are copied, and the key is
    // set only when configured; runProcess refuses a connection without one.
    delete tcp;
    tcp = new CTCP();
    if (listener) {
        tcp->setSockAddr_In(listener->getSockAddr_In());
        tcp->setSocket(listener->getSocket());
    }
    const std::string& key = orva::Settings::get().keyLink;
    if (!key.empty()) tcp->setEnigma(ZTString(key.c_str()));
}

void CClient::setSocet(SOCKET s, sockaddr_in address) {
    socket.store(s);
    setPeerAddress(address);
    // A mark that came before the socket still ends the link.
    if (isMarkedForEnding()) shutdownLink();
}

int CClient::threadMain(void*) {
    // While paused, each call only sleeps 100 ms and runs no session.
    if (isPaused()) {
        threadSleep(100);
        return 0;
    }
    return runProcess();
}

int CClient::runProcess() {
    bool listed = false;
    try {
        // Throwing here rather than returning still runs the cleanup at the end of the method.
        if (orva::Settings::get().keyLink.empty() || !tcp) {
            orva::notice("ORVA", "The workstation link has no opening key ([keys] link); connection refused");
            ORVA_THROW(OrvaException, "CClient: no opening key");
        }
        // The key exchange comes before the client is added to the list, so a peer that fails it
        // never appears there, and listed stays false for endOfConnection.
        generatePrivateKey();
        {
            ArrayList* list = kontener->getArrayClient();
            std::lock_guard<ArrayList> hold(*list);
            list->add(this);
            listed = true;
        }
        const bool in = LOG();
        // Once the dialogue is over, the commands run without a deadline.
        tcp->setDeadline(0);
        if (in) {
            takeCounters(false);
            // A workstation that hangs up while its statement waits for
            // the database leaves the line: no one is left to answer.
            const OperatorSql::Session session([this] { return CTCP::peerHungUp(socket.load()); });
            // The loop ends when Thread returns false.
            while (Thread()) {
            }
        }
    } catch (CException& e) {
        ZTPrintStream::println("CClient %s: connection ends: %s", getPeerText().cstr(), e.getMessage().cstr());
    } catch (std::exception& e) {
        ZTPrintStream::println("CClient %s: connection ends: %s", getPeerText().cstr(), e.what());
    }
    // Order matters: the pending place and the list entry go first, then the object. After delete
    // only the namespace counter is touched.
    leavePending();
    endOfConnection(listed);
    delete this;
    --live;
    return 0;
}

void CClient::generatePrivateKey() {
    // Both deadlines count from startedMs: first the shorter first-frame limit, then the whole
    // login limit for the rest of the exchange.
    tcp->setDeadline(startedMs + std::min(firstFrameLimitMs(), loginLimitMs()));
    const std::string first = recData();
    tcp->setDeadline(startedMs + loginLimitMs());
    if (first != kOpening) {
        sendData("#ERR3", false);
        ORVA_THROW(ClientException, kUnnormal);
    }
    RSA* rsa = kontener->getRSA();
    // The public key waits for an acknowledgement; the second key does not.
    sendData(rsa->getPublicKey().str(), true);
    sendData(rsa->getSecondKey().str(), false);
    const ZTString c = recStringData();
    // "#OK" still goes out under the opening key; only the frames after setEnigma use the key the
    // workstation sent.
    sendData("#OK", false);
    tcp->setEnigma(rsa->decode(c));
}

bool CClient::LOG() {
    // No frame of the dialogue is traced or logged: the password crosses here.
    if (recData() != "LOG") {
        sendData("#ERR3", false);
        ORVA_THROW(ClientException, kUnnormal);
    }
    sendData("LOG", false);
    const ZTString version = recStringData();
    // "4" is answered whatever version arrived.
    sendData("4", false);
    // The verdicts are withheld until the password has been read, so the dialogue always runs to
    // its end. They are checked in order: version (#ERR6), address (#ERR5), then the login itself.
    const bool versionPasses = CKontener::checkClientVersion(version);
    // The typed login stays aside until the login succeeds: a stalled
    // dialogue must not hold an operator's name against his own login.
    const ZTString typed = recStringData();
    sendData("#OK", false);
    const ZTString typedPassword = recStringData();

    if (!versionPasses) {
        sendData("#ERR6", false);
        return false;
    }
    sockaddr_in peer = getPeerAddress();
    if (!kontener->isAcceptIP(&peer)) {
        sendData("#ERR5", false);
        return false;
    }
    // A result of 1 admits the login, 2 is answered #ERR4, and any other value is answered #ERR1
    // and counted as a failed login from this address.
    switch (kontener->isCorrectLogin(typed, typedPassword, this)) {
    case 1:
        FailedLogins::get().flush();
        leavePending(true);  // before the verdict: the workstation may connect again at once
        // The password is kept only after a successful login.
        setPassword(typedPassword);
        sendData("#OK", false);
        record(1, typed);
        setLoginTime(Date(ZTString("now")));
        return true;
    case 2:
        sendData("#ERR4", false);
        return false;
    default:
        sendData("#ERR1", false);
        failedLogin(typed);
        return false;
    }
}

void CClient::takeCounters(bool relogin) {
    TableEvent* table = kontener->getTableEvent();
    ArrayList* list = kontener->getArrayClient();
    // Locks are taken in a fixed order: event table (when there is one), client list, then this
    // connection's queue. On a relogin the alarm, failure and zone counters restart from zero.
    std::unique_lock<TableEvent> reg;
    if (table) reg = std::unique_lock<TableEvent>(*table);
    std::lock_guard<ArrayList> listed(*list);
    std::lock_guard<QueueEvent> counters(queueEvent);
    if (relogin) {
        queueEvent.setAlarm(0);
        queueEvent.setFailure(0);
        queueEvent.setZone(0);
    }
    // Without an event table, only the reset above happens.
    if (!table) return;
    queueEvent.update(table, getLogin());
    table->takerBack(getLogin());
}

void CClient::endOfConnection(bool listed) {
    try {
        // A failing onEnded is only logged, so the client still leaves the list.
        onEnded();
    } catch (...) {
        ZTPrintStream::println("CClient %s: the end-of-connection step failed", getLogin().cstr());
    }
    if (!listed) return;
    {
        ArrayList* list = kontener->getArrayClient();
        std::lock_guard<ArrayList> hold(*list);
        list->remove(static_cast<void*>(this));
    }
    // takerLeft is called only for a connection that is logged in.
    if (isLoggedIn()) kontener->takerLeft(getLogin());
}

void CClient::record(int type, ZTString who) {
    kontener->insertLogin(type, who, getLoginTime());
}

bool CClient::holdsSharedLock() {
    ArrayList* list = kontener ? kontener->getArrayClient() : nullptr;
    TableEvent* table = kontener ? kontener->getTableEvent() : nullptr;
    // With no kontener, no list or no table, those are counted as not held.
    return (list && list->isHeldByMe()) || (table && table->isHeldByMe()) || (baza && baza->isHeldByMe());
}

int CClient::sendData(ByteArray* frame, bool wait) {
    // One slow workstation must never hold up the road: no send under the
    // register, the workstation list or the database lock.
    assert(!holdsSharedLock());
    // The frame is sent once. When wait is set, replies are read until one settles it: "#OK" or an
    // echo of the frame's own text returns 1; "#ER" resends it; "IDLE" and "ERROR" end as
    // exceptions; anything else is unnormal.
    const int sent = tcp->SendData(socket.load(), frame);
    if (!wait) return sent;
    const std::string own = frameText(*frame);
    int64_t resends = 0;
    for (;;) {
        const std::string reply = recData();
        if (reply == "#OK" || reply == own) return 1;
        if (reply == "#ER") {
            // With maxResends of 3, the fourth "#ER" in a row ends the connection.
            if (++resends > orva::client::maxResends()) ORVA_THROW(SocketException, kDisconnected);
            tcp->SendData(socket.load(), frame);
            continue;
        }
        if (reply == "IDLE") ORVA_THROW(ClientIdleException, CTCP::kIdleText);
        if (reply == "ERROR") ORVA_THROW(SocketException, kDisconnected);
        ORVA_THROW(ClientException, kUnnormal);
    }
}

int CClient::sendData(std::string text, bool wait) {
    ByteArray frame = textFrame(text);
    return sendData(&frame, wait);
}

int CClient::sendWaitedUntil(const std::string& text, int64_t deadlineMs) {
    // Commands run without a deadline: it is this send's alone.
    struct Until {
        CTCP* link;
        // The destructor clears the deadline even when sendData throws.
        ~Until() { link->setDeadline(0); }
    } until{tcp};
    tcp->setDeadline(deadlineMs);
    return sendData(text, true);
}

bool CClient::isSessionWord(const std::string& text) {
    return text == "#OK" || text == "#ER" || text == "IDLE" || text == "ERROR";
}

std::string CClient::recData(bool* cutAtZero) {
    ByteArray frame;
    tcp->RecData(socket.load(), &frame, sliceMs());
    std::string text = frameText(frame);
    // The flag is set when the frame had bytes after a zero byte: a 5-byte "ab\0cd" gives 2 < 5,
    // so true.
    if (cutAtZero) *cutAtZero = static_cast<int64_t>(text.size()) < frame.getLength();
    return text;
}

ZTString CClient::recStringData() { return ZTString(recData().c_str()); }

// The raw frame and RecData's result, with nothing cut at a zero byte.
int CClient::recByteData(ByteArray* out) { return tcp->RecData(socket.load(), out, sliceMs()); }

// ----- the command loop -----

const CClient::Command CClient::kCommands[] = {
    {"SELECT", &CClient::SELECT},
    {"INSERT", &CClient::INSERT},
    {"DELETE", &CClient::DELETE_},
    {"UPDATE", &CClient::UPDATE},
    {"READY", &CClient::READY},
    {"TABLE", &CClient::TABLE},
    {"ACTION_EVENT", &CClient::ACTION_EVENT},
    {"EDIT", &CClient::EDIT},
    {"REAL_TIME", &CClient::REAL_TIME},
    {"REAL_TIME_DUV", &CClient::REAL_TIME_DUV},
    {"SUB", &CClient::SUB},
    {"IDENT", &CClient::IDENT},
    {"ZONE", &CClient::ZONE},
    {"INSERTFILE", &CClient::INSERT_FILE},
    {"SELECTFILE", &CClient::SELECT_FILE},
    {"ORVA", &CClient::ORVA},
    {"SYSTEMTIME", &CClient::SYSTEMTIME},
    {"INSERTEVENT", &CClient::INSERT_EVENT},
    {"LOG", &CClient::LOG_},
    {"LOGOFF", &CClient::LOGOFF_},
};
const int CClient::kCommandCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

CClient::Handler CClient::find(const std::string& word) {
    // A linear search that returns the first matching entry; an unknown word gives nullptr.
    for (const Command& c : kCommands)
        if (word == c.word) return c.handler;
    return nullptr;
}

void CClient::answerIdle() {
    sendData("IDLE", false);
    // After answering IDLE, the thread sleeps for the idle pause before the next command.
    threadSleep(idlePauseMs());
}

bool CClient::Thread() {
    // Reset for each command; LOG_ and LOGOFF_ set it to end the loop after they return.
    ending = false;
    try {
        const Handler handler = find(recData());
        // An unknown or empty word is answered IDLE and the loop goes on.
        if (!handler) {
            answerIdle();
            return true;
        }
        (this->*handler)();
        return !ending;
    } catch (SocketException&) {
        record(3, getLogin());
        return false;
    } catch (ClientIdleException&) {
        answerIdle();
        return true;
    } catch (ClientException&) {
        record(3, getLogin());
        return false;
    } catch (CException&) {
        return false;
    } catch (std::exception& e) {
        ZTPrintStream::println("CClient %s: command failed: %s", getLogin().cstr(), e.what());
        return false;
    }
}

void CClient::LOG_() {
    const ZTString before = getLogin();
    // A relogin gets its own login limit from now, cleared afterwards.
    tcp->setDeadline(orva::Clock::ticksMs() + loginLimitMs());
    const bool in = LOG();
    tcp->setDeadline(0);
    if (in) {
        // Picture devices watched under the earlier login are let go: the
        // end of the connection only knows the login it has then.
        if (!before.equals(getLogin())) {
            onEnded(before);
            kontener->takerLeft(before);
        }
        // Counters restart for the new login.
        takeCounters(true);
    } else {
        // A failed relogin ends the connection.
        ending = true;
    }
}

void CClient::LOGOFF_() {
    // Recorded as type 4 before the answer; the loop then ends.
    record(4, getLogin());
    sendData("LOGOFF", false);
    ending = true;
}
