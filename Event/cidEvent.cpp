/*
 * Builds Contact ID events from receiver records and decodes them through a chain of lookups: the
 * code table, the user-code table, the partition and zone names, then the station. Each getSQL_
 * method builds a statement from the event's current fields, and the matching setSQL_ method
 * writes the answer back. onDecode therefore runs the pairs in a fixed order, because later
 * statements read what earlier answers set. For example, ccctype chooses which name lookups run
 * and which Def type is asked for. The remaining statements find stored events with the same code,
 * partition or card, and mark stored events that this event restores.
 */
#include "Event/cidEvent.h"

#include "IO/CFile.h"
#include "Util/Integer.h"

namespace {

// Both ends of the systemTime window in getSQL_SameEventCard are written in this one layout.
ZTString layout0(const Date& d) { return d.toString(Date::YYYY_MM_DD_hh_mm_ss); }

// The first nColumn cells of a result hold the column names, so data row 1 starts at index
// nColumn; callers check nRow and result before calling this.
ZTString firstCell(const DataBase::ResultStruct& r, int column) { return ZTString(r.result[r.nColumn + column]); }

}  // namespace

cidEvent::cidEvent(ZTString record, bool recTime) {
    // Now is read once, so with recTime false kiedy and systemTime hold the same instant.
    const Date now(ZTString("now"));
    cid = 1;
    linia = Integer::parseInt(record.substring(0, 2), 16);
    const ZTString time = record.substring(4, 12);
    ident = Integer::parseInt(record.substring(12, 16), 16);
    // The codes as the receiver sent them go to the code tables; a garbled
    // or hostile record cannot put separators into what is stored and shown.
    setReceived(Received::Q, record.substring(16, 17));
    setReceived(Received::XYZ, record.substring(17, 20));
    setReceived(Received::SS, record.substring(20, 22));
    setReceived(Received::CCC, record.substring(22, 25));
    // The record's time is read (and its numbers checked) either way.
    const Date fromRecord = recordTime(time, now);
    kiedy = recTime ? fromRecord : now;
    systemTime = now;
}

cidEvent::cidEvent(int line) {
    const Date now(ZTString("now"));
    linia = line;
    kiedy = now;
    cid = 1;
    systemTime = now;
}

int cidEvent::defType(int t) {
    switch (t) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return -1;
    }
}

SQLStatement cidEvent::getSQL_Code() {
    return SQLStatement("SELECT text, typ, ccctyp FROM KodyCID WHERE Q='%s' AND XYZ='%s';",
                        {forLookup(Received::Q), forLookup(Received::XYZ)});
}

SQLStatement cidEvent::getSQL_UserCode() {
    return SQLStatement("SELECT text, typ, ccctyp FROM UserCodeCID WHERE ident='%d' AND Q='%s' AND XYZ='%s';",
                        {getIdent(), forLookup(Received::Q), forLookup(Received::XYZ)});
}

// Called twice by onDecode: first with the code table (userCode false), then with the user-code
// table (true). A user-code row overwrites the first answer. A missing user-code row leaves the
// first answer as it was. A missing code-table row gives the unknown-code text 10, kind 7 and
// ccctype 5.
void cidEvent::setSQL_Code(DataBase::ResultStruct result, bool userCode) {
    requireData(result, "code");
    if (result.nRow > 0 && result.result) {
        setText(firstCell(result, 0));
        const int k = Integer::parseInt(firstCell(result, 1));
        setKind(k);
        // The kind picks obsl: kind 1 gives 16, kind 4 gives 0, and any other kind, such as 2,
        // gives 18.
        setServe(k == 1 ? 16 : k == 4 ? 0 : 18);
        setTypeCCC(Integer::parseInt(firstCell(result, 2)));
    } else if (!userCode) {
        setText(CFile::getText(10));
        setKind(7);
        setTypeCCC(5);
        setDecode(ZTString(""));
        setSpecial(false);
    }
}

SQLStatement cidEvent::getSQL_DescCCC() {
    return SQLStatement(
        "SELECT nazwa FROM Def WHERE typ='%d' AND ident='%d' AND (SS='%s' OR SS='00') AND CCC='%s' ORDER BY SS DESC;",
        {defType(getTypeCCC()), getIdent(), forLookup(Received::SS), forLookup(Received::CCC)});
}

void cidEvent::setSQL_DescCCC(DataBase::ResultStruct result) {
    requireData(result, "zone name");
    if (result.nRow > 0 && result.result) {
        setDescCCC(firstCell(result, 0));
        return;
    }
    const int t = getTypeCCC();
    // The fallback names the CCC by its ccctype, so ccctype 1 with CCC "012" gives text 35
    // followed by " 012". Ccctype 4 takes text 36 and every other ccctype takes text 34.
    const int textNumber = t == 1 ? 35 : t == 4 ? 36 : 34;
    setDescCCC(ZTString::format("%s %s", CFile::getText(textNumber).cstr(), getCCC().cstr()));
}

SQLStatement cidEvent::getSQL_SubId() {
    return SQLStatement(
        "SELECT s.abonent_id, s.typ, a.active FROM Stacje s INNER JOIN abonent a on (s.abonent_id= a.abonent_id) "
        "WHERE s.ident='%d';",
        {getIdent()});
}

bool cidEvent::setSQL_SubId(DataBase::ResultStruct result) {
    // The station's answer from CEvent is returned unchanged. Station types 0 and 2 only replace
    // kind, obsl and text, with text 28 or 30.
    const bool answer = CEvent::setSQL_SubId(result);
    if (result.nRow > 0 && result.result) {
        const int type = Integer::parseInt(firstCell(result, 1));
        if (type == 0 || type == 2) {
            setKind(7);
            setServe(18);
            setText(CFile::getText(type == 0 ? 28 : 30));
        }
    }
    return answer;
}

bool cidEvent::onDecode(DataBase* db) {
    {
        Lookup code(db, getSQL_Code());
        setSQL_Code(code.result(), false);
    }
    {
        Lookup user(db, getSQL_UserCode());
        setSQL_Code(user.result(), true);
    }
    // Ccctype 5 (unknown code) skips both name lookups. Ccctype 0 asks only for the partition
    // name, and ccctype 2 asks only for the Def name.
    const int t = getTypeCCC();
    if (t == 0 || t == 1 || t == 3 || t == 4) {
        Lookup zone(db, getSQL_DescSS());
        setSQL_DescSS(zone.result());
    }
    if (t >= 1 && t <= 4) {
        Lookup name(db, getSQL_DescCCC());
        setSQL_DescCCC(name.result());
    }
    // The station comes last, so its type can override the kind, obsl and text set by the code
    // lookups.
    Lookup station(db, getSQL_SubId());
    return setSQL_SubId(station.result());
}

bool cidEvent::isDecodeFailure(Event* ref, bool sameCode) {
    if (!CEvent::isDecodeFailure(ref, sameCode)) return false;
    const bool sameRest = getXYZ() == ref->getXYZ() && getSS() == ref->getSS() && getCCC() == ref->getCCC();
    // The other state (restore "3" against new "1") of the same event.
    if (getQ() != ref->getQ() && sameRest) return true;
    // The same stored event, when the caller asks for the same code.
    if (sameCode && getId() == ref->getId()) return true;
    // A repeat of the same Q and codes, when the caller asks for the same code.
    if (sameCode && getQ() == ref->getQ() && sameRest) return true;
    return false;
}

SQLStatement cidEvent::getSQL_SameCode(int kindWanted, int minutes) {
    return SQLStatement(
        "SELECT id FROM Zdarzenie WHERE kind='%d' AND ident='%d' AND Q='%s' AND XYZ='%s' AND SS='%s' AND CCC='%s' "
        "AND kiedy>='%s';",
        {kindWanted, getIdent(), getQ(), getXYZ(), getSS(), getCCC(), minutesBefore(getWhen(), minutes)});
}

SQLStatement cidEvent::getSQL_SameZone(int minutes) {
    return SQLStatement("SELECT id FROM Zdarzenie WHERE kind='%d' AND ident='%d' AND SS='%s' AND kiedy>='%s';",
                        {1, getIdent(), getSS(), minutesBefore(getWhen(), minutes)});
}

// Matches reports from the same line and account whose systemTime falls between since and now,
// with all four codes equal.
SQLStatement cidEvent::getSQL_SameEventCard(Date since) {
    return SQLStatement(
        "SELECT id FROM Zdarzenie WHERE (systemTime BETWEEN '%s' AND '%s') AND linia='%d' AND ident='%d' AND Q='%s' "
        "AND XYZ='%s' AND SS='%s' AND CCC='%s';",
        {layout0(since), layout0(Date(ZTString("now"))), getLine(), getIdent(), getQ(), getXYZ(), getSS(),
         getCCC()});
}

// Only rows whose obsl has no bits above 15 match. The low four bits are kept and 16 is added, so
// obsl 3 becomes 19, while obsl 18 (18&15 is 2) is left alone. Only new-state rows (Q '1') with
// this event's codes are marked.
SQLStatement cidEvent::getSQL_UpdateDecodeFailure() {
    return SQLStatement(
        "UPDATE Zdarzenie SET obsl=(obsl&%d)|%d WHERE ident='%d' AND Q='1' AND XYZ='%s' AND SS='%s' AND CCC='%s' AND "
        "obsl=(obsl&%d);",
        {15, 16, getIdent(), getXYZ(), getSS(), getCCC(), 15});
}
