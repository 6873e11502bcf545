#pragma once
// VisonicCard: the Visonic receiver, alone on a line of its own (kind 9).
//
// The receiver sends one text line per report, ended by CR:
//   0-25  anything           skipped
//   26-29 account            four hexadecimal digits, kept as received
//   30    anything           skipped
//   31-   event code         its hexadecimal digits, other characters ignored
// and the card makes of it, by the line's length (its CR not counted):
//   0        "#CARD" "vs"    the receiver's identification
//   1 to 31  "#ERROR_TCP"    too short: acknowledged, nothing stored
//   32 and   "#EVENT" "d0"   data DDMMhhmm (reading time), account, code as
//   more                     at least two upper-case hex digits, "00"
// A long line whose account is not four hexadecimal digits, whose code
// does not fit a record, or that holds a byte above 7-bit text (line
// noise), is "#ERROR_TCP" too.
//
// A line of 149 characters or more, or one the receiver stopped sending in
// the middle, fails its read; its rest (up to and including the next CR)
// would then be read as a line of its own, and a tail long enough has an
// "account" where the report had something else. So after such a failure,
// and after line noise that ended with no CR (readFragmentNext), the card
// discards the input up to and including the next CR (counted as line noise
// in the traffic log), answers
// that read with "#EMPTY" and acknowledges nothing: the receiver sends the
// lost report again. One read discards at most a whole line (kMaxLine
// bytes); without a CR among them it fails as a cut line does and the
// next read discards on, so a receiver that streams without CR never holds
// the port for more than one line's read.
//
// Threads: the Visonic line's thread, under its port lock.
#include "Card/BaseCard.h"

class VisonicCard : public BaseCard {
public:
    VisonicCard(int address, ZTString port);
    ~VisonicCard() override;

    // The read limit of a line, its CR included (at most 148 characters).
    static constexpr int kMaxLine = 150;
    // Lines shorter than this are not reports.
    static constexpr int kMinReport = 32;
    // Named wait (setting [timing]) after a short line, default 300 ms.
    static constexpr const char* kShortPauseSetting = "visonic_short_pause";

    // "?": also the poll the line sends every pass.
    ByteArray getTestCommand() override;
    // One report line. Raises CommException when the line is too long or
    // the receiver stops in its middle (the rest is then discarded by the
    // next calls, at most kMaxLine bytes each).
    AnswerCard onRead(StreamDataComm* stream) override;

    // The answer of one line (without its CR) read at the local time
    // `ddmmhhmm`; no pause, nothing recorded.
    AnswerCard decodeLine(const ByteArray& line, const ZTString& ddmmhhmm) const;

    // Whether the unreadable line (its CR or not) is the head of a report
    // the receiver stopped sending, run into that report's whole copy: its
    // first bytes begin the report that ends it. A receiver that cuts a
    // copy at the same place again makes the same line again, which, taken
    // for a receiver stuck on junk, would be acknowledged unstored.
    bool isCutCopyOfReport(const std::string& line) const;
    // Whether the line (without its CR) reads as a report: 32 characters
    // or more, all text, a hexadecimal account and a code of at most eight
    // digits.
    static bool readsAsReport(const std::string& line);
    // Whether the line (its CR or not), though it reads as a report, is a
    // line cut short (shorter than a report) run into the receiver's next
    // report whole: its end, from where a line of the receiver begins again
    // (the bytes its head begins with, as far as the skipped positions
    // go), reads as a report of its own. Read so, the account comes from
    // the cut line and the code from both.
    bool isCutLineRunIntoReport(const std::string& line) const;

    bool isDiscarding() const { return discardToCR; }
    // The next read begins inside a line (after noise that ended with no
    // CR): its bytes up to the next CR are discarded as a cut line's rest.
    void readFragmentNext() { discardToCR = true; }

private:
    bool discardToCR = false;
};
