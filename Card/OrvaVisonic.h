#pragma once
// OrvaVisonic: the line of a Visonic receiver (card kind 9) on a serial
// port of its own; line mode 4, 4800 baud, no parity. No no-data timer.
//
// Each pass, under the port lock: a report line waiting is read and handed
// to the line's answer handling, which stores it and acknowledges it with
// "*". A line too short or malformed to be a report gets "*" alone once the
// receiver sends it again whole (a receiver stuck on a bad line goes on);
// read once, it is a fragment (the tail of a line cut short) and gets
// nothing, which the receiver would take for the report it sends. Empty
// lines (the answers to "?"), fragments and junk are read on in the same
// pass (OrvaDevice::readPass), so junk is read as fast as it comes, though
// no longer than a quiet pass lasts. The bytes after a line cut short, or
// after line noise that ended with no CR, are a fragment up to the next CR:
// never a report, never "*"; a line that ends with a report stored or
// acknowledged (behind noise) renews that report's repeat window, and so
// does such a fragment taken together with the line too long before it.
// Without input the pass pauses a second longer. Then "?" goes out, whatever
// the read met, and every tenth pass the card state, the time
// "(" MMDDYYhhmmss ")" and "+" or "-" in turn. From the 31st pass without input the receiver counts as not
// answering (one device-failure event); the next input restores it.
//
// The line never leaves its history phase: its events carry their time
// from the record, which is the reading time to the minute.
#include <string>

#include "Card/OrvaDevice.h"
#include "Card/VisonicCard.h"

class OrvaVisonic : public OrvaDevice {
public:
    OrvaVisonic(ZTString port, int address, OrvaSystem* registry);
    OrvaVisonic(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaVisonic() override;

    bool initCards(bool find, CClient* client) override;
    // "*" for a report; nothing for addresses of 16 and more.
    bool confirmToCard(int address) override;

    // "?" until the receiver identifies itself or a readable report shows
    // it is there (at most 50 attempts); that report is handled as in a
    // pass, and the reports behind it are the passes'.
    Card* testCard(Card* card, CClient* client) override;
    void runProcess() override;
    // Reads what waits, one pass's worth (readPass, reading on for at most
    // `budgetMs` when given): until a report or a bad line sent again is
    // handled. A line that ends with a report the line knows, behind noise,
    // renews that report's repeat window and is no report.
    void onRead(VisonicCard* card, int64_t budgetMs = 0);

    // A line is the receiver's bytes up to CR; an empty line needs no "*",
    // any other does; more than a line's bytes without CR is junk.
    Piece pieceAt(const std::string& bytes) override;
    // One line.
    size_t unreadBound() override { return VisonicCard::kMaxLine; }
    // Every line ends with CR.
    int answerEnd() const override { return '\r'; }
    // A line of 7-bit text at the end, as long as a report and no longer
    // than a line, or longer text whose end reads as a report: the
    // receiver's lines are text, line noise mostly is not.
    bool mayEndWithAnswer(const std::string& junk) const override;

    static constexpr int kIdentifyAttempts = 50;
    static constexpr int kSilentPasses = 30;
    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "visonic_read_poll";  // 300: between empty reads
    static constexpr const char* kPassPauseSetting = "visonic_pass_pause";    // 250
    static constexpr const char* kQuietPauseSetting = "visonic_quiet_pause";  // 1000

private:
    static constexpr const char* kUnreadable = "Visonic: linia";
    // An unreadable line: acknowledged only as a receiver stuck on junk
    // (OrvaDevice::confirmUnreadable), never a cut copy run into its whole
    // report. True when acknowledged.
    bool answerUnreadable(Card* card);
    // Whether the answer just read is a copy of a report the line knows,
    // behind noise or cut short (renewedByCopyInside), or a line cut short
    // run into the receiver's next report (VisonicCard::
    // isCutLineRunIntoReport), and no report the receiver repeats: a known
    // report's window is renewed, and the line is neither stored nor
    // answered. Both the passes and the start's test ask it first.
    bool renewsKnownReport(Card* card, const AnswerCard& answer);
    // The last readable report line taken for a known report's copy or a
    // cut line run into a report: the same line again is the receiver's
    // own report, which it repeats until answered.
    std::string lastRenewed;
};
