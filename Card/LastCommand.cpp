/*
 * Tracks a card's answers so an event counts once read twice running and is saved once.
 */
#include "Card/LastCommand.h"

bool LastCommand::isToConfirm() {
    if (actual.equals(last)) return true;
    last = actual;
    return false;
}

bool LastCommand::isToSave() {
    if (!actual.equals(lastConfirm)) {
        lastConfirm = actual;
        return true;
    }
    actual.clear();
    return false;
}

void LastCommand::clear() {
    actual.clear();
    last.clear();
}
