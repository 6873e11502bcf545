#pragma once
// OrvaKelta: the line of a KELTA receiver (card kind 10) on a serial port
// of its own; line mode 5, 4800 baud, no parity. No no-data timer.
//
// The receiver sends 19-byte reports by itself; the line only listens and
// acknowledges each report with CR once it is stored (its own test reports
// at once, without storing; an unreadable block, not stored, once the same
// block comes again, so a report with a byte changed on its way is read
// again from its next copy while a receiver stuck on junk goes on).
// Nothing else is ever
// written to the receiver. Noise and blocks out of step are read on in the
// same pass (OrvaDevice::readPass), so junk is read as fast as it comes.
// After more than 240 passes without input it counts as not answering (one
// device-failure event; the count rests meanwhile); the next report
// restores it.
//
// The line never leaves its history phase: its events carry their time
// from the record, which is the reading time to the minute.
#include "Card/KeltaCard.h"
#include "Card/OrvaDevice.h"

class OrvaKelta : public OrvaDevice {
public:
    OrvaKelta(ZTString port, int address, OrvaSystem* registry);
    OrvaKelta(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaKelta() override;

    bool initCards(bool find, CClient* client) override;
    // CR; nothing for addresses of 16 and more.
    bool confirmToCard(int address) override;

    // No exchange: the receiver cannot be asked; any address and port give
    // a KELTA card.
    Card* testCard(Card* card, CClient* client) override;
    void runProcess() override;
    // Reads what waits, one pass's worth (readPass): until a report is
    // handled.
    void onRead(KeltaCard* card);

    // A report is 19 bytes from LF to CR; a block without its CR where a
    // report would end is out of step: its LF is noise, and so is every
    // byte before an LF. Every report needs a CR.
    Piece pieceAt(const std::string& bytes) override;
    // One report.
    size_t unreadBound() override { return KeltaCard::kReportLength; }
    // Every report ends with CR, though noise is read up to an LF, not a CR.
    int lastByteOfAnswers() const override { return '\r'; }
    // Every report begins with LF, and so does nothing else.
    int firstByteOfAnswers() const override { return '\n'; }

    static constexpr int kSilentPasses = 240;
    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "kelta_read_poll";  // 300: between empty reads
    static constexpr const char* kPassPauseSetting = "kelta_pass_pause";    // 250

private:
    // The noise read block after block since the last answer, its last
    // two reports' length: a block dropped as far as it had come may end
    // in the next one (its CR came later), and only the two together show
    // the tail of another report.
    std::string noiseRun;
};
