#include "Card/OrvaComm.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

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
#include "platform/Clock.h"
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
    // line thread holds; then the line thread itself, whose grace covers an
    // acknowledgement it has begun.
    if (timer) timer->threadStop(1);
    threadStop(kStopGraceSeconds);
}

void OrvaComm::signalStop() {
    if (timer) timer->requestStop();
    requestStop();
}

void OrvaComm::newTimer() {
    timer.reset();
    timer = std::make_unique<TimerCard>(this);
}

void OrvaComm::startLine() {
    lastReopen = orva::Clock::ticksMs();
    takeClaims();
    threadStart(false);
    if (timer) timer->threadStart(false);
}

void OrvaComm::takeClaims() {
    if (claimsTaken || !registry) return;
    claimsTaken = true;
    const int64_t now = orva::Clock::ticksMs();
    // What the line before on this port heard, as old as it was when that
    // line closed the port.
    for (auto& [address, answers] : registry->takeRepeatMemory(port))
        for (const OrvaSystem::HeardAnswer& a : answers) {
            if (a.lastRead) {
                // Receivers' lines only: a card chain's late copies are
                // known by the card's history.
                if (a.frame != OrvaSystem::kUnknownSinceStart || lastByteOfAnswers() >= 0) lastAnswerOf[address] = a.frame;
            }
            else heard[address].push_back(Heard{a.frame, now - a.ageMs, a.claimed, a.acknowledged});
        }
    // The answers acknowledged before, the last one last.
    for (auto& [address, list] : heard) {
        std::vector<const Heard*> acknowledged;
        for (const Heard& h : list)
            if (h.acknowledged) acknowledged.push_back(&h);
        std::stable_sort(acknowledged.begin(), acknowledged.end(),
                         [](const Heard* a, const Heard* b) { return a->atMs < b->atMs; });
        for (const Heard* h : acknowledged) noteAcknowledged(address, h->frame);
    }
    // What that line had read and given back, read first (a port not open
    // keeps nothing given back).
    stream->unread(registry->takeUnreadInput(port));
    // What the devices of the port sent and had no acknowledgement for
    // before this line started: their first copies are no new reports.
    for (const auto& [address, frame] : registry->unacknowledgedOn(port)) {
        std::vector<Heard>& list = heard[address];
        auto same = std::find_if(list.begin(), list.end(), [&](const Heard& h) { return h.frame == frame; });
        // With no send of it known here, its window is over once the claim
        // ends.
        if (same != list.end()) same->claimed = same->beforeStart = true;
        else list.push_back(Heard{frame, now - repeatWindowMs() - 1, true, false, true});
    }
}

std::string OrvaComm::takeUnreadInput() {
    PortHold hold(this);
    return stream->takeGivenBack();
}

OrvaSystem::RepeatMemory OrvaComm::repeatMemory() const {
    OrvaSystem::RepeatMemory memory;
    const int64_t now = orva::Clock::ticksMs();
    for (const auto& [address, list] : heard)
        for (const Heard& h : list) memory[address].push_back(OrvaSystem::HeardAnswer{h.frame, now - h.atMs, h.claimed, h.acknowledged});
    for (const auto& [address, last] : lastAnswerOf)
        if (!last.empty()) memory[address].push_back(OrvaSystem::HeardAnswer{last, 0, false, false, true});
    return memory;
}

OrvaComm::PortHold::PortHold(OrvaComm* line) : stream(line->getStreamDataComm()) { stream->lock(); }

OrvaComm::PortHold::~PortHold() { stream->unlock(); }

int64_t OrvaComm::timing(orva::TimingName name) { return orva::Settings::get().timingMs(name); }

bool OrvaComm::pause(int64_t ms) { return Thread::sleepCurrent(ms); }

void OrvaComm::decode(Event* event, bool sameCode) {
    decoder->decode(event, sameCode);
    noteStored(event->getLine(), event->getId());
}

void OrvaComm::raise(Event* event) { Decoder(kontener).decode(event, false); }

void OrvaComm::passFailed(const char* source, bool quietDeviceErrors) {
    try {
        throw;
    } catch (OrvaException& e) {
        if (!quietDeviceErrors) ZTPrintStream::println("%s:%s()    catch(...) %s", source, "runProcess", e.getMessage().cstr());
    } catch (CommException& e) {
        if (!quietDeviceErrors) ZTPrintStream::println("%s:%s()    catch(...) %s", source, "runProcess", e.getMessage().cstr());
    } catch (CException& e) {
        ZTPrintStream::println("%s:%s()    catch(...) %s", source, "runProcess", e.getMessage().cstr());
    } catch (std::exception& e) {
        ZTPrintStream::println("%s:%s()    catch(...) %s", source, "runProcess", e.what());
    } catch (...) {
        ZTPrintStream::println("%s:%s()    catch(...)", source, "runProcess");
    }
}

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

// Asked under the registry locks: only the card list is looked at here; the
// reload itself waits for the line's next pass, which holds the port.
void OrvaComm::setConfigCard(int address) {
    if (!getCard(address)) return;
    std::lock_guard<std::mutex> g(requestGuard);
    for (const LineRequest& r : requests)
        if (r.kind == LineRequest::CONFIG && r.address == address) return;  // one reload is enough
    request(LineRequest::config(address));
}

void OrvaComm::writeAtNextPass(const ByteArray& message) {
    std::lock_guard<std::mutex> g(requestGuard);
    request(LineRequest::write(message));
}

void OrvaComm::takeOver(const LineRequest& r) {
    std::lock_guard<std::mutex> g(requestGuard);
    request(r);
}

std::deque<LineRequest> OrvaComm::stopForRemoval() {
    stopLine();
    std::deque<LineRequest> left;
    std::lock_guard<std::mutex> g(requestGuard);
    left.swap(requests);
    return left;
}

void OrvaComm::requestClock(const ByteArray& command, int64_t minute) {
    std::lock_guard<std::mutex> g(requestGuard);
    for (LineRequest& r : requests) {
        if (r.kind != LineRequest::CLOCK) continue;
        r = LineRequest::clock(command, minute);
        return;
    }
    request(LineRequest::clock(command, minute));
}

void OrvaComm::request(LineRequest r) {
    const int64_t limit = orva::Settings::get().limit(kRequestLimit);
    if (static_cast<int64_t>(requests.size()) >= limit) {
        ZTPrintStream::println("Orva %s: %zu requests wait for the next pass; this one is dropped", port.cstr(),
                               requests.size());
        return;
    }
    requests.push_back(std::move(r));
}

void OrvaComm::dropRequests(const char* why) {
    std::deque<LineRequest> dropped;
    {
        std::lock_guard<std::mutex> g(requestGuard);
        dropped.swap(requests);
    }
    for (const LineRequest& r : dropped) r.logDropped(port.str(), why);
}

int OrvaComm::pendingRequests() {
    std::lock_guard<std::mutex> g(requestGuard);
    return static_cast<int>(requests.size());
}

void OrvaComm::runRequests() {
    PortHold hold(this);
    if (isClosedName(port) || !portReady()) return;
    std::deque<LineRequest> due;
    {
        std::lock_guard<std::mutex> g(requestGuard);
        due.swap(requests);
    }
    const int64_t minute = orva::Clock::wallSec() / 60;
    for (const LineRequest& r : due) {
        if (!r.isDue(minute)) {
            r.logDropped(port.str(), "its minute has passed");
            continue;
        }
        try {
            if (r.kind == LineRequest::CONFIG) {
                Card* card = getCard(r.address);
                if (!card) continue;
                card->setConfig(kontener ? kontener->getBaza() : nullptr);
                setDirtyConfig(true);
            } else if (!stream->write(r.bytes)) {
                ZTPrintStream::println("Orva %s: request %s was not written", port.cstr(), r.name().c_str());
            }
        } catch (CException& e) {
            ZTPrintStream::println("Orva %s: request %s: %s", port.cstr(), r.name().c_str(), e.getMessage().cstr());
        }
    }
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
    raise(&event);
    return true;
}

// ---- the devices at start ----

Card* OrvaComm::testCard(Card*, CClient*) { return nullptr; }

bool OrvaComm::checkCards(CClient* client, bool announceUntested) {
    if (reportNoCards()) return false;
    PortHold hold(this);
    enum { OPEN, NOISY, FAILED } state = openComm() ? OPEN : FAILED;
    bool result = state == OPEN;
    // The list changes as found cards replace tested ones: walk a copy.
    std::vector<Card*> configured;
    {
        std::lock_guard<ArrayList> g(cards);
        for (int i = 0; i < cards.size(); ++i) configured.push_back(static_cast<Card*>(cards.get(i)));
    }
    for (Card* card : configured) {
        Card* found = nullptr;
        bool tested = false;
        if (state == OPEN) {
            tested = true;
            try {
                found = testCard(card, client);
            } catch (CommException& e) {
                // A read that timed out on a port still usable: the device
                // did not answer. It counts as not found, and the line stays
                // to serve it once it does.
                if (!stream->isOpen() || stream->isGone()) {
                    state = FAILED;
                    result = false;
                }
                ZTPrintStream::println("checkCards %s: %s", port.cstr(), e.getMessage().cstr());
            } catch (OrvaException& e) {
                // "Zasmiecony port" closed it: the line stays, its passes
                // open the port again.
                if (!stream->isOpen()) state = NOISY;
                ZTPrintStream::println("checkCards %s: %s", port.cstr(), e.getMessage().cstr());
            }
        }
        if (found) {
            replaceCard(card, found);
            continue;
        }
        // A test cut short by the line's stop says nothing about the card:
        // it, and the cards after it, are left as they were.
        if (isStopped()) {
            ZTPrintStream::println("checkCards %s: stopped at card %d", port.cstr(), card->getAddress());
            return false;
        }
        if (tested || state == NOISY || announceUntested) {
            systemEvent event(card->getAddress());
            event.setNotAvailableCard(card->getAddress());
            raise(&event);
        }
        card->getStateCard()->setFlag(STATE_NOT_ANSWERING);
        // A card that does not answer at start is just the one whose no-data
        // time must run, so it is counted down all the same.
        if (timer) timer->addCard(card);
    }
    return result;
}

bool OrvaComm::findCard(Card* probe, CClient* client, bool emptyOnPortError) {
    Card* found = nullptr;
    try {
        found = testCard(probe, client);
    } catch (CommException&) {
        if (emptyOnPortError)
            sendProgressInfo(client, ZTString("EMPTY"), probe->getAddress(), 0, probe->getAddress());
        return false;
    }
    if (!found) return false;
    takeFoundCard(found);
    return true;
}

bool OrvaComm::portReady() {
    if (stream->isOpen() && !stream->isGone()) return true;
    const int64_t now = orva::Clock::ticksMs();
    if (stream->isOpen()) {
        ZTPrintStream::println("port %s: the device is gone; the port is closed until it opens again", port.cstr());
        stream->close();
        lastReopen = now;
        return false;
    }
    if (!reopenDue(now)) return false;
    lastReopen = now;
    ZTPrintStream::println("open %s", port.cstr());
    if (!stream->reopen()) {
        dropRequests("the port did not open again");
        return false;
    }
    // What waited on the port while it was closed is old noise, not reports.
    stream->clear_in();
    return true;
}

bool OrvaComm::reopenDue(int64_t now) {
    const int64_t interval = timing(kReopenSetting);
    int64_t noiseAt = 0, noiseBefore = -1;
    if (!stream->closedForNoise(&noiseAt, &noiseBefore)) return now - lastReopen >= interval;
    // The cards repeat what they were not acknowledged for, which is what
    // made the port noisy (after a burst, a restart, a rebuild): it is read
    // again at once. Only a port that was closed for its noise once more
    // within the interval waits it out.
    const bool again = noiseBefore >= 0 && noiseAt - noiseBefore < interval;
    return !again || now - noiseAt >= interval;
}

// ---- the port ----

bool OrvaComm::openComm() { return openPort(false); }

bool OrvaComm::reopenComm() { return openPort(true); }

bool OrvaComm::openPort(bool keepName) {
    ZTPrintStream::println("open %s", port.cstr());
    if (keepName ? stream->reopen() : stream->open(port)) {
        // Before anything is read from the port: the start's test of the
        // devices hands their answers on as the passes do.
        takeClaims();
        return true;
    }
    if (isClosedName(port)) return false;
    systemEvent event(255);
    event.setFailedOpenPort(port);
    if (!keepName) port = ZTString(kClosedPort);
    try {
        raise(&event);
    } catch (CException& e) {
        ZTPrintStream::println("openComm: the failed-open event was not stored: %s", e.getMessage().cstr());
    }
    return false;
}

void OrvaComm::ackPause(int64_t ms) { orva::Clock::sleepMs(ms); }

// Its waits do not end when the line is being stopped: a report stored and
// left unacknowledged by a reload would come again to a line that has not
// seen it. The whole step is bounded (about 1.7 s), and so is the stop's
// grace above it.
bool OrvaComm::confirmToCard(int address) {
    if (address > 15) return true;
    return acknowledgeAnswer(address, Card::getCommand(address, ZTString("!")), true);
}

AnswerCard OrvaComm::readAnswer(Card* card, const std::string& head) {
    answerFrame.clear();
    answerAcknowledged = false;
    failedBefore = std::move(failedRead);
    failedRead.clear();
    stream->startCapture();
    AnswerCard answer;
    try {
        answer = card->onRead(stream.get());
    } catch (...) {
        failedRead = head + stream->takeCapture();
        // Cut by the line's stop (a reload): the bytes go back to the port,
        // and so to the next line of it, which reads the answer whole.
        if (isStopped()) {
            stream->unread(failedRead);
            failedRead.clear();
            throw;
        }
        if (card) {
            noteDamagedAnswer(card->getAddress(), failedRead);
            noteDamagedTails(card->getAddress(), failedRead);
        }
        throw;
    }
    answerFrame = head + stream->takeCapture();
    answerReadAtMs = orva::Clock::ticksMs();
    // The rest of a block whose read failed: the two together are what the
    // device sent, whose tail may be its other answer's.
    if (card && !failedBefore.empty()) noteDamagedTails(card->getAddress(), failedBefore + answerFrame);
    // A copy of a report acknowledged before, read after the device sent
    // another answer: it was on its way late, and the device has gone on to
    // that other one, which would take an acknowledgement for its own. So
    // also past the repeat window: noise may have ruined every copy of the
    // other answer meanwhile. A copy of an answer older than the last one
    // acknowledged is late too, even to a line that has read nothing yet
    // (after a start, a reload): the device took a later acknowledgement,
    // so it missed none for it. Had the acknowledgement been lost, or were
    // the same bytes a new report, the device sends them again and again,
    // and the next copy, right after this one, is handled as ever: one
    // repeat is the cost.
    if (card && !answerFrame.empty() && pieceAt(answerFrame).asksAck) {
        const int address = card->getAddress();
        std::string& last = lastAnswerOf[address];
        const std::deque<std::string>& acknowledged = acknowledgedOf[address];
        const bool acknowledgedOnce =
            std::find(acknowledged.begin(), acknowledged.end(), answerFrame) != acknowledged.end();
        lateCopyRead = last != answerFrame &&
                       ((!last.empty() && acknowledgedBefore(address, answerFrame)) ||
                        (acknowledgedOnce && (!last.empty() || answerFrame != acknowledged.back())));
        last = answerFrame;
        firstSinceBlindStart = registry && registry->firstReportSinceBlindStart(port, address) && !lateCopyRead;
    } else {
        lateCopyRead = firstSinceBlindStart = false;
    }
    return answer;
}

// What an acknowledgement reads while it waits, sorted by the one rule:
// copies of the answer are its repeats, line noise is dropped, whole
// answers that need no acknowledgement from this device go aside (each
// once: a device repeats what it was not answered for), and a new report
// of the device holds the acknowledgement back. What is set aside, and an
// answer begun, go back to the port in the order they came.
class OrvaComm::AckInput {
public:
    // `due`: the device cannot have gone on to a new report (the answer was
    // never acknowledged to it), so what is begun and never ends is noise
    // rather than a report the acknowledgement could be taken for.
    AckInput(OrvaComm& line, const std::string& frame, bool due)
        : line(line), port(*line.stream), frame(frame), device(line.pieceAt(frame).device),
          bound(std::max(line.unreadBound(), frame.size())), due(due) {}

    // Reads what waits (as much as the bound leaves room for) and sorts it:
    // -1 once a new report of the device holds the acknowledgement back,
    // otherwise how many bytes wait as an answer begun (0: none).
    int take() {
        if (newReport) return -1;
        const size_t room = bound - std::min(bound, asideBytes + held.size());
        const int waiting = std::min(port.queue_in(), static_cast<int>(room));
        if (waiting > 0) {
            std::string bytes(static_cast<size_t>(waiting), '\0');
            try {
                port.readRS(bytes.data(), static_cast<unsigned long>(waiting));
            } catch (CommException&) {
                return -1;  // announced and not read: nothing of it can be told apart
            }
            held += bytes;
            taken += bytes.size();
        }
        // The device sends the answer again: a copy begun counts as a send
        // from the moment its bytes come, whether it ends or not.
        if (waiting > 0 && copyBegun()) copyAtMs = orva::Clock::ticksMs();
        while (!held.empty()) {
            if (fragment) {
                dropFragment();
                if (newReport) return -1;
                continue;
            }
            if (held.size() >= frame.size() && held.compare(0, frame.size(), frame) == 0) {
                held.erase(0, frame.size());
                copyTaken();
                continue;
            }
            if (frame.compare(0, held.size(), held) == 0) {
                deviceSent = true;  // a copy begun, or a report sharing its first bytes
                return static_cast<int>(held.size());
            }
            const Piece piece = line.pieceAt(held);
            if (piece.kind == Piece::BEGUN) return static_cast<int>(held.size());
            if (piece.kind == Piece::NOISE) {
                const size_t at = std::min(piece.at, held.size() - 1);
                const size_t length = std::min(std::max<size_t>(piece.length, 1), held.size() - at);
                const int end = line.answerEnd();
                fragment = end >= 0 && held[at + length - 1] != static_cast<char>(end);
                // A line too long that ended with no copy at its end: its
                // tail may be the device's next report, run into the noise
                // before it (see dropFragment).
                const bool overLong = end >= 0 && !fragment && at == 0 && !endsWithFrame(length) &&
                                      line.mayEndWithAnswer(held.substr(0, length));
                if (fragment) openFragment(held.substr(at, length), false);
                noise += length;
                keepDropped(held.substr(at, length));
                held.erase(at, length);
                if (overLong || otherDropped) {
                    newReport = deviceSent = true;
                    return -1;
                }
                continue;
            }
            const size_t length = std::min(std::max<size_t>(piece.length, 1), held.size());
            if (piece.device == device && piece.asksAck) {
                if (line.answerEnd() >= 0 && endsWithFrame(length)) {
                    // A copy with noise in front.
                    noise += length - frame.size();
                    held.erase(0, length);
                    copyTaken();
                    continue;
                }
                deviceSent = true;
                newReport = true;
                return -1;
            }
            setAside(held.substr(0, length));
            held.erase(0, length);
        }
        return 0;
    }
    // Whether the device being acknowledged was heard since the answer.
    bool heardDevice() const { return deviceSent; }
    // When the device was last heard sending the answer again (a whole copy,
    // or one begun), 0 when it was not.
    int64_t lastCopyAtMs() const { return copyAtMs; }
    // Whether what is held is a copy of the answer begun.
    bool copyBegun() const { return !held.empty() && frame.compare(0, held.size(), held) == 0; }
    bool isDue() const { return due; }
    // What is held, an answer begun that never ended, is line noise; the
    // bytes after it up to the line's answerEnd are a fragment.
    void dropBegun() {
        if (held.empty()) return;
        noise += held.size();
        if (line.answerEnd() >= 0) openFragment(held, false);
        keepDropped(held);
        held.clear();
        fragment = line.answerEnd() >= 0;
    }
    // Whether the port's next bytes, up to the line's answerEnd, are the rest
    // of a fragment.
    bool inFragment() const { return fragment; }
    // Whether the last byte of what is begun, or else of a fragment not
    // ended, is 7-bit text.
    bool endsWithText() const {
        const std::string& last = held.empty() && fragment ? fragmentBytes : held;
        return !last.empty() && last.back() >= 0x20 && last.back() < 0x7F;
    }
    // Whether the device is in the middle of something: an answer begun, or
    // a fragment not ended. An acknowledgement written now would come to it
    // while it sends.
    bool midAnswer() const { return !held.empty() || fragment; }
    bool answerBegun() const { return !held.empty(); }
    // How many bytes were read in all.
    size_t bytesTaken() const { return taken; }
    // Whether a block dropped read as another answer (keepDropped).
    bool droppedOtherAnswer() const { return otherDropped; }
    // The device's other answer, damaged, may be among the bytes dropped as
    // noise: its head (a piece dropped that begins as the device's answers
    // do) or its tail (see noteDamagedTails). Only on lines whose answers
    // have an end byte: a card chain's noise is told apart inside answers.
    void noteDroppedAnswers(int address) {
        if (line.lastByteOfAnswers() < 0 || dropped.empty()) return;
        for (size_t start : droppedStarts) line.noteDamagedAnswer(address, dropped.substr(start));
        line.noteDamagedTails(address, dropped);
    }
    // Gives what was set aside and what is held back to the port, and
    // counts the noise dropped. Inside a fragment nothing goes back: what
    // was set aside came before it, and the next read begins in it.
    void giveBack() {
        std::string back;
        for (const std::string& a : aside) {
            if (fragment) noise += a.size();
            else back += a;
        }
        back += held;
        port.unread(back);
        port.noteNoise(noise);
        aside.clear();
        asideBytes = 0;
        held.clear();
        noise = 0;
    }

private:
    void copyTaken() {
        deviceSent = true;
        copyAtMs = orva::Clock::ticksMs();
    }
    // Whether the first `length` bytes held end with a copy of the answer,
    // with something in front of it.
    bool endsWithFrame(size_t length) const {
        return length > frame.size() && held.compare(length - frame.size(), frame.size(), frame) == 0;
    }
    // The bytes after line noise that did not end an answer, up to and
    // including the next answerEnd, are a fragment: noise too, though one
    // that ends with a copy says the device is sending it.
    void dropFragment() {
        const size_t end = held.find(static_cast<char>(line.answerEnd()));
        const size_t length = end == std::string::npos ? held.size() : end + 1;
        const bool copy = endsWithFrame(length);
        if (copy) copyTaken();
        // A fragment that ended with another answer than a copy: the
        // device's next report, run into the noise before it. Holding the
        // acknowledgement back costs a repeat at most.
        const bool other =
            end != std::string::npos && !copy && line.mayEndWithAnswer(fragmentBytes + held.substr(0, length));
        if (end == std::string::npos) openFragment(held, true);
        noise += length;
        keepDropped(held.substr(0, length));
        held.erase(0, length);
        fragment = end == std::string::npos;
        if (other) newReport = deviceSent = true;
    }
    // The junk a fragment continues, as far as one line goes, so that what
    // ends the fragment is judged with the bytes of its line before it.
    void openFragment(const std::string& junk, bool continuing) {
        fragmentBytes = continuing ? fragmentBytes + junk : junk;
        if (fragmentBytes.size() > bound) fragmentBytes.erase(0, fragmentBytes.size() - bound);
    }

    void keepDropped(const std::string& bytes) {
        if (bytes.empty()) return;
        droppedStarts.push_back(dropped.size());
        dropped += bytes;
        if (dropped.size() > 4 * bound) {
            const size_t cut = dropped.size() - 4 * bound;
            dropped.erase(0, cut);
            std::vector<size_t> kept;
            for (size_t start : droppedStarts)
                if (start >= cut) kept.push_back(start - cut);
            droppedStarts = std::move(kept);
        }
        // Where every answer begins with a byte of its own, a block dropped
        // from that byte on that reads as another answer before its damage
        // is the device's next report, damaged: it has gone on, and would
        // take the acknowledgement for that one (a repeat at most, if it
        // was a damaged copy).
        const int first = line.firstByteOfAnswers();
        if (first < 0) return;
        for (auto s = droppedStarts.rbegin(); s != droppedStarts.rend(); ++s)
            if (dropped[*s] == static_cast<char>(first)) {
                otherDropped = otherDropped || OrvaComm::differsAsAnswer(dropped.substr(*s), frame);
                break;
            }
    }

    void setAside(const std::string& answer) {
        for (const std::string& a : aside)
            if (a == answer) return;
        aside.push_back(answer);
        asideBytes += answer.size();
    }

    OrvaComm& line;
    StreamDataComm& port;
    const std::string frame;
    const int device;
    const size_t bound;
    const bool due;
    bool fragment = false;
    std::vector<std::string> aside;
    size_t asideBytes = 0;
    std::string held;
    size_t noise = 0;
    bool deviceSent = false;
    int64_t copyAtMs = 0;
    bool newReport = false;
    std::string fragmentBytes;
    std::string dropped;
    std::vector<size_t> droppedStarts;
    bool otherDropped = false;
    size_t taken = 0;
};

bool OrvaComm::acknowledgeAnswer(int address, const ByteArray& ack, bool awaitCopy) {
    PortHold hold(this);
    fragmentAfterAck = false;
    const std::string frame = answerFrame;
    if (frame.empty()) {
        ZTPrintStream::println("Potwierdzenie %d pominiete: brak odczytanej odpowiedzi", address);
        return false;
    }
    if (lateCopyRead) {
        ZTPrintStream::println("Potwierdzenie %d pominiete: spozniona kopia, urzadzenie poszlo dalej", address);
        return false;
    }
    if (firstSinceBlindStart) {
        ZTPrintStream::println("Potwierdzenie %d pominiete: pierwszy raport po awarii, potwierdzi go kopia", address);
        return false;
    }
    // A copy of an answer acknowledged before: the device either missed
    // that acknowledgement or sent the copy late, and may be beginning its
    // next report right behind it, which would take an acknowledgement
    // written now for its own. It gets one quiet drain pause first; a
    // device that missed it waits for it in silence.
    const bool again = acknowledgedBefore(address, frame);
    AckInput input(*this, frame, !awaitCopy && !again);
    int drainSteps = kAckDrainSteps;
    const bool sending = !awaitCopy || awaitRepetition(input);
    if (!sending || !drainRepetition(input, awaitCopy || again, drainSteps)) {
        input.giveBack();
        input.noteDroppedAnswers(address);
        fragmentAfterAck = input.inFragment();
        // A device that stayed silent says nothing; the Decoder logs it.
        if (sending || input.heardDevice())
            ZTPrintStream::println("Potwierdzenie %d pominiete: urzadzenie wysyla juz co innego", address);
        return false;
    }
    ZTPrintStream::println("Potwierdz(%d)", address);
    const bool written = stream->write(ack);
    ackPause(timing(kAckSettleSetting));
    // A copy on its way when the acknowledgement went out began before the
    // device took it: it is this answer's, taken in whole here, and never
    // read as a repeat to be acknowledged again, which the device, gone on
    // to its next report, would take for that one's.
    // Noise may have spent the drain's steps before the write; a receiver's
    // copy on its way is still awaited for as long as a longest answer takes
    // (read later, it would be acknowledged again, and the receiver, gone on,
    // would take that for its next report).
    if (!awaitCopy) drainSteps = std::max(drainSteps, kCopySteps);
    if (written)
        while (input.take() > 0 && input.copyBegun() && drainSteps-- > 0) ackPause(timing(kAckDrainSetting));
    input.giveBack();
    // The device's next report, ruined by noise, may have come while the
    // acknowledgement settled.
    input.noteDroppedAnswers(address);
    fragmentAfterAck = input.inFragment();
    if (written) {
        // The device takes it for what it sends: whatever it had without an
        // acknowledgement before the line started is done with, and what
        // this line stored is claimed no more (a copy within the window is
        // still a repeat).
        answerAcknowledged = true;
        noteAcknowledged(address, frame);
        for (Heard& h : heard[address]) h.claimed = h.beforeStart = false;
        // The window counts from the device's last send of the answer: the
        // copy read, or one the wait heard since (a copy begun too: its rest
        // may come after the wait). Noise or a line too long may have held
        // the acknowledgement back a while, and a copy begun that never ends
        // kept the wait going; the same bytes sent as a new report a window
        // after the device's last send are one.
        remember(address, frame, true, std::max(answerReadAtMs, input.lastCopyAtMs()));
        if (registry) registry->forgetUnacknowledged(port, address);
    }
    ZTPrintStream::println("Potwierdzenie TRUE - kolejka: %d", stream->queue_in());
    return written;
}

OrvaComm::Piece OrvaComm::pieceAt(const std::string& bytes) { return Piece::answer(bytes.size(), 0, true); }

int64_t OrvaComm::repeatWindowMs() { return timing(kRepeatWindowSetting); }

void OrvaComm::remember(int address, const std::string& frame, bool acknowledged, int64_t sentAtMs) {
    if (frame.empty()) return;
    std::vector<Heard>& list = heard[address];
    for (Heard& h : list) {
        if (h.frame != frame) continue;
        h.atMs = std::max(h.atMs, sentAtMs);
        h.claimed = h.beforeStart = false;
        h.acknowledged = h.acknowledged || acknowledged;
        return;
    }
    if (list.size() >= kHeardPerAddress) list.erase(list.begin());
    list.push_back(Heard{frame, sentAtMs, false, acknowledged});
}

// Only entries within their window (or claimed) count.
OrvaComm::Heard* OrvaComm::heardWithin(int address, const std::function<bool(const std::string&)>& matches) {
    auto it = heard.find(address);
    if (it == heard.end()) return nullptr;
    const int64_t now = orva::Clock::ticksMs();
    for (Heard& h : it->second)
        if ((h.claimed || now - h.atMs <= repeatWindowMs()) && matches(h.frame)) return &h;
    return nullptr;
}

bool OrvaComm::acknowledgedBefore(int address, const std::string& frame) {
    const Heard* h = heardWithin(address, [&](const std::string& f) { return f == frame; });
    return h && h->acknowledged;
}

void OrvaComm::noteAcknowledged(int address, const std::string& frame) {
    std::deque<std::string>& list = acknowledgedOf[address];
    std::erase(list, frame);
    if (list.size() >= kHeardPerAddress) list.pop_front();
    list.push_back(frame);
}

const std::string* OrvaComm::lastAcknowledged(int address) const {
    auto it = acknowledgedOf.find(address);
    return it == acknowledgedOf.end() || it->second.empty() ? nullptr : &it->second.back();
}

// The first byte where the block leaves the last answer is the damage, or
// where another answer differs: an answer's own character (printable) is
// taken for the latter. Line noise is mostly not printable; when it is, a
// copy of the last answer read next is held back once more, no worse.
// A line that has read no answer yet (after a start, a reload) compares it
// with the last one acknowledged before.
void OrvaComm::noteDamagedAnswer(int address, const std::string& block) {
    const std::string* last = lastAnswerKnown(address);
    if (!last || block.empty() || block[0] != (*last)[0]) return;
    if (differsAsAnswer(block, *last)) noteOtherAnswer(address);
}

void OrvaComm::noteAnswerWithDamagedHead(int address, const std::string& block) {
    const std::string* last = lastAnswerKnown(address);
    if (!last || block.size() != last->size() || block.size() < 2 || block[0] == (*last)[0] ||
        block.back() != last->back())
        return;
    if (differsAsAnswer(block, *last)) noteOtherAnswer(address);
}

const std::string* OrvaComm::lastAnswerKnown(int address) const {
    auto it = lastAnswerOf.find(address);
    // A mark (another answer, or none known since the start) is no answer
    // to compare with.
    const std::string* known =
        it != lastAnswerOf.end() && !it->second.empty() && it->second[0] != '\0' ? &it->second : nullptr;
    if (!known) known = lastAcknowledged(address);
    return known && !known->empty() ? known : nullptr;
}

bool OrvaComm::differsAsAnswer(const std::string& block, const std::string& last) {
    const size_t n = std::min(block.size(), last.size());
    size_t at = 1;
    while (at < n && block[at] == last[at]) ++at;
    return at < n && block[at] >= 0x20 && block[at] < 0x7F;
}

void OrvaComm::noteDamagedTails(int address, const std::string& bytes) {
    const int end = lastByteOfAnswers();
    const std::string* last = lastAnswerKnown(address);
    if (end < 0 || !last || last->size() < 2 || last->back() != static_cast<char>(end)) return;
    for (size_t at = bytes.find(static_cast<char>(end)); at != std::string::npos;
         at = bytes.find(static_cast<char>(end), at + 1)) {
        // Back from the end byte, while the run is the last answer's own.
        size_t k = 1;
        while (k <= at && k < last->size() && bytes[at - k] == (*last)[last->size() - 1 - k]) ++k;
        if (k > at || k >= last->size()) continue;  // the run began before the bytes, or is a whole copy
        // An ending shared with the last answer, then an answer's own
        // character: text that only ends a line, a line too long of
        // printable junk, is no answer.
        const char c = bytes[at - k];
        if (k > kSharedEnding && c >= 0x20 && c < 0x7F) {
            noteOtherAnswer(address);
            return;
        }
    }
}

bool OrvaComm::renewedByCopyInside(int address) {
    const std::string line = failedBefore + answerFrame;
    Heard* h = heardWithin(address, [&](const std::string& f) {
        const size_t head = f.size() - 1;  // without its end byte
        return line.size() > f.size() && (line.compare(line.size() - f.size(), f.size(), f) == 0 ||
                                          line.compare(0, head, f, 0, head) == 0);
    });
    if (!h) return false;
    h->atMs = orva::Clock::ticksMs();
    return true;
}

bool OrvaComm::repeatsEarlier(int address, bool readTwice) {
    if (answerFrame.empty()) return false;
    auto it = heard.find(address);
    if (it == heard.end()) return false;
    std::vector<Heard>& list = it->second;
    const int64_t now = orva::Clock::ticksMs();
    const int64_t window = repeatWindowMs();
    bool repeat = false;
    for (auto h = list.begin(); h != list.end();) {
        if (h->frame == answerFrame && (h->claimed || now - h->atMs <= window)) {
            h->atMs = now;
            repeat = true;
        } else if (!h->claimed && now - h->atMs > window) {
            h = list.erase(h);
            continue;
        }
        ++h;
    }
    // A late copy past the window (readAnswer): no new report the first
    // time it is read.
    if (!repeat && lateCopyRead) return true;
    // The device sends another report than the one it had no acknowledgement
    // for before the start: it has moved on. (A report stored by this line
    // stays claimed until it is acknowledged or another is stored: one read
    // of another frame may be a damaged copy, not yet the device's next
    // report. So is a card's first read of a record, which the card takes
    // only when it reads it twice alike.)
    // Its window still counts from its last send: the other report may be
    // a late copy of one acknowledged before, which a line after a crash
    // cannot know.
    if (!repeat && readTwice && pieceAt(answerFrame).asksAck) {
        bool ended = false;
        for (Heard& h : list)
            if (h.beforeStart) {
                h.claimed = h.beforeStart = false;
                ended = true;
            }
        if (ended && registry) registry->forgetUnacknowledged(port, address);
    }
    return repeat;
}

void OrvaComm::noteStored(int address, int64_t eventId) {
    if (answerFrame.empty() || address < 0 || address > 15) return;
    remember(address, answerFrame, false, answerReadAtMs);
    if (answerAcknowledged) return;
    // Not acknowledged: the device repeats it, after however long a gap,
    // until it is (the registry keeps the same claim for the next line).
    if (pieceAt(answerFrame).asksAck)
        for (Heard& h : heard[address]) {
            h.claimed = h.frame == answerFrame || h.beforeStart;
            if (h.frame == answerFrame) h.beforeStart = false;
        }
    if (registry) registry->keepUnacknowledged(port, address, answerFrame, eventId);
}

// The device repeats what it was not acknowledged for: wait until it sends
// again. Other devices' answers and noise meanwhile do not count.
bool OrvaComm::awaitRepetition(AckInput& input) {
    const int64_t poll = timing(kAckPollSetting);
    for (int i = 0; i < kRepetitionPolls; ++i) {
        if (stream->queue_in() > 0 && i < kRepetitionPolls - 1) {
            if (input.take() < 0) return false;
            if (input.heardDevice()) return true;
        }
        ackPause(poll);
    }
    return false;
}

bool OrvaComm::drainRepetition(AckInput& input, bool quiet, int& steps) {
    const int64_t drain = timing(kAckDrainSetting);
    for (; steps > 0; --steps) {
        if (input.take() < 0) return false;
        const bool busy = input.midAnswer();
        if (!busy && !quiet) return true;
        ackPause(drain);
        if (!busy && stream->queue_in() == 0) {
            --steps;
            return true;
        }
    }
    // What is still begun, longer than any answer takes, is no report the
    // acknowledgement could be taken for when the device cannot have gone on:
    // line noise that ended with no end of an answer. So is a fragment that
    // never ended: the device sends nothing the line could read. But a
    // device that gives a report up goes on without its acknowledgement:
    // while bytes still come, they get as long as a longest answer takes to
    // end, for they may end with its next report, which would take the
    // acknowledgement for its own.
    for (int extra = 0; extra < kCopySteps; ++extra) {
        const size_t before = input.bytesTaken();
        if (input.take() < 0) return false;
        if (!input.midAnswer()) return true;
        if (extra > 0 && input.bytesTaken() == before) break;  // nothing more came through a drain pause
        ackPause(drain);
    }
    // On a line of text, though, bytes begun or a fragment whose last byte
    // is text may be the device's next report cut short (its power cut, its
    // line broken off): it gave the report before up, and would take the
    // acknowledgement for the next one. Held back, the acknowledgement costs
    // a repeat at most.
    if (answerEnd() >= 0 && input.endsWithText()) return false;
    if (!input.answerBegun()) return true;
    if (!input.isDue()) return false;
    input.dropBegun();
    return !input.droppedOtherAnswer();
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

// The card list's lock covers only the finding of the cards: an upload
// (a QELM module's takes seconds) works on the cards it was given, so the
// workstations' CARD STATE and STATEEX, which read the list, do not wait
// for it. Only this line's own thread, holding the port, replaces or frees
// its cards.
bool OrvaComm::onConfigCard(int address) {
    bool result = false;
    std::vector<Card*> pending;
    {
        std::lock_guard<ArrayList> g(cards);
        for (int i = 0; i < cards.size(); ++i) {
            Card* card = static_cast<Card*>(cards.get(i));
            if (address == -1 || card->getAddress() == address) pending.push_back(card);
        }
    }
    for (Card* card : pending) {
        if (!card->isDirtyConfig()) continue;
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
    pause(timing(kIdlePauseSetting));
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
    pause(timing(kFoundPauseSetting));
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
    pause(timing(kTrayBlinkSetting));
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
    if (!client || !registry) return;
    registry->sendProgress(client, progressInfoText(port, text, address, attempt, answered).str());
}

void OrvaComm::sendProgressInfo(Card* card, CClient* client, int answered, int attempt) {
    ZTPrintStream::println("kindCardRingReturn = %d", card->getKind());
    const std::string type = progressTypeText(card->getKind());
    if (type.empty()) return;
    sendProgressInfo(client, ZTString(type), card->getAddress(), attempt, answered);
}
