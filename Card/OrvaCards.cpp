#include "Card/OrvaCards.h"

#include <algorithm>
#include <string>

#include "Card/BaseCard.h"
#include "Card/BuilderCard.h"
#include "Card/Card.h"
#include "Card/TimerCard.h"
#include "Event/systemEvent.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/Byte.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

bool is(const ZTString& tag, const char* name) { return tag.str() == name; }

}  // namespace

OrvaCards::OrvaCards(ZTString portName, OrvaSystem* registry) : OrvaComm(portName, registry) { setUp(); }

OrvaCards::OrvaCards(const DataBase::ResultStruct& rows, OrvaSystem* registry) : OrvaComm(rows, registry) { setUp(); }

OrvaCards::~OrvaCards() { stopLine(); }

void OrvaCards::setUp() {
    setMode(1);
    getStreamDataComm()->setMode(CRS::CARDS);
    getStreamDataComm()->setTimeOut(static_cast<int>(timing(kReadPollSetting)));
}

BaseCard* OrvaCards::probeFor(int address) {
    std::unique_ptr<BaseCard>& probe = probes.at(static_cast<size_t>(address));
    if (!probe) probe = std::make_unique<BaseCard>(address, getPort());
    return probe.get();
}

// ---- start ----

bool OrvaCards::initCards(bool find, CClient* client) {
    newTimer();
    bool result = false;
    if (find) {
        ZTPrintStream::println("findCards");
        if (openComm()) {
            try {
                result = findOrvaCards(client);
            } catch (OrvaException& e) {
                ZTPrintStream::println("findCards: %s", e.getMessage().cstr());
                result = false;
            }
        }
    } else {
        result = checkCards(client, true);
    }
    updateStateOnCard();
    setConfigCard();
    startLine();
    return result;
}

bool OrvaCards::findOrvaCards(CClient* client) {
    bool result = false;
    for (int address = 0; address < 16 && !isStopped(); ++address) {
        BaseCard probe(address, getPort());
        if (findCard(&probe, client, true)) result = true;
    }
    return result;
}

Card* OrvaCards::testCard(Card* card, CClient* client) {
    StreamDataComm* port = getStreamDataComm();
    const int probed = card->getAddress();
    int empty = 0;
    int errors = 0;
    for (int attempt = 0; empty <= 1 && errors <= 19 && attempt < kMaxAttempts && !isStopped(); ++attempt) {
        sendProgressInfo(client, ZTString("EMPTY"), probed, empty, probed);
        dropNoiseBeforeProbe();
        port->write(card->getTestCommand());
        // A stop during the probe's pause leaves its answer unread: an
        // identification cut short gives no verdict.
        pause(timing(kProbePauseSetting));
        if (isStopped()) return nullptr;
        // On a busy chain the other cards' frames (reports they repeat until
        // acknowledged) are on the wire before and around this card's
        // answer, which comes behind them. Each is read and handled as a
        // pass would, by that card's own history and what the line knows it
        // stored, and the reading goes on to this card's answer: another
        // card's frame says nothing about this one.
        int answered = -1;
        AnswerCard answer;
        for (int passed = 0;; ++passed) {
            answered = readAddressPastNoise();
            Card* other = nullptr;
            if (answered >= 0 && answered <= 15 && answered != probed) {
                other = getCard(answered);
                if (!other) other = probeFor(answered);
            }
            answer = readAnswer(other ? other : card,
                                answered >= 0 ? std::string(1, static_cast<char>(answered)) : std::string());
            ZTPrintStream::println("odp= : %s", answer.getDecode().cstr());
            answer.setAddress(answered);
            if (!other) break;
            onDecode(other, answer, isHist());
            if (is(answer.getDecode(), AnswerDecodeTag::EVENT)) {
                sendProgressInfo(client, ZTString("EVENT"), probed, empty, answered);
                port->write(Card::getCommand(answered, ZTString("SUS")));
            }
            // Frames without end, none of them this card's: the card gave no
            // answer in this attempt.
            if (passed + 1 >= kMaxPassedAnswers) {
                answer = AnswerCard();
                answer.setDecode(AnswerDecodeTag::EMPTY);
                answered = -1;
                break;
            }
        }
        const ZTString tag = answer.getDecode();
        if (is(tag, AnswerDecodeTag::EMPTY)) {
            sendProgressInfo(client, ZTString("EMPTY"), probed, empty, answered);
            ++empty;
        } else if (is(tag, AnswerDecodeTag::ERROR)) {
            sendProgressInfo(client, ZTString("ERROR"), probed, empty, answered);
            ++errors;
        } else if (is(tag, AnswerDecodeTag::ERR)) {
            ++errors;
        } else if (is(tag, AnswerDecodeTag::EVENT)) {
            errors = 0;
            sendProgressInfo(client, ZTString("EVENT"), probed, empty, answered);
            onDecode(card, answer, isHist());
            port->write(Card::getCommand(answered, ZTString("SUS")));
        } else if (is(tag, AnswerDecodeTag::CARD)) {
            Card* named = nullptr;
            try {
                named = BuilderCard::builder(card, answer);
            } catch (OrvaException& e) {
                ZTPrintStream::println("isRingReturn orvaException= %s", e.getMessage().cstr());
                return nullptr;
            }
            if (named) return announceFound(named, client, answered, empty);
            ++empty;
            ++errors;
        } else {
            Card* owner = answered >= 0 && answered <= 15 ? getCard(answered) : nullptr;
            if (!owner && answered >= 0 && answered <= 15) owner = probeFor(answered);
            if (owner) onDecode(owner, answer, isHist());
        }
    }
    return nullptr;
}

// Line noise waiting before a probe is dropped up to the first byte that can
// begin an answer (a card address), which is left for reading with all after
// it: a busy bus is no noisy port. Noise that never stops closes the port.
void OrvaCards::dropNoiseBeforeProbe() {
    StreamDataComm* port = getStreamDataComm();
    const int64_t step = orva::Settings::get().timingMs(CRS::kClearStepSetting);
    for (int passes = 0; port->queue_in() > 0;) {
        std::string bytes(static_cast<size_t>(port->queue_in()), '\0');
        port->readRS(bytes.data(), static_cast<unsigned long>(bytes.size()));
        size_t noise = 0;
        while (noise < bytes.size() && static_cast<unsigned char>(bytes[noise]) > 15) ++noise;
        port->noteNoise(noise);
        if (noise < bytes.size()) {
            port->unread(bytes.substr(noise));
            return;
        }
        if (!pause(step)) return;
        if (++passes >= CRS::kNoisyPasses) port->closeAsNoisy();
    }
}

// ---- polling ----

int OrvaCards::threadMain(void*) {
    if (isPaused()) {
        pause(100);
        return 0;
    }
    while (!isStopped()) {
        if (!runProcess()) break;
    }
    ZTPrintStream::println("runProcess3");
    return 0;
}

bool OrvaCards::runProcess() {
    PortHold hold(this);
    try {
        runRequests();
        updateTableSynoptic(false);
        ZTPrintStream::println("runProcess");
        if (getPort().str() == "---") return false;
        if (!portReady()) {
            pause(timing(kQuietPauseSetting));
            return true;
        }
        if (!pause(timing(kPassPauseSetting))) return true;
        if (getStreamDataComm()->queue_in() > 0) {
            onRead();
        } else {
            setParamConfig();
            if (!pause(timing(kQuietPauseSetting))) return true;
            ++idlePasses;
        }
        if (idlePasses % 4 == 0) {
            for (int i = 0; i < cardCount(); ++i) {
                Card* card = cardAt(i);
                if (card && card->getKind() == CARD_QELM)
                    getStreamDataComm()->write(Card::getCommand(card->getAddress(), ZTString("STT")));
            }
        }
    } catch (...) {
        passFailed(__FILE__, false);
    }
    ZTPrintStream::println("runProcess2");
    return true;
}

int OrvaCards::readAddressCard() {
    try {
        ByteArray b = getStreamDataComm()->readData(1);
        if (b.getLength() < 1) return -1;
        return static_cast<unsigned char>(b.getArray()[0]);
    } catch (...) {
        ZTPrintStream::println("OrvaCards::onRead() Nie odebrano adresu karty");
        return -1;
    }
}

int OrvaCards::readAddressPastNoise() {
    int address = readAddressCard();
    // Line noise: a byte that is no card address is dropped, and so are
    // those that follow it while more are waiting, up to a bound, so a
    // babbling port delays the next report by a few passes rather than one
    // pass per byte.
    int dropped = 0;
    while (address > 15 && dropped < kMaxNoiseBytes - 1 && getStreamDataComm()->queue_in() > 0) {
        ++dropped;
        address = readAddressCard();
    }
    if (dropped > 0) {
        ZTPrintStream::println("OrvaCards::onRead() %d bytes that are no card address dropped", dropped);
        getStreamDataComm()->noteNoise(static_cast<size_t>(dropped));
    }
    return address;
}

void OrvaCards::onRead() {
    const int address = readAddressPastNoise();
    Card* card = getCard(address);
    if (!card && address >= 0 && address <= 15) {
        // No card configured here: read and handle its answer all the same.
        ZTPrintStream::println("OrvaCards::onRead() odpowiedz z adresu %d bez karty", address);
        card = probeFor(address);
    }
    // No address came (or only noise): there is no answer to acknowledge.
    if (!card) return;
    AnswerCard answer = readAnswer(card, std::string(1, static_cast<char>(address)));
    ZTPrintStream::println("Z karty przyszlo: %s", answer.toString().cstr());
    blinkTray();
    onDecode(card, answer, isHist());
}

// ---- the bus's answers ----

OrvaComm::Piece OrvaCards::pieceAt(const std::string& bytes) {
    const int address = static_cast<unsigned char>(bytes[0]);
    if (address > 15) return Piece::noise(1);
    // Noise inside the answer (as the card's reading drops it): in its code,
    // the byte after "+" excepted, and in a record.
    auto noiseFrom = [&](size_t at) {
        size_t n = 0;
        while (at + n < bytes.size() && BaseCard::isNoiseInAnswer(bytes[at + n])) ++n;
        return Piece::noise(n, at);
    };
    if (bytes.size() >= 2 && BaseCard::isNoiseInAnswer(bytes[1])) return noiseFrom(1);
    if (bytes.size() >= 3 && bytes[1] != '+' && BaseCard::isNoiseInAnswer(bytes[2])) return noiseFrom(2);
    if (bytes.size() < 3) return Piece::begun();
    const int length = BaseCard::answerLength(bytes[1], bytes[2]);
    if (length > 0 && BaseCard::isRecord(bytes[1], bytes[2])) {
        const size_t end = std::min(bytes.size(), static_cast<size_t>(1 + length));
        for (size_t at = 3; at < end; ++at)
            if (BaseCard::isNoiseInAnswer(bytes[at])) return noiseFrom(at);
    }
    if (length < 0) return Piece::noise(1);  // no answer goes on so: the address byte was noise too
    if (bytes.size() < static_cast<size_t>(1 + length)) return Piece::begun();
    return Piece::answer(static_cast<size_t>(1 + length), address, BaseCard::asksAcknowledgement(bytes[1], bytes[2]));
}

// ---- clock ----

bool OrvaCards::isClockTime(int hour, int minute) { return !((hour == 23 && minute > 57) || (hour == 0 && minute <= 2)); }

ByteArray OrvaCards::clockCommand(int hour, int minute, int day, int month) {
    ByteArray command(8);
    unsigned char* b = reinterpret_cast<unsigned char*>(command.getArray());
    b[0] = 0;
    b[1] = 'C';
    b[2] = 'L';
    b[3] = 'K';
    b[4] = Byte::BCD(static_cast<char>(hour));
    b[5] = Byte::BCD(static_cast<char>(minute));
    b[6] = Byte::BCD(static_cast<char>(day));
    b[7] = Byte::BCD(static_cast<char>(month));
    return command;
}

void OrvaCards::setClock() {
    const int64_t second = orva::Clock::wallSec();
    const Date now(second);
    if (!isClockTime(now.getHour(), now.getMinute())) return;
    ZTPrintStream::println("SetClock() %d:%d %d-%d", now.getHour(), now.getMinute(), now.getDay(), now.getMonth());
    // The minute's time, sent by the next pass: the scheduler never waits
    // for a port.
    requestClock(clockCommand(now.getHour(), now.getMinute(), now.getDay(), now.getMonth()), second / 60);
}
