#pragma once
// gsmEvent: what a standalone GSM module received: an SMS (kind 30) or an
// incoming call (kind 31). It needs no operator (obsl 18); its decoding binds
// it to the station whose GSM number matches.
//
// strefa holds the number as matched against table Tel (the stored form when
// the GSM card found one); for an SMS, wejscie holds the module's time of the
// message. The sender's texts come from outside the centre, so the message
// and both numbers have their "||", "##" and "$$" broken up before they are
// kept. The station lookup still binds the stored number as the card gave
// it, so a number stored with such characters finds its station.
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/CData.h"
#include "Util/ZTString.h"

class gsmEvent : public CEvent {
public:
    gsmEvent();
    // The module's address, kiedy and systemTime one reading of now, cid 12.
    explicit gsmEvent(int line);
    gsmEvent(const gsmEvent& other);
    ~gsmEvent() override = default;

    Event* clone() override;
    // Station lookup by the stored number as given (strefa holds its
    // broken-up form); always true. A failed query raises.
    bool onDecode(DataBase* db) override;

    void setSMS(ZTString message, ZTString number, ZTString storedNumber, CData time);
    // Whether an SMS event of this one's text (its sender, text and the
    // module's time) is stored since `minutes` before this event's time;
    // with one, *secondsBefore (when given) is how many seconds before this
    // event's time the latest of them was stored (by the stored seconds, 0
    // at least). A failed query raises.
    bool isStoredSince(DataBase* db, int minutes, int64_t* secondsBefore = nullptr);
    void setCallGSM(ZTString number, ZTString storedNumber);

    SQLStatement getSubIdSQL();
    // With a row: ident and abonent_id from the first one; without: nothing.
    // Raises OrvaException for the error-shaped result.
    void setSubIdSQL(DataBase::ResultStruct result);
};
