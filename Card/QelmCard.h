#pragma once
// QelmCard: the QELM Ethernet module on a card chain (kind 5). Besides what
// every card-bus card has, the server keeps three things for it and uploads
// them to the module:
//   - the general configuration text, which ends in its own checksum;
//   - the record table, 256 ConfigQELM entries (station ident, module ident,
//     two timing values), entry n holding record n;
//   - the MAC table, 260 ConfigMacQELM entries.
// Each entry has its upload state (QelmRecordState). The tables are merged
// from the database (setConfig) and uploaded in paced passes (onConfig); the
// module's status, confirmations and link reports are taken in (setStatus,
// setConfirm, setLastIdent).
//
// Wire messages, each after the module's address byte:
//   "SUS"                          suspend; no answer
//   "CFG" + general configuration  answered "+XX" (or "+xx")
//   record text + checksum         answered "+" and the number (%02X)
//   MAC text + checksum            answered "mac" and the number (%03X)
// The checksum (getCRC) of a text skips its three-letter word: c = 7; per
// byte c = rotate-left-1(c + byte) in 8 bits; printed "%02XX".
//
// Status answer data, 26 ASCII bytes: 0-11 the MAC (six hex pairs), 12-19
// the IPv4 address (four hex pairs), 20-22 the event counter (three hex
// digits), 23-25 the checksum of bytes 0-22.
//
// Threads: setConfig runs under the line's port lock (the line's settings
// step takes it), like the passes, so a merge never frees an entry a pass is
// sending; each table has its own lock besides, taken inside the port lock
// and never around a database call or a port exchange. The status fields
// have a small lock of their own, so a workstation reading the status never
// sees half of one.
#include <atomic>
#include <memory>
#include <mutex>

#include "Card/BaseCard.h"
#include "Card/ConfigMacQELM.h"
#include "Card/ConfigQELM.h"
#include "platform/Settings.h"

template <typename Entry>
class QelmTable;

class QelmCard : public BaseCard {
public:
    QelmCard(int address, ZTString port);
    ~QelmCard() override;

    static constexpr int kRecords = 256;
    static constexpr int kMacEntries = 260;
    // Used when the database holds no general configuration for the module:
    // 53 characters of settings and their checksum.
    static constexpr const char* kDefaultGeneralConfig = "0000000000000000000000000000032323232323232323232323273X";
    // Named waits (settings [timing]) with their defaults in milliseconds.
    static constexpr const char* kGeneralPauseSetting = "qelm_general_pause";  // 2000: after "SUS", before "CFG"
    static constexpr const char* kTablePauseSetting = "qelm_table_pause";      // 300: after "SUS", before a table
    // Entries sent in one pass before it interrupts itself.
    static constexpr int kEntriesPerPass = 11;

    // The checksum of a wire text (its first three characters skipped).
    static ZTString getCRC(const ZTString& text);

    // --- settings and tables ---
    // The card's own settings, then the general configuration (config row
    // 'QUVER' of this address and port), the record table (QELM) and the MAC
    // table (tableMac); sets the general and record flags. A query that
    // fails raises OrvaException, a cell that is no number
    // NumberFormatException; the tables merged before it stay merged.
    void setConfig(DataBase* db) override;
    // The merges. General: no row gives the default text; a different text
    // is stored and marked. Tables: entry n takes the first row numbered n
    // when it differs from it (and is marked to send); a non-blank entry
    // without a row is marked to clear; rows outside the table are ignored.
    // A failed query's result changes nothing; a bad cell raises before
    // anything changes.
    void setSQL_GeneralConfig(const DataBase::ResultStruct& result);
    void setSQL_ArrayConfig(const DataBase::ResultStruct& result);
    void setSQL_ArrayMacConfig(const DataBase::ResultStruct& result);

    // All three flags; every entry that is not to be cleared goes back to
    // "to send" (an entry to be cleared still goes out blank, never with the
    // data that left the database).
    void setDirtyConfig(bool dirty) override;
    bool isDirtyConfig() const override;
    ZTString getGeneralConfig() const;
    // Stores a text that differs from the current one and marks it.
    void setGeneralConfig(const ZTString& text);
    bool isDirtyGeneral() const { return dirtyGeneral.load(); }
    bool isDirtyArray() const { return dirtyArray.load(); }
    bool isDirtyArrayMac() const { return dirtyArrayMac.load(); }
    void setDirtyGeneral(bool d) { dirtyGeneral.store(d); }
    void setDirtyArray(bool d) { dirtyArray.store(d); }
    void setDirtyArrayMac(bool d) { dirtyArrayMac.store(d); }
    // Copies of one entry (number in range).
    ConfigQELM getRecord(int n) const;
    ConfigMacQELM getMacEntry(int n) const;
    // Replaces an entry by a copy of `entry` (its number in range).
    void setRecord(const ConfigQELM& entry);
    void setMacEntry(const ConfigMacQELM& entry);

    // --- upload ---
    // Runs the passes whose flags are set (general, records, MACs) and gives
    // the last one's result, or true when none ran. Raises OrvaException
    // when an answer is missing or wrong ("Comm timeout", or the port's
    // wrong-answer text), and "Przerwanie konfiguracji" after the eleventh
    // entry of a pass: the rest waits for a later call.
    bool onConfig(CRS* port) override;
    // "SUS", the general pause, then "CFG" and the text; clears its flag.
    bool onConfigGeneral(CRS* port);
    // "SUS", the table pause, then each entry to send (an entry to clear
    // first becomes the blank entry of its number); the flag is cleared by
    // a pass that found the table's last entry already done.
    bool onConfigArray(CRS* port);
    bool onConfigArrayMac(CRS* port);

    // --- what the module reports ---
    // A status answer's 26 data bytes; ignored unless bytes 0-22 are hex
    // digits and bytes 23-25 their checksum.
    void setStatus(const ByteArray& data);
    // "##<ip>||<mac>||<counter>||$$".
    ZTString getStatus() const;
    // "XX": the general configuration is confirmed; "CC": nothing; two hex
    // digits: that record is confirmed; anything else is ignored.
    void setConfirm(const ZTString& confirm);
    // A link report's ident: four ident digits, then hex pairs each standing
    // for one character of the module ident, stored as "IIII" and up to six
    // characters ("-" where the report is short). A report of more than 16
    // characters, or with an odd part after the fourth, raises
    // StringIndexOutOfBoundsException, a pair that is no hex number
    // NumberFormatException; the last ident then stays.
    void setLastIdent(ZTString text) override;

    ZTString getCardIp() const;
    void setCardIp(const ZTString& ip);
    ZTString getCardMac() const;
    void setCardMac(const ZTString& mac);
    int getCounterEvent() const;
    void setCounterEvent(int counter);

private:
    // The first bytes of a pass: "SUS" and the pause.
    void suspend(CRS* port, orva::TimingName pauseSetting);

    std::atomic<bool> dirtyGeneral{true};
    std::atomic<bool> dirtyArray{true};
    std::atomic<bool> dirtyArrayMac{true};
    std::unique_ptr<QelmTable<ConfigQELM>> records;
    std::unique_ptr<QelmTable<ConfigMacQELM>> macs;

    mutable std::mutex statusGuard;  // the texts and the counter below
    ZTString generalConfig{""};
    ZTString cardIp{"000.000.000.000"};
    ZTString cardMac{"00:00:00:00:00:00"};
    int counterEvent = 0;
};
