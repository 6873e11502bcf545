#include "Card/OrvaGsm.h"

#include <cctype>
#include <memory>

#include "Card/BuilderCard.h"
#include "Card/GsmCard.h"
#include "Card/TimerCard.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/ZTSystem.h"
#include "platform/Settings.h"

namespace {

constexpr int kSearchCalls = 4;
constexpr int kTestAttempts = 4;

}  // namespace

OrvaGsm::OrvaGsm(ZTString port, int address, OrvaSystem* registry)
    : OrvaDevice(port, address, registry, CRS::GSM, kReadPollSetting) {}

OrvaGsm::OrvaGsm(const DataBase::ResultStruct& rows, OrvaSystem* registry)
    : OrvaDevice(rows, registry, CRS::GSM, kReadPollSetting) {
    setHist(false);
}

OrvaGsm::~OrvaGsm() { stopLine(); }

bool OrvaGsm::confirmToCard(int) { return true; }

bool OrvaGsm::initCards(bool find, CClient* client) {
    newTimer();
    getTimerCard()->setNoDataHook([this](Card* card) { restart(card); });
    return initDevice(find, client, [&] {
        for (int call = 0; call < kSearchCalls; ++call) {
            try {
                if (findGsmCard(client)) return true;
            } catch (OrvaException&) {
                // A failed call: the next one tries again.
            }
        }
        return false;
    });
}

bool OrvaGsm::findGsmCard(CClient* client) {
    GsmCard probe(getSearchAddress(), getPort(), CARD_GSM);
    return findCard(&probe, client);
}

bool OrvaGsm::huntDollar(bool waitingOnly) {
    StreamDataComm* stream = getStreamDataComm();
    for (int i = 0; i < kHuntBytes && (!waitingOnly || stream->queue_in() > 0); ++i) {
        if (stream->readData(1).getByte(0) == '$') return true;
    }
    return false;
}

Card* OrvaGsm::testCard(Card* card, CClient* client) {
    StreamDataComm* stream = getStreamDataComm();
    for (int attempt = 0; attempt < kTestAttempts; ++attempt) {
        stream->waitForClear_in();
        stream->write(card->getTestCommand());
        pause(timing(kProbePauseSetting));
        AnswerCard answer;
        try {
            if (huntDollar(false)) answer = card->onRead(stream);
        } catch (CommException&) {
            throw;
        } catch (CException& e) {
            // Noise inside the answer (in the code's place, say): this
            // attempt found nothing, the next asks again. Raised on, it would
            // end the line's start, and the module would go unread.
            ZTPrintStream::println("GSM %s: no identification read (%s)", getPort().cstr(), e.getMessage().cstr());
            continue;
        }
        if (!answer.getDecode().equals(AnswerDecodeTag::CARD)) continue;
        Card* found = BuilderCard::builder(card, answer);
        if (!found) continue;
        return announceFound(found, client, card->getAddress(), attempt);
    }
    return nullptr;
}

void OrvaGsm::runProcess() {
    GsmCard* card = dynamic_cast<GsmCard*>(firstCard(CARD_GSM));
    if (!card) return;
    int idle = 0;
    while (!isStopped()) {
        if (!pass(card, idle)) return;
    }
    // What came before the stop is read once more: a confirmation of an SMS
    // this line sent, left unread, would make the next line send it again.
    PortHold hold(this);
    StreamDataComm* stream = getStreamDataComm();
    try {
        if (stream->isOpen() && !stream->isGone() && stream->queue_in() > 0) readWaiting(card);
    } catch (...) {
        passFailed(__FILE__, true);
    }
}

bool OrvaGsm::pass(GsmCard* card, int& idle) {
    StreamDataComm* stream = getStreamDataComm();
    {
        PortHold hold(this);
        if (getPort().equals("---")) return false;
        // A port whose module vanished is closed here and opened again
        // every line_reopen_pause, whatever the card's no-data time.
        if (portReady()) {
            try {
                runRequests();
                ++idle;
                pause(timing(kPassPauseSetting));
                const int waiting = stream->queue_in();
                bool message = false;  // a whole message was read
                if (waiting == 0) {
                    if (isDirtyConfig()) {
                        // The settings (the module's login) go in this idle step.
                        setTimerHist(11);
                        setParamConfig();
                    }
                    pause(timing(kPassPauseSetting));
                    if (idle > kSilentPasses) deviceSilent(card);
                } else {
                    deviceHeard(card);
                    idle = 0;
                    message = readWaiting(card);
                }
                const bool smsDue = card->smsConfirmWaitOver();
                if (card->getCounterDelay() > 0) {
                    card->countDownDelay();
                    return true;
                }
                // The module is answering a read request: a frame now would
                // cross its answer.
                if (card->awaitingSms()) return true;
                sendStateCard(card);
                ByteArray sms;
                if (!card->isOrvaOn()) {
                    stream->write(card->getCommand(GSM_ORVA_ON));
                    card->setOrvaOn(true);
                    pause(timing(kSettlePauseSetting));
                } else if (smsDue && card->getSendSmsCommand(&sms)) {
                    stream->write(sms);
                    pause(timing(kSmsPauseSetting));
                    card->startSmsConfirmWait();
                } else if (!message) {
                    // A quiet pass, or one that met only noise or a broken
                    // message: the module is asked for its status.
                    stream->write(card->getCommand(GSM_POLL));
                }
            } catch (...) {
                passFailed(__FILE__, true);
            }
            return true;
        }
        // Meanwhile the module counts as silent, as it does on an open port.
        try {
            if (++idle > kSilentPasses) deviceSilent(card);
        } catch (...) {
            passFailed(__FILE__, true);
        }
    }
    // The port is gone, or did not reopen after a restart: wait, without the
    // port lock, for the next attempt.
    pause(timing(kPassPauseSetting) * 2);
    return true;
}

bool OrvaGsm::readWaiting(GsmCard* card) {
    StreamDataComm* stream = getStreamDataComm();
    bool message = false;
    for (int i = 0; i < kReadsPerPass && stream->queue_in() > 0; ++i) {
        if (onRead(card)) message = true;
    }
    return message;
}

bool OrvaGsm::onRead(GsmCard* card) {
    if (!card->takeDollarRead() && !huntDollar(true)) {
        ZTPrintStream::println("Z GSM nie odebrano $");
        return false;
    }
    AnswerCard answer;
    try {
        answer = card->onRead(getStreamDataComm());
    } catch (CException& e) {
        ZTPrintStream::println("GSM %s: no whole message read (%s)", getPort().cstr(), e.getMessage().cstr());
        card->noteBrokenMessage();
        return false;
    }
    ZTPrintStream::println("Z karty Gsm przyszlo: %s", answer.toString().cstr());
    blinkTray();
    onDecode(card, answer, isHist());
    return true;
}

ZTString OrvaGsm::portNumber(const ZTString& port) {
    if (port.length() <= 3) return ZTString("");
    const ZTString number = port.substring(3);
    for (int i = 0; i < number.length(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(number.charAt(i)))) return ZTString("");
    }
    return number;
}

bool OrvaGsm::runRestartProgram(const ZTString& port) {
    const ZTString number = portNumber(port);
    if (number.length() == 0) {
        ZTPrintStream::println("GSM restart: port %s has no number; the restart program is not run", port.cstr());
        return false;
    }
    const orva::Settings& settings = orva::Settings::get();
    std::string device = settings.serialDevice(port.str());
    if (device.empty()) device = port.str();
    return ZTSystem::runAndWait(ZTString(settings.gsmHelperPath().c_str()), number,
                                {{"ORVA2_GSM_PORT", port.str()}, {"ORVA2_GSM_DEVICE", device}});
}

void OrvaGsm::restart(Card* card) {
    StreamDataComm* stream = getStreamDataComm();
    PortHold hold(this);
    const ZTString port = getPort();
    if (port.equals("---")) return;
    stream->close();
    if (auto* gsm = dynamic_cast<GsmCard*>(card)) gsm->forgetRead();
    runRestartProgram(port);
    // Opened again under the name it has, which never changes (other
    // threads find the line by it), whatever happens: a closed line would
    // end its thread for good.
    if (!reopenComm()) {
        card->getStateCard()->setFlag(STATE_NOT_ANSWERING);
        return;
    }
    try {
        stream->write(GsmCard::getCommand(card->getAddress(), CARD_GSM, GSM_RESTART, nullptr));
        pause(timing(kRestartPauseSetting));
        stream->clear_in();
    } catch (CException&) {
        // The module is looked at again by the next passes.
    }
}
