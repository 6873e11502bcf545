#pragma once
// OrvaGsm: the line of a standalone GSM module (card kind 7) on a serial
// port of its own; line mode 2, 4800 baud, no parity.
//
// Its thread polls the module in passes under the port lock: it reads the
// module's messages (every one waiting, each "$" taken from the bytes
// waiting, then GsmCard::onRead) and hands them to the line's answer
// handling, switches the module's monitoring mode on, sends the oldest SMS
// of the sender's outbox (dropped only when the module confirms it; sent
// again after 80 passes otherwise), polls, and raises a device failure after
// 30 passes without a byte (the restore with the next byte). While the
// card's counterDelay runs, or a read request waits for its answer, it reads
// but writes nothing. It requests the waiting SMS only once the last read
// request is answered or its answer time has passed (GsmCard::readDue). A
// pass that read no whole message (only noise, or a broken one) polls as a
// quiet pass does, and the
// wait for an SMS's confirmation holds back only that SMS: the line polls
// and reads meanwhile, and only the confirmation (message 8) ends the wait
// early.
//
// When the card's no-data time runs out, the line's timer calls restart on
// its own thread: the port is closed, the restart program ([paths]
// gsm_helper) runs with the port number as its one argument and the port
// name and device in ORVA2_GSM_PORT and ORVA2_GSM_DEVICE, bounded by
// [timing] process_wait and ended early when the line stops; then the port
// is opened again under the same name and the restart frame goes out. A
// port that stays closed marks the card not answering and raises the
// failed-open event; the line keeps its name and its passes wait without
// reading. A port whose device vanished is closed by the passes, as on the
// other lines; either way the passes open it again every [timing]
// line_reopen_pause, whatever the card's no-data time, and count as silent
// meanwhile.
//
// The module knows no card-bus acknowledgement: confirmToCard sends nothing.
#include "Card/OrvaDevice.h"

class GsmCard;

class OrvaGsm : public OrvaDevice {
public:
    // The line of a search for the module at `address`.
    OrvaGsm(ZTString port, int address, OrvaSystem* registry);
    // The line of the port's configuration rows; history phase off.
    OrvaGsm(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaGsm() override;

    bool initCards(bool find, CClient* client) override;
    // Nothing to send: true.
    bool confirmToCard(int address) override;

    // One search: a probe at the search address, tested. True when found.
    bool findGsmCard(CClient* client);
    // Up to four probes of the card; CommException when the port runs dry.
    // An answer that cannot be read (noise inside it) fails only its probe.
    Card* testCard(Card* card, CClient* client) override;
    void runProcess() override;
    // Takes the "$" of a message from the bytes waiting (at most 250 other
    // bytes; none: "Z GSM nie odebrano $"), lets the card read the message
    // and hands it on. False, logged, when no whole message came: only
    // noise, or a broken message.
    bool onRead(GsmCard* card);
    // Reads the messages waiting (up to kReadsPerPass hunts), so that
    // neither noise nor answers pile up on the line; whether one of them was
    // a whole message.
    bool readWaiting(GsmCard* card);
    static constexpr int kReadsPerPass = 32;
    // The module's restart, on the timer's thread.
    void restart(Card* card);

    // The restart program's argument: the port name from its fourth
    // character on, when that is all digits (COM12 gives 12); "" otherwise.
    static ZTString portNumber(const ZTString& port);
    // Runs the restart program for the port; false when it was not run or
    // did not end in time (both logged).
    static bool runRestartProgram(const ZTString& port);

    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "gsm_read_poll";  // 300: between empty reads
    static constexpr const char* kPassPauseSetting = "gsm_pass_pause";        // 250
    static constexpr const char* kSettlePauseSetting = "gsm_settle_pause";    // 1000: after monitoring on
    static constexpr const char* kSmsPauseSetting = "gsm_sms_send_pause";     // 100: after an SMS frame
    static constexpr const char* kRestartPauseSetting = "gsm_restart_pause";  // 10000: after the restart frame
    // Passes without a byte before the device counts as not answering.
    static constexpr int kSilentPasses = 30;
    // Bytes read while hunting a "$".
    static constexpr int kHuntBytes = 250;

private:
    // One pass; false when the loop must end (the port was given up).
    bool pass(GsmCard* card, int& idle);
    // Reads single bytes until a "$"; false when none came within kHuntBytes.
    // With `waitingOnly` it reads only the bytes already waiting, so noise is
    // drained as fast as it came and never waited for (false when they ran
    // out first); the search waits for the module's answer.
    bool huntDollar(bool waitingOnly);
};
