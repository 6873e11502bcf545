#pragma once
// ConfigMacQELM: one entry of a QELM module's MAC table (260 entries): a MAC
// address of twelve hex digits, "000000000000" for an empty entry, with the
// entry's upload state (QelmRecordState).
//
// Its wire text (without checksum): "MAC", the entry number as %03X, then the
// MAC text as stored; an empty entry 7 is MAC007000000000000.
#include "Card/ConfigQELM.h"
#include "Util/ZTString.h"

class ConfigMacQELM {
public:
    ConfigMacQELM(int record, ZTString mac);
    // The empty entry with this number.
    static ConfigMacQELM blank(int record) { return ConfigMacQELM(record, kEmptyMac); }
    virtual ~ConfigMacQELM() = default;
    ConfigMacQELM(const ConfigMacQELM&) = default;
    ConfigMacQELM& operator=(const ConfigMacQELM&) = default;

    static constexpr const char* kEmptyMac = "000000000000";

    int getRecord() const { return record; }
    void setRecord(int r) { record = r; }
    ZTString getMac() const { return mac; }
    void setMac(ZTString m) { mac = m; }
    int getState() const { return state; }
    void setState(int s) { state = s; }
    bool isBlank() const { return mac.equals(ZTString(kEmptyMac)); }

    // Same MAC text and number; the state is not compared.
    bool equals(const ConfigMacQELM* other) const;
    ZTString getMACText() const;

private:
    int record;
    ZTString mac;
    int state = QELM_TO_SEND;
};
