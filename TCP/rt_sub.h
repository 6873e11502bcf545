#pragma once
// rt_sub: the notice "SUB", a subscriber added (1), changed (3) or moved on
// the map (4). Building one from a kind and a text writes a program-log line.
#include "TCP/rt_baseObject.h"

class rt_sub : public rt_baseObject {
public:
    static constexpr const char* kName = "SUB";
    // Logs "rt_sub():: <kind> , <text>".
    rt_sub(int kind, ZTString text);
    // A copy logs nothing.
    explicit rt_sub(const rt_sub* source);
    rt_object* copy() const override { return new rt_sub(this); }
};
