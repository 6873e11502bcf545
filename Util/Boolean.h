#pragma once
// Truth values as the database stores them: "true" and "false".
#include "Util/ZTString.h"

class Boolean {
public:
    virtual ~Boolean() = default;
    // True when the text, upper-cased, is "TRUE"; false for anything else.
    static bool parseBoolean(const ZTString& text);
    static ZTString toString(bool b);
};
