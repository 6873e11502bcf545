#pragma once
// OrvaKelta: the line of a KELTA receiver (card kind 10) on a serial port
// of its own; line mode 5, 4800 baud, no parity. No no-data timer.
//
// The receiver sends 19-byte reports by itself; the line only listens and
// acknowledges each report with CR once it is stored (its own test reports
// and unreadable ones at once, without storing). Nothing else is ever
// written to the receiver. After more than 240 passes without input it
// counts as not answering (one device-failure event; the count rests
// meanwhile); the next report restores it.
//
// The line never leaves its history phase: its events carry their time
// from the record, which is the reading time to the minute.
#include "Card/OrvaDevice.h"

class KeltaCard;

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
    void onRead(KeltaCard* card);

    static constexpr int kSilentPasses = 240;
    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "kelta_read_poll";  // 300: between empty reads
    static constexpr const char* kPassPauseSetting = "kelta_pass_pause";    // 250
};
