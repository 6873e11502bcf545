// The answer handling of every line: a decoded answer becomes events,
// acknowledgements and card states. Runs on the line thread under the port
// lock.
//
// A report is acknowledged only once it is stored, or when storing it could
// never succeed (a record or link report whose data cannot be read, a record
// type no event is made of): a device repeats an unacknowledged report for
// ever and nothing after it would get through. A database failure is never
// acknowledged, so the device sends the report again.
#include <memory>
#include <vector>

#include "Card/Card.h"
#include "Card/GsmCard.h"
#include "Card/OrvaComm.h"
#include "Card/OrvaSystem.h"
#include "Card/QelmCard.h"
#include "DataBase/SQLStatement.h"
#include "Event/CEvent.h"
#include "Event/builderEvent.h"
#include "Event/gsmEvent.h"
#include "Event/qelmEvent.h"
#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "IO/PrintStream.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "app/CKontener.h"

namespace {

bool is(const ZTString& tag, const char* name) { return tag.str() == name; }

ZTString nowText() { return Date(ZTString("now")).toString(Date::YYYY_MM_DD_hh_mm_ss); }

DataBase* baseOf(CKontener* k) { return k ? k->getBaza() : nullptr; }

}  // namespace

ZTString OrvaComm::receiverRecord(const AnswerCard& answer) {
    return ZTString::format("%02X%s%s", static_cast<unsigned>(answer.getAddress()) & 0xFF,
                            answer.getCommand().getString().cstr(), answer.getData().getString().cstr());
}

Event* OrvaComm::getEvent(AnswerCard answer, bool history) {
    return builderEvent::builder(receiverRecord(answer), history);
}

int OrvaComm::getConfirmEvent(int ident) {
    CEvent::Lookup row(baseOf(kontener), SQLStatement("SELECT confirm FROM Stacje WHERE ident='%d';", {ident}));
    if (!row.hasRow()) return 0;
    const DataBase::ResultStruct& r = row.result();
    const char* cell = r.result[r.nColumn];
    try {
        return Integer::parseInt(ZTString(cell ? cell : ""));
    } catch (NumberFormatException&) {
        return 0;
    }
}

void OrvaComm::restartCounters(Card* card) {
    card->setFailureNoData(false);
    card->setTimerFail(card->getFailure() * 60);
    card->setTries(-1);
    card->setTimer(card->getTime() * 60);
}

bool OrvaComm::onDecode(Card* card, AnswerCard answer, bool history) {
    const ZTString tag = answer.getDecode();
    const int address = card->getAddress();
    try {
        // A copy of an answer stored or acknowledged a moment ago (sent
        // again before the device took the acknowledgement, or after one
        // that was held back): its events are stored already, and it is
        // acknowledged under the one rule, so only while the device sends
        // nothing new.
        const bool repeat = repeatsEarlier(address, !is(tag, AnswerDecodeTag::ERR));
        if (is(tag, AnswerDecodeTag::OK)) return false;
        if (repeat && !is(tag, AnswerDecodeTag::EVENT)) {
            ZTPrintStream::println("Powtorzona odpowiedz %s karty %d - tylko potwierdzenie", tag.cstr(), address);
            confirmToCard(address);
            return true;
        }
        if (is(tag, AnswerDecodeTag::ERR)) {
            sendStateCard(card);
        } else if (is(tag, AnswerDecodeTag::ERROR)) {
        } else if (is(tag, AnswerDecodeTag::RS)) {
            onRestart(card, true);
        } else if (is(tag, AnswerDecodeTag::N1)) {
            systemEvent event(address);
            event.setMonitoringFailed(card->getLastIdent());
            decode(&event);
            sendStateCard(card);
            // The store acknowledged it already; this second one goes out
            // only while the card still repeats "#N1".
            confirmToCard(address);
        } else if (is(tag, AnswerDecodeTag::N2)) {
            sendStateCard(card);
            confirmToCard(address);
        } else if (is(tag, AnswerDecodeTag::AC) || is(tag, AnswerDecodeTag::AL) || is(tag, AnswerDecodeTag::RL)) {
            systemEvent event(address);
            if (is(tag, AnswerDecodeTag::AC)) event.setIncorrectClock();
            else if (is(tag, AnswerDecodeTag::AL)) event.setFailureLine();
            else event.setOKLine();
            decode(&event);
            if (!is(tag, AnswerDecodeTag::AC)) sendStateCard(card);
        } else if (is(tag, AnswerDecodeTag::ME)) {
            confirmToCard(address);
        } else if (is(tag, AnswerDecodeTag::ID)) {
            int ident = 0;
            try {
                ident = Integer::parseInt(card->getLastIdent(), 16);
            } catch (NumberFormatException&) {
                ident = 0;
            }
            if (getConfirmEvent(ident) == 1) getStreamDataComm()->write(Card::getCommand(address, ZTString("+")));
            confirmToCard(address);
        } else if (is(tag, AnswerDecodeTag::RG) || is(tag, AnswerDecodeTag::NR) || is(tag, AnswerDecodeTag::WD) ||
                   is(tag, AnswerDecodeTag::G10)) {
            sendStateCard(card);
        } else if (is(tag, AnswerDecodeTag::X0) || is(tag, AnswerDecodeTag::X1) || is(tag, AnswerDecodeTag::X2) ||
                   is(tag, AnswerDecodeTag::X3) || is(tag, AnswerDecodeTag::XU)) {
            return onQelmReport(card, answer, tag);
        } else if (is(tag, AnswerDecodeTag::ST)) {
            if (auto* qelm = dynamic_cast<QelmCard*>(card); qelm && card->getKind() == CARD_QELM)
                qelm->setStatus(answer.getData());
        } else if (is(tag, AnswerDecodeTag::XX)) {
            if (auto* qelm = dynamic_cast<QelmCard*>(card); qelm && card->getKind() == CARD_QELM)
                qelm->setConfirm(answer.getData().getString());
        } else if (is(tag, AnswerDecodeTag::GSMRS)) {
            onRestart(card, false);
            if (auto* gsm = dynamic_cast<GsmCard*>(card)) getStreamDataComm()->sendData(gsm->getCommand(GSM_CLEAR_TOERASE));
            sendStateCard(card);
        } else if (is(tag, AnswerDecodeTag::G1) || is(tag, AnswerDecodeTag::G2) || is(tag, AnswerDecodeTag::G3) ||
                   is(tag, AnswerDecodeTag::G4)) {
            systemEvent event(address);
            if (is(tag, AnswerDecodeTag::G1)) event.setNoCoverage();
            else if (is(tag, AnswerDecodeTag::G2)) event.setRestoreCoverage();
            else if (is(tag, AnswerDecodeTag::G3)) event.setFailureGSM();
            else event.setRestoreFailureGSM();
            decode(&event);
            if (auto* gsm = dynamic_cast<GsmCard*>(card)) gsm->commitStatus();
            sendStateCard(card);
        } else if (is(tag, AnswerDecodeTag::G5) || is(tag, AnswerDecodeTag::G6)) {
            onGsmMessage(card, is(tag, AnswerDecodeTag::G5));
        } else if (is(tag, AnswerDecodeTag::G8) || is(tag, AnswerDecodeTag::G9)) {
            auto* gsm = dynamic_cast<GsmCard*>(card);
            if (gsm && card->getKind() == CARD_GSM) {
                if (is(tag, AnswerDecodeTag::G9)) {
                    getStreamDataComm()->sendData(gsm->getCommand(GSM_HANG_UP));
                } else if (gsm->readDue() && getStreamDataComm()->sendData(gsm->getCommand(GSM_READ_SMS))) {
                    // One read request at a time: each would hand out the same SMS again.
                    gsm->readRequested();
                }
                sendStateCard(card);
            }
        } else if (is(tag, AnswerDecodeTag::CARD) || is(tag, AnswerDecodeTag::EMPTY)) {
        } else if (is(tag, AnswerDecodeTag::EVENT)) {
            return onEventRecord(card, answer, history, repeat);
        } else {
            ZTPrintStream::println("Nieznana komenda %s", answer.toString().cstr());
        }
        return true;
    } catch (NullPointerException& e) {
        ZTPrintStream::println("onDecode %s of card %d: %s", tag.cstr(), address, e.getMessage().cstr());
        return false;
    }
}

void OrvaComm::onRestart(Card* card, bool markSettings) {
    const int address = card->getAddress();
    StateCard* state = card->getStateCard();
    systemEvent restart(address);
    restart.setRestartCard();
    decode(&restart);
    state->setState(state->getState() & STATE_NO_DATA);
    if (markSettings) card->setDirtyConfig(true);
    sendStateCard(card);
    // The restore only marks the line failures in the register as restored;
    // no event of its own is stored.
    systemEvent restore(address);
    restore.setOKLine();
    decoder->updateTable(&restore);
}

bool OrvaComm::onQelmReport(Card* card, const AnswerCard& answer, const ZTString& tag) {
    const int address = card->getAddress();
    DataBase* db = baseOf(kontener);
    if (is(tag, AnswerDecodeTag::XU)) getStreamDataComm()->sendData(Card::getCommand(address, ZTString("SUS")));
    qelmEvent event(address);
    try {
        card->setLastIdent(answer.getData().getString());
        const ZTString ident = card->getLastIdent();
        if (is(tag, AnswerDecodeTag::X0)) event.setFailConnectToQELM(db, ident);
        else if (is(tag, AnswerDecodeTag::X1)) event.setRestoreConnectToQELM(db, ident);
        else if (is(tag, AnswerDecodeTag::X2)) event.setFailConnectQELMToCentral(db, ident);
        else if (is(tag, AnswerDecodeTag::X3)) event.setRestoreConnectQELMToCentral(db, ident);
        else event.setTryConnectQELMToORVA(db, ident);
    } catch (StringIndexOutOfBoundsException& e) {
        ZTPrintStream::println("Raport modulu %d nieczytelny (%s): potwierdzony", address, e.getMessage().cstr());
        confirmToCard(address);
        return true;
    } catch (NumberFormatException& e) {
        ZTPrintStream::println("Raport modulu %d nieczytelny (%s): potwierdzony", address, e.getMessage().cstr());
        confirmToCard(address);
        return true;
    }
    decode(&event);
    return true;
}

void OrvaComm::onGsmMessage(Card* card, bool sms) {
    auto* gsm = dynamic_cast<GsmCard*>(card);
    if (!gsm || card->getKind() != CARD_GSM) {
        if (sms) ZTPrintStream::println(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>G5 2");
        card->setTimerFail(card->getFailure() * 60);
        return;
    }
    DataBase* db = baseOf(kontener);
    const ZTString received = gsm->getNumber();
    if (sms && !gsm->isStoredSms()) {
        // The card knows the SMS it stored itself; one stored by the line
        // before it (a reload, a stop of the server), whose delete the
        // module never got, is known by the database.
        gsmEvent stored(card->getAddress());
        stored.setSMS(gsm->getSMS(), received, received, gsm->getWhen());
        try {
            int64_t secondsBefore = 0;
            if (stored.isStoredSince(db, GsmCard::kStoredSmsLookBackMinutes, &secondsBefore))
                gsm->smsStoredBefore(secondsBefore);
        } catch (OrvaException&) {
            // Not found: it is stored as a new SMS.
        }
    }
    if (sms && gsm->isStoredSms()) {
        // A delete reaches the SMS the module handed out last: one for a
        // late copy could take the next SMS before it is stored.
        if (!gsm->deleteStoredAgain()) {
            ZTPrintStream::println("SMS from %s is stored already: a late copy, not deleted", received.cstr());
        } else {
            ZTPrintStream::println("SMS from %s is stored already: deleted again", received.cstr());
            gsm->smsStored(true);
            getStreamDataComm()->sendData(gsm->getCommand(GSM_DELETE_SMS));
        }
        card->setTimerFail(card->getFailure() * 60);
        return;
    }
    gsm->identityNumber(db);
    const ZTString identified = gsm->getNumber();
    gsmEvent event(card->getAddress());
    if (sms) event.setSMS(gsm->getSMS(), received, identified, gsm->getWhen());
    else event.setCallGSM(received, identified);
    // The message and its rules' events are stored together or not at all;
    // only then is the SMS deleted from the module, which otherwise keeps it
    // and offers it again (as it may once more before the delete arrives).
    std::vector<std::unique_ptr<Event>> rules = sms ? gsm->onDecodeSMS(db) : gsm->onDecodeClip(db);
    std::vector<Decoder::Caused> together{{&event, SQLStatement()}};
    for (std::unique_ptr<Event>& rule : rules) together.push_back({rule.get(), SQLStatement()});
    decoder->decode(together);
    // Read in answer to no read request outstanding (a late answer, a copy
    // of one), the SMS may not be what the module handed out last: its
    // delete waits for the module's next offer of it.
    const bool deleteNow = sms && gsm->answeredRead();
    if (sms) gsm->smsStored(deleteNow);
    sendStateCard(card);
    if (deleteNow) getStreamDataComm()->sendData(gsm->getCommand(GSM_DELETE_SMS));
    else if (sms) ZTPrintStream::println("SMS from %s stored; read in answer to no read request, not deleted yet", received.cstr());
    card->setTimerFail(card->getFailure() * 60);
}

bool OrvaComm::onEventRecord(Card* card, const AnswerCard& answer, bool history, bool repeat) {
    sendStateCard(card);
    std::unique_ptr<Event> event;
    try {
        event.reset(getEvent(answer, history));
    } catch (StringIndexOutOfBoundsException& e) {
        ZTPrintStream::println("Zdarzenie nieczytelne %s (%s): potwierdzone", answer.toString().cstr(), e.getMessage().cstr());
        confirmToCard(card->getAddress());
        return false;
    } catch (NumberFormatException& e) {
        ZTPrintStream::println("Zdarzenie nieczytelne %s (%s): potwierdzone", answer.toString().cstr(), e.getMessage().cstr());
        confirmToCard(card->getAddress());
        return false;
    }
    ZTPrintStream::println("COrva::onRead() bHist - %s", history ? "true" : "false");
    if (!event) {
        // A record type no event is made of: the device would repeat it for
        // ever and hold up every later report.
        ZTPrintStream::println("Zdarzenie bez klasy %s: potwierdzone", answer.toString().cstr());
        confirmToCard(card->getAddress());
        return false;
    }
    // A repeat is known by the device's bytes within the window, whatever
    // minute it is read in; on the card bus also by the card's history.
    const bool byHistory = historyKnowsReports();
    if (byHistory) adoptStoredReport(card);
    LastCommand* last = card->getLastCommand();
    const AnswerCard savedBefore = last->getLastConfirm();
    if (repeat || (byHistory && !last->isToSave())) {
        ZTPrintStream::println("Powtorzone zdarzenie - nie zapisano do bazy");
        confirmToCard(event->getLine());
        repeatLog->println("%s : POWT : %s", nowText().cstr(), event->toString().cstr());
        return false;
    }
    repeatLog->println("%s : ZAPI : %s", nowText().cstr(), event->toString().cstr());
    const bool filtered = card->checkFiltr(event.get());
    try {
        decode(event.get(), filtered);
    } catch (...) {
        // Not stored: the resend must count as new, not as a repeat.
        last->setLastConfirm(savedBefore);
        throw;
    }
    if (registry) registry->keepStoredReport(port, card->getAddress(), last->getLastConfirm());
    card->commitFiltr(event.get());
    restartCounters(card);
    return true;
}

void OrvaComm::adoptStoredReport(Card* card) {
    LastCommand* last = card->getLastCommand();
    if (!registry || !last->getLastConfirm().equals(AnswerCard())) return;
    AnswerCard stored;
    if (registry->storedReport(port, card->getAddress(), &stored)) last->setLastConfirm(stored);
}
