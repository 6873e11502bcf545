#pragma once
// cidEvent: a receiver report in the Contact ID format (cid 1). Built from
// a "d2"/"d6" receiver record:
//   0-1 line (hex), 2-3 type, 4-11 DDMMhhmm, 12-15 account (hex),
//   16 qualifier Q, 17-19 code XYZ, 20-21 partition SS, 22-24 zone/user CCC.
// Decoded against KodyCID, UserCodeCID, tableZone, Def and the station.
// The code fields keep their separators broken up ("||" cannot reach the
// workstation text); the code-table lookups bind them as received.
#include "Event/CEvent.h"

class cidEvent : public CEvent {
public:
    // From a receiver record; a record shorter than 25 characters raises
    // StringIndexOutOfBoundsException, a bad number NumberFormatException.
    // With recTime false the event time is the time of construction.
    cidEvent(ZTString record, bool recTime);
    // Defaults, the given line, cid 1, kiedy and systemTime now.
    explicit cidEvent(int line);
    cidEvent() = default;
    cidEvent(DataBase::ResultStruct result, int index) : CEvent(result, index) {}
    cidEvent(const cidEvent& other) = default;
    ~cidEvent() override = default;

    SQLStatement getSQL_UpdateDecodeFailure() override;
    Event* clone() override { return new cidEvent(*this); }
    bool isDecodeFailure(Event* reference, bool sameCode) override;
    // Code table, user codes, partition and zone names, then the station,
    // whose verdict comes last. True when the subscriber is active or there
    // is no station. A failed lookup raises OrvaException.
    bool onDecode(DataBase* db) override;
    SQLStatement getSQL_SameEventCard(Date since) override;
    SQLStatement getSQL_SameCode(int kind, int minutes) override;
    SQLStatement getSQL_SameZone(int minutes) override;
    // abonent_id, the station's type and active, by the station's ident.
    SQLStatement getSQL_SubId() override;
    bool setSQL_SubId(DataBase::ResultStruct result) override;

    SQLStatement getSQL_Code();
    SQLStatement getSQL_UserCode();
    void setSQL_Code(DataBase::ResultStruct result, bool userCode);
    SQLStatement getSQL_DescCCC();
    void setSQL_DescCCC(DataBase::ResultStruct result);

    // The Def type that names CCC for a ccctype: 1 -> 1, 2 and 3 -> 2,
    // 4 -> 3, otherwise -1 (no row).
    static int defType(int ccctype);
};
