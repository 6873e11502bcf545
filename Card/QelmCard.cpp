/*
 * Keeps a QELM module's settings: one general configuration string and two numbered tables of
 * records and MAC entries, each held by a QelmTable. setConfig fills them from the database, and
 * three atomic dirty flags mark what still has to be uploaded. onConfig sends each dirty part
 * after a "SUS" command and its pause: first the general string, then the record table, then the
 * MAC table. setStatus and setConfirm take the module's status lines and confirmations. The status
 * fields and the general string share statusGuard, while each table has its own lock.
 */
#include "Card/QelmCard.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "Card/CardExchange.h"
#include "DataBase/SQLStatement.h"
#include "Event/CEvent.h"
#include "IO/CRS.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Critical.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// What differs between the two tables.
ZTString wireText(const ConfigQELM& e) { return e.getIPCText(); }
ZTString wireText(const ConfigMacQELM& e) { return e.getMACText(); }
// The answer the module gives to an uploaded entry echoes its number in hex: record 10 expects
// "+0A", MAC entry 10 expects "mac00A".
ZTString expectedAnswer(const ConfigQELM& e) { return ZTString::format("+%02X", static_cast<unsigned>(e.getRecord())); }
ZTString expectedAnswer(const ConfigMacQELM& e) {
    return ZTString::format("mac%03X", static_cast<unsigned>(e.getRecord()));
}
ZTString label(const ConfigQELM& e) { return e.getIdentQelm(); }
ZTString label(const ConfigMacQELM& e) { return e.getMac(); }

// True only for a result that is not an error, has data, has at least one row and has at least
// `columns` columns.
bool hasRows(const DataBase::ResultStruct& r, int columns) {
    return !DataBase::isErrorResult(r) && r.result && r.nRow > 0 && r.nColumn >= columns;
}

}  // namespace

// One of the module's tables: entry n holds number n. The lock guards the
// entries; it is held for single steps only, never around a port exchange.
template <typename Entry>
class QelmTable {
public:
    // The table's size is fixed here: n blank entries, numbered 0 to n-1, which later calls
    // replace but never add to or remove.
    QelmTable(int size, const char* lockName, const char* mergeName, const char* clearName)
        : lock_(ZTString(lockName)), mergeName_(mergeName), clearName_(clearName) {
        for (int n = 0; n < size; ++n) entries_.push_back(std::make_unique<Entry>(Entry::blank(n)));
    }

    int size() const { return static_cast<int>(entries_.size()); }

    // Returns a copy, so the caller holds no reference into the table once the lock is released.
    // An n out of range throws from at().
    Entry get(int n) const {
        std::lock_guard<Critical> g(lock_);
        return *entries_.at(static_cast<size_t>(n));
    }

    // The entry goes to the slot its own record number names. A number outside the table throws
    // from at().
    void set(const Entry& entry) {
        std::lock_guard<Critical> g(lock_);
        entries_.at(static_cast<size_t>(entry.getRecord())) = std::make_unique<Entry>(entry);
    }

    // Every entry not to be cleared goes back to "to send".
    void resend() {
        std::lock_guard<Critical> g(lock_);
        for (auto& e : entries_) {
            if (e->getState() != QELM_TO_CLEAR) e->setState(QELM_TO_SEND);
        }
    }

    // Marks an entry confirmed.
    void confirm(int n) {
        std::lock_guard<Critical> g(lock_);
        // Numbers outside the table, such as one parsed from a stray confirmation, are ignored.
        if (n >= 0 && n < size()) entries_[static_cast<size_t>(n)]->setState(QELM_CONFIRMED);
    }

    // Entry n takes the first candidate numbered n when it differs; a
    // non-blank entry without a candidate is to be cleared.
    void merge(std::vector<std::unique_ptr<Entry>> candidates) {
        std::lock_guard<Critical> g(lock_);
        // first[n] is the index of the earliest candidate numbered n. Later duplicates and
        // out-of-range numbers are skipped, so with candidates numbered 3, 3, 7 only the first 3
        // and the 7 count.
        std::vector<int> first(entries_.size(), -1);
        for (size_t i = 0; i < candidates.size(); ++i) {
            const int n = candidates[i]->getRecord();
            if (n >= 0 && n < size() && first[static_cast<size_t>(n)] < 0) first[static_cast<size_t>(n)] = static_cast<int>(i);
        }
        for (int n = 0; n < size(); ++n) {
            std::unique_ptr<Entry>& held = entries_[static_cast<size_t>(n)];
            const int row = first[static_cast<size_t>(n)];
            if (row >= 0) {
                std::unique_ptr<Entry>& candidate = candidates[static_cast<size_t>(row)];
                // An equal candidate leaves the held entry untouched, along with its state, so an
                // unchanged row is not sent again.
                if (candidate->equals(held.get())) continue;
                ZTPrintStream::println("Set %s %d %s - NEW", mergeName_, n, label(*held).cstr());
                held = std::move(candidate);
            } else if (!held->isBlank()) {
                // Only marked here; upload replaces it with a blank entry on its next pass.
                held->setState(QELM_TO_CLEAR);
                ZTPrintStream::println("Set %s %d %s - DELETE", mergeName_, n, label(*held).cstr());
            }
        }
    }

    // One upload pass after "SUS": each entry to send, in order, at most
    // kEntriesPerPass of them. True when the last entry needed nothing
    // (the table is done).
    bool upload(CRS* port, int address) {
        int sent = 0;
        bool lastDone = false;
        for (int n = 0; n < size(); ++n) {
            Entry entry = Entry::blank(n);
            {
                std::lock_guard<Critical> g(lock_);
                std::unique_ptr<Entry>& held = entries_[static_cast<size_t>(n)];
                // The blank replaces the cleared entry before the state check, so a cleared slot
                // is sent only if a blank entry's state is "to send".
                if (held->getState() == QELM_TO_CLEAR) {
                    held = std::make_unique<Entry>(Entry::blank(n));
                    ZTPrintStream::println("Wyczyszczony rekord %s nr %d ", clearName_, n);
                }
                if (held->getState() != QELM_TO_SEND) {
                    // lastDone is set only when the final slot needs no sending. If the final slot
                    // is sent, this pass returns false, and a later pass that finds it confirmed
                    // ends the table.
                    lastDone = n == size() - 1;
                    continue;
                }
                entry = *held;
            }
            ZTString text = wireText(entry);
            text += QelmCard::getCRC(text);
            // The lock is not held during the exchange, so setConfirm, merge or set may change the
            // entry meanwhile.
            port->write(Card::getCommand(address, text), Card::addressed(address, expectedAnswer(entry)));
            {
                // Confirmed only as sent: an entry replaced meanwhile waits for its own turn.
                std::lock_guard<Critical> g(lock_);
                Entry& held = *entries_[static_cast<size_t>(n)];
                if (held.equals(&entry) && held.getState() == QELM_TO_SEND) held.setState(QELM_CONFIRMED);
            }
            // Hitting the per-pass cap throws, so the caller's dirty flag stays set and the next
            // configuration pass resumes with the entries still "to send".
            if (++sent >= QelmCard::kEntriesPerPass) ORVA_THROW(OrvaException, "Przerwanie konfiguracji");
        }
        return lastDone;
    }

    ~QelmTable() {
        std::lock_guard<Critical> g(lock_);
        entries_.clear();
    }

private:
    mutable Critical lock_;
    const char* mergeName_;
    const char* clearName_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The record table holds kRecords entries and the MAC table kMacEntries. Both begin blank until
// setConfig merges database rows into them.
QelmCard::QelmCard(int address, ZTString port)
    : records(std::make_unique<QelmTable<ConfigQELM>>(kRecords, "mutex arrayConfig::QelmCard", "ConfigArray", "qelm")),
      macs(std::make_unique<QelmTable<ConfigMacQELM>>(kMacEntries, "mutex arrayMacConfig::QelmCard", "ConfigMacArray",
                                                      "mac")) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_QELM);
}

QelmCard::~QelmCard() = default;

// A checksum over the characters from index 3 on. Each character is added modulo 256 and the sum
// is rotated left by one bit. For a 4-character text ending in 'A' (0x41): 7+0x41=0x48, rotated
// 0x90, giving "90X". Text of 3 characters or fewer gives "07X".
ZTString QelmCard::getCRC(const ZTString& text) {
    unsigned c = 7;
    for (int i = 3; i < text.length(); ++i) {
        c = (c + static_cast<unsigned>(text.charAt(i))) & 0xFF;
        c = ((c << 1) | (c >> 7)) & 0xFF;
    }
    return ZTString::format("%02XX", c);
}

// --- settings and tables ---

void QelmCard::setConfig(DataBase* db) {
    loadSettings(db);
    {
        CEvent::Lookup general(db, SQLStatement("SELECT value FROM config WHERE name='QUVER' AND kind=%d AND serial='%s';",
                                                {getAddress(), getSerial()}));
        setSQL_GeneralConfig(general.result());
    }
    {
        CEvent::Lookup table(db, SQLStatement("SELECT * from QELM WHERE card_address='%d' ORDER BY record_nr;",
                                              {getAddress()}));
        setSQL_ArrayConfig(table.result());
    }
    {
        CEvent::Lookup table(db, SQLStatement("SELECT * from tableMac WHERE card_address='%d';", {getAddress()}));
        setSQL_ArrayMacConfig(table.result());
    }
    // The MAC table's flag is not set here, because setSQL_ArrayMacConfig already sets it.
    dirtyGeneral.store(true);
    dirtyArray.store(true);
}

void QelmCard::setSQL_GeneralConfig(const DataBase::ResultStruct& result) {
    // A failed query keeps the current string. A query with no row falls back to
    // kDefaultGeneralConfig, which marks the card dirty only if the string changes.
    if (DataBase::isErrorResult(result)) return;
    setGeneralConfig(hasRows(result, 1) ? DataBase::cellText(result, 0, 0) : ZTString(kDefaultGeneralConfig));
}

void QelmCard::setSQL_ArrayConfig(const DataBase::ResultStruct& result) {
    // Set before the error check, so even a failed query uploads the table again with its current
    // contents.
    dirtyArray.store(true);
    if (DataBase::isErrorResult(result)) return;
    std::vector<std::unique_ptr<ConfigQELM>> rows;
    // Columns: card_address, module ident, ident, record number, time, nTime.
    const int count = hasRows(result, 6) ? result.nRow : 0;
    for (int row = 0; row < count; ++row) {
        // The record number comes first and is read from column 3. merge uses it to pick the slot.
        rows.push_back(std::make_unique<ConfigQELM>(Integer::parseInt(DataBase::cellText(result, row, 3)),
                                                    Integer::parseInt(DataBase::cellText(result, row, 2)),
                                                    DataBase::cellText(result, row, 1),
                                                    Integer::parseInt(DataBase::cellText(result, row, 4)),
                                                    Integer::parseInt(DataBase::cellText(result, row, 5))));
    }
    records->merge(std::move(rows));
}

void QelmCard::setSQL_ArrayMacConfig(const DataBase::ResultStruct& result) {
    dirtyArrayMac.store(true);
    if (DataBase::isErrorResult(result)) return;
    std::vector<std::unique_ptr<ConfigMacQELM>> rows;
    // Columns: card_address, entry number, MAC.
    const int count = hasRows(result, 3) ? result.nRow : 0;
    for (int row = 0; row < count; ++row) {
        rows.push_back(std::make_unique<ConfigMacQELM>(Integer::parseInt(DataBase::cellText(result, row, 1)),
                                                       DataBase::cellText(result, row, 2)));
    }
    macs->merge(std::move(rows));
}

// Both tables go back to "to send" whatever `dirty` is, while entries marked to clear keep that
// mark.
void QelmCard::setDirtyConfig(bool dirty) {
    dirtyGeneral.store(dirty);
    dirtyArray.store(dirty);
    dirtyArrayMac.store(dirty);
    records->resend();
    macs->resend();
}

bool QelmCard::isDirtyConfig() const { return dirtyGeneral.load() || dirtyArray.load() || dirtyArrayMac.load(); }

ZTString QelmCard::getGeneralConfig() const {
    std::lock_guard<std::mutex> g(statusGuard);
    return generalConfig;
}

void QelmCard::setGeneralConfig(const ZTString& text) {
    std::lock_guard<std::mutex> g(statusGuard);
    // An unchanged string leaves dirtyGeneral as it is.
    if (generalConfig.equals(text)) return;
    generalConfig = text;
    dirtyGeneral.store(true);
}

ConfigQELM QelmCard::getRecord(int n) const { return records->get(n); }

ConfigMacQELM QelmCard::getMacEntry(int n) const { return macs->get(n); }

void QelmCard::setRecord(const ConfigQELM& entry) { records->set(entry); }

void QelmCard::setMacEntry(const ConfigMacQELM& entry) { macs->set(entry); }

// --- upload ---

bool QelmCard::onConfig(CRS* port) {
    // Each step overwrites result, and every step shown returns true. If the record upload throws
    // at its per-pass cap, the MAC table is not reached in this call.
    bool result = true;
    if (dirtyGeneral.load()) result = onConfigGeneral(port);
    if (dirtyArray.load()) result = onConfigArray(port);
    if (dirtyArrayMac.load()) result = onConfigArrayMac(port);
    return result;
}

void QelmCard::suspend(CRS* port, orva::TimingName pauseSetting) {
    // Each upload starts with "SUS" and the named pause before the module is sent anything
    // further.
    port->write(Card::getCommand(getAddress(), ZTString("SUS")));
    orva::Clock::sleepMs(orva::Settings::get().timingMs(pauseSetting));
}

bool QelmCard::onConfigGeneral(CRS* port) {
    suspend(port, kGeneralPauseSetting);
    const ZTString text = ZTString("CFG") + getGeneralConfig();
    // Either letter case of the addressed "+XX" answer is accepted.
    CardExchange::write(port, Card::getCommand(getAddress(), text),
                        {Card::addressed(getAddress(), "+XX"), Card::addressed(getAddress(), "+xx")});
    // Cleared only once the write has returned.
    dirtyGeneral.store(false);
    return true;
}

bool QelmCard::onConfigArray(CRS* port) {
    suspend(port, kTablePauseSetting);
    // Dirty stays set until a pass reports the table done, so a table needing several passes is
    // resumed by later onConfig calls.
    if (records->upload(port, getAddress())) dirtyArray.store(false);
    return true;
}

bool QelmCard::onConfigArrayMac(CRS* port) {
    suspend(port, kTablePauseSetting);
    if (macs->upload(port, getAddress())) dirtyArrayMac.store(false);
    return true;
}

// --- what the module reports ---

void QelmCard::setStatus(const ByteArray& data) {
    // The layout is 23 hex digits and then a 3-character checksum: six MAC pairs, four IP pairs
    // and a 3-digit event counter.
    if (data.getLength() < 26) return;
    for (int i = 0; i < 23; ++i) {
        if (Integer::printableHexDigit(data[i]) < 0) {
            ZTPrintStream::println("QELM status: not hex digits, ignored");
            return;
        }
    }
    const ZTString digits = data.getString(0, 23);
    // The checksum covers "STT" plus the digits, but getCRC skips the first three characters, so
    // only the digits count.
    if (!getCRC(ZTString("STT") + digits).equals(data.getString(23, 26))) {
        ZTPrintStream::println("QELM status: wrong checksum, ignored");
        return;
    }
    std::vector<ZTString> pairs;
    for (int i = 0; i < 10; ++i) pairs.push_back(digits.substring(2 * i, 2 * i + 2));
    // The MAC keeps the hex pairs as they are, while each IP pair becomes a 3-digit decimal: "C0"
    // gives "192" and "0A" gives "010".
    const ZTString mac = ZTString::format("%s:%s:%s:%s:%s:%s", pairs[0].cstr(), pairs[1].cstr(), pairs[2].cstr(),
                                          pairs[3].cstr(), pairs[4].cstr(), pairs[5].cstr());
    const ZTString ip =
        ZTString::format("%03d.%03d.%03d.%03d", Integer::parseInt(pairs[6], 16), Integer::parseInt(pairs[7], 16),
                         Integer::parseInt(pairs[8], 16), Integer::parseInt(pairs[9], 16));
    // The counter is the last three digits in hex, so "0FF" gives 255.
    const int counter = Integer::parseInt(digits.substring(20, 23), 16);
    std::lock_guard<std::mutex> g(statusGuard);
    cardMac = mac;
    cardIp = ip;
    counterEvent = counter;
}

ZTString QelmCard::getStatus() const {
    std::lock_guard<std::mutex> g(statusGuard);
    return ZTString::format("##%s||%s||%d||$$", cardIp.cstr(), cardMac.cstr(), counterEvent);
}

void QelmCard::setConfirm(const ZTString& confirm) {
    // "XX" confirms the general configuration, and that upload is no longer pending.
    if (confirm.equals(ZTString("XX"))) {
        dirtyGeneral.store(false);
        return;
    }
    // "CC" is a confirmation word of its own, not record 204: read as a
    // number it would mark a pending record sent and it would never go out.
    if (confirm.equals(ZTString("CC"))) return;
    if (confirm.length() != 2) return;
    // Anything but two hex digits is no record number: ignored, and not worth
    // an exception's log line.
    const int hi = Integer::printableHexDigit(static_cast<char>(confirm.charAt(0)));
    const int lo = Integer::printableHexDigit(static_cast<char>(confirm.charAt(1)));
    if (hi < 0 || lo < 0) return;
    // Two hex digits name a record: "1F" confirms record 31.
    records->confirm(hi * 16 + lo);
}

void QelmCard::setLastIdent(ZTString text) {
    // Ten characters: four taken as they are, then up to six decoded from hex pairs. Positions
    // with no input stay '-'.
    std::string ident = "----------";
    const int length = text.length();
    if (length > 16) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, 16);
    // After the first four characters, the rest must come in pairs: length 5 throws, length 8
    // fills positions 4 and 5, and length 3 copies three characters.
    if (length > 4 && (length - 4) % 2 != 0) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, length);
    for (int i = 0; i < 4 && i < length; ++i) ident[static_cast<size_t>(i)] = static_cast<char>(text.charAt(i));
    // Each two hex digits from index 4 on give one character, at positions 4 to 9.
    for (int i = 4, at = 4; i + 1 < length; i += 2, ++at)
        ident[static_cast<size_t>(at)] = static_cast<char>(Integer::parsePrintableHex(text.substring(i, i + 2)));
    BaseCard::setLastIdent(ZTString(ident));
}

ZTString QelmCard::getCardIp() const {
    std::lock_guard<std::mutex> g(statusGuard);
    return cardIp;
}

void QelmCard::setCardIp(const ZTString& ip) {
    std::lock_guard<std::mutex> g(statusGuard);
    cardIp = ip;
}

ZTString QelmCard::getCardMac() const {
    std::lock_guard<std::mutex> g(statusGuard);
    return cardMac;
}

void QelmCard::setCardMac(const ZTString& mac) {
    std::lock_guard<std::mutex> g(statusGuard);
    cardMac = mac;
}

int QelmCard::getCounterEvent() const {
    std::lock_guard<std::mutex> g(statusGuard);
    return counterEvent;
}

void QelmCard::setCounterEvent(int counter) {
    std::lock_guard<std::mutex> g(statusGuard);
    counterEvent = counter;
}
