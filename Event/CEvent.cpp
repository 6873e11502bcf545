/*
 * Turns one event into every form it leaves in: the INSERT and UPDATE statements for table
 * Zdarzenie and its reaction, the lookup queries, the "##…||…$$" workstation text and the log
 * line. It also builds an event from a SELECT row or from a handful of values, and applies the
 * subscriber and partition-name results back onto it. Code fields taken from outside pass through
 * breakSeparators on the way in, while the text as it came is kept in `received` so that forLookup
 * can bind it in the code-table queries. Static helpers run a lookup, rebuild a record's event
 * time and shift a time back by minutes.
 */
#include "Event/CEvent.h"

#include <cstdio>
#include <string>

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "platform/Console.h"

namespace {

// The one date layout written into statements and into the workstation text.
ZTString layout0(const Date& d) { return d.toString(Date::YYYY_MM_DD_hh_mm_ss); }

// `i` is a flat index over the whole table, header row included, so data row r, column c is at r *
// nColumn + c.
const char* cell(const DataBase::ResultStruct& r, int i) { return r.result[i]; }

}  // namespace

CEvent::CEvent() : systemTime(ZTString("now")) {}

CEvent::CEvent(DataBase::ResultStruct result, int index) : CEvent() {
    // Runs before the range check, so an error-shaped result raises with its message rather than
    // as a short row.
    requireData(result, "SELECT * FROM Zdarzenie");
    // Index 0 stands for the first data row.
    const int start = index == 0 ? result.nColumn : index;
    // Start must lie past the header, and twenty cells must fit in the table. Example: with nRow 2
    // and nColumn 20 the table has 60 cells, so index 40 passes (40 + 20 = 60) and index 41
    // raises.
    if (!result.result || start < result.nColumn || start + 20 > (result.nRow + 1) * result.nColumn)
        throw OrvaException(__FILE__, __LINE__, ZTString::format("Event row %d outside the result", index));
    int i = start;
    // `i` advances once per read, so these lines must keep the column order of Zdarzenie; any
    // parse failure leaves the constructor by exception.
    id = Integer::parseLong(cell(result, i++));
    linia = Integer::parseInt(cell(result, i++));
    kiedy = Date(ZTString(cell(result, i++)));
    ident = Integer::parseInt(cell(result, i++));
    abonent_id = Integer::parseInt(cell(result, i++));
    kind = Integer::parseInt(cell(result, i++));
    text = cell(result, i++);
    obsl = Integer::parseInt(cell(result, i++));
    kiedyobsl = Date(ZTString(cell(result, i++)));
    kto = cell(result, i++);
    cid = Integer::parseInt(cell(result, i++));
    Q = cell(result, i++);
    XYZ = cell(result, i++);
    SS = cell(result, i++);
    CCC = cell(result, i++);
    grupa = cell(result, i++);
    ccctype = Integer::parseInt(cell(result, i++));
    strefa = cell(result, i++);
    wejscie = cell(result, i++);
    systemTime = Date(ZTString(cell(result, i++)));
}

// Reads through the other object's virtual getters, so a derived class's getter overrides decide
// what is copied. The `received` texts are copied directly.
CEvent::CEvent(const CEvent& other)
    : Event(),
      id(other.getId()),
      linia(other.getLine()),
      kiedy(other.getWhen()),
      ident(other.getIdent()),
      abonent_id(other.getSubId()),
      kind(other.getKind()),
      text(other.getText()),
      obsl(other.getServe()),
      kiedyobsl(other.getWhenReceive()),
      kto(other.getWhoReceive()),
      cid(other.getFormat()),
      Q(other.getQ()),
      XYZ(other.getXYZ()),
      SS(other.getSS()),
      CCC(other.getCCC()),
      grupa(other.getDecode()),
      ccctype(other.getTypeCCC()),
      strefa(other.getDescSS()),
      wejscie(other.getDescCCC()),
      systemTime(other.getSystemTime()),
      special(other.isSpecial()),
      reaction(other.getReaction()),
      received(other.received) {}

// One shared `now` gives kiedy, kiedyobsl and systemTime the very same value.
CEvent::CEvent(int64_t id_, int ident_, ZTString SS_, int kind_, int obsl_, ZTString text_) : CEvent() {
    id = id_;
    ident = ident_;
    SS = SS_;
    kind = kind_;
    obsl = obsl_;
    text = text_;
    linia = 255;
    cid = 2;
    const Date now(ZTString("now"));
    kiedy = now;
    kiedyobsl = now;
    systemTime = now;
    Q = "";
    XYZ = "";
    CCC = "";
    kto = "";
    grupa = "00";
    ccctype = 5;
    abonent_id = 0;
    // Unlike the "" defaults, these become default-constructed ZTString, which the header calls
    // null.
    strefa = ZTString();
    wejscie = ZTString();
}

CEvent::~CEvent() {
    orva::consoleWrite(orva::ConsoleStream::Out, "delete cEvent\n");
}

SQLStatement CEvent::getSQL_Insert() {
    // linia and cid stand bare, the other integers in quotes.
    const char* tail =
        "'%s', '%d', '%d', '%d', '%s', '%d', '%s', '%s', %d, '%s', '%s', '%s', '%s', '%s', '%d', '%s', '%s', '%s');";
    // Nineteen values, one for each placeholder after the id; their order must match the template
    // one to one.
    DataBase::Params values{linia,          layout0(kiedy), ident, abonent_id, kind,    text, obsl,
                            layout0(kiedyobsl), kto,        cid,   Q,          XYZ,     SS,   CCC,
                            grupa,          ccctype,        strefa, wejscie,   layout0(systemTime)};
    std::string templ;
    // A negative id writes SQL NULL so the database picks the id. Otherwise the id is put first to
    // bind the leading %d, which makes twenty values.
    if (getId() < 0) {
        templ = std::string("INSERT INTO Zdarzenie VALUES (NULL, %d, ") + tail;
    } else {
        templ = std::string("INSERT INTO Zdarzenie VALUES (%d, %d, ") + tail;
        values.insert(values.begin(), DataBase::Param(getId()));
    }
    SQLStatement st(templ.c_str(), values);
    const reactionEvent r = getReaction();
    // A reaction whose type is -1 is treated as none attached, and no second statement is
    // appended.
    if (r.getType() != -1) {
        // Same text as reactionEvent::getInsertSQL, with the values bound.
        st.append(SQLStatement("INSERT INTO Reakcje VALUES ('%d', '%s', '%s', '%d', '%s', '%s', '%d');",
                               {getId(), layout0(r.getWhen()), r.getWho(), r.getType(), r.getDesc(),
                                r.getDescEx(), r.getNumber()}));
    }
    return st;
}

SQLStatement CEvent::getSQL_Update() {
    // Only the handling columns are written; any other field changed in memory stays unsaved.
    return SQLStatement("UPDATE Zdarzenie SET obsl='%d', kto='%s', kiedyobsl='%s' WHERE id='%d';",
                        {getServe(), getWhoReceive(), layout0(getWhenReceive()), getId()});
}

Event* CEvent::clone() { return new CEvent(*this); }

// The sameCode flag is ignored; a null `other` gives false.
bool CEvent::isDecodeFailure(Event* other, bool) { return other && other->getIdent() == getIdent(); }

bool CEvent::onDecode(DataBase*) { return false; }

SQLStatement CEvent::getSQL_PassParameter() {
    // Builds only the query; nothing in this file applies its Bypass result.
    return SQLStatement("SELECT Bypass, bypassTime FROM Abonent WHERE abonent_id='%d';", {getSubId()});
}

// Values are written unchanged, so separators inside a field are kept out only by breakSeparators
// on the way in.
ZTString CEvent::getToSendText(bool closed) {
    std::string s = "##";
    auto field = [&s](const ZTString& v) {
        // Appends by length rather than stopping at the first zero byte.
        s.append(v.cstr(), static_cast<size_t>(v.length()));
        s += "||";
    };
    auto number = [&s](int64_t v) {
        s += std::to_string(v);
        s += "||";
    };
    number(getId());
    number(getLine());
    field(layout0(getWhen()));
    number(getIdent());
    number(getSubId());
    number(getKind());
    field(getText());
    number(getServe());
    field(layout0(getWhenReceive()));
    field(getWhoReceive());
    number(getFormat());
    field(getQ());
    field(getXYZ());
    field(getSS());
    field(getCCC());
    field(getDecode());
    number(getTypeCCC());
    field(getDescSS());
    field(getDescCCC());
    field(layout0(getSystemTime()));
    // The last field already ends in "||", so a closed text ends "||$$".
    if (closed) s += "$$";
    return ZTString(s);
}

bool CEvent::equalsCode(Event* other) {
    if (!other) return false;
    // Codes are compared by string content, not identity.
    return getIdent() == other->getIdent() && getKind() == other->getKind() && getQ().equals(other->getQ()) &&
           getXYZ().equals(other->getXYZ()) && getSS().equals(other->getSS()) && getCCC().equals(other->getCCC());
}

ZTString CEvent::toString() {
    // Ident is printed in hex; the cast makes a negative ident print as its unsigned bit pattern,
    // e.g. -1 as FFFFFFFF.
    return ZTString::format("%X : %s-%s-%s-%s : %s", static_cast<unsigned>(getIdent()), getQ().cstr(),
                            getXYZ().cstr(), getSS().cstr(), getCCC().cstr(), getText().cstr());
}

SQLStatement CEvent::getSQL_SubId() {
    return SQLStatement(
        "SELECT s.abonent_id, s.ident, a.active FROM Stacje s INNER JOIN abonent a on (s.abonent_id= "
        "a.abonent_id) WHERE s.ident='%d';",
        {getIdent()});
}

bool CEvent::setSQL_SubId(DataBase::ResultStruct result) {
    // Raises on a failed query, so a failure is never taken for the no-row case below.
    requireData(result, "station");
    // An unknown station still returns true: the event goes on marked as a kind-7 finished event
    // with text 11.
    if (result.nRow <= 0 || !result.result) {
        setSubId(-1);
        setKind(7);
        setServe(18);
        setText(CFile::getLine(11));
        return true;
    }
    // Cell nColumn is the first data cell, abonent_id; nColumn + 2 is the third column, active.
    setSubId(Integer::parseInt(cell(result, result.nColumn)));
    // With fewer than three columns the subscriber counts as inactive.
    const bool active = result.nColumn > 2 && Boolean::parseBoolean(ZTString(cell(result, result.nColumn + 2)));
    if (!active) {
        ZTPrintStream::println("Abonent nieaktywny");
        setServe(18);
    }
    return active;
}

SQLStatement CEvent::getSQL_DescSS() {
    return SQLStatement("SELECT desc FROM tableZone WHERE ident='%d' AND SS='%s';",
                        {getIdent(), forLookup(Received::SS)});
}

void CEvent::setSQL_DescSS(DataBase::ResultStruct result) {
    requireData(result, "partition name");
    if (result.nRow > 0 && result.result) {
        setDescSS(ZTString(cell(result, result.nColumn)));
    } else {
        // The fallback shows SS as held, with its separators broken.
        setDescSS(ZTString::format("%s %s", CFile::getText(33).cstr(), getSS().cstr()));
    }
}

ZTString CEvent::breakSeparators(const ZTString& in) {
    if (in.isNull()) return in;
    std::string s = in.str();
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        // Each character is compared with the previous one after any change to it, so a run
        // alternates: "####" becomes "#/#/".
        if ((c == '|' || c == '#' || c == '$') && s[i - 1] == c) s[i] = '/';
    }
    if (!s.empty() && s.front() == '|') s.front() = '/';
    // With the ends as well, "|||" ends up "///".
    if (!s.empty() && s.back() == '|') s.back() = '/';
    return ZTString(s);
}

ZTString& CEvent::fieldOf(Received field) {
    // Casting away const is valid here because this overload is only reached on a non-const
    // object.
    return const_cast<ZTString&>(static_cast<const CEvent*>(this)->fieldOf(field));
}

const ZTString& CEvent::fieldOf(Received field) const {
    switch (field) {
    case Received::Q:
        return Q;
    case Received::XYZ:
        return XYZ;
    case Received::SS:
        return SS;
    case Received::CCC:
        return CCC;
    case Received::DescSS:
        // DescSS, and any value not listed, maps to strefa.
        break;
    }
    return strefa;
}

void CEvent::setReceived(Received field, const ZTString& asReceived) {
    fieldOf(field) = breakSeparators(asReceived);
    // The slot is indexed by the enum's value, 0 to 4, matching the five-element array.
    received[static_cast<size_t>(field)] = asReceived;
}

ZTString CEvent::forLookup(Received field) const {
    const ZTString& asReceived = received[static_cast<size_t>(field)];
    const ZTString& held = fieldOf(field);
    // Example: "1||2" is held as "1|/2", so the lookup binds "1||2". If setSS("03") came later,
    // "03" no longer matches and wins.
    if (!asReceived.isNull() && held == breakSeparators(asReceived)) return asReceived;
    return held;
}

void CEvent::requireData(const DataBase::ResultStruct& result, const char* what) {
    if (DataBase::isErrorResult(result)) {
        // The message is read from the cell after the header's first data cell, and only when
        // there are at least two columns.
        const char* message = result.result && result.nColumn >= 2 ? result.result[result.nColumn + 1] : nullptr;
        throw OrvaException(__FILE__, __LINE__,
                            ZTString::format("Decode query failed (%s): %s", what, message ? message : ""));
    }
}

DataBase::ResultStruct CEvent::runLookup(DataBase* db, const SQLStatement& query) {
    if (!db) throw NullPointerException("DataBase");
    DataBase::ResultStruct r;
    // A failure that could not even build the error-shaped result (out of
    // memory) comes back as an empty result; its return code still tells.
    const int rc = db->getTable(query, &r);
    // Checks both the return code and the error shape, since an out-of-memory failure leaves an
    // empty result.
    if (rc != SQLITE_OK || DataBase::isErrorResult(r)) {
        const char* message = DataBase::isErrorResult(r) ? r.result[r.nColumn + 1] : nullptr;
        const ZTString text = ZTString::format("Decode query failed (%d): %s: %s", rc, query.render().cstr(),
                                               message ? message : sqlite3_errstr(rc));
        // The table is freed before raising, so on failure the caller has nothing to free.
        db->FreeTable(r.result);
        throw OrvaException(__FILE__, __LINE__, text);
    }
    return r;
}

Date CEvent::recordTime(const ZTString& t, const Date& now) {
    const int day = Integer::parseInt(t.substring(0, 2));
    const int month = Integer::parseInt(t.substring(2, 4));
    const int hour = Integer::parseInt(t.substring(4, 6));
    const int minute = Integer::parseInt(t.substring(6, 8));
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = now.getYear();
    // February's limit uses the year of `now`. For example, "29021230" gives 29 February 12:30 in
    // a leap year and falls back to `now` otherwise.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    bool valid = month >= 1 && month <= 12 && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && day >= 1;
    // Runs only once the month is known to be 1 to 12, so kDays is never indexed out of range.
    if (valid) valid = day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
    if (!valid) {
        ZTPrintStream::println("Record time %s out of range, receipt time %s taken", t.cstr(),
                               now.toString(Date::YYYY_MM_DD_hh_mm_ss).cstr());
        return now;
    }
    return Date(year, month, day, hour, minute, now.getSecond());
}

ZTString CEvent::minutesBefore(const Date& when, int minutes) {
    // Works in seconds through makeTime; widening to 64 bits before multiplying keeps a large
    // minute count from overflowing int. For example, 15 minutes before 10:05:00 gives 09:50:00.
    return Date(when.makeTime() - 60 * static_cast<int64_t>(minutes)).toString(Date::YYYY_MM_DD_hh_mm_ss);
}
