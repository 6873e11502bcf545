#pragma once
// reactionEvent: what the server or an operator did about one event (an SMS
// sent, a restore received, a handling, a suppressed repeat, a picture-device
// connection, a supervision). A plain value, copied freely, stored as one row
// of table Reakcje beside the number of its event:
//   event id, when ("YYYY-MM-DD hh:mm:ss"), who, type, desc, descEx, number.
// Type -1 means "no reaction": nothing is stored for it.
#include <cstdint>

#include "Util/Date.h"
#include "Util/ZTString.h"

class reactionEvent {
public:
    // ReactionType values.
    enum Type {
        NONE = -1,
        SEND_SMS = 2,
        DECODE = 3,
        AUTO_SERVE = 4,
        TIME_CONNECT = 5,
        DEL_EVENT = 6,
        DEL_FAILURE = 7,
        SAME_CODE = 8,
        SAME_ZONE = 9,
        DUV_CONNECT = 10,
        CONTROL_TEST = 11,
        CONTROL_ZONE = 12,
    };

    // Now, type -1, number -1, empty texts.
    reactionEvent();
    // The reaction of a register action (1, 2, 128: failure removed; 4:
    // handled; 16, 32, 256: event removed; 64: restore received, who stays
    // empty); any other action gives type -1.
    reactionEvent(int action, ZTString who);
    explicit reactionEvent(const reactionEvent* other);
    reactionEvent(const reactionEvent&) = default;
    reactionEvent& operator=(const reactionEvent&) = default;
    virtual ~reactionEvent() = default;

    Date getWhen() const { return when; }
    ZTString getWho() const { return who; }
    int getType() const { return type; }
    ZTString getDesc() const { return desc; }
    ZTString getDescEx() const { return descEx; }
    int getNumber() const { return number; }

    void setWhen(Date d) { when = d; }
    void setWho(ZTString w) { who = w; }
    void setType(int t) { type = t; }
    void setDesc(ZTString d) { desc = d; }
    void setDescEx(ZTString d) { descEx = d; }
    void setNumber(int n) { number = n; }

    // who "SYSTEM", type 2, desc "SMS", descEx the recipient (the message is not kept).
    void setSendSMS(ZTString recipient, ZTString message);
    void setDecode();
    void setAutoServe(ZTString who);
    void setSubNoActive();
    void setTimeConnect(ZTString who);
    void setDelEvent(ZTString who);
    void setDelFailure(ZTString who);
    // Text 7 for n == 1 (same code), text 31 otherwise (same failure).
    void setSameCode(int n);
    void setSameZone();
    // descEx is the connection time as YYYYMMDDhhmmss.
    void setDUVConnect(ZTString who, Date time, int number);
    void setControlTest();
    void setControlZone();

    // "INSERT INTO Reakcje VALUES ('%d', '%s', '%s', '%d', '%s', '%s', '%d');"
    // with every text as an SQL literal (inner quotes doubled).
    ZTString getInsertSQL(int64_t eventId) const;

private:
    void set(ZTString w, int t, int textNumber);

    Date when;
    ZTString who;
    int type = NONE;
    ZTString desc;
    ZTString descEx;
    int number = -1;
};
