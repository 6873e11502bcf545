/*
 * Fills events from a GSM module, an SMS or an incoming call, and binds them to a station by phone
 * number. setSMS and setCallGSM set the text, kind and obsl 18, and keep the number in strefa.
 * onDecode then looks that number up in Tel unless it is empty. isStoredSince searches Zdarzenie
 * for an SMS event with the same text, which carries the sender, the message and the module's
 * time, so one message received twice matches itself.
 */
#include "Event/gsmEvent.h"

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"

gsmEvent::gsmEvent() = default;

gsmEvent::gsmEvent(int line) {
    const Date now(ZTString("now"));
    setLine(line);
    setWhen(now);
    setFormat(12);
    setSystemTime(now);
}

gsmEvent::gsmEvent(const gsmEvent& other) : CEvent(other) {}

Event* gsmEvent::clone() { return new gsmEvent(*this); }

void gsmEvent::setSMS(ZTString message, ZTString number, ZTString storedNumber, CData time) {
    // The module's time is part of the text, so the repeat test in isStoredSince sees two sends of
    // the same words at different times as different texts.
    const ZTString when = time.toString(0);
    setText(ZTString::format("%s: <%s> %s (%s)", CFile::getText(80).cstr(), breakSeparators(number).cstr(),
                             breakSeparators(message).cstr(), when.cstr()));
    setFormat(12);
    setKind(30);
    setServe(18);
    setReceived(Received::DescSS, storedNumber);
    setDescCCC(ZTString(time.TimeFormat(0)));
}

bool gsmEvent::isStoredSince(DataBase* db, int minutes, int64_t* secondsBefore) {
    Lookup stored(db, SQLStatement("SELECT kiedy FROM Zdarzenie WHERE kiedy>='%s' AND kind=30 AND text='%s' "
                                   "ORDER BY kiedy DESC LIMIT 1;",
                                   {minutesBefore(getWhen(), minutes), getText()}));
    if (!stored.hasRow()) return false;
    if (secondsBefore) {
        int64_t before = 0;
        try {
            const Date at(DataBase::cellText(stored.result(), 0, 0));
            const int64_t storedAt = at.makeTime();
            // A stored time that makeTime cannot convert (negative) leaves 0. For example, this
            // event at 12:00:30 and a stored one at 12:00:00 give 30.
            if (storedAt >= 0) before = getWhen().makeTime() - storedAt;
        } catch (NumberFormatException&) {
            // A time that cannot be read: as if stored now.
        }
        *secondsBefore = before > 0 ? before : 0;
    }
    return true;
}

void gsmEvent::setCallGSM(ZTString number, ZTString storedNumber) {
    ZTPrintStream::println("setCallGSM(ZTString tel)");
    setText(ZTString::format("%s: %s", CFile::getText(81).cstr(), breakSeparators(number).cstr()));
    setKind(31);
    setServe(18);
    setReceived(Received::DescSS, storedNumber);
}

SQLStatement gsmEvent::getSubIdSQL() {
    return SQLStatement(
        "SELECT s.ident, s.abonent_id FROM Stacje s INNER JOIN Tel t ON (t.ident=s.ident) WHERE t.GSM_tel_nr='%s'",
        {forLookup(Received::DescSS)});
}

void gsmEvent::setSubIdSQL(DataBase::ResultStruct result) {
    requireData(result, "GSM station");
    // Without a usable row, ident and abonent_id keep the values they already had.
    if (result.nRow <= 0 || !result.result || result.nColumn < 2) return;
    setIdent(Integer::parseInt(ZTString(result.result[result.nColumn])));
    setSubId(Integer::parseInt(ZTString(result.result[result.nColumn + 1])));
}

bool gsmEvent::onDecode(DataBase* db) {
    // A hidden number must not match the stations whose GSM number is empty
    // (every station with only a landline): it stays without a station.
    if (forLookup(Received::DescSS).length() == 0) return true;
    Lookup lookup(db, getSubIdSQL());
    setSubIdSQL(lookup.result());
    return true;
}
