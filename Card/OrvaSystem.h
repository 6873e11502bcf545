#pragma once
// OrvaSystem: the one registry of receiver lines. It builds one line per
// configured serial port, rebuilds them all on a workstation's request,
// passes the minute clock to the lines and names the card that sends the
// centre's SMS messages.
//
// Lock order: the registry lock, the line list, a line's port lock, then the
// locks of the event road; the database lock innermost. The event road never
// takes the registry lock: it reads hasSenderSMS() (an atomic flag) and hands
// its SMS to the container's outbox, which the sender's line empties.
#include <atomic>

#include "Util/Critical.h"

class CKontener;
class CClient;

class OrvaSystem {
public:
    // Builds and starts every configured line.
    explicit OrvaSystem(CKontener* container);
    virtual ~OrvaSystem();
    OrvaSystem(const OrvaSystem&) = delete;
    OrvaSystem& operator=(const OrvaSystem&) = delete;

    // The registry lock: reload, search and the choice of the SMS sender.
    void lock();
    void unlock();

    // Removes and deletes every line (each stops its thread first).
    void clearConfig();
    // Builds the lines again from the configuration and starts them,
    // reporting progress to the requesting workstation when there is one;
    // then chooses the SMS sender again. The caller holds the registry lock.
    void setConfig(CClient* requester);
    // Whether a card to send SMS messages is chosen; any thread, no lock.
    bool hasSenderSMS() const { return senderSMS.load(std::memory_order_acquire); }
    // Passes the minute clock to every line.
    void setClock();

    CKontener* getKontener() const { return kontener; }

protected:
    CKontener* kontener;
    std::atomic<bool> senderSMS{false};

private:
    Critical registryLock;
};
