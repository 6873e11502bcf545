#pragma once
// LedSynoptic: one LED of the synoptic boards (TableSynoptic), shown for one
// subscriber. It keeps the state flags that decide what the LED shows, clones
// of the subscriber's registered alarms and failures (so that the flag goes
// only with the last of them), and the time of the subscriber's last event,
// which makes the LED blink for two seconds.
//
// It also builds the boards' frames. A frame is 6 bytes made from a board
// address a, an index i and a value v:
//   0x54 0x53, 0x80|(a*2)|(v>>7), 0x80|v, 0x80|i, 0x80|(sum of bytes 0-4)
// with v taken as its low 8 bits: a mapping or delay outside 0..255 must never
// reach the address bits, or another board would be driven. LED n (1-based
// over all boards) is board (n-1)/64 with the indexes 2*((n-1)%64) and one more.
#include <cstdint>
#include <memory>
#include <vector>

#include "Event/Event.h"
#include "Function/LedState.h"
#include "Util/ByteArray.h"
#include "Util/Date.h"

// State flags of an LED.
enum LedFlag {
    LED_ZONE_STATE_2 = 0x1,     // a supervised partition reported state 2
    LED_ZONE_STATE_1 = 0x2,     // a supervised partition reported state 1
    LED_ZONE_NO_REPORT = 0x4,   // a supervised partition has not reported yet
    LED_ZONE_OFF_SCHEDULE = 0x8,  // a supervised partition is not in its required state
    LED_ZONE_FLAGS = 0xF,
    LED_ALARM = 0x10,           // a registered alarm
    LED_FAILURE = 0x20,         // a registered failure
    LED_INACTIVE = 0x200,       // the subscriber is not active
};

// The partition flags (LED_ZONE_FLAGS) of one subscriber, as computed from
// the database for the boards.
struct SubscriberZoneFlags {
    int subId;
    int flags;
};

class LedSynoptic {
public:
    using Events = std::vector<std::unique_ptr<Event>>;

    // The board address of the configuration frame.
    static constexpr int kConfigAddress = 63;
    // The values of the blink of a new event, and how long it lasts.
    static constexpr int kBlinkFirst = 170;
    static constexpr int kBlinkSecond = 85;
    static constexpr int kBlinkSeconds = 2;

    explicit LedSynoptic(int number);
    virtual ~LedSynoptic();
    LedSynoptic(const LedSynoptic&) = delete;
    LedSynoptic& operator=(const LedSynoptic&) = delete;

    // No subscriber, no flags, no events, no last event; dirty. The number stays.
    void clear();

    int getNumber() const { return number; }
    void setNumber(int v) { number = v; }
    int getSubId() const { return subId; }
    void setSubId(int v) { subId = v; }
    bool isDirty() const { return dirty; }
    void setDirty(bool v) { dirty = v; }
    int getState() const { return state; }
    void setState(int v);
    const Date* getLastEvent() const { return lastEvent.get(); }
    // Takes the date (none clears it); dirty.
    void setLastEvent(Date* when);
    void setFlagState(int f);
    void unsetFlagState(int f);

    // Keeps a clone of an alarm (flag 0x10) or a failure (flag 0x20); other
    // kinds keep nothing. With `blink` the last event becomes now.
    void addEvent(Event* e, bool blink);
    // Drops the kept clone with e's id; the flag goes when none of that kind
    // is left (also when e itself was not kept).
    void removeEvent(Event* e);
    const Events& getAlarms() const { return alarms; }
    const Events& getFailures() const { return failures; }
    // Hands the kept alarms and failures over to `to`, with their flags.
    void moveEventsTo(LedSynoptic* to);

    // The first event of the list with that id, or none.
    static Event* findEvent(const Events& list, int64_t id);
    // The value mapped to a state code (the first row wins); 0 without a row.
    static int getSchema(const std::vector<LedState>& states, int state);
    // One frame.
    static ByteArray createData(int address, int index, int value);
    // The frames (address, index, value1) and (address, index + 1, value2).
    static ByteArray createData(int address, int index, int value1, int value2);

    // The LED's two frames when it is dirty or `all` asks for it, else none.
    // Within two seconds of the last event the blink goes out and the LED
    // stays dirty; otherwise its state's values, and it is clean again.
    ByteArray getData(bool all, const std::vector<LedState>& states);

private:
    void dropEvent(Events* list, int64_t id, int flag);

    int subId = 0;
    int number;
    int state = 0;
    std::unique_ptr<Date> lastEvent;
    bool dirty = true;
    Events failures;
    Events alarms;
};
