/*
 * Builds two-character-code events from "d0", "d1" and "d5" receiver records and decodes them in
 * three steps: the station, then the code in Def for that account, then the partition name. When
 * the record may carry a short account, temp keeps positions 12-16. onDecode then retries a
 * missing station or code with the account and code read from temp. The pair test and the update
 * statement match stored events on XYZ, and on the dekod from Def for a restored code.
 */
#include "Event/normalEvent.h"

#include <memory>

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/Integer.h"

namespace {

ZTString layout0(const Date& d) { return d.toString(Date::YYYY_MM_DD_hh_mm_ss); }

ZTString firstCell(const DataBase::ResultStruct& r, int column) { return ZTString(r.result[r.nColumn + column]); }

}  // namespace

normalEvent::normalEvent(ZTString record, bool recTime, bool ademco) {
    const Date now(ZTString("now"));
    cid = 0;
    linia = Integer::parseInt(record.substring(0, 2), 16);
    // Q, SS and CCC get fixed defaults, because this format carries none and the shared statements
    // and the pair test read them.
    Q = "0";
    SS = "00";
    CCC = "000";
    const Date fromRecord = recordTime(record.substring(4, 12), now);
    ident = Integer::parseInt(record.substring(12, 16), 16);
    // Only a '0' at position 17 keeps the fallback digits, in the Ademco layout as well. Any other
    // value leaves temp empty, and onDecode then tries no fallbacks.
    temp = record.charAt(17) == '0' ? record.substring(12, 17) : ZTString("");
    // The code as the receiver sent it goes to the code table; a garbled or
    // hostile record cannot put separators into what is stored and shown.
    const ZTString code = ademco ? record.substring(18, 20) : record.substring(16, 18);
    setReceived(Received::XYZ, code);
    ZTPrintStream::println(ademco ? "Odczytuje kod Ademco: %s" : "Odczytuje kod NORMAL: %s", code.cstr());
    kiedy = recTime ? fromRecord : now;
    systemTime = now;
}

normalEvent::normalEvent(int line) : temp("") {
    const Date now(ZTString("now"));
    linia = line;
    kiedy = now;
    cid = 0;
    systemTime = now;
}

SQLStatement normalEvent::getSQL_Code() {
    return SQLStatement("SELECT typ, SS, dekod, nazwa FROM Def WHERE kod = '%s' AND ident='%d';",
                        {forLookup(Received::XYZ), getIdent()});
}

void normalEvent::setSQL_Code(DataBase::ResultStruct result) {
    requireData(result, "code");
    // An unknown code gets text 10, kind 7, obsl 18 and ccctype 5, so onDecode asks for no
    // partition name.
    if (!(result.nRow > 0 && result.result)) {
        setText(CFile::getText(10));
        setServe(18);
        setKind(7);
        setTypeCCC(5);
        setSpecial(false);
        return;
    }
    const int k = Integer::parseInt(firstCell(result, 0));
    setKind(k);
    // Only kinds 1 and 4 set obsl (to 16 and 0); any other kind keeps the obsl the event already
    // had.
    if (k == 1) setServe(16);
    if (k == 4) setServe(0);
    setSS(firstCell(result, 1));
    // SS "00" means no partition and keeps the ccctype as it was. Any other SS sets ccctype 0, so
    // onDecode fetches the partition name.
    if (!getSS().equals(ZTString("00"))) setTypeCCC(0);
    const ZTString dekod = firstCell(result, 2);
    // Dekod "00" means this code restores nothing, so getDecode keeps its earlier value.
    if (!dekod.equals(ZTString("00"))) setDecode(dekod);
    setText(firstCell(result, 3));
    setSpecial(false);
}

SQLStatement normalEvent::getSQL_SubId() {
    return SQLStatement(
        "SELECT s.abonent_id, s.typ, a.active FROM Stacje s INNER JOIN abonent a on (s.abonent_id= a.abonent_id) "
        "WHERE s.ident='%d';",
        {getIdent()});
}

bool normalEvent::setSQL_SubId(DataBase::ResultStruct result) {
    const bool answer = CEvent::setSQL_SubId(result);
    if (result.nRow > 0 && result.result) {
        const int type = Integer::parseInt(firstCell(result, 1));
        if (type == 1 || type == 2) {
            setKind(7);
            setServe(18);
            setText(CFile::getText(type == 1 ? 29 : 30));
        }
    }
    return answer;
}

bool normalEvent::onDecode(DataBase* db) {
    // Where the code fallback starts in temp. With temp "12345" and no account fallback, the code
    // becomes "5". After the account fallback the account is hexadecimal "123", that is 291, the
    // code is first tried as "04" and then as "45".
    int fallbackStart = 4;
    const bool shortAccount = temp.length() == 5;
    bool answer;
    {
        auto station = std::make_unique<Lookup>(db, getSQL_SubId());
        if (!station->hasRow() && shortAccount) {
            // A three-digit account with a one-character code.
            setIdent(Integer::parseInt(temp.substring(0, 3), 16));
            setReceived(Received::XYZ, ZTString::format("0%s", temp.substring(3, 4).cstr()));
            fallbackStart = 3;
            // The first lookup is freed before the second is made, so only one result is held at a
            // time.
            station.reset();
            station = std::make_unique<Lookup>(db, getSQL_SubId());
        }
        answer = setSQL_SubId(station->result());
    }
    // While abonent_id is still -1, the code and partition lookups are skipped and the event keeps
    // the texts set by the station step.
    if (getSubId() != -1) {
        auto code = std::make_unique<Lookup>(db, getSQL_Code());
        if (!code->hasRow() && shortAccount) {
            setReceived(Received::XYZ, temp.substring(fallbackStart));
            code.reset();
            code = std::make_unique<Lookup>(db, getSQL_Code());
        }
        setSQL_Code(code->result());
        code.reset();
        const int t = getTypeCCC();
        if (t == 0 || t == 1 || t == 3 || t == 4) {
            Lookup zone(db, getSQL_DescSS());
            setSQL_DescSS(zone.result());
        }
    }
    // An inactive subscriber needs no operator, even when the code set obsl 16 or 0.
    if (!answer) setServe(18);
    return answer;
}

bool normalEvent::isDecodeFailure(Event* ref, bool sameCode) {
    if (!CEvent::isDecodeFailure(ref, sameCode)) return false;
    // The reference restores this event's code, as its Def row's dekod said.
    const ZTString restores = ref->getDecode();
    if (restores.length() > 0 && getXYZ() == restores) return true;
    // The same stored event, when the caller asks for the same code.
    if (sameCode && getId() == ref->getId()) return true;
    // A repeat of the same code, when the caller asks for the same code.
    if (sameCode && getXYZ() == ref->getXYZ()) return true;
    return false;
}

SQLStatement normalEvent::getSQL_SameCode(int kindWanted, int minutes) {
    return SQLStatement("SELECT id FROM Zdarzenie WHERE kind='%d' AND ident='%d' AND XYZ='%s' AND kiedy>='%s';",
                        {kindWanted, getIdent(), getXYZ(), minutesBefore(getWhen(), minutes)});
}

SQLStatement normalEvent::getSQL_SameZone(int minutes) {
    return SQLStatement("SELECT id FROM Zdarzenie WHERE kind='%d' AND ident='%d' AND SS='%s' AND kiedy>='%s';",
                        {1, getIdent(), getSS(), minutesBefore(getWhen(), minutes)});
}

SQLStatement normalEvent::getSQL_SameEventCard(Date since) {
    return SQLStatement(
        "SELECT id FROM Zdarzenie WHERE (systemTime BETWEEN '%s' AND '%s') AND linia='%d' AND ident='%d' AND "
        "XYZ='%s';",
        {layout0(since), layout0(Date(ZTString("now"))), getLine(), getIdent(), getXYZ()});
}

SQLStatement normalEvent::getSQL_UpdateDecodeFailure() {
    // Marks stored events of this account whose code is the one this event restores (its dekod).
    // Only rows with no obsl bits above 15 match, and 16 is added to their low four bits, so obsl
    // 3 becomes 19.
    return SQLStatement("UPDATE Zdarzenie SET obsl=(obsl&%d)|%d WHERE ident='%d' AND XYZ='%s' AND obsl=(obsl&%d);",
                        {15, 16, getIdent(), getDecode(), 15});
}
