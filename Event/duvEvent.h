#pragma once
// duvEvent: one input of a picture device (a video-verification device).
// Before decoding it is line 200, format 20 (station not identified), kind
// 22. Decoding finds the device's station in DUV_index, translates the input
// into the codes of the station's own format through DUV_def, and decodes
// those codes exactly as a Contact ID or two-character code report of that
// station would, through a copy of that class. From then on it carries the
// station's format in cid and takes part in the pair test through the same
// class. An input that DUV_def switches off still counts, but needs nothing
// (obsl 18).
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

class duvEvent : public CEvent {
public:
    // Defaults and a null device id.
    duvEvent();
    // Defaults (systemTime now), then line 200, kiedy = when, cid 20, the
    // input, the device id and kind 22.
    duvEvent(Date when, ZTString duvId, int input);
    duvEvent(const duvEvent& other);
    ~duvEvent() override = default;

    Event* clone() override;
    // Station, input codes, then the decoding of the station's format (see
    // the .cpp). True when there is nothing to decode; otherwise the copy's
    // answer. A failed query raises.
    bool onDecode(DataBase* db) override;
    // The pair test of the station's format (cid 1 or 0); false otherwise.
    bool isDecodeFailure(Event* reference, bool sameCode) override;

    // Copies every field of `other` into this event except cid: the reaction,
    // id, linia, kiedy, ident, abonent_id, kind, text, obsl, kiedyobsl, kto,
    // Q, XYZ, SS, CCC, grupa, ccctype, strefa, wejscie, systemTime and the
    // special flag.
    void update(Event& other);

    SQLStatement getSQL_Ident();
    // A row: ident and cid from it. No row: text 84 with the device id in
    // parentheses, ident 0, abonent_id -1, kind 7. Raises OrvaException for
    // the error-shaped result.
    void setSQL_Ident(DataBase::ResultStruct result);
    SQLStatement getDefSQL();
    // A row: Q, XYZ, SS, CCC and active. No row: XYZ the input as three
    // hexadecimal digits, text 10, kind 7, inactive. Raises OrvaException for
    // the error-shaped result.
    void setDefSQL(DataBase::ResultStruct result);

    ZTString getDuvId() const { return duvId; }
    void setDuvId(ZTString id) { duvId = id; }
    int getInput() const { return input; }
    void setInput(int v) { input = v; }
    bool getActive() const { return active; }
    void setActive(bool v) { active = v; }

private:
    // A new event of the station's format (cid 1 or 0) holding this event's
    // stored fields, or none for any other format.
    CEvent* formatCopy() const;

    ZTString duvId;
    int input = 0;
    bool active = false;
};
