#pragma once
// What a card chain line wrote, as the cards on its bus read it: card
// commands (an address byte and a text: "\x03!", "\x03RNG") among clock
// frames. The clock (00 "CLK", then hour, minute, day and month in BCD) can
// hold the bytes of a command (03 21 at 03:21, or minute 3 on the 21st), so
// each clock is taken out first, and one whose rest is still to come hides
// what follows it until it is whole.
#include <algorithm>
#include <string>

namespace orva::test {

class BusWrites {
public:
    void add(const std::string& bytes) {
        pending += bytes;
        // A long wait with nothing taken keeps only what a command may still
        // begin with.
        if (pending.size() > 4096) pending.erase(0, pending.size() - 16);
    }
    // Whether the line wrote `command` (outside a clock) since the last take
    // or clear; it and what came before it are taken.
    bool take(const std::string& command) {
        const size_t at = find(command);
        if (at == std::string::npos) return false;
        pending.erase(0, at + command.size());
        return true;
    }
    // Whether it is there, without taking it.
    bool holds(const std::string& command) { return find(command) != std::string::npos; }
    void clear() { pending.clear(); }

private:
    size_t find(const std::string& command) {
        static const std::string clock("\0CLK", 4);
        size_t whole = pending.size();
        for (size_t at = pending.find('\0'); at != std::string::npos; at = pending.find('\0', at)) {
            const size_t head = std::min(pending.size() - at, clock.size());
            if (pending.compare(at, head, clock, 0, head) != 0) {
                ++at;
            } else if (pending.size() - at < 8) {
                whole = at;
                break;
            } else {
                pending.erase(at, 8);
            }
        }
        const size_t found = pending.find(command);
        return found != std::string::npos && found + command.size() <= whole ? found : std::string::npos;
    }

    std::string pending;
};

}  // namespace orva::test
