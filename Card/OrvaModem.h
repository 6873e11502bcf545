#pragma once
// OrvaModem: the line of the answering modem (card kind 6) on which picture
// devices call the centre; line mode 3, 38400 baud, no parity.
//
// Its thread waits for calls in passes under the port lock: the modem card
// counts the RINGs (flag 8 shown for each), and at the ring that reaches
// the card's ring setting the line writes "ATA" and waits for CR LF
// "CONNECT" ([timing] modem_connect_wait, ended early by the line's stop).
// A connected call runs the picture-device session inline on this thread
// and stream, still under the port lock; then the stream's cipher key is
// cleared and the modem hung up ("+++" and "ATH", without the address byte,
// then its initialisation and "ATZ"). Every 20th pass checks that the modem
// answers "OK" to its test command within three reply lines; each change
// raises a modem failure or its end (a check the line's stop cuts short
// raises nothing). A RING among those lines is a call, counted as a ring of
// a pass is (and answered after the check).
//
// The modem knows no card-bus acknowledgement: confirmToCard sends nothing.
#include <functional>

#include "Card/OrvaDevice.h"

class ModemCard;

class OrvaModem : public OrvaDevice {
public:
    // The picture-device session of one connected call: run inline on the
    // line's thread and stream (the port lock held), returning when the
    // call is over. It checks the line's stop between frames.
    using CallSession = std::function<void(CKontener* container, OrvaModem* line)>;

    // The line of a search for the modem at `address`.
    OrvaModem(ZTString port, int address, OrvaSystem* registry);
    // The line of the port's configuration rows.
    OrvaModem(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaModem() override;

    // Starts the line only when the modem was found or answered.
    bool initCards(bool find, CClient* client) override;
    // Nothing to send: true.
    bool confirmToCard(int address) override;

    bool findModemCard(CClient* client);
    // One probe: "EMPTY" to the client, the test command, the reply; a
    // reply other than "OK" gives "ERROR" and none.
    Card* testCard(Card* card, CClient* client) override;
    void runProcess() override;
    // Hangs every modem of the line up and initialises it again.
    void hangOff();

    // The session every modem line runs for a call; the server installs the
    // picture-device session at start. Without one a call is hung up at once.
    static void setCallSession(CallSession session);

    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "modem_read_poll";  // 1000: between empty reads
    static constexpr const char* kPassPauseSetting = "modem_pass_pause";        // 50
    static constexpr const char* kQuietPauseSetting = "modem_quiet_pause";      // 300
    static constexpr const char* kConnectWaitSetting = "modem_connect_wait";    // 15000
    static constexpr const char* kHangupPauseSetting = "modem_hangup_pause";    // 3000
    static constexpr const char* kRingShowSetting = "modem_ring_show";          // 300
    // Passes between two checks of the modem.
    static constexpr int kCheckEvery = 20;
    // Reply lines a check reads for its OK before it counts as unanswered.
    static constexpr int kCheckReplies = 3;
    // Steps of [timing] serial_ack_step the check waits for its first reply
    // before it reads (then a read's own time-out runs).
    static constexpr int kCheckReplyWaitSteps = 100;

private:
    // One pass's reading and answering.
    void onRead(ModemCard* card);
    // "ATA" and, once connected, the call.
    void answerCall(ModemCard* card);
    // A ring not yet answered: flag 8 shown for a moment.
    void showRing(ModemCard* card);
    // The check's test command and its "OK"; a RING read meanwhile counts
    // as a ring of the pass does, and *callWaiting says that its count
    // reached the ring setting.
    bool askModem(ModemCard* card, bool* callWaiting);
    // Waits for the 9 bytes of the connection report; true for CR LF "CONNECT".
    // A RING or OK reply before it is passed over.
    bool waitConnect();
    void runCall();
    // The check of every 20th pass.
    void checkModem(ModemCard* card);
};
