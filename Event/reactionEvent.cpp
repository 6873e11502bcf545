/*
 * Builds reaction records and turns each into one INSERT for table Reakcje. Each setter fills who,
 * type, desc and number from a language text, and the action constructor picks a setter from a
 * register action code. getInsertSQL quotes every text through literal, so quotes inside a text
 * cannot end the SQL string.
 */
#include "Event/reactionEvent.h"

#include <string>

#include "IO/CFile.h"

namespace {

// Empty texts, not null texts: a reaction always stores its texts.
const ZTString kEmpty("");

// A text as an SQL string literal: between single quotes, inner quotes doubled.
std::string literal(const ZTString& text) {
    // For example, O'Brien becomes 'O''Brien', and an empty text becomes ''.
    std::string out = "'";
    for (char c : text.str()) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

reactionEvent::reactionEvent() : when(ZTString("now")), who(kEmpty), desc(kEmpty), descEx(kEmpty) {}

// Delegating first means an action outside the switch keeps the default's type -1 and empty texts.
reactionEvent::reactionEvent(int action, ZTString w) : reactionEvent() {
    switch (action) {
        case 1:
        case 2:
        case 128:
            setDelFailure(w);
            break;
        case 4:
            setAutoServe(w);
            break;
        case 16:
        case 32:
        case 256:
            setDelEvent(w);
            break;
        case 64:
            setDecode();
            break;
        default:
            break;
    }
}

reactionEvent::reactionEvent(const reactionEvent* other) : reactionEvent(*other) {}

// Resets number to -1 but leaves when and descEx as they were.
void reactionEvent::set(ZTString w, int t, int textNumber) {
    who = w;
    type = t;
    desc = CFile::getText(textNumber);
    number = -1;
}

// The second parameter is ignored; only the recipient is kept.
void reactionEvent::setSendSMS(ZTString recipient, ZTString) {
    who = "SYSTEM";
    type = SEND_SMS;
    desc = "SMS";
    descEx = recipient;
    number = -1;
}

// who is not touched, so it keeps its earlier value.
void reactionEvent::setDecode() {
    type = DECODE;
    desc = CFile::getText(45);
    number = -1;
}

void reactionEvent::setAutoServe(ZTString w) { set(w, AUTO_SERVE, 43); }
void reactionEvent::setSubNoActive() { set("SYSTEM", AUTO_SERVE, 51); }
void reactionEvent::setTimeConnect(ZTString w) { set(w, TIME_CONNECT, 46); }
void reactionEvent::setDelEvent(ZTString w) { set(w, DEL_EVENT, 44); }
void reactionEvent::setDelFailure(ZTString w) { set(w, DEL_FAILURE, 41); }
void reactionEvent::setSameCode(int n) { set("SYSTEM", SAME_CODE, n == 1 ? 7 : 31); }
void reactionEvent::setSameZone() { set("SYSTEM", SAME_ZONE, 8); }
void reactionEvent::setControlTest() { set("SYSTEM", CONTROL_TEST, 22); }
void reactionEvent::setControlZone() { set("SYSTEM", CONTROL_ZONE, 21); }

void reactionEvent::setDUVConnect(ZTString w, Date time, int n) {
    who = w;
    type = DUV_CONNECT;
    desc = CFile::getLine(86);
    descEx = time.toString(Date::YYYYMMDDhhmmss);
    number = n;
}

ZTString reactionEvent::getInsertSQL(int64_t eventId) const {
    // eventId, type and number are written as quoted decimal digits and need no escaping. With
    // event 42, type 4 and number -1 the row holds '42', '4' and '-1'. Any type, -1 included,
    // produces a statement here.
    std::string sql = "INSERT INTO Reakcje VALUES ('" + std::to_string(eventId) + "', " +
                      literal(when.toString(Date::YYYY_MM_DD_hh_mm_ss)) + ", " + literal(who) + ", '" +
                      std::to_string(type) + "', " + literal(desc) + ", " + literal(descEx) + ", '" +
                      std::to_string(number) + "');";
    return ZTString(sql);
}
