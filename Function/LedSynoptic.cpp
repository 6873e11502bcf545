/*
 * Keeps one LED's flags, event clones and blink time, and turns them into board frames. Each
 * mutator marks the LED dirty; getData answers only a dirty LED unless all is asked for, and only
 * its non-blink path clears dirty. A flag from alarms or failures lasts as long as a clone of that
 * kind is kept, so removing it goes by event id.
 */
#include "Function/LedSynoptic.h"

#include <algorithm>

#include "Util/ZTString.h"

LedSynoptic::LedSynoptic(int number) : number(number) {}

LedSynoptic::~LedSynoptic() = default;

void LedSynoptic::clear() {
    subId = 0;
    state = 0;
    failures.clear();
    alarms.clear();
    lastEvent.reset();
    dirty = true;
}

void LedSynoptic::setState(int v) {
    state = v;
    dirty = true;
}

void LedSynoptic::setLastEvent(Date* when) {
    // The LED takes ownership of `when`, and the previous date is deleted.
    lastEvent.reset(when);
    dirty = true;
}

void LedSynoptic::setFlagState(int f) {
    state |= f;
    dirty = true;
}

void LedSynoptic::unsetFlagState(int f) {
    state &= ~f;
    dirty = true;
}

void LedSynoptic::addEvent(Event* e, bool blink) {
    if (e->getKind() == KIND_ALARM) {
        // A clone is kept, so the caller still owns e.
        alarms.emplace_back(e->clone());
        setFlagState(LED_ALARM);
    } else if (e->getKind() == KIND_FAILURE) {
        failures.emplace_back(e->clone());
        setFlagState(LED_FAILURE);
    }
    if (blink) setLastEvent(new Date(ZTString("now")));
}

void LedSynoptic::removeEvent(Event* e) {
    if (e->getKind() == KIND_ALARM) dropEvent(&alarms, e->getId(), LED_ALARM);
    else if (e->getKind() == KIND_FAILURE) dropEvent(&failures, e->getId(), LED_FAILURE);
}

void LedSynoptic::dropEvent(Events* list, int64_t id, int flag) {
    // Only the first clone with that id goes, so a duplicated id needs one removal per copy.
    auto it = std::find_if(list->begin(), list->end(), [id](const auto& kept) { return kept->getId() == id; });
    if (it != list->end()) list->erase(it);
    if (list->empty()) unsetFlagState(flag);
}

void LedSynoptic::moveEventsTo(LedSynoptic* to) {
    for (auto& e : alarms) to->alarms.push_back(std::move(e));
    for (auto& e : failures) to->failures.push_back(std::move(e));
    alarms.clear();
    failures.clear();
    if (!to->alarms.empty()) to->setFlagState(LED_ALARM);
    if (!to->failures.empty()) to->setFlagState(LED_FAILURE);
    // This LED loses both flags and turns dirty even when it held neither.
    unsetFlagState(LED_ALARM | LED_FAILURE);
}

Event* LedSynoptic::findEvent(const Events& list, int64_t id) {
    for (const auto& e : list)
        if (e->getId() == id) return e.get();
    return nullptr;
}

int LedSynoptic::getSchema(const std::vector<LedState>& states, int state) {
    for (const LedState& s : states)
        if (s.getState() == state) return s.getValue();
    return 0;
}

ByteArray LedSynoptic::createData(int address, int index, int value) {
    const int v = value & 0xFF;
    unsigned char frame[6];
    frame[0] = 0x54;
    frame[1] = 0x53;
    // Address 1, value 200: bit 0 takes the value's top bit, so this byte is 0x80|2|1 = 0x83, and
    // the next one is 0x80|200 = 0xC8.
    frame[2] = static_cast<unsigned char>(0x80 | ((address * 2) & 0x7F) | (v >> 7));
    frame[3] = static_cast<unsigned char>(0x80 | v);
    frame[4] = static_cast<unsigned char>(0x80 | (index & 0xFF));
    int sum = 0;
    for (int i = 0; i < 5; ++i) sum += frame[i];
    frame[5] = static_cast<unsigned char>(0x80 | (sum & 0xFF));
    ByteArray out(6);
    out.setBytes(reinterpret_cast<const char*>(frame), 0, 0, 6);
    return out;
}

ByteArray LedSynoptic::createData(int address, int index, int value1, int value2) {
    const ByteArray first = createData(address, index, value1);
    const ByteArray second = createData(address, index + 1, value2);
    ByteArray out(12);
    out.setBytes(first.getArray(), 0, 0, 6);
    out.setBytes(second.getArray(), 0, 6, 6);
    return out;
}

ByteArray LedSynoptic::getData(bool all, const std::vector<LedState>& states) {
    if (!dirty && !all) return ByteArray();
    // LED 70: board 69/64 = 1, indexes 2*(69%64) = 10 and 11.
    const int board = (number - 1) / 64;
    const int index = 2 * ((number - 1) % 64);
    // A blink lasts kBlinkSeconds from the event; an event that lies ahead
    // of the clock (the clock was set back) does not blink at all.
    const int64_t now = Date::makeTimeNow();
    if (lastEvent && lastEvent->getTime() >= now - kBlinkSeconds && lastEvent->getTime() <= now)
        return createData(board, index, kBlinkFirst, kBlinkSecond);
    int first;
    int second;
    if (state & LED_INACTIVE) {
        first = second = LED_INACTIVE;
    } else {
        // State 0x31 sends the mappings of 0x30 and 0x01. An inactive LED sends the mapping of 512
        // twice, whatever else is set.
        first = state & 0xF0;
        second = state & 0x0F;
    }
    // The blink path returns before this line, so the first poll after the blink still finds the
    // LED dirty and sends its state.
    dirty = false;
    return createData(board, index, getSchema(states, first), getSchema(states, second));
}
