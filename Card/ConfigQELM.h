#pragma once
// ConfigQELM: one record of a QELM module's record table (256 entries): the
// station ident, the module's own six-character ident and two timing values,
// with the record's upload state. Six blanks for the module ident mean an
// empty record; a blank record has ident 0, time 0 and nTime 1.
//
// Its wire text (without checksum), all hex in upper case, the widths being
// minimums: "IPC" number(%02X) ident(%04X) six ident characters (%02X each,
// 00 past the end) time(%02X) nTime(%X); a blank record 5 is
// IPC050000202020202020001.
#include "Util/ZTString.h"

// The upload state of an entry of either QELM table.
enum QelmRecordState {
    QELM_TO_SEND = 1,   // to be sent to the module
    QELM_CONFIRMED = 2, // sent and confirmed
    QELM_TO_CLEAR = 3,  // to be cleared in the module (no longer in the database)
};

class ConfigQELM {
public:
    ConfigQELM(int record, int ident, ZTString identQelm, int time, int nTime);
    // The blank record with this number.
    static ConfigQELM blank(int record) { return ConfigQELM(record, 0, kBlankIdent, 0, 1); }
    virtual ~ConfigQELM() = default;
    ConfigQELM(const ConfigQELM&) = default;
    ConfigQELM& operator=(const ConfigQELM&) = default;

    static constexpr const char* kBlankIdent = "      ";

    int getRecord() const { return record; }
    void setRecord(int r) { record = r; }
    int getIdent() const { return ident; }
    void setIdent(int i) { ident = i; }
    ZTString getIdentQelm() const { return identQelm; }
    void setIdentQelm(ZTString i) { identQelm = i; }
    int getTime() const { return time; }
    void setTime(int t) { time = t; }
    int getNTime() const { return nTime; }
    void setNTime(int n) { nTime = n; }
    int getState() const { return state; }
    void setState(int s) { state = s; }
    // The module ident is six blanks.
    bool isBlank() const { return identQelm.equals(ZTString(kBlankIdent)); }

    // Same record, ident, module ident, time and nTime; the state is not compared.
    bool equals(const ConfigQELM* other) const;
    ZTString getIPCText() const;

private:
    int record;
    int ident;
    ZTString identQelm;
    int time;
    int nTime;
    int state = QELM_TO_SEND;
};
