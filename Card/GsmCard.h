#pragma once
// GsmCard: a GSM module, either a GSM card at an address on a card chain
// (kind 4) or a standalone module alone on a serial port (kind 7). So far it
// is a base card of the kind it is given, with the one piece of the module's
// protocol that the server needs before its line exists: the record that
// asks the module to send an SMS.
//
// SmsSendRecord, 72 bytes:
//   0   8  recipient number: its characters padded with "F" to 16, each pair
//          one byte read as hex, so 123456789 gives 12 34 56 78 9F FF FF FF
//   8  64  message text: padded with blanks to 64 bytes while it is UTF-8,
//          converted to the ANSI code page and reduced to ASCII (Polish
//          letters to their base letters, other characters to "?"), then
//          its first 64 bytes; zero bytes after its end
#include "Card/BaseCard.h"

class GsmCard : public BaseCard {
public:
    GsmCard(int address, ZTString port, int kind);
    ~GsmCard() override;

    static constexpr int kSmsRecordLength = 72;
    static constexpr int kSmsNumberLength = 16;  // characters
    static constexpr int kSmsTextLength = 64;    // bytes

    // The SmsSendRecord, owned by the caller; none (and a log line) for a
    // number the module cannot take: after one leading "+" dropped, more
    // than 16 characters or a character that is no hex digit.
    static ByteArray* getSMSCommand(ZTString number, ZTString text);
};
