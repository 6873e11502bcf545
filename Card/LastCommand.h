#pragma once
// LastCommand: a card's short history of answers, on which the two rules
// against doubled and false alarms rest:
// - an event answer counts only when the same answer is read twice in a row
//   (the card repeats an answer it was not acknowledged for): isToConfirm;
// - an event answer equal to the last one passed on to be saved is not
//   saved again: isToSave.
// Owned by its card and used by its line's thread only.
#include "Card/AnswerCard.h"

class LastCommand {
public:
    LastCommand() = default;
    virtual ~LastCommand() = default;

    AnswerCard getLast() const { return last; }
    void setLast(const AnswerCard& a) { last = a; }
    AnswerCard getActual() const { return actual; }
    void setActual(const AnswerCard& a) { actual = a; }
    AnswerCard getLastConfirm() const { return lastConfirm; }
    void setLastConfirm(const AnswerCard& a) { lastConfirm = a; }

    // True when the answer just read equals the previous event answer;
    // otherwise it becomes the previous one and the result is false.
    bool isToConfirm();
    // True (and remembered as saved) when the answer just read differs from
    // the last one saved; otherwise the answer just read is cleared.
    bool isToSave();
    // Empties the answer just read and the previous one; the last saved stays.
    void clear();

private:
    AnswerCard last;
    AnswerCard actual;
    AnswerCard lastConfirm;
};
