#include "Card/OrvaComm.h"

#include <mutex>

#include "Card/BuilderCard.h"
#include "Card/Card.h"
#include "Card/GsmCard.h"
#include "Card/OrvaSystem.h"
#include "Card/QelmCard.h"
#include "Card/TimerCard.h"
#include "Event/builderEvent.h"
#include "Event/gsmEvent.h"
#include "Event/qelmEvent.h"
#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "Function/TableEvent.h"
#include "IO/PrintStream.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "TCP/rt_notices.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kClosedPort = "---";

bool isClosedName(const ZTString& name) { return name.str() == kClosedPort; }

}  // namespace

// ---- construction and teardown ----

OrvaComm::OrvaComm(ZTString portName, OrvaSystem* owner) { init(portName, owner); }

OrvaComm::OrvaComm(const DataBase::ResultStruct& rows, OrvaSystem* owner) {
    init(ZTString(kClosedPort), owner);
    const int columns = rows.nColumn;
    try {
        for (int i = 1; i <= rows.nRow; ++i) {
            if (i == 1) {
                const char* serial = columns > 3 ? rows.result[columns + 3] : nullptr;
                port = ZTString(serial ? serial : "");
            }
            Card* card = BuilderCard::builder(rows, i * columns);
            if (!card) continue;
            cards.add(card);
            ZTPrintStream::println("Orva::Orva - adres karty = %d %d %d", card->getAddress(), card->getRing(),
                                   card->getFailure());
        }
    } catch (...) {
        // A row that cannot be read: no destructor runs for a line that
        // was never made, so the cards made so far go here.
        freeCards();
        throw;
    }
}

void OrvaComm::freeCards() {
    std::lock_guard<ArrayList> g(cards);
    while (cards.size() > 0) {
        Card* card = static_cast<Card*>(cards.get(0));
        cards.remove(0);
        delete card;
    }
}

void OrvaComm::init(ZTString portName, OrvaSystem* owner) {
    registry = owner;
    kontener = owner ? owner->getKontener() : nullptr;
    port = portName;
    cards.setName("mutex arrayCard::OrvaComm");
    decoder = std::make_unique<Decoder>(kontener, this);
    stream = std::make_unique<StreamDataComm>();
    repeatLog = std::make_unique<PrintStream>(ZTString(orva::Settings::get().logDirPath() + "/logPowt.txt"));
    repeatLog->setConfig(PrintStream::FILE);
}

OrvaComm::~OrvaComm() {
    stopLine();
    // Nothing runs on the line any more; the port lock still keeps out a
    // workstation command that reached the line before it left the list.
    stream->lock();
    timer.reset();
    stream->close();
    freeCards();
    stream->unlock();
}

void OrvaComm::stopLine() {
    if (lineStopped) return;
    lineStopped = true;
    // The timer first: a GSM module's tick may wait for the port lock a
    // line thread holds; then the line thread itself.
    if (timer) timer->threadStop(1);
    threadStop(1);
}

void OrvaComm::newTimer() {
    timer.reset();
    timer = std::make_unique<TimerCard>(this);
}

void OrvaComm::startLine() {
    threadStart(false);
    if (timer) timer->threadStart(false);
}

OrvaComm::PortHold::PortHold(OrvaComm* line) : stream(line->getStreamDataComm()) { stream->lock(); }

OrvaComm::PortHold::~PortHold() { stream->unlock(); }

int64_t OrvaComm::timing(const char* name, int64_t defaultMs) { return orva::Settings::get().timingMs(name, defaultMs); }

bool OrvaComm::pause(int64_t ms) { return Thread::sleepCurrent(ms); }

void OrvaComm::decode(Event* event, bool sameCode) { decoder->decode(event, sameCode); }

// ---- cards ----

void OrvaComm::addCard(Card* card) { cards.add(card); }

void OrvaComm::replaceCard(Card* old, Card* replacement) {
    {
        std::lock_guard<ArrayList> g(cards);
        cards.set(replacement, old);
    }
    if (timer) {
        try {
            timer->setCard(old, replacement);
        } catch (ArrayListException&) {
            timer->addCard(replacement);
        }
    }
    delete old;
}

Card* OrvaComm::getCard(int address) {
    std::lock_guard<ArrayList> g(cards);
    for (int i = 0; i < cards.size(); ++i) {
        Card* card = static_cast<Card*>(cards.get(i));
        if (card && card->getAddress() == address) return card;
    }
    return nullptr;
}

ZTString OrvaComm::getTextStateCard() {
    std::lock_guard<ArrayList> g(cards);
    if (cards.size() == 0) return ZTString("#PUSTO");
    std::string text;
    for (int i = 0; i < cards.size(); ++i) text += static_cast<Card*>(cards.get(i))->getTextState().str();
    return ZTString(text + "$$");
}

// A workstation's reload runs on its own thread: the port lock keeps it
// out of a pass that is sending the same settings.
int OrvaComm::setConfigCard() {
    PortHold hold(this);
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    std::lock_guard<ArrayList> g(cards);
    const int n = cards.size();
    for (int i = 0; i < n; ++i) {
        static_cast<Card*>(cards.get(i))->setConfig(db);
        setDirtyConfig(true);
    }
    return n;
}

void OrvaComm::setConfigCard(int address) {
    PortHold hold(this);
    Card* card = getCard(address);
    if (!card) return;
    card->setConfig(kontener ? kontener->getBaza() : nullptr);
    setDirtyConfig(true);
}

SQLStatement OrvaComm::setConfigSQL() {
    SQLStatement rewrite;
    if (isClosedName(port)) return rewrite;
    rewrite.append(SQLStatement("DELETE FROM config WHERE name='card' AND serial='%s';", {port}));
    std::lock_guard<ArrayList> g(cards);
    for (int i = 0; i < cards.size(); ++i) {
        Card* card = static_cast<Card*>(cards.get(i));
        rewrite.append(SQLStatement(
            "INSERT INTO config VALUES ('card', '%d', %d, '%s', '%s', '%d', '%s', %d, %d, %d, %d);",
            {card->getAddress(), card->getKind(), port, card->isBeeper() ? "true" : "false", card->getRing(),
             card->getVersion(), card->getTime(), card->getCount(), card->getFailure(), card->getFiltr()}));
    }
    return rewrite;
}

bool OrvaComm::initCards(bool, CClient*) {
    newTimer();
    return true;
}

bool OrvaComm::reportNoCards() {
    if (cardCount() != 0) return false;
    ZTPrintStream::println("brak kart na comie comm");
    systemEvent event(255);
    event.setNoCards(getPort());
    decode(&event);
    return true;
}

// ---- the port ----

bool OrvaComm::openComm() {
    ZTPrintStream::println("open %s", port.cstr());
    if (stream->open(port)) return true;
    if (isClosedName(port)) return false;
    systemEvent event(255);
    event.setFailedOpenPort(port);
    port = ZTString(kClosedPort);
    try {
        decode(&event);
    } catch (CException& e) {
        ZTPrintStream::println("openComm: the failed-open event was not stored: %s", e.getMessage().cstr());
    }
    return false;
}

bool OrvaComm::confirmToCard(int address) {
    if (address > 15) return true;
    PortHold hold(this);
    // The device repeats a report it was not acknowledged for: wait for it.
    const int64_t poll = timing(kAckPollSetting, 10);
    bool repeating = false;
    for (int i = 0; i < 100; ++i) {
        if (stream->queue_in() > 0 && i < 99) {
            repeating = true;
            break;
        }
        if (!pause(poll)) return false;
    }
    if (!repeating) return false;
    // Then let the repetition finish, so the acknowledgement is not lost in it.
    const int64_t drain = timing(kAckDrainSetting, 20);
    bool quiet = false;
    for (int step = 0; step < 30; ++step) {
        stream->clear_in();
        if (!pause(drain)) return false;
        if (stream->queue_in() == 0) {
            quiet = true;
            break;
        }
    }
    if (!quiet) return false;
    ZTPrintStream::println("Potwierdz(%d)", address);
    const bool written = stream->write(Card::getCommand(address, ZTString("!")));
    pause(timing(kAckSettleSetting, 100));
    if (!written) {
        ZTPrintStream::println("Potwierdzenie TRUE - kolejka: %d", stream->queue_in());
        return false;
    }
    stream->clear_in();
    ZTPrintStream::println("Potwierdzenie TRUE - kolejka: %d", stream->queue_in());
    return true;
}

void OrvaComm::write(const ByteArray& piece) { stream->write(piece); }

// ---- upkeep ----

void OrvaComm::sendStateCard(Card* card) {
    if (!card) return;
    StateCard* state = card->getStateCard();
    if (!state->isDirty()) return;
    // Cleared before the text is read: a change made meanwhile marks it
    // again and goes out with the next broadcast.
    state->setDirty(false);
    const ZTString text(card->getTextState().str() + "$$");
    ZTPrintStream::println("Text stateCard: %s", text.cstr());
    if (!kontener) return;
    rt_card notice(3, text);
    kontener->sendToAll(&notice);
}

bool OrvaComm::onConfigCard(int address) {
    bool result = false;
    std::lock_guard<ArrayList> g(cards);
    for (int i = 0; i < cards.size(); ++i) {
        Card* card = static_cast<Card*>(cards.get(i));
        if (!card->isDirtyConfig()) continue;
        if (address != -1 && card->getAddress() != address) continue;
        StateCard* state = card->getStateCard();
        if (state->isSetFlag(STATE_NOT_ANSWERING)) continue;
        state->setFlag(STATE_CONFIG_UPLOAD);
        sendStateCard(card);
        try {
            result = card->onConfig(stream.get());
        } catch (OrvaException& e) {
            ZTPrintStream::println("onConfigCard %d: %s", card->getAddress(), e.getMessage().cstr());
            state->unsetFlag(STATE_CONFIG_UPLOAD);
            sendStateCard(card);
            return false;
        }
        state->unsetFlag(STATE_CONFIG_UPLOAD);
        sendStateCard(card);
    }
    return result;
}

void OrvaComm::setParamConfig() {
    if (isHist()) {
        ++timerHist;
        ZTPrintStream::println("timerHist= %d", timerHist);
        if (timerHist > 10) {
            setHist(false);
            timerHist = 0;
        }
    } else if (++timerHist > 10) {
        updateTableSynoptic(true);
        if (onConfigCard(-1)) setDirtyConfig(false);
        timerHist = 0;
    }
    if (kontener) kontener->updateTaskIcon(1);
    pause(timing(kIdlePauseSetting, 300));
}

void OrvaComm::updateTableSynoptic(bool all) {
    ZTPrintStream::println("updateTableSynoptic 1");
    if (!kontener) return;
    std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic();
    ZTPrintStream::println("updateTableSynoptic 2");
    if (!model) return;
    ZTPrintStream::println("updateTableSynoptic 3");
    const int sent = sendSynoptic(model.get(), all, *this);
    ZTPrintStream::println("updateTableSynoptic 4");
    if (sent > 0) ZTPrintStream::println("updateTableSynoptic 5");
}

void OrvaComm::updateStateOnCard() {
    if (!kontener || !kontener->getTableEvent()) return;
    TableEvent* reg = kontener->getTableEvent();
    std::lock_guard<TableEvent> g(*reg);
    ArrayList* events = reg->getArrayEvent();
    for (int i = 0; i < events->size(); ++i) {
        Event* e = static_cast<Event*>(events->get(i));
        if (!e || e->getServeH() != 0 || e->getIdent() != 0 || e->getXYZ().str() != "001") continue;
        if (Card* card = getCard(e->getLine())) card->getStateCard()->setFlag(STATE_LINE_FAILURE);
    }
}

// ---- a search's find, a report's tray picture ----

Card* OrvaComm::announceFound(Card* found, CClient* client, int answered, int attempt) {
    sendProgressInfo(found, client, answered, attempt);
    ZTPrintStream::println("Card::test() ZNALEZIONO");
    pause(timing(kFoundPauseSetting, 1000));
    return found;
}

void OrvaComm::takeFoundCard(Card* found) {
    if (Card* old = getCard(found->getAddress())) {
        replaceCard(old, found);
        return;
    }
    addCard(found);
    if (timer) timer->addCard(found);
}

void OrvaComm::blinkTray() {
    if (kontener) kontener->updateTaskIcon(2);
    pause(timing(kTrayBlinkSetting, 200));
    if (kontener) kontener->updateTaskIcon(1);
}

// ---- progress texts of a search ----

ZTString OrvaComm::progressInfoText(ZTString portName, ZTString text, int address, int attempt, int answered) {
    return ZTString::format("##%s||%X||%d||%s||%X||$$", portName.cstr(), static_cast<unsigned>(address), attempt,
                            text.cstr(), static_cast<unsigned>(answered));
}

const char* OrvaComm::progressTypeText(int kind) {
    switch (kind) {
        case CARD_ISA:
        case CARD_PCI: return "TEL.";
        case CARD_ZUNK: return "ZUNK";
        case CARD_QELM: return "TCP/IP";
        case CARD_MODEM: return "MODEM";
        case CARD_GSM: return "GSM";
        default: return "";
    }
}

void OrvaComm::sendProgressInfo(CClient* client, ZTString text, int address, int attempt, int answered) {
    if (!client || !kontener) return;
    kontener->sendToClient(client, progressInfoText(port, text, address, attempt, answered).str(), true);
}

void OrvaComm::sendProgressInfo(Card* card, CClient* client, int answered, int attempt) {
    ZTPrintStream::println("kindCardRingReturn = %d", card->getKind());
    const std::string type = progressTypeText(card->getKind());
    if (type.empty()) return;
    sendProgressInfo(client, ZTString(type), card->getAddress(), attempt, answered);
}
