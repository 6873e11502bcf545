/*
 * Turns a QELM module's connection report into an event. The line constructor stamps line and
 * time. Each public operation passes a fixed Condition to apply, which reads the account, checks
 * the station with getDefSQL and fills kind, obsl, codes and text. A restore's grupa carries its
 * failure's XYZ: "007" restores "006" and "009" restores "008". isDecodeFailure and
 * getSQL_UpdateDecodeFailure match restores to earlier failures of the same station by that code.
 */
#include "Event/qelmEvent.h"

#include "IO/CFile.h"
#include "Util/CException.h"
#include "Util/Integer.h"

qelmEvent::qelmEvent() = default;

// One reading of now feeds both kiedy and systemTime, so they are equal; the format is left as it
// is.
qelmEvent::qelmEvent(int line) {
    const Date now(ZTString("now"));
    setLine(line);
    setWhen(now);
    setSystemTime(now);
}

qelmEvent::qelmEvent(DataBase::ResultStruct result, int index) : CEvent(result, index) {}

qelmEvent::qelmEvent(const qelmEvent& other) : CEvent(other) {}

Event* qelmEvent::clone() { return new qelmEvent(*this); }

bool qelmEvent::onDecode(DataBase* db) {
    // Format 10 is what apply gives when the station is unknown, so no subscriber lookup is run.
    if (getFormat() == 10) {
        setSubId(-1);
        return true;
    }
    Lookup lookup(db, getSQL_SubId());
    return setSQL_SubId(lookup.result());
}

bool qelmEvent::isDecodeFailure(Event* reference, bool sameCode) {
    if (!reference || !CEvent::isDecodeFailure(reference, sameCode)) return false;
    const ZTString restores = reference->getDecode();
    // For example, a restore with grupa "006" ends a failure with XYZ "006". An empty grupa never
    // matches, and the line is not compared.
    if (restores.length() > 0 && getXYZ().equals(restores)) return true;
    if (sameCode && reference->getId() == getId()) return true;
    if (sameCode && getXYZ().equals(reference->getXYZ())) return true;
    return false;
}

SQLStatement qelmEvent::getSQL_UpdateDecodeFailure() {
    // Matches by ident, not line, and by the XYZ equal to this event's grupa. It keeps obsl's low
    // four bits and adds 16, but only where obsl had no higher bit: 0 becomes 16, while a row
    // already at 16 fails the WHERE.
    return SQLStatement("UPDATE Zdarzenie SET obsl=(obsl&%d)|%d WHERE ident='%d' AND XYZ='%s' AND obsl=(obsl&%d);",
                        {15, 16, getIdent(), getDecode(), 15});
}

SQLStatement qelmEvent::getDefSQL() {
    return SQLStatement("SELECT ident FROM stacje WHERE ident='%d';", {getIdent()});
}

bool qelmEvent::setDefSQL(DataBase::ResultStruct result) {
    requireData(result, "module station");
    // No row, or no result at all, gives true and leaves the format unchanged.
    if (result.nRow <= 0 || !result.result) return true;
    setFormat(11);
    return false;
}

void qelmEvent::apply(DataBase* db, ZTString message, const Condition& c, bool lenientAccount) {
    ZTString detail = message;
    if (lenientAccount) {
        try {
            // For example, "00A1 retry" gives ident 161 and detail " retry". If parsing fails,
            // ident keeps its value and the detail stays the whole message.
            const int account = Integer::parseInt(message.substring(0, 4), 16);
            detail = message.substring(4);
            setIdent(account);
        } catch (const CException&) {
            // An unreadable account still reports the attempt, with the whole
            // message shown.
        }
    } else {
        // Here an exception leaves apply before setIdent, so the event stays unchanged.
        const int account = Integer::parseInt(message.substring(0, 4), 16);
        detail = message.substring(4);
        setIdent(account);
    }

    bool known;
    {
        Lookup lookup(db, getDefSQL());
        known = lookup.result().nRow > 0;
    }
    // The detail comes from the module: it must not fake the separators of
    // the workstation text.
    const ZTString shown = breakSeparators(detail);
    if (known) {
        setFormat(11);
        setKind(c.kind);
        setServe(c.obsl);
        setXYZ(c.xyz);
        setDecode(c.grupa);
        setText(ZTString::format("%s (%s)", CFile::getText(c.knownText).cstr(), shown.cstr()));
    } else {
        // An unknown station gets no XYZ or grupa, so it takes no part in failure pairing.
        setFormat(10);
        setKind(7);
        setServe(18);
        setText(ZTString::format("%s (%s)", CFile::getText(c.unknownText).cstr(), shown.cstr()));
    }
}

void qelmEvent::setFailConnectToQELM(DataBase* db, ZTString message) {
    apply(db, message, {4, 0, "006", "00", 66, 65}, false);
}

void qelmEvent::setRestoreConnectToQELM(DataBase* db, ZTString message) {
    apply(db, message, {5, 18, "007", "006", 68, 67}, false);
}

void qelmEvent::setFailConnectQELMToCentral(DataBase* db, ZTString message) {
    apply(db, message, {4, 0, "008", "00", 70, 69}, false);
}

void qelmEvent::setRestoreConnectQELMToCentral(DataBase* db, ZTString message) {
    apply(db, message, {5, 18, "009", "008", 72, 71}, false);
}

void qelmEvent::setTryConnectQELMToORVA(DataBase* db, ZTString message) {
    apply(db, message, {7, 18, "00A", "00", 74, 73}, true);
}
