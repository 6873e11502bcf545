#pragma once
// qelmEvent: a connection report of the QELM Ethernet monitoring module,
// about the station whose account the module's message names: the link to
// the module failed or came back, the module's link to the centre failed or
// came back, or the module is trying to reach the server.
//
// The receiver line constructs one with the card's address and calls exactly
// one module operation with the line's database and the module message (four
// hexadecimal digits of the account, then a detail shown in parentheses).
// With a known station the event has format 11; a failure awaits its restore
// and the restore names the failure's code in grupa. Without a station the
// event is a plain warning of format 10.
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/ZTString.h"

class qelmEvent : public CEvent {
public:
    qelmEvent();
    // The line, kiedy and systemTime one reading of now; cid stays 2 until a
    // module operation sets it.
    explicit qelmEvent(int line);
    qelmEvent(DataBase::ResultStruct result, int index);
    qelmEvent(const qelmEvent& other);
    ~qelmEvent() override = default;

    Event* clone() override;
    // Format 10 (no station): abonent_id -1 and true, no query. Otherwise the
    // station lookup; false for an inactive subscriber. A failed query raises.
    bool onDecode(DataBase* db) override;
    // Same ident, then: the reference restores this event's code; or
    // (sameCode) the same id or the same XYZ.
    bool isDecodeFailure(Event* reference, bool sameCode) override;
    SQLStatement getSQL_UpdateDecodeFailure() override;

    // The module operations. The first four raise StringIndexOutOfBounds-
    // Exception for a message shorter than four characters and
    // NumberFormatException when those are no hexadecimal number; the event
    // then keeps its constructor values. setTryConnectQELMToORVA keeps the
    // whole message and ident 0 instead. A failed station check raises
    // OrvaException: a report whose station cannot be checked is not made
    // into an event, so the line does not acknowledge it.
    void setFailConnectToQELM(DataBase* db, ZTString message);
    void setRestoreConnectToQELM(DataBase* db, ZTString message);
    void setFailConnectQELMToCentral(DataBase* db, ZTString message);
    void setRestoreConnectQELMToCentral(DataBase* db, ZTString message);
    void setTryConnectQELMToORVA(DataBase* db, ZTString message);

    SQLStatement getDefSQL();
    // True for a result without rows; with rows cid 11 and false. Raises
    // OrvaException for the error-shaped result.
    bool setDefSQL(DataBase::ResultStruct result);

private:
    struct Condition {
        int kind;
        int obsl;
        const char* xyz;
        const char* grupa;
        int knownText;
        int unknownText;
    };
    void apply(DataBase* db, ZTString message, const Condition& c, bool lenientAccount);
};
