/*
 * Implements the answer's equality over address, code and data, its reset to an empty answer, and
 * its log line; the decode tag stays out of both equality and reset.
 */
#include "Card/AnswerCard.h"

AnswerCard::AnswerCard() : decode("") {}

bool AnswerCard::equals(const AnswerCard& other) const {
    return data.equals(other.data) && command.equals(other.command) && address == other.address;
}

void AnswerCard::clear() {
    address = -1;
    command.setLength(0);
    data.setLength(0);
}

ZTString AnswerCard::toString() const {
    return ZTString::format("%d : %s : %s : %s ", address, command.getString().cstr(), data.getString().cstr(),
                            decode.cstr());
}
