/*
 * Implements the shared device line. Both constructors funnel into setUp, which sets the line and
 * stream mode and the read timeout. initDevice runs the search on an opened port, or the check,
 * then starts the line. readPass drains answers up to kDrainReads reads or a time budget.
 * deviceSilent and deviceHeard raise an event only when the not-answering flag actually changes.
 * confirmUnreadable acknowledges a block only when it arrives twice in a row.
 */
#include "Card/OrvaDevice.h"

#include <memory>

#include "Card/BuilderCard.h"
#include "Card/Card.h"
#include "Card/TimerCard.h"
#include "Event/systemEvent.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "app/CKontener.h"
#include "platform/Clock.h"

OrvaDevice::OrvaDevice(ZTString port, int address, OrvaSystem* registry, int mode, orva::TimingName readPoll)
    : OrvaComm(port, registry), searchAddress(address) {
    setUp(mode, readPoll);
}

OrvaDevice::OrvaDevice(const DataBase::ResultStruct& rows, OrvaSystem* registry, int mode, orva::TimingName readPoll)
    : OrvaComm(rows, registry) {
    setUp(mode, readPoll);
}

void OrvaDevice::setUp(int mode, orva::TimingName readPoll) {
    setMode(mode);
    getStreamDataComm()->setMode(mode);
    // The stream's read timeout is the readPoll timing value, cut to int.
    getStreamDataComm()->setTimeOut(static_cast<int>(timing(readPoll)));
}

OrvaDevice::~OrvaDevice() { stopLine(); }

int OrvaDevice::threadMain(void*) {
    if (isPaused()) {
        pause(100);
        return 0;
    }
    runProcess();
    return 0;
}

Card* OrvaDevice::firstCard(int kind) {
    for (int i = 0; i < cardCount(); ++i) {
        Card* card = cardAt(i);
        if (card && card->getKind() == kind) return card;
    }
    return nullptr;
}

bool OrvaDevice::initDevice(bool find, CClient* client, const std::function<bool()>& search, bool onlyWhenFound) {
    bool result = false;
    if (find) {
        ZTPrintStream::trace(__FILE__, "findCards");
        if (openComm()) {
            try {
                result = search();
            } catch (OrvaException&) {
                result = false;
            }
        }
    } else {
        result = checkCards(client, false);
    }
    // With onlyWhenFound false, a failed search or check still starts the line.
    if (result || !onlyWhenFound) {
        updateStateOnCard();
        setConfigCard();
        startLine();
    }
    return result;
}

bool OrvaDevice::initReceiver(bool find, CClient* client, const std::function<Card*()>& makeProbe) {
    // The lambda captures by reference; that holds because initDevice calls it before returning.
    // The probe is deleted as soon as findCard returns.
    return initDevice(find, client, [&] {
        std::unique_ptr<Card> probe(makeProbe());
        return findCard(probe.get(), client);
    });
}

void OrvaDevice::readPass(Card* card, const std::function<bool(const AnswerCard&)>& handle, int64_t budgetMs) {
    StreamDataComm* stream = getStreamDataComm();
    const int64_t began = orva::Clock::ticksMs();
    for (int reads = 1;; ++reads) {
        // more is fixed before each read. With kDrainReads 32, read 32 has more false, so its
        // failure is thrown to the caller. A budgetMs of zero or less sets no time limit.
        const bool more = reads < kDrainReads && (budgetMs <= 0 || orva::Clock::ticksMs() - began < budgetMs);
        AnswerCard answer;
        try {
            answer = readAnswer(card);
        } catch (CException&) {
            // A failed read is skipped only while further reads are allowed and bytes still wait;
            // otherwise the exception ends the pass.
            if (more && stream->queue_in() > 0) continue;
            throw;
        }
        // The pass ends on a real report (handle returns false), on the read or time limit, or on
        // an empty input queue.
        if (!handle(answer) || !more || stream->queue_in() == 0) return;
    }
}

Card* OrvaDevice::identifiedAs(Card* card, CClient* client, const char* command) {
    const int address = card->getAddress();
    AnswerCard identification;
    identification.setAddress(address);
    identification.setCommand(ByteArray(command));
    identification.setDecode(AnswerDecodeTag::CARD);
    Card* found = BuilderCard::builder(card, identification);
    return found ? announceFound(found, client, address, 0) : nullptr;
}

void OrvaDevice::deviceSilent(Card* card) {
    // Returns early when setFlag reports no change, so repeated silent passes raise only one
    // failure event.
    if (!card->getStateCard()->setFlag(STATE_NOT_ANSWERING)) return;
    sendStateCard(card);
    systemEvent event(card->getAddress());
    event.setFailureDevice();
    raise(&event);
}

void OrvaDevice::deviceHeard(Card* card) {
    if (!card->getStateCard()->unsetFlag(STATE_NOT_ANSWERING)) return;
    sendStateCard(card);
    systemEvent event(card->getAddress());
    event.setRestoreDevice();
    raise(&event);
}

bool OrvaDevice::confirmWith(int address, const ByteArray& ack) {
    if (address >= 16) return true;
    return acknowledgeAnswer(address, ack, false);
}

bool OrvaDevice::confirmUnreadable(int address, const char* what) {
    const std::string& block = frameRead();
    // An empty block never counts as a repeat. lastUnreadable is always replaced, so a third
    // identical block is acknowledged again.
    const bool again = !block.empty() && block == lastUnreadable;
    lastUnreadable = block;
    if (!again) {
        ZTPrintStream::println("%s %zu znakow to nie raport - bez potwierdzenia", what, block.size());
        return false;
    }
    confirmToCard(address);
    return true;
}

void OrvaDevice::onReport(Card* card, const AnswerCard& answer, const char* device) {
    forgetUnreadable();
    ZTPrintStream::println("Z karty %s przyszlo: %s", device, answer.toString().cstr());
    blinkTray();
    onDecode(card, answer, isHist());
}
