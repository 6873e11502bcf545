#include "TCP/CClient.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "IO/ZTPrintStream.h"
#include "TCP/ClientLimits.h"
#include "TCP/rt_object.h"
#include "platform/Clock.h"

using Hold = std::lock_guard<Critical>;

CClient::CClient(CKontener* k) : startedMs(orva::Clock::ticksMs()), kontener(k), loginTime(ZTString("now")) {
    critical.setName(ZTString("mutex CClient"));
    arrayRT.setName(ZTString("arrayRT::CClient"));
    arraySub.setName(ZTString("arraySub::CClient"));
}

CClient::~CClient() {
    // Runs on the session's own thread as its last act, or, for a connection
    // that never got a thread, on its owner's.
    endThread();
    const SOCKET s = socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
    delete tcp;
    std::lock_guard<ArrayList> hold(arrayRT);
    for (int i = 0; i < arrayRT.size(); ++i) delete static_cast<rt_object*>(arrayRT.get(i));
    arrayRT.clear();
}

ZTString CClient::getLogin() {
    Hold h(critical);
    return login;
}

void CClient::setLogin(ZTString l) {
    Hold h(critical);
    login = l.isNull() ? ZTString("") : l;
}

bool CClient::isLoggedIn() {
    Hold h(critical);
    return login.length() > 0;
}

int64_t CClient::noticeBytes(const rt_object& notice) {
    // The texts and what a queued copy costs besides them.
    constexpr int64_t kOverhead = 64;
    return notice.textBytes() + kOverhead;
}

bool CClient::queueNotice(const rt_object& notice) {
    const int64_t limit = orva::client::maxNoticeBytes();
    const int64_t size = noticeBytes(notice);
    bool full;
    int waiting = 0;
    {
        std::lock_guard<ArrayList> hold(arrayRT);
        full = markedForEnding.load() || queuedBytes + size > limit;
        if (!full) {
            std::unique_ptr<rt_object> copy(notice.copy());
            arrayRT.add(copy.get());
            copy.release();
            queuedBytes += size;
        }
        waiting = arrayRT.size();
    }
    if (full && !markedForEnding.exchange(true)) {
        shutdownLink();
        ZTPrintStream::println(
            "CClient %s: %d notices of more than %lld bytes waiting, the workstation does not keep up; ending it",
            getLogin().cstr(), waiting, static_cast<long long>(limit));
    }
    return !full;
}

rt_object* CClient::takeNotice() {
    std::lock_guard<ArrayList> hold(arrayRT);
    rt_object* n = static_cast<rt_object*>(arrayRT.get(0));
    if (n) {
        arrayRT.remove(0);
        queuedBytes -= noticeBytes(*n);
    }
    return n;
}

sockaddr_in CClient::getPeerAddress() {
    Hold h(critical);
    return peer;
}

void CClient::setPeerAddress(const sockaddr_in& p) {
    Hold h(critical);
    peer = p;
}

ZTString CClient::getPeerText() {
    const sockaddr_in p = getPeerAddress();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
    return ZTString(text);
}

Date CClient::getLoginTime() { return guarded(loginTime); }

void CClient::setLoginTime(Date when) { assign(loginTime, when); }

void CClient::markForEnding() {
    if (!markedForEnding.exchange(true)) shutdownLink();
}

void CClient::shutdownLink() {
    const SOCKET s = socket.load();
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

ZTString CClient::getPassword() { return guarded(password); }

void CClient::setPassword(ZTString p) { assign(password, p); }

int CClient::isEditSub(int id) {
    std::lock_guard<ArrayList> hold(arraySub);
    for (int i = 0; i < arraySub.size(); ++i)
        if (static_cast<int>(reinterpret_cast<intptr_t>(arraySub.get(i))) == id) return i;
    return -1;
}
