#pragma once
// StateCard: what is wrong with or happening on one receiver device, as the
// workstations see it: a word of CardStateFlag bits, the GSM signal level,
// and a dirty flag telling the line that the workstations must be told.
//
// The line thread, the no-data timer thread and workstation threads all
// touch one word, so it has no lock but atomics: each change is one atomic
// step, and setFlag/unsetFlag decide "none set" / "all set" in the same
// compare-and-swap that changes the bits, so two threads flipping different
// bits never undo each other.
#include <atomic>

// The bits of the state word.
enum CardStateFlag {
    STATE_LINE_FAILURE = 1,      // the card reports a line failure
    STATE_GSM_FAILURE = 2,       // the GSM module reports a failure
    STATE_NO_DATA = 4,           // nothing came within the card's no-data time
    STATE_RING = 8,              // a ring or call is in progress
    STATE_EVENT_WAITING = 32,    // an event answer was read once and waits for its second read
    STATE_WD = 64,               // a w1 or w2 answer was seen
    STATE_NOT_ANSWERING = 128,   // the device does not answer, or says what cannot be read
    STATE_CONFIG_UPLOAD = 256,   // settings are being sent to the device
    STATE_NO_COVERAGE = 512,     // no GSM coverage
    STATE_GSM_RESET = 2048,      // the GSM module reported a reset
};

class StateCard {
public:
    // Word and signal level 0. A new word counts as changed (dirty), so the
    // first broadcast of a new card reaches the workstations.
    StateCard() = default;
    virtual ~StateCard() = default;
    StateCard(const StateCard&) = delete;
    StateCard& operator=(const StateCard&) = delete;

    int getState() const { return state.load(); }
    int getSignalLevel() const { return signalLevel.load(); }
    bool isDirty() const { return dirty.load(); }
    void setDirty(bool d) { dirty.store(d); }

    // A different value replaces the old one and marks dirty (true); the
    // same value changes nothing (false).
    bool setState(int word);
    bool setSignalLevel(int level);
    // Adds the bits when none of them is set yet (true, dirty); otherwise
    // changes nothing (false).
    bool setFlag(int bits);
    // Removes the bits when all of them are set (true, dirty); otherwise
    // changes nothing (false).
    bool unsetFlag(int bits);
    // True when all of the bits are set.
    bool isSetFlag(int bits) const { return (state.load() & bits) == bits; }

private:
    std::atomic<int> state{0};
    std::atomic<int> signalLevel{0};
    std::atomic<bool> dirty{true};
};
