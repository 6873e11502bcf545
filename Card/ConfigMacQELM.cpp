/*
 * Stores one MAC-table entry and keeps a null MAC as an empty text. Entry 26 prints as MAC01A,
 * then the MAC.
 */
#include "Card/ConfigMacQELM.h"

ConfigMacQELM::ConfigMacQELM(int record_, ZTString mac_) : record(record_), mac(mac_.isNull() ? ZTString("") : mac_) {}

bool ConfigMacQELM::equals(const ConfigMacQELM* other) const {
    return other && mac.equals(other->mac) && record == other->record;
}

ZTString ConfigMacQELM::getMACText() const {
    return ZTString::format("MAC%03X%s", static_cast<unsigned>(record), mac.cstr());
}
