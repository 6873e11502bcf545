#include "TCP/CClient.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>

#include "IO/ZTPrintStream.h"
#include "TCP/rt_object.h"
#include "platform/Settings.h"

using Hold = std::lock_guard<Critical>;

CClient::CClient(CKontener* k) : kontener(k), critical(ZTString("mutex CClient")), loginTime(ZTString("now")) {
    arrayRT.setName(ZTString("arrayRT::CClient"));
}

CClient::~CClient() {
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
    loggedIn = login.length() > 0;
}

bool CClient::isLoggedIn() {
    Hold h(critical);
    return loggedIn;
}

bool CClient::queueNotice(const rt_object& notice) {
    const int64_t limit = orva::Settings::get().limit("max_notices", 1000);
    bool full;
    {
        std::lock_guard<ArrayList> hold(arrayRT);
        full = markedForEnding.load() || arrayRT.size() >= limit;
        if (!full) {
            std::unique_ptr<rt_object> copy(notice.copy());
            arrayRT.add(copy.get());
            copy.release();
        }
    }
    if (full && !markedForEnding.exchange(true))
        ZTPrintStream::println("CClient %s: %d notices waiting, the workstation does not keep up; ending it",
                               getLogin().cstr(), static_cast<int>(limit));
    return !full;
}

rt_object* CClient::takeNotice() {
    std::lock_guard<ArrayList> hold(arrayRT);
    rt_object* n = static_cast<rt_object*>(arrayRT.get(0));
    if (n) arrayRT.remove(0);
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

Date CClient::getLoginTime() {
    Hold h(critical);
    return loginTime;
}

void CClient::setLoginTime(Date when) {
    Hold h(critical);
    loginTime = when;
}
