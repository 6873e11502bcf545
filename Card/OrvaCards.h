#pragma once
// OrvaCards: the card chain line. One serial port (4800 baud 8E1) with up
// to 16 receiver cards on the card bus, each at its address 0 to 15. The
// line finds (search) or tests (configured rows) its cards at start, then
// polls the port in an endless pass: the changed synoptic data go out, an
// answer that came in (address byte first, then the card's answer) goes
// through the answer handling, a quiet pass does the idle step, the QELM
// modules are asked for their status every 4th quiet pass, and once a
// minute the registry has the line send the clock.
//
// An answer from an address the line holds no card for is read and handled
// by a probe card the line keeps for that address (as the search's probe),
// so a card missing from the configuration loses no alarm. Bytes that are
// no card address (line noise) are dropped, up to kMaxNoiseBytes in one
// pass.
#include <array>
#include <memory>
#include <string>

#include "Card/BaseCard.h"
#include "Card/OrvaComm.h"
#include "Util/ByteArray.h"

class OrvaCards : public OrvaComm {
public:
    OrvaCards(ZTString port, OrvaSystem* registry);
    OrvaCards(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaCards() override;

    // Runs under the port lock the registry holds.
    bool initCards(bool find, CClient* client) override;
    int threadMain(void* cell) override;
    void setClock() override;

    // The 8-byte clock command: 00 "CLK" hour minute day month, in BCD.
    static ByteArray clockCommand(int hour, int minute, int day, int month);
    // Whether the clock goes out at this local time (not 23:58 to 00:02).
    static bool isClockTime(int hour, int minute);

    // One address byte 0..255, or -1 when none came.
    int readAddressCard();
    // One answer from the port.
    void onRead();
    // The next card address on the bus (readAddressCard), past the bytes of
    // line noise before it, up to kMaxNoiseBytes of them: the last byte read
    // when they do not end.
    int readAddressPastNoise();
    // The identification of the device at the card's address: the new card
    // object it names, or none. Other cards' answers read before this
    // card's (a busy bus) are handled as a pass handles them and read past.
    Card* testCard(Card* card, CClient* client) override;
    // The search of every address 0 to 15.
    bool findOrvaCards(CClient* client);
    // One polling pass; false when the line's port is closed (the loop ends).
    bool runProcess();
    // An answer on the bus is a card's address byte (0 to 15), a code the
    // cards answer with and that code's data; any other byte where an answer
    // would begin is noise. Answers of every card pass while one card is
    // acknowledged: "3!" names card 3 alone.
    Piece pieceAt(const std::string& bytes) override;
    // One largest answer for each of the 16 addresses.
    size_t unreadBound() override { return 16 * BaseCard::kLargestAnswer; }

    // Named waits ([timing], ms).
    static constexpr const char* kReadPollSetting = "chain_read_poll";      // 100
    static constexpr const char* kPassPauseSetting = "chain_pass_pause";    // 50
    static constexpr const char* kQuietPauseSetting = "chain_quiet_pause";  // 400
    // An identification gives up after this many attempts in all.
    static constexpr int kMaxAttempts = 50;
    // The most other cards' answers one attempt of an identification reads
    // past before it counts the attempt as unanswered.
    static constexpr int kMaxPassedAnswers = 32;
    // The most bytes that are no card address one pass reads (the last of
    // them goes on as the pass's address byte, which needs nothing).
    static constexpr int kMaxNoiseBytes = 150;

private:
    void setUp();
    // The probe card of an address the line has no card for (0..15).
    BaseCard* probeFor(int address);
    // Before a probe: the line noise waiting, dropped (see the source).
    void dropNoiseBeforeProbe();

    int idlePasses = 0;
    std::array<std::unique_ptr<BaseCard>, 16> probes;
};
