#pragma once
// ModemCard: the answering modem on which picture devices call the centre,
// alone on a line of its own (kind 6). It knows the modem's AT dialogue:
// the framing of a command on the port (the address byte, the command text,
// CR LF), the initialisation, the probe, and the reading of one reply line
// into an AnswerCard:
//
//   "OK..."          "#OK"
//   CR LF            the next line's (an empty line is skipped)
//   "RING..."        "#RING", or "#H0" at the ring that reaches the ring setting
//   "CONNECT..."     "#CONNECT"
//   "NO CARRIER..."  "#NOCARRIER"
//   anything else    "#ELSE", also silence and a run of 50 empty lines
//
// Rings are counted across calls: the count starts at 10 (so the first call
// after start is answered at its first ring), goes back to 0 when a call is
// answered, and carries over from a call that stopped ringing unanswered.
//
// Threads: the modem line's thread calls it under its port lock.
#include "Card/BaseCard.h"

class ModemCard : public BaseCard {
public:
    ModemCard(int address, ZTString port);
    ~ModemCard() override;

    // Named waits (settings [timing]) with their defaults in milliseconds.
    static constexpr const char* kResetPauseSetting = "modem_reset_pause";  // 5000: after ATZ
    static constexpr const char* kInitPauseSetting = "modem_init_pause";    // 500: after the settings
    // Empty lines read before a reply is given up as "#ELSE".
    static constexpr int kMaxBlankLines = 50;

    // The address byte, the text, CR LF.
    ByteArray getCommand(const ZTString& text) const;
    // getCommand("ATE0V1Q0S0").
    ByteArray getTestCommand() override;
    // Resets and sets up the modem, then checks that it answers "AT" with
    // CR LF "OK" CR LF; true when it did. Under the port lock.
    bool onConfig(CRS* port) override;
    // One reply line, tagged.
    AnswerCard onRead(StreamDataComm* stream) override;

    int getRingNow() const { return ringNow; }
    void setRingNow(int n) { ringNow = n; }

private:
    int ringNow = 10;
};
