#include "Card/OrvaSystem.h"

#include <mutex>
#include <string>
#include <vector>

#include "Card/Card.h"
#include "Card/GsmCard.h"
#include "Card/OrvaCards.h"
#include "Card/OrvaComm.h"
#include "Card/OrvaGsm.h"
#include "Card/OrvaKelta.h"
#include "Card/OrvaModem.h"
#include "Card/OrvaVisonic.h"
#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "app/CKontener.h"

OrvaSystem::OrvaSystem(CKontener* container) : kontener(container), registryLock(ZTString("mutex orvaSystem")) {
    lines.setName("mutex arrayOrva::OrvaSystem");
    closedLine = std::make_unique<OrvaComm>(ZTString("---"), this);
    ZTPrintStream::println("onInitOrva_NEW()");
    {
        std::lock_guard<Critical> hold(registryLock);
        setConfig(nullptr);
    }
    ZTPrintStream::println("End init orva");
}

OrvaSystem::~OrvaSystem() {
    clearConfig();
    closedLine.reset();
}

void OrvaSystem::lock() { registryLock.lock(); }

void OrvaSystem::unlock() { registryLock.unlock(); }

void OrvaSystem::clearSender() {
    senderSMS.store(false, std::memory_order_release);
    if (auto* gsm = dynamic_cast<GsmCard*>(sender.exchange(nullptr))) gsm->setSmsSource(nullptr);
}

void OrvaSystem::deleteLine(Orva* line) {
    if (!line) return;
    // The sender may be one of its cards: it is chosen again afterwards.
    clearSender();
    delete line;
}

Orva* OrvaSystem::getOrva(ZTString port) {
    if (port.length() == 0) return closedLine.get();
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) {
        Orva* line = static_cast<Orva*>(lines.get(i));
        if (line && line->getStreamDataComm()->getName().str() == port.str()) return line;
    }
    return nullptr;
}

void OrvaSystem::clearConfig() {
    std::lock_guard<ArrayList> g(lines);
    clearSender();
    while (lines.size() > 0) {
        Orva* line = static_cast<Orva*>(lines.get(0));
        lines.remove(0);
        deleteLine(line);
    }
}

void OrvaSystem::stopLines() {
    std::lock_guard<Critical> hold(registryLock);
    closed = true;
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) static_cast<Orva*>(lines.get(i))->signalStop();
    for (int i = 0; i < lines.size(); ++i) static_cast<Orva*>(lines.get(i))->joinStop();
}

int OrvaSystem::modeOf(int rowCount, int firstKind) {
    if (rowCount < 1) return 0;
    if (firstKind >= CARD_BASE && firstKind <= CARD_QELM) return CARDS;
    if (rowCount != 1) return 0;
    switch (firstKind) {
        case CARD_GSM: return GSM;
        case CARD_MODEM: return MODEM;
        case CARD_VISONIC: return VISONIC;
        case CARD_KELTA: return KELTA;
        default: return 0;
    }
}

void OrvaSystem::setConfig(CClient* requester) {
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    if (!db || closed) return;
    {
        std::lock_guard<ArrayList> g(lines);
        std::vector<ZTString> ports;
        {
            QueryRows serials(db, "SELECT serial FROM config WHERE name='card' GROUP BY serial;");
            for (int i = 0; i < serials.size(); ++i) ports.push_back(serials.text(i, 0));
        }
        for (const ZTString& port : ports) {
            if (port.length() == 0) {
                // Such rows name no port; the closed line stays the registry's own.
                ZTPrintStream::println("setConfig: card rows without a port are left out");
                continue;
            }
            // A row that cannot be read keeps its own port without a line,
            // not the other ports (nor the server's start).
            try {
                QueryRows rows(db, SQLStatement(
                                       "SELECT * FROM config WHERE name='card' AND serial='%s' ORDER BY rowid;", {port}));
                if (rows.size() < 1) continue;
                const int kindColumn = 2;
                const int mode = modeOf(rows.size(), Integer::parseInt(rows.text(0, kindColumn)));
                if (mode == 0) {
                    ZTPrintStream::println("setConfig: port %s gets no line", port.cstr());
                    continue;
                }
                createOrva(mode, rows.result(), requester);
            } catch (CException& e) {
                ZTPrintStream::println("setConfig: port %s gets no line: %s", port.cstr(), e.getMessage().cstr());
            }
        }
    }
    setSenderSMS();
}

Orva* OrvaSystem::makeLine(int mode, ZTString port, int value) {
    switch (mode) {
        case CARDS: return new OrvaCards(port, this);
        case GSM: return new OrvaGsm(port, value, this);
        case MODEM: return new OrvaModem(port, value, this);
        case VISONIC: return new OrvaVisonic(port, value, this);
        case KELTA: return new OrvaKelta(port, value, this);
        default: return nullptr;
    }
}

Orva* OrvaSystem::makeLine(int mode, const DataBase::ResultStruct& rows) {
    switch (mode) {
        case CARDS: return new OrvaCards(rows, this);
        case GSM: return new OrvaGsm(rows, this);
        case MODEM: return new OrvaModem(rows, this);
        case VISONIC: return new OrvaVisonic(rows, this);
        case KELTA: return new OrvaKelta(rows, this);
        default: return nullptr;
    }
}

void OrvaSystem::createOrva(int mode, const DataBase::ResultStruct& rows, CClient* client) {
    if (closed || rows.nRow < 1 || rows.nColumn < 4) return;
    const char* serial = rows.result[rows.nColumn + 3];
    if (getOrva(ZTString(serial ? serial : ""))) return;
    Orva* line = makeLine(mode, rows);
    if (!line) return;
    if (initOrva(line, false, client)) {
        lines.add(line);
    } else {
        deleteLine(line);
    }
}

void OrvaSystem::createOrva(int mode, ZTString port, int value, CClient* client) {
    if (closed) return;
    {
        std::lock_guard<ArrayList> g(lines);
        if (Orva* present = port.length() > 0 ? getOrva(port) : nullptr) {
            lines.remove(present);
            deleteLine(present);
        }
        if (Orva* line = makeLine(mode, port, value)) {
            if (initOrva(line, true, client)) {
                lines.add(line);
            } else {
                deleteLine(line);
            }
        }
    }
    setSenderSMS();
}

bool OrvaSystem::initOrva(Orva* line, bool find, CClient* client) {
    bool ok = false;
    StreamDataComm* port = line->getStreamDataComm();
    port->lock();
    try {
        ok = line->initCards(find, client);
    } catch (CException& e) {
        ZTPrintStream::println("initOrva: %s", e.getMessage().cstr());
        ok = false;
    }
    port->unlock();
    if (!ok) return false;
    const SQLStatement rewrite = line->setConfigSQL();
    if (!rewrite.empty() && kontener && kontener->getBaza()) {
        const ZTString error = kontener->getBaza()->insertSQL(rewrite);
        if (error.length() > 0) ZTPrintStream::println("initOrva: the card rows were not rewritten: %s", error.cstr());
    }
    return true;
}

void OrvaSystem::setSenderSMS() {
    clearSender();
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    if (!db) return;
    int address = 0;
    {
        QueryRows row(db, "SELECT kind FROM config WHERE name='senderSMS'");
        if (row.size() < 1 || !row.integer(0, 0, &address)) return;
    }
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) {
        Orva* line = static_cast<Orva*>(lines.get(i));
        if (!line || line->getMode() != GSM) continue;
        if (Card* card = line->getCard(address)) {
            // Its line sends the outbox's records, oldest first.
            if (auto* gsm = dynamic_cast<GsmCard*>(card)) gsm->setSmsSource(kontener->getSmsOutbox());
            sender.store(card);
            senderSMS.store(true, std::memory_order_release);
            return;
        }
    }
}

void OrvaSystem::sendSMS(ZTString number, ZTString text) {
    if (!getSenderSMS() || !kontener) return;
    if (ByteArray* record = GsmCard::getSMSCommand(number, text)) kontener->getSmsOutbox()->add(record);
}

void OrvaSystem::setClock() {
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) {
        if (Orva* line = static_cast<Orva*>(lines.get(i))) line->setClock();
    }
}

void OrvaSystem::keepStoredReport(const ZTString& port, int address, const AnswerCard& answer) {
    std::lock_guard<std::mutex> g(storedGuard);
    storedReports[{port.str(), address}] = answer;
}

bool OrvaSystem::storedReport(const ZTString& port, int address, AnswerCard* answer) {
    std::lock_guard<std::mutex> g(storedGuard);
    const auto found = storedReports.find({port.str(), address});
    if (found == storedReports.end()) return false;
    *answer = found->second;
    return true;
}
