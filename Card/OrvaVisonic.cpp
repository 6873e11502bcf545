#include "Card/OrvaVisonic.h"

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

bool OrvaVisonic::confirmToCard(int address) {
    const bool written = confirmWith(address, ByteArray("*"));
    // Noise without its CR came meanwhile: the receiver's next bytes up to a
    // CR are a fragment.
    if (fragmentLeftByAck())
        if (auto* card = dynamic_cast<VisonicCard*>(firstCard(CARD_VISONIC))) card->readFragmentNext();
    return written;
}

OrvaComm::Piece OrvaVisonic::pieceAt(const std::string& bytes) {
    const size_t longest = VisonicCard::kMaxLine - 1;  // a line's bytes, its CR included
    const size_t cr = bytes.find('\r');
    if (cr == std::string::npos) return bytes.size() >= longest ? Piece::noise(bytes.size()) : Piece::begun();
    if (cr >= longest) return Piece::noise(cr + 1);
    return Piece::answer(cr + 1, 0, cr > 0);
}

bool OrvaVisonic::mayEndWithAnswer(const std::string& junk) const {
    if (junk.empty() || junk.back() != '\r') return false;
    size_t start = junk.size() - 1;
    while (start > 0 && junk[start - 1] >= 0x20 && junk[start - 1] < 0x7F) --start;
    const size_t length = junk.size() - 1 - start;
    if (length < static_cast<size_t>(VisonicCard::kMinReport)) return false;
    if (length < VisonicCard::kMaxLine - 1) return true;
    // Text longer than a line (printable junk, the next report run into
    // it): its end may still be a report.
    const size_t end = junk.size() - 1;
    for (size_t n = VisonicCard::kMinReport; n < VisonicCard::kMaxLine - 1; ++n)
        if (VisonicCard::readsAsReport(junk.substr(end - n, n))) return true;
    return false;
}

bool OrvaVisonic::answerUnreadable(Card* card) {
    // Never acknowledged: its report comes again whole.
    const auto* visonic = dynamic_cast<const VisonicCard*>(card);
    if (visonic && visonic->isCutCopyOfReport(frameRead())) {
        ZTPrintStream::println("Visonic: urwana kopia raportu i caly raport w jednej linii - bez potwierdzenia");
        return false;
    }
    return confirmUnreadable(card->getAddress(), kUnreadable);
}

Card* OrvaVisonic::testCard(Card* card, CClient* client) {
    StreamDataComm* stream = getStreamDataComm();
    const int address = card->getAddress();
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        sendProgressInfo(client, "EMPTY", address, 0, address);
        // What the clearing drops may be the receiver's next report: a late
        // copy of one acknowledged before it is then not answered.
        if (stream->queue_in() > 0) noteOtherAnswer(address);
        stream->waitForClear_in();
        // A line the clearing cut (the receiver sending on, a line too long
        // of a start, a reload, or junk): its rest up to the CR is a
        // fragment, never the answer to the poll nor a report, however it
        // reads.
        if (stream->lastByteCleared() >= 0 && stream->lastByteCleared() != '\r')
            if (auto* visonic = dynamic_cast<VisonicCard*>(card)) visonic->readFragmentNext();
        stream->write(card->getTestCommand());
        pause(timing(kProbePauseSetting));
        const AnswerCard answer = readAnswer(card);
        // A copy of a report the line before this one knew, as in a pass.
        if (renewsKnownReport(card, answer)) continue;
        const ZTString tag = answer.getDecode();
        if (tag.equals(AnswerDecodeTag::EVENT)) {
            sendProgressInfo(client, "EVENT", address, 0, address);
            onDecode(card, answer, isHist());
            // A readable report shows the receiver is there. A polled
            // receiver answers every "?" with its next report until none is
            // left: polling on until the empty line would hold the start,
            // and every line built after this one, for its whole backlog,
            // which the passes handle as ever.
            return identifiedAs(card, client, "vs");
        } else if (tag.equals(AnswerDecodeTag::ERROR_TCP)) {
            answerUnreadable(card);
        } else if (tag.equals(AnswerDecodeTag::EMPTY)) {
            // The rest of a broken line, dropped.
        } else if (tag.equals(AnswerDecodeTag::CARD)) {
            return identifiedAs(card, client, "vs");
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
        bool read = true;
        try {
            runRequests();
            ++idle;
            // Stopped, the line reads nothing more: what waits, and what it
            // gave back, is the next line's.
            if (!pause(timing(kPassPauseSetting))) continue;
            // A closed port counts as a silent one.
            if (portReady() && stream->queue_in() > 0) {
                deviceHeard(card);
                idle = 0;
                // Reading on no longer than a quiet pass lasts.
                onRead(card, timing(kPassPauseSetting) + timing(kQuietPauseSetting));
            } else {
                pause(timing(kQuietPauseSetting));
                if (idle > kSilentPasses) deviceSilent(card);
            }
        } catch (...) {
            passFailed("Card/OrvaVisonic", true);
            read = false;
        }
        // The poll goes out whatever the read met: a polled receiver sends
        // nothing without it. A failed pass leaves the pass counter as it was.
        try {
            stream->write(card->getTestCommand());
            if (read && ++passes >= 10) {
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

bool OrvaVisonic::renewsKnownReport(Card* card, const AnswerCard& answer) {
    // A report the line knows, sent again behind noise or cut short before
    // the next line: its window is renewed, and the line is neither stored
    // nor answered. A line that reads as a report itself and comes again the
    // same is no such copy: it is a report the receiver repeats (one that
    // begins with a shorter one the line stored), and waiting on it would
    // stall the line.
    const ZTString tag = answer.getDecode();
    const bool readable = tag.equals(AnswerDecodeTag::EVENT);
    const bool repeated = readable && frameRead() == lastRenewed;
    // Another line of the receiver; empty lines and dropped fragments are
    // none.
    if (readable || tag.equals(AnswerDecodeTag::ERROR_TCP)) lastRenewed.clear();
    if (repeated) return false;
    if (renewedByCopyInside(card->getAddress())) {
        if (readable) lastRenewed = frameRead();
        ZTPrintStream::println("Visonic: znany raport za szumem - bez potwierdzenia");
        return true;
    }
    // A copy cut short run into the receiver's next report whole: stored,
    // it would be a wrong report (the cut line's account, a code from
    // both), and its "*" would be taken for the next report. The next
    // report comes again alone.
    const auto* visonic = dynamic_cast<const VisonicCard*>(card);
    if (readable && visonic && visonic->isCutLineRunIntoReport(frameRead())) {
        lastRenewed = frameRead();
        ZTPrintStream::println("Visonic: urwana linia i nastepny raport w jednej linii - bez potwierdzenia");
        return true;
    }
    return false;
}

void OrvaVisonic::onRead(VisonicCard* card, int64_t budgetMs) {
    readPass(
        card,
        [&](const AnswerCard& answer) {
            if (renewsKnownReport(card, answer)) return true;
            const ZTString tag = answer.getDecode();
            if (tag.equals(AnswerDecodeTag::CARD) || tag.equals(AnswerDecodeTag::EMPTY)) return true;
            if (tag.equals(AnswerDecodeTag::EVENT)) {
                onReport(card, answer, "Visonic");
                return false;
            }
            if (tag.equals(AnswerDecodeTag::ERROR_TCP)) return !answerUnreadable(card);
            ORVA_THROW(OrvaException, ZTString::format("Z Visonic odczytano: %s", tag.cstr()));
        },
        budgetMs);
}
