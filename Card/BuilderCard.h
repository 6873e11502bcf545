#pragma once
// BuilderCard: makes the card object of the right class
// - from a configuration row `card`, when a line is built from the
//   configuration (one card per row of the line's port);
// - from an identification answer, when a line searches for its devices:
//   the card named by the answer, with the device's model and firmware in
//   its version text.
// Only static operations; the caller owns every card it gets.
#include "Card/AnswerCard.h"
#include "DataBase/DataBase.h"

class Card;

class BuilderCard {
public:
    BuilderCard() = default;
    virtual ~BuilderCard() = default;

    // The card of the row whose first cell (`name`) is cell `first` of the
    // result of "SELECT * FROM config WHERE name='card' AND serial=?": the
    // class by column `kind`, at the address of column `value` on the port
    // of column `serial`, with the row's settings (but not marked waiting).
    // None for a kind without a class or a cut row. A cell that is no
    // decimal number raises NumberFormatException.
    static Card* builder(const DataBase::ResultStruct& rows, int first);

    // The card an identification answer read by `probe` names, on the
    // probe's port. None when the code names no device, the answer's
    // address is not the probe's, or the data are too short or malformed;
    // never raises.
    static Card* builder(Card* probe, const AnswerCard& answer);

    // A device text as the server may store and show it: bytes outside
    // printable ASCII become "?".
    static ZTString deviceText(const ByteArray& bytes);
};
