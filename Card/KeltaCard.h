#pragma once
// KeltaCard: the KELTA receiver, alone on a line of its own (kind 10).
//
// The receiver sends fixed 19-byte reports by itself:
//   0      LF
//   1-4    account, four decimal digits
//   6-7    event code, two hexadecimal digits
//   9-11   three decimal digits (checked, not used)
//   13-14  two characters (not used)
//   16-17  two decimal digits (checked, not used)
//   18     CR
// (positions 5, 8, 12 and 15 are separators). The card makes of it:
//   account 0    "#TEST"           the receiver's own test: acknowledged only
//   otherwise    "#EVENT" "d0"     data DDMMhhmm (reading time), the account
//                                  as four decimal digits, the code as two
//                                  upper-case hex digits, "00"
//   a field that is no number      "#ERROR": the line logs it and
//                                  acknowledges it once it comes again the
//                                  same (a receiver stuck on it would send
//                                  it for ever and hold back every later
//                                  report); the first time it may be a
//                                  report damaged on its way, sent again
// A report begins with LF: bytes before an LF can begin none and are line
// noise; a read that begins with one drops them up to the next LF, as far as
// they have come (counted in the traffic log), and gives "#EMPTY", so the
// next read begins at the LF. A block that begins with LF but has no CR at
// its end is no report: OrvaException
// "Z karty KELTA przyszlo: <bytes>" is raised, unacknowledged, and the
// block's bytes from its next LF on are given back to the port, so the next
// read starts where a report may start.
//
// Threads: the KELTA line's thread, under its port lock.
#include "Card/BaseCard.h"

class KeltaCard : public BaseCard {
public:
    // No-data failure time 20 minutes until the configuration row says otherwise.
    KeltaCard(int address, ZTString port);
    ~KeltaCard() override;

    static constexpr int kReportLength = 19;

    // One report, or "#EMPTY" for noise dropped.
    AnswerCard onRead(StreamDataComm* stream) override;
    // The answer of one framed report read at the local time `ddmmhhmm`;
    // nothing recorded.
    AnswerCard decodeReport(const ByteArray& report, const ZTString& ddmmhhmm) const;
};
