#pragma once
// normalEvent: a receiver report with a two-character code (cid 0): the
// "d0" (code at 16-17) and "d1"/"d5" (code at 18-19, ademco) records:
//   0-1 line (hex), 2-3 type, 4-11 DDMMhhmm, 12-15 account (hex).
// The code is looked up per account in Def, which gives the kind, the
// partition, the code this one restores and the description. For short
// account formats a record whose position 17 holds "0" keeps positions
// 12-16 in `temp` for the account and code fallbacks of the decoding.
// The code keeps its separators broken up ("||" cannot reach the workstation
// text); the Def lookup binds it as received.
#include "Event/CEvent.h"

class normalEvent : public CEvent {
public:
    normalEvent(ZTString record, bool recTime, bool ademco);
    // Defaults, the given line, cid 0, kiedy and systemTime now, temp "".
    explicit normalEvent(int line);
    // Defaults and a null temp.
    normalEvent() = default;
    normalEvent(DataBase::ResultStruct result, int index) : CEvent(result, index), temp("") {}
    normalEvent(const normalEvent& other) = default;
    ~normalEvent() override = default;

    SQLStatement getSQL_UpdateDecodeFailure() override;
    Event* clone() override { return new normalEvent(*this); }
    bool isDecodeFailure(Event* reference, bool sameCode) override;
    // Station (with the account fallback), then the code (with the code
    // fallback) and the partition name. True when the subscriber is active
    // or there is no station. A failed lookup raises OrvaException.
    bool onDecode(DataBase* db) override;
    SQLStatement getSQL_SameEventCard(Date since) override;
    SQLStatement getSQL_SameCode(int kind, int minutes) override;
    SQLStatement getSQL_SameZone(int minutes) override;
    SQLStatement getSQL_SubId() override;
    bool setSQL_SubId(DataBase::ResultStruct result) override;

    SQLStatement getSQL_Code();
    void setSQL_Code(DataBase::ResultStruct result);

    ZTString getTemp() const { return temp; }
    void setTemp(ZTString t) { temp = t; }

private:
    ZTString temp;
};
