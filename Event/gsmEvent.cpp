#include "Event/gsmEvent.h"

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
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
    const ZTString when = time.toString(0);
    setText(ZTString::format("%s: <%s> %s (%s)", CFile::getText(80).cstr(), breakSeparators(number).cstr(),
                             breakSeparators(message).cstr(), when.cstr()));
    setFormat(12);
    setKind(30);
    setServe(18);
    setReceived(Received::DescSS, storedNumber);
    setDescCCC(ZTString(time.TimeFormat(0)));
}

bool gsmEvent::isStoredSince(DataBase* db, int minutes) {
    Lookup stored(db, SQLStatement("SELECT id FROM Zdarzenie WHERE kiedy>='%s' AND kind=30 AND text='%s' LIMIT 1;",
                                   {minutesBefore(getWhen(), minutes), getText()}));
    return stored.hasRow();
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
