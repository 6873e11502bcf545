#pragma once
// OrvaVisonic: the line of a Visonic receiver (card kind 9) on a serial
// port of its own; line mode 4, 4800 baud, no parity. No no-data timer.
//
// Each pass, under the port lock: a report line waiting is read and handed
// to the line's answer handling, which stores it and acknowledges it with
// "*" (a malformed line as long as a report gets "*" alone; a shorter one,
// such as the tail of a line cut short, is no report and gets nothing);
// without input the pass pauses a second longer. Then "?" goes out, and every tenth pass the card
// state, the time "(" MMDDYYhhmmss ")" and "+" or "-" in turn. From the
// 31st pass without input the receiver counts as not answering (one
// device-failure event); the next input restores it.
//
// The line never leaves its history phase: its events carry their time
// from the record, which is the reading time to the minute.
#include "Card/OrvaDevice.h"

class VisonicCard;

class OrvaVisonic : public OrvaDevice {
public:
    OrvaVisonic(ZTString port, int address, OrvaSystem* registry);
    OrvaVisonic(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaVisonic() override;

    bool initCards(bool find, CClient* client) override;
    // "*" for a report; nothing for addresses of 16 and more.
    bool confirmToCard(int address) override;

    // "?" until the receiver identifies itself (at most 50 attempts);
    // reports that come meanwhile are handled as in a pass.
    Card* testCard(Card* card, CClient* client) override;
    void runProcess() override;
    void onRead(VisonicCard* card);
    // An unreadable line just read: "*" when it is as long as a report (the
    // receiver would send it for ever), nothing for a shorter one.
    void confirmUnreadable();

    static constexpr int kIdentifyAttempts = 50;
    static constexpr int kSilentPasses = 30;
    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "visonic_read_poll";  // 300: between empty reads
    static constexpr const char* kPassPauseSetting = "visonic_pass_pause";    // 250
    static constexpr const char* kQuietPauseSetting = "visonic_quiet_pause";  // 1000
};
