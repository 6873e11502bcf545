#pragma once
// OrvaSystem: the one registry of receiver lines. It builds one line per
// configured serial port from the config rows named "card", replaces a
// port's line when a workstation asks for a device search, rebuilds them
// all on a workstation's request, passes the minute clock to the lines and
// names the card that sends the centre's SMS messages. It also keeps the
// closed line "---" for requests that name no port.
//
// Lock order: the registry lock, the line list, a line's port lock, then the
// locks of the event road; the database lock innermost. The event road never
// takes the registry lock: it reads hasSenderSMS() (an atomic flag) and hands
// its SMS to the container's outbox, which the sender's line empties.
//
// A line is deleted only by the registry, holding the registry lock and the
// line list but never a port lock; the line stops its timer and thread
// before it closes its port. The sender card is cleared before the line
// that owns it is deleted, and chosen again after every line creation.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Card/AnswerCard.h"

#include "DataBase/DataBase.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class CKontener;
class CClient;
class Card;
class Orva;
class OrvaComm;

class OrvaSystem {
public:
    // Line modes.
    enum Mode { CARDS = 1, GSM = 2, MODEM = 3, VISONIC = 4, KELTA = 5 };

    // Builds and starts every configured line.
    explicit OrvaSystem(CKontener* container);
    virtual ~OrvaSystem();
    OrvaSystem(const OrvaSystem&) = delete;
    OrvaSystem& operator=(const OrvaSystem&) = delete;

    // The registry lock: reload, search, SMS queueing and the workstation
    // commands on lines.
    void lock();
    void unlock();

    // The line list ("mutex arrayOrva::OrvaSystem"); callers lock it while
    // they walk it.
    ArrayList* getArrayOrva() { return &lines; }
    // An empty name: the closed line. Otherwise the first listed line whose
    // port carries that name, or none. Callers hold the registry lock while
    // they use the line (nothing else deletes it).
    Orva* getOrva(ZTString port);

    // Replaces the port's line by a freshly searched line of the mode (the
    // card chain searches every address and ignores `value`; the other lines
    // search `value`). A mode without a line only removes the old one.
    // The caller holds the registry lock.
    void createOrva(int mode, ZTString port, int value, CClient* client);
    // Builds the line of one port from its rows, unless the port has one.
    void createOrva(int mode, const DataBase::ResultStruct& rows, CClient* client);
    // initCards under the line's port lock, then the rewrite of its rows.
    bool initOrva(Orva* line, bool find, CClient* client);

    // Removes and deletes every line (each stops its thread first).
    void clearConfig();
    // The orderly end of the process: from now on no line is built, and
    // every line is signalled to stop, then each is waited for (finishing an
    // acknowledgement it has begun), so all lines together cost one grace
    // time. The lines stay listed (stopped) until the process ends. Takes
    // the registry lock, which no line thread takes.
    void stopLines();
    // Builds the lines again from the configuration and starts them,
    // reporting progress to the requesting workstation when there is one;
    // then chooses the SMS sender again. The caller holds the registry lock.
    void setConfig(CClient* requester);
    // The line mode a port's rows make: 0 for none.
    static int modeOf(int rowCount, int firstKind);

    // The sender of SMS messages: the card at the address of config row
    // senderSMS on the first GSM module line that has one.
    void setSenderSMS();
    Card* getSenderSMS() const { return sender.load(); }
    // Whether a card to send SMS messages is chosen; any thread, no lock.
    bool hasSenderSMS() const { return senderSMS.load(std::memory_order_acquire); }
    // Queues the SMS in the container's outbox when a sender is chosen.
    void sendSMS(ZTString number, ZTString text);

    // Passes the minute clock to every line.
    void setClock();

    // The last report stored from a card, by port and card address. Kept
    // across the rebuild of lines, so that a report stored by a line that
    // ended before its acknowledgement is known to the next line of the
    // port as a repeat. Any thread; a leaf lock of its own.
    void keepStoredReport(const ZTString& port, int address, const AnswerCard& answer);
    bool storedReport(const ZTString& port, int address, AnswerCard* answer);

    CKontener* getKontener() const { return kontener; }

protected:
    // The line of a mode, built on a port for a search of `value`, or from
    // a port's rows; none for a mode without a line driver. (Virtual for
    // tests that supply lines of their own; the construction's first build
    // always uses these.)
    virtual Orva* makeLine(int mode, ZTString port, int value);
    virtual Orva* makeLine(int mode, const DataBase::ResultStruct& rows);
    // Forgets the sender (before the line that owns it goes).
    void clearSender();

    CKontener* kontener;
    std::atomic<bool> senderSMS{false};

private:
    void deleteLine(Orva* line);

    Critical registryLock;
    bool closed = false;  // under the registry lock: stopLines has run
    ArrayList lines;
    std::unique_ptr<OrvaComm> closedLine;
    std::atomic<Card*> sender{nullptr};
    std::mutex storedGuard;
    std::map<std::pair<std::string, int>, AnswerCard> storedReports;
};
