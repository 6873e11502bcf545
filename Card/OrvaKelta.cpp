#include "Card/OrvaKelta.h"

#include "Card/KeltaCard.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"

OrvaKelta::OrvaKelta(ZTString port, int address, OrvaSystem* registry)
    : OrvaDevice(port, address, registry, CRS::KELTA, kReadPollSetting) {}

OrvaKelta::OrvaKelta(const DataBase::ResultStruct& rows, OrvaSystem* registry)
    : OrvaDevice(rows, registry, CRS::KELTA, kReadPollSetting) {}

OrvaKelta::~OrvaKelta() { stopLine(); }

bool OrvaKelta::initCards(bool find, CClient* client) {
    return initReceiver(find, client, [this] { return new KeltaCard(getSearchAddress(), getPort()); });
}

bool OrvaKelta::confirmToCard(int address) { return confirmWith(address, ByteArray("\r")); }

Card* OrvaKelta::testCard(Card* card, CClient* client) {
    Card* found = identifiedAs(card, client, "kelta");
    if (!found) sendProgressInfo(client, "ERROR", card->getAddress(), 0, card->getAddress());
    return found;
}

void OrvaKelta::runProcess() {
    KeltaCard* card = dynamic_cast<KeltaCard*>(firstCard(CARD_KELTA));
    if (!card) return;
    int idle = 0;
    while (!isStopped()) {
        PortHold hold(this);
        if (getPort().equals("---")) return;
        try {
            runRequests();
            // Stopped, the line reads nothing more: what waits, and what it
            // gave back, is the next line's.
            if (!pause(timing(kPassPauseSetting))) continue;
            const bool silent = card->getStateCard()->isSetFlag(STATE_NOT_ANSWERING);
            // A closed port counts as a silent one.
            if (portReady() && getStreamDataComm()->queue_in() > 0) {
                idle = 0;
                onRead(card);
                deviceHeard(card);
            } else if (!silent && ++idle > kSilentPasses) {
                deviceSilent(card);
            }
        } catch (...) {
            passFailed("Card/OrvaKelta", true);
        }
    }
}

void OrvaKelta::onRead(KeltaCard* card) {
    readPass(card, [&](const AnswerCard& answer) {
        const ZTString tag = answer.getDecode();
        if (tag.equals(AnswerDecodeTag::EMPTY)) {
            // Noise; but a report whose LF was changed on its way is dropped
            // here too, and so is the rest of one with noise inside: either
            // says the receiver has gone on to it.
            noteAnswerWithDamagedHead(card->getAddress(), frameRead());
            noiseRun += frameRead();
            const size_t kept = 2 * static_cast<size_t>(KeltaCard::kReportLength);
            if (noiseRun.size() > kept) noiseRun.erase(0, noiseRun.size() - kept);
            noteDamagedTails(card->getAddress(), noiseRun);
            return true;
        }
        noiseRun.clear();
        if (tag.equals(AnswerDecodeTag::TEST)) {
            forgetUnreadable();
            confirmToCard(card->getAddress());
            return false;
        }
        if (tag.equals(AnswerDecodeTag::ERROR)) {
            // Stored it cannot be; a report with a byte changed on its way
            // comes again whole, but a receiver stuck on it would send it for
            // ever and hold back every report behind it.
            ZTPrintStream::println("Z karty Kelta nieczytelny raport: %s", answer.getData().getString().cstr());
            return !confirmUnreadable(card->getAddress(), "Kelta: blok");
        }
        if (tag.equals(AnswerDecodeTag::EVENT)) {
            onReport(card, answer, "Kelta");
            return false;
        }
        ORVA_THROW(OrvaException, ZTString::format("Z Kelta odczytano: %s", tag.cstr()));
    });
}

OrvaComm::Piece OrvaKelta::pieceAt(const std::string& bytes) {
    if (bytes[0] != '\n') {
        const size_t lf = bytes.find('\n');
        return Piece::noise(lf == std::string::npos ? bytes.size() : lf);
    }
    const size_t length = KeltaCard::kReportLength;
    if (bytes.size() < length) return Piece::begun();
    if (bytes[length - 1] != '\r') return Piece::noise(1);
    return Piece::answer(length, 0, true);
}
