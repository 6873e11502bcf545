#pragma once
// CClient: one operator workstation connection.
//
// What the container reads of a connection: the operator's login (and
// whether the login succeeded), his rights word and status, his own load
// counters, the list of real-time notices queued for him ("arrayRT::CClient"),
// the peer's address and the login time, and whether the connection is marked
// for ending. A connection is made without a socket here; the session (socket,
// thread, key exchange, command loop) comes with the session itself, in the
// section marked below.
//
// Thread use: the session thread writes the login, rights and status under the
// connection's lock ("mutex CClient"); any thread reads them. The notice list
// is filled by any broadcasting thread (under the workstation list's lock) and
// drained by the session thread, each under the list's own lock.
#include <netinet/in.h>

#include <atomic>

#include "Function/QueueEvent.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

class CKontener;
class DataBase;
class rt_object;

class CClient {
public:
    // Empty login, not logged in, login time now, rights and status 0.
    explicit CClient(CKontener* kontener);
    // Frees the notices still queued and the counters.
    virtual ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // The operator's login: empty before a successful login.
    ZTString getLogin();
    // Keeps the login of a successful login and counts the connection as
    // logged in (an empty login counts as not logged in).
    void setLogin(ZTString login);
    bool isLoggedIn();

    // The rights word (column upr of Pracownik); bit value 2 takes part in
    // the hand-out of work.
    int getUprawnienia() const { return uprawnienia.load(); }
    void setUprawnienia(int rights) { uprawnienia.store(rights); }
    int getStatus() const { return status.load(); }
    void setStatus(int s) { status.store(s); }

    // The connection's own load counters.
    QueueEvent* getQueueEvent() { return &queueEvent; }
    // Events handed to this operator since the connection was made; the
    // hand-out raises it and takes it back when the hand-out is undone.
    int getLicznik() const { return licznik.load(); }
    void addLicznik(int n = 1) { licznik.fetch_add(n); }

    // The queued notices; the list owns them until they are taken.
    ArrayList* getArrayRT() { return &arrayRT; }
    // Queues a copy of the notice, unless the list already holds
    // [limits] max_notices (1000) or the connection is marked for ending:
    // then the notice is refused (false), the connection is marked for ending
    // and one log line says so. Never waits on the workstation.
    bool queueNotice(const rt_object& notice);
    // The oldest queued notice, removed from the list (the caller deletes
    // it), or none.
    rt_object* takeNotice();

    // A connection whose workstation does not keep up; its session ends it.
    void markForEnding() { markedForEnding.store(true); }
    bool isMarkedForEnding() const { return markedForEnding.load(); }

    sockaddr_in getPeerAddress();
    void setPeerAddress(const sockaddr_in& peer);
    // "a.b.c.d" of the peer.
    ZTString getPeerText();
    Date getLoginTime();
    void setLoginTime(Date when);

    DataBase* getBaza() const { return baza; }
    void setBaza(DataBase* db) { baza = db; }
    CKontener* getKontener() const { return kontener; }

    // --- the session (socket, thread, key exchange, command loop) ---

private:
    CKontener* kontener;
    DataBase* baza = nullptr;
    Critical critical;  // login, logged-in flag, peer, login time
    ZTString login{""};
    bool loggedIn = false;
    std::atomic<int> uprawnienia{0};
    std::atomic<int> status{0};
    std::atomic<bool> markedForEnding{false};
    std::atomic<int> licznik{0};
    sockaddr_in peer{};
    Date loginTime;
    QueueEvent queueEvent;
    ArrayList arrayRT;
};
