/*
 * Decodes one input of a picture device by handing it to the class of its station's format.
 * onDecode finds the station in DUV_index and the input's codes in DUV_def. It then makes a
 * cidEvent or normalEvent copy through formatCopy, lets the copy decode, and copies every field
 * back with update, except cid. isDecodeFailure makes the same copy and copies its fields back in
 * the same way. The device id, the input and the active flag live only here; active is read last
 * to set obsl 18.
 */
#include "Event/duvEvent.h"

#include <memory>

#include "Event/cidEvent.h"
#include "Event/normalEvent.h"
#include "IO/CFile.h"
#include "Util/Boolean.h"
#include "Util/Integer.h"

namespace {

// Every stored field, the special flag and the reaction, through the Event
// accessors; cid only when asked.
void copyFields(const Event& from, Event& to, bool withFormat) {
    to.setReaction(from.getReaction());
    to.setId(from.getId());
    to.setLine(from.getLine());
    to.setWhen(from.getWhen());
    to.setIdent(from.getIdent());
    to.setSubId(from.getSubId());
    to.setKind(from.getKind());
    to.setText(from.getText());
    to.setServe(from.getServe());
    to.setWhenReceive(from.getWhenReceive());
    to.setWhoReceive(from.getWhoReceive());
    // formatCopy passes true, so the copy carries the station's cid. update passes false, so this
    // event keeps the cid set by setSQL_Ident.
    if (withFormat) to.setFormat(from.getFormat());
    to.setQ(from.getQ());
    to.setXYZ(from.getXYZ());
    to.setSS(from.getSS());
    to.setCCC(from.getCCC());
    to.setDecode(from.getDecode());
    to.setTypeCCC(from.getTypeCCC());
    to.setDescSS(from.getDescSS());
    to.setDescCCC(from.getDescCCC());
    to.setSystemTime(from.getSystemTime());
    to.setSpecial(from.isSpecial());
}

// Index i is into the flat result, with data row 1 starting at nColumn.
const char* cell(const DataBase::ResultStruct& r, int i) { return r.result[i]; }

}  // namespace

duvEvent::duvEvent() = default;

duvEvent::duvEvent(Date when, ZTString id, int in) : duvId(id), input(in) {
    setLine(200);
    setWhen(when);
    setFormat(20);
    setKind(22);
}

duvEvent::duvEvent(const duvEvent& other)
    : CEvent(other), duvId(other.duvId), input(other.input), active(other.active) {}

Event* duvEvent::clone() { return new duvEvent(*this); }

void duvEvent::update(Event& other) { copyFields(other, *this, false); }

SQLStatement duvEvent::getSQL_Ident() {
    return SQLStatement(
        "SELECT v.ident, s.typ FROM DUV_index v INNER JOIN stacje s ON (v.ident= s.ident) WHERE v.duv_id='%s';",
        {duvId});
}

void duvEvent::setSQL_Ident(DataBase::ResultStruct result) {
    requireData(result, "picture device");
    if (result.nRow > 0 && result.result && result.nColumn >= 2) {
        // Both cells come from data row 1. With two columns these are cells 2 and 3.
        const int station = Integer::parseInt(ZTString(cell(result, result.nColumn)));
        const int format = Integer::parseInt(ZTString(cell(result, result.nColumn + 1)));
        setIdent(station);
        setFormat(format);
        return;
    }
    // The id comes from the device: it must not fake the separators of the
    // workstation text.
    setText(ZTString::format("%s (%s)", CFile::getText(84).cstr(), breakSeparators(duvId).cstr()));
    // Ident 0 makes onDecode stop here, without reading DUV_def.
    setIdent(0);
    setSubId(-1);
    setKind(7);
}

SQLStatement duvEvent::getDefSQL() {
    return SQLStatement("SELECT d.Q, d.XYZ, d.SS, d.CCC, d.active FROM DUV_def d WHERE d.duv_id='%s' AND input='%d';",
                        {duvId, input});
}

void duvEvent::setDefSQL(DataBase::ResultStruct result) {
    requireData(result, "picture device input");
    if (result.nRow > 0 && result.result && result.nColumn >= 5) {
        const int row = result.nColumn;
        setQ(ZTString(cell(result, row)));
        setXYZ(ZTString(cell(result, row + 1)));
        setSS(ZTString(cell(result, row + 2)));
        setCCC(ZTString(cell(result, row + 3)));
        active = Boolean::parseBoolean(ZTString(cell(result, row + 4)));
        return;
    }
    // The unknown input is kept as its number in hexadecimal: input 10 gives XYZ "00A", and input
    // 255 gives "0FF".
    setXYZ(ZTString::format("%03X", static_cast<unsigned>(input)));
    setText(CFile::getText(10));
    setKind(7);
    active = false;
}

CEvent* duvEvent::formatCopy() const {
    // The unique_ptr frees the new event if copyFields raises. On return the caller owns the
    // pointer.
    std::unique_ptr<CEvent> copy;
    if (getFormat() == 1) {
        copy = std::make_unique<cidEvent>();
    } else if (getFormat() == 0) {
        auto normal = std::make_unique<normalEvent>();
        normal->setTemp("");  // no account fallback: the codes come from DUV_def
        copy = std::move(normal);
    } else {
        return nullptr;
    }
    copyFields(*this, *copy, true);
    return copy.release();
}

bool duvEvent::onDecode(DataBase* db) {
    {
        Lookup station(db, getSQL_Ident());
        setSQL_Ident(station.result());
    }
    bool answer = true;
    // With no station there are no codes to decode, and the event keeps the unknown-device text
    // from setSQL_Ident.
    if (getIdent() == 0) return answer;
    {
        Lookup def(db, getDefSQL());
        setDefSQL(def.result());
    }
    std::unique_ptr<CEvent> copy(formatCopy());
    // A format other than 0 or 1 gives no copy; the answer stays true and the codes from DUV_def
    // stay undecoded.
    if (copy) {
        answer = copy->onDecode(db);
        update(*copy);
    }
    // An input that is switched off, or has no DUV_def row, needs no operator, whatever obsl the
    // copy's decoding chose.
    if (!active) setServe(18);
    return answer;
}

bool duvEvent::isDecodeFailure(Event* reference, bool sameCode) {
    std::unique_ptr<CEvent> copy(formatCopy());
    if (!copy) return false;
    const bool answer = copy->isDecodeFailure(reference, sameCode);
    // The copy's fields are written back after the test, just as after decoding.
    update(*copy);
    return answer;
}
