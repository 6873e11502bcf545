#pragma once
// LedState: one row of the synoptic boards' mapping from a state code (a set
// of LED flags, or 512 for an inactive subscriber) to the value the board is
// sent for it. The value is the lamp's pattern over eight time steps.
class LedState {
public:
    LedState(int state, int value) : state(state), value(value) {}
    virtual ~LedState() = default;

    int getState() const { return state; }
    void setState(int v) { state = v; }
    int getValue() const { return value; }
    void setValue(int v) { value = v; }

private:
    int state;
    int value;
};
