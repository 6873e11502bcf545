#include "Card/OrvaVisonic.h"

#include "Card/BuilderCard.h"
#include "Card/VisonicCard.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Date.h"

OrvaVisonic::OrvaVisonic(ZTString port, int address, OrvaSystem* registry)
    : OrvaDevice(port, address, registry, CRS::VISONIC, kReadPollSetting) {}

OrvaVisonic::OrvaVisonic(const DataBase::ResultStruct& rows, OrvaSystem* registry)
    : OrvaDevice(rows, registry, CRS::VISONIC, kReadPollSetting) {}

OrvaVisonic::~OrvaVisonic() { stopLine(); }

bool OrvaVisonic::initCards(bool find, CClient* client) {
    return initReceiver(find, client, [this] { return new VisonicCard(getSearchAddress(), getPort()); });
}

bool OrvaVisonic::confirmToCard(int address) { return confirmWith(address, ByteArray("*")); }

bool OrvaVisonic::confirmUnreadable() {
    const std::string line = frameRead();
    const bool again = !line.empty() && line == lastUnreadable;
    lastUnreadable = line;
    if (!again) {
        const size_t length = line.empty() ? 0 : line.size() - 1;  // without its CR
        ZTPrintStream::println("Visonic: linia %zu znakow to nie raport - bez potwierdzenia", length);
        return false;
    }
    confirmToCard(0);
    return true;
}

OrvaComm::Piece OrvaVisonic::pieceAt(const std::string& bytes) {
    const size_t longest = VisonicCard::kMaxLine - 1;  // a line's bytes, its CR included
    const size_t cr = bytes.find('\r');
    if (cr == std::string::npos) return bytes.size() >= longest ? Piece::noise(bytes.size()) : Piece::begun();
    if (cr >= longest) return Piece::noise(cr + 1);
    return Piece::answer(cr + 1, 0, cr > 0);
}

Card* OrvaVisonic::testCard(Card* card, CClient* client) {
    StreamDataComm* stream = getStreamDataComm();
    const int address = card->getAddress();
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        sendProgressInfo(client, "EMPTY", address, 0, address);
        stream->waitForClear_in();
        stream->write(card->getTestCommand());
        pause(timing(kProbePauseSetting));
        const AnswerCard answer = readAnswer(card);
        const ZTString tag = answer.getDecode();
        if (tag.equals(AnswerDecodeTag::EVENT)) {
            sendProgressInfo(client, "EVENT", address, 0, address);
            onDecode(card, answer, isHist());
        } else if (tag.equals(AnswerDecodeTag::ERROR_TCP)) {
            confirmUnreadable();
        } else if (tag.equals(AnswerDecodeTag::EMPTY)) {
            // The rest of a broken line, dropped.
        } else if (tag.equals(AnswerDecodeTag::CARD)) {
            Card* found = BuilderCard::builder(card, answer);
            if (!found) return nullptr;
            return announceFound(found, client, address, 0);
        } else {
            sendProgressInfo(client, "ERROR", address, 0, address);
            return nullptr;
        }
    }
    ZTPrintStream::println("Visonic: no identification after %d attempts", kIdentifyAttempts);
    return nullptr;
}

void OrvaVisonic::runProcess() {
    VisonicCard* card = dynamic_cast<VisonicCard*>(firstCard(CARD_VISONIC));
    if (!card) return;
    StreamDataComm* stream = getStreamDataComm();
    int idle = 0;
    int passes = 0;
    bool plus = true;
    while (!isStopped()) {
        PortHold hold(this);
        if (getPort().equals("---")) return;
        try {
            runRequests();
            ++idle;
            pause(timing(kPassPauseSetting));
            // A closed port counts as a silent one.
            if (portReady() && stream->queue_in() > 0) {
                deviceHeard(card);
                idle = 0;
                onRead(card);
            } else {
                pause(timing(kQuietPauseSetting));
                if (idle > kSilentPasses) deviceSilent(card);
            }
            stream->write(card->getTestCommand());
            if (++passes >= 10) {
                sendStateCard(card);
                const ZTString now = Date(ZTString("now")).toString(Date::MMDDYYGGmmss);
                std::string clock = "(";
                clock += now.str();
                clock += ')';
                stream->write(ByteArray(clock.c_str()));
                stream->write(ByteArray(plus ? "+" : "-"));
                plus = !plus;
                passes = 0;
            }
        } catch (...) {
            passFailed("Card/OrvaVisonic", true);
        }
    }
}

void OrvaVisonic::onRead(VisonicCard* card) {
    readPass(card, [&](const AnswerCard& answer) {
        const ZTString tag = answer.getDecode();
        if (tag.equals(AnswerDecodeTag::CARD) || tag.equals(AnswerDecodeTag::EMPTY)) return true;
        if (tag.equals(AnswerDecodeTag::EVENT)) {
            lastUnreadable.clear();
            ZTPrintStream::println("Z karty Visonic przyszlo: %s", answer.toString().cstr());
            blinkTray();
            onDecode(card, answer, isHist());
            return false;
        }
        if (tag.equals(AnswerDecodeTag::ERROR_TCP)) return !confirmUnreadable();
        ORVA_THROW(OrvaException, ZTString::format("Z Visonic odczytano: %s", tag.cstr()));
    });
}
