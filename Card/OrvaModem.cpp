/*
 * Runs the answering-modem line. Each pass under the port lock reads whatever waits, answers a
 * call (answerCall → waitConnect → runCall → hangOff) and every kCheckEvery passes checks the
 * modem (checkModem → askModem). All modem lines share one call session, kept behind sessionGuard:
 * setCallSession replaces it, and runCall copies it under the same lock and runs the copy without
 * it. A failing pass, including one thrown out of a call, ends in hangOff.
 */
#include "Card/OrvaModem.h"

#include <cstring>
#include <mutex>
#include <string>

#include "Card/BuilderCard.h"
#include "Card/ModemCard.h"
#include "Event/systemEvent.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Clock.h"

namespace {

// CR LF plus "CONNECT" is 2 + 7 = 9 bytes, which is why kConnectLength is 9 (the terminating NUL
// is not compared).
const char kConnect[] = "\r\nCONNECT";
constexpr int kConnectLength = 9;
const char kOk[] = "\r\nOK\r\n";
const char kRing[] = "\r\nRING\r\n";
// The connection report is looked for in steps of this length.
constexpr int64_t kConnectStepMs = 50;

// Guards the function-local session below, which is shared by every modem line in the process.
std::mutex sessionGuard;
OrvaModem::CallSession& callSession() {
    static OrvaModem::CallSession session;
    return session;
}

}  // namespace

OrvaModem::OrvaModem(ZTString port, int address, OrvaSystem* registry)
    : OrvaDevice(port, address, registry, CRS::MODEM, kReadPollSetting) {
    // A call's every frame answers the last one at once: it is read as its
    // bytes arrive, not at the end of a poll's pause.
    getStreamDataComm()->setWakeOnInput(true);
}

OrvaModem::OrvaModem(const DataBase::ResultStruct& rows, OrvaSystem* registry)
    : OrvaDevice(rows, registry, CRS::MODEM, kReadPollSetting) {
    getStreamDataComm()->setWakeOnInput(true);
}

OrvaModem::~OrvaModem() { stopLine(); }

bool OrvaModem::confirmToCard(int) { return true; }

void OrvaModem::setCallSession(CallSession session) {
    std::lock_guard<std::mutex> g(sessionGuard);
    callSession() = std::move(session);
}

bool OrvaModem::initCards(bool find, CClient* client) {
    newTimer();
    return initDevice(find, client, [&] { return findModemCard(client); }, true);
}

bool OrvaModem::findModemCard(CClient* client) {
    ModemCard probe(getSearchAddress(), getPort());
    return findCard(&probe, client);
}

Card* OrvaModem::testCard(Card* card, CClient* client) {
    StreamDataComm* stream = getStreamDataComm();
    const int address = card->getAddress();
    sendProgressInfo(client, "EMPTY", address, 0, address);
    stream->waitForClear_in();
    stream->write(card->getTestCommand());
    pause(timing(kProbePauseSetting));
    AnswerCard answer = card->onRead(stream);
    // An "OK" to the test command is recast as a card answer with command "tm", so the CARD check
    // below passes and BuilderCard gets that answer.
    if (answer.getDecode().equals(AnswerDecodeTag::OK)) {
        answer.setCommand(ByteArray("tm"));
        answer.setDecode(AnswerDecodeTag::CARD);
    }
    if (!answer.getDecode().equals(AnswerDecodeTag::CARD)) {
        sendProgressInfo(client, "ERROR", address, 0, address);
        return nullptr;
    }
    Card* found = BuilderCard::builder(card, answer);
    if (!found) return nullptr;
    return announceFound(found, client, address, 0);
}

void OrvaModem::runProcess() {
    ModemCard* card = dynamic_cast<ModemCard*>(firstCard(CARD_MODEM));
    if (!card) return;
    StreamDataComm* stream = getStreamDataComm();
    int count = 0;
    while (!isStopped()) {
        // Counted on every pass, even one that throws, so the check still comes every 20th pass.
        ++count;
        PortHold hold(this);
        if (getPort().equals("---")) return;
        try {
            runRequests();
            // A closed port is left to the check of the modem, which finds it silent.
            const bool ready = portReady();
            // The dirty flag is cleared only when the write succeeds, so a failed configuration is
            // tried again on the next pass.
            if (ready && isDirtyConfig() && onConfigCard(-1)) setDirtyConfig(false);
            pause(timing(kPassPauseSetting));
            if (!ready || stream->queue_in() == 0) {
                pause(timing(kQuietPauseSetting));
            } else {
                onRead(card);
            }
            if (count >= kCheckEvery) {
                ZTPrintStream::println("Modem count: %d", count);
                count = 0;
                checkModem(card);
            }
        } catch (...) {
            // Hanging up after any failure keeps a call cut off by an exception from leaving the
            // modem off-hook.
            passFailed(__FILE__, false);
            hangOff();
        }
    }
}

void OrvaModem::onRead(ModemCard* card) {
    const ZTString tag = card->onRead(getStreamDataComm()).getDecode();
    // H0 is the decode for the ring that reached the card's ring setting; earlier rings come as
    // RING and are only shown.
    if (tag.equals(AnswerDecodeTag::H0)) {
        answerCall(card);
    } else if (tag.equals(AnswerDecodeTag::RING)) {
        showRing(card);
    }
}

void OrvaModem::answerCall(ModemCard* card) {
    getStreamDataComm()->write(card->getCommand("ATA"));
    if (waitConnect()) runCall();
}

void OrvaModem::showRing(ModemCard* card) {
    card->getStateCard()->setFlag(STATE_RING);
    sendStateCard(card);
    pause(timing(kRingShowSetting));
    // The cleared flag goes out with the next state sent.
    card->getStateCard()->unsetFlag(STATE_RING);
}

bool OrvaModem::waitConnect() {
    StreamDataComm* stream = getStreamDataComm();
    const int64_t deadline = orva::Clock::ticksMs() + timing(kConnectWaitSetting);
    for (;;) {
        // Returns false only when the stop cuts a pause short. Once the deadline has passed, each
        // further turn reads at once without waiting.
        while (stream->queue_in() < kConnectLength && orva::Clock::ticksMs() < deadline) {
            if (!pause(kConnectStepMs)) return false;
        }
        const ByteArray report = stream->readData(kConnectLength);
        const std::string bytes(report.getArray(), kConnectLength);
        if (bytes.compare(0, kConnectLength, kConnect) == 0) return true;
        // A reply queued before the report (a RING that crossed the "ATA",
        // an OK not read yet) is passed over; the report may follow it.
        size_t skip = 0;
        // Both replies start with CR LF but differ at the third byte, so at most one matches.
        // Example: "\r\nRING\r\n" followed by "\r" gives skip 8, and the lone "\r" is put back.
        for (const char* reply : {kRing, kOk}) {
            if (bytes.compare(0, std::strlen(reply), reply) == 0) skip = std::strlen(reply);
        }
        // Anything other than a known reply ahead of the report means the call did not connect.
        if (skip == 0) return false;
        // The bytes after the reply go back to the stream, and the next turn waits until 9 bytes
        // are queued again.
        stream->unread(bytes.substr(skip));
    }
}

void OrvaModem::runCall() {
    CallSession session;
    {
        std::lock_guard<std::mutex> g(sessionGuard);
        // Copied so that a setCallSession during a long call neither waits on the lock nor changes
        // the session that is running.
        session = callSession();
    }
    try {
        if (session) session(getKontener(), this);
        else ZTPrintStream::println("OrvaModem: no picture-device session; the call is hung up");
    } catch (...) {
        // The key is cleared on the failing path as well; the rethrow reaches runProcess, whose
        // catch hangs up.
        getStreamDataComm()->setEnigma(ZTString(""));
        throw;
    }
    getStreamDataComm()->setEnigma(ZTString(""));
    hangOff();
}

void OrvaModem::hangOff() {
    StreamDataComm* stream = getStreamDataComm();
    for (int i = 0; i < cardCount(); ++i) {
        ModemCard* card = dynamic_cast<ModemCard*>(cardAt(i));
        if (!card) continue;
        try {
            pause(timing(kHangupPauseSetting));
            // The pauses on either side of "+++" give the modem the quiet time it needs before and
            // after an escape sequence.
            stream->write(ByteArray("+++"), ByteArray(kOk));
            pause(timing(kHangupPauseSetting));
            stream->write(ByteArray("ATH"));
            onConfigCard(-1);
        } catch (OrvaException&) {
            // When the escape or hang-up fails, DTR is used to drop the call instead.
            stream->DTR();
        } catch (CommException&) {
            stream->DTR();
        }
        try {
            stream->write(card->getCommand("ATZ"), ByteArray(kOk));
        } catch (CException&) {
            // The next check of the modem shows whether it came back.
        }
    }
}

bool OrvaModem::askModem(ModemCard* card, bool* callWaiting) {
    StreamDataComm* stream = getStreamDataComm();
    // Nothing waiting is cleared away first: a RING among it is a call.
    stream->write(card->getTestCommand());
    // The first reply is given as long to come as a confirmed write's answer.
    const int64_t step = timing(CRS::kAckStepSetting);
    // Waits up to 100 steps for a first byte. A stop ends the wait early, and the reads below
    // still run.
    for (int i = 0; i < kCheckReplyWaitSteps && stream->queue_in() == 0; ++i) {
        if (!pause(step)) break;
    }
    for (int line = 0; line < kCheckReplies; ++line) {
        const AnswerCard reply = card->onRead(stream);
        const ZTString tag = reply.getDecode();
        if (tag.equals(AnswerDecodeTag::OK)) return true;
        if (tag.equals(AnswerDecodeTag::H0)) {
            // Answered once the check has its OK.
            *callWaiting = true;
        } else if (tag.equals(AnswerDecodeTag::RING)) {
            showRing(card);
        } else if (reply.getCommand().getLength() == 0) {
            return false;  // silence
        }
    }
    return false;
}

void OrvaModem::checkModem(ModemCard* card) {
    bool callWaiting = false;
    const bool answered = askModem(card, &callWaiting);
    // A check the line's stop cut short says nothing of the modem.
    if (!answered && isStopped()) return;
    StateCard* state = card->getStateCard();
    // The event is raised only when setFlag reports the flag newly set, so a modem silent through
    // many checks raises a single failure.
    if (!answered && state->setFlag(STATE_NOT_ANSWERING)) {
        ZTPrintStream::println("Awaria modemu");
        sendStateCard(card);
        systemEvent event(card->getAddress());
        event.setFailureModem();
        raise(&event);
    } else if (answered && state->unsetFlag(STATE_NOT_ANSWERING)) {
        ZTPrintStream::println("Koniec awarii modemu");
        sendStateCard(card);
        systemEvent event(card->getAddress());
        event.setRestoreFailureModem();
        raise(&event);
    }
    // The call is answered only after the check's state and events have gone out.
    if (callWaiting) answerCall(card);
}
