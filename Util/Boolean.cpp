#include "Util/Boolean.h"

bool Boolean::parseBoolean(const ZTString& text) {
    ZTString copy(text);  // toUpperCase works in place; the caller's text stays as it was
    return copy.toUpperCase().equals(ZTString("TRUE"));
}

ZTString Boolean::toString(bool b) { return ZTString(b ? "true" : "false"); }
