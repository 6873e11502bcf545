/*
 * Holds one QELM record and renders it as IPC wire text; equality ignores the upload state.
 */
#include "Card/ConfigQELM.h"

#include <string>

ConfigQELM::ConfigQELM(int record_, int ident_, ZTString identQelm_, int time_, int nTime_)
    : record(record_), ident(ident_), identQelm(identQelm_.isNull() ? ZTString("") : identQelm_), time(time_),
      nTime(nTime_) {}

bool ConfigQELM::equals(const ConfigQELM* other) const {
    return other && ident == other->ident && identQelm.equals(other->identQelm) && record == other->record &&
           time == other->time && nTime == other->nTime;
}

ZTString ConfigQELM::getIPCText() const {
    std::string text = ZTString::format("IPC%02X%04X", static_cast<unsigned>(record), static_cast<unsigned>(ident)).str();
    // Only the first six characters of the module ident are written, each as two hex digits.
    for (int i = 0; i < 6; ++i) text += ZTString::format("%02X", identQelm.charAt(i)).str();
    // nTime has no width, so values above 15 add digits: nTime 16 gives "10".
    text += ZTString::format("%02X%X", static_cast<unsigned>(time), static_cast<unsigned>(nTime)).str();
    return ZTString(text);
}
