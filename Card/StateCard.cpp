/*
 * Implements the state setters: each changes one atomic value in one step and marks dirty only
 * when that value really changed.
 */
#include "Card/StateCard.h"

namespace {

// Replaces the value unless it is already there; true when it changed.
bool replace(std::atomic<int>& value, int next, std::atomic<bool>& dirty) {
    if (value.exchange(next) == next) return false;
    dirty.store(true);
    return true;
}

}  // namespace

bool StateCard::setState(int word) { return replace(state, word, dirty); }

bool StateCard::setSignalLevel(int level) { return replace(signalLevel, level, dirty); }

bool StateCard::setFlag(int bits) {
    int word = state.load();
    do {
        // A failed exchange reloads word, so the test reruns on the fresh value; word 4 with bits
        // 4 returns false at once.
        if (word & bits) return false;
    } while (!state.compare_exchange_weak(word, word | bits));
    dirty.store(true);
    return true;
}

bool StateCard::unsetFlag(int bits) {
    int word = state.load();
    do {
        if ((word & bits) != bits) return false;
    } while (!state.compare_exchange_weak(word, word & ~bits));
    dirty.store(true);
    return true;
}
