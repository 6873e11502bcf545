#pragma once
// AnswerCard: one answer of a receiver device as its card decoded it: the
// address it came from, its answer code, the data that followed the code,
// and the decode tag that tells the line what to do with it.
//
// Two answers are equal when address, code and data are; the tag is the
// card's reading of the answer, not part of it.
#include "Util/ByteArray.h"
#include "Util/ZTString.h"

// The decode tags card decoders give the lines.
namespace AnswerDecodeTag {
inline constexpr const char* EVENT = "#EVENT";  // an event answer confirmed by its second read
inline constexpr const char* ERR = "#ERR";      // first read of an event answer, left unacknowledged
inline constexpr const char* ERROR = "#ERROR";  // an answer code the decoder does not know
inline constexpr const char* EMPTY = "#EMPTY";  // "??", or a read that did not complete
inline constexpr const char* CARD = "#CARD";    // an identification answer, for the card factory
inline constexpr const char* OK = "#OK";
inline constexpr const char* RS = "#RS";        // the card restarted
inline constexpr const char* N1 = "#N1";        // "nl" with the monitoring threshold reached
inline constexpr const char* N2 = "#N2";        // "nl" below the threshold
inline constexpr const char* AC = "#AC";        // the card's clock is wrong
inline constexpr const char* AL = "#AL";        // line failure
inline constexpr const char* RL = "#RL";        // line restored
inline constexpr const char* ME = "#ME";        // a report the line only acknowledges
inline constexpr const char* ID = "#ID";        // a station identified itself (4 bytes)
inline constexpr const char* RG = "#RG";        // ringing started
inline constexpr const char* NR = "#NR";        // ringing ended
inline constexpr const char* WD = "#WD";        // "w1" or "w2"
inline constexpr const char* X0 = "#X0";        // QELM link reports (16 bytes: the module's ident)
inline constexpr const char* X1 = "#X1";
inline constexpr const char* X2 = "#X2";
inline constexpr const char* X3 = "#X3";
inline constexpr const char* XU = "#XU";
inline constexpr const char* ST = "#ST";        // QELM status (26 bytes)
inline constexpr const char* XX = "#XX";        // QELM confirmation of an uploaded part (2 bytes)
inline constexpr const char* TGMS = "#TGMS";    // "$8"
// GSM module reports.
inline constexpr const char* GSMRS = "#GSMRS";  // the module restarted
inline constexpr const char* G1 = "#G1";        // GSM coverage lost
inline constexpr const char* G2 = "#G2";        // GSM coverage back (the card's signal)
inline constexpr const char* G3 = "#G3";        // GSM failure
inline constexpr const char* G4 = "#G4";        // GSM failure ended
inline constexpr const char* G5 = "#G5";        // an SMS was received (the card's number, text and time)
inline constexpr const char* G6 = "#G6";        // a call is coming in (the card's number)
inline constexpr const char* G8 = "#G8";        // an SMS waits in the module
inline constexpr const char* G9 = "#G9";        // the current call has gone on too long: hang up
inline constexpr const char* G10 = "#G10";      // nothing new
// Modem replies.
inline constexpr const char* RING = "#RING";    // a ring below the ring setting
inline constexpr const char* H0 = "#H0";        // the ring that reaches the setting: answer the call
inline constexpr const char* CONNECT = "#CONNECT";
inline constexpr const char* NOCARRIER = "#NOCARRIER";
inline constexpr const char* ELSE = "#ELSE";    // any other reply, or none
// Receivers on a line of their own.
inline constexpr const char* TEST = "#TEST";            // the receiver's own test report: acknowledged, not stored
inline constexpr const char* ERROR_TCP = "#ERROR_TCP";  // a short or malformed report line: acknowledged, not stored
}  // namespace AnswerDecodeTag

class AnswerCard {
public:
    // Address -1, no code or data bytes, tag "".
    AnswerCard();
    AnswerCard(const AnswerCard& other) = default;
    AnswerCard& operator=(const AnswerCard& other) = default;
    virtual ~AnswerCard() = default;

    int getAddress() const { return address; }
    void setAddress(int a) { address = a; }
    ByteArray getCommand() const { return command; }
    void setCommand(const ByteArray& c) { command = c; }
    ByteArray getData() const { return data; }
    void setData(const ByteArray& d) { data = d; }
    ZTString getDecode() const { return decode; }
    void setDecode(const ZTString& tag) { decode = tag; }

    // Same address, code bytes and data bytes; the tag is not compared.
    bool equals(const AnswerCard& other) const;
    // Address -1, code and data emptied; the tag stays.
    void clear();
    // "<address> : <code> : <data> : <tag> " for log lines.
    ZTString toString() const;

private:
    int address = -1;
    ByteArray command;
    ByteArray data;
    ZTString decode;
};
