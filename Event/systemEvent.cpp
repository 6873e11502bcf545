/*
 * Builds the server's own events. A constructor sets line, time and format 10, then one set
 * operation fills kind, obsl, SS, XYZ or grupa and the text from the language file. Failures that
 * wait for a restore carry an XYZ, and their restore carries it in grupa: "001" pairs the line
 * failure with setOKLine, and "006" pairs the device failure with setRestoreDevice.
 * isDecodeFailure and getSQL_UpdateDecodeFailure match such pairs only within one line. Texts that
 * take the line go through lineText or textAndLine.
 */
#include "Event/systemEvent.h"

#include <cstring>

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"

namespace {

ZTString lang(int number) { return CFile::getText(number); }

ZTString textAndLine(int textNumber, int line) {
    return ZTString::format("%s %X", lang(textNumber).cstr(), static_cast<unsigned>(line));
}

}  // namespace

systemEvent::systemEvent() : systemEvent(255) {}

// Unlike the qelmEvent line constructor, this one sets format 10.
systemEvent::systemEvent(int line) {
    const Date now(ZTString("now"));
    setLine(line);
    setWhen(now);
    setFormat(10);
    setSystemTime(now);
}

systemEvent::systemEvent(DataBase::ResultStruct result, int index) : CEvent(result, index) {}

systemEvent::systemEvent(const systemEvent& other) : CEvent(other) {}

Event* systemEvent::clone() { return new systemEvent(*this); }

bool systemEvent::onDecode(DataBase* db) {
    // Ident 0 means the event is not tied to a station: it is reported as active without a query.
    if (getIdent() == 0) return true;
    Lookup lookup(db, getSQL_SubId());
    return setSQL_SubId(lookup.result());
}

bool systemEvent::isDecodeFailure(Event* reference, bool sameCode) {
    if (!reference || !CEvent::isDecodeFailure(reference, sameCode)) return false;
    const bool sameLine = reference->getLine() == getLine();
    const ZTString restores = reference->getDecode();
    // The restore must be on this line, and its grupa non-empty and equal to this event's XYZ.
    if (sameLine && restores.length() > 0 && getXYZ().equals(restores)) return true;
    // A matching id is enough, whatever the line.
    if (sameCode && reference->getId() == getId()) return true;
    if (sameCode && sameLine && getXYZ().equals(reference->getXYZ())) return true;
    return false;
}

SQLStatement systemEvent::getSQL_UpdateDecodeFailure() {
    // Matches by linia, so a restore ends only the failures of its own line.
    return SQLStatement("UPDATE Zdarzenie SET obsl=(obsl&%d)|%d WHERE linia='%d' AND XYZ='%s' AND obsl=(obsl&%d);",
                        {15, 16, getLine(), getDecode(), 15});
}

bool systemEvent::isLineFormat(const ZTString& format) {
    const char* s = format.cstr();
    const int n = format.length();
    if (std::memchr(s, 0, static_cast<size_t>(n))) return false;  // the format would end early
    int conversions = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] != '%') continue;
        // Skips the '%' to look at what follows; a second '%' makes "%%", which needs no argument.
        ++i;
        if (i < n && s[i] == '%') continue;
        while (i < n && std::strchr("-+ #0", s[i])) ++i;
        // Width and precision of at most two digits each: a wider field
        // would make one event text of any size the file asks for.
        auto digits = [&]() {
            int count = 0;
            while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++count;
            return count;
        };
        // "%10d" passes, while "%100d" is rejected.
        if (digits() > 2) return false;
        if (i < n && s[i] == '.') {
            ++i;
            if (digits() > 2) return false;
        }
        // Only d, i, o, u, x or X may end a conversion, so "%s", "%*d" and "%ld" all fail here.
        if (i >= n || !std::strchr("diouxX", s[i])) return false;
        ++conversions;
    }
    // "%d %d" fails here, while "Done" or "100%%" passes with no conversion.
    return conversions <= 1;
}

ZTString systemEvent::lineText(const ZTString& format, int line) {
    if (isLineFormat(format)) return ZTString::format(format, line);
    return ZTString::format("%s %X", format.cstr(), static_cast<unsigned>(line));
}

void systemEvent::setStart() {
    ZTPrintStream::println("setStart()");
    setKind(8);
    setServe(18);
    setText(lang(50));
}

// kiedy becomes the last sign of life, not the time of construction.
void systemEvent::setIllegalClose(Date lastLifeSign) {
    ZTPrintStream::println("setIllegalClose()");
    setKind(8);
    setServe(18);
    setText(lang(48));
    setWhen(lastLifeSign);
}

void systemEvent::setClose(ZTString who) {
    ZTPrintStream::println("setClose()");
    setKind(8);
    setServe(18);
    setText(ZTString::format("%s: %s", lang(49).cstr(), breakSeparators(who).cstr()));
}

void systemEvent::setImportErrors(int imported, int errors) {
    ZTPrintStream::println("setImportErrors()");
    setKind(7);
    setServe(18);
    setText(ZTString::format("Import data: %d  Import errors: %d", imported, errors));
}

void systemEvent::setChangedSystemTime(Date now, Date previous, unsigned long elapsedMs) {
    ZTPrintStream::println("setChangedSystemTime()");
    setKind(7);
    setServe(18);
    const ZTString when = previous.toString(Date::YYYY_MM_DD_hh_mm_ss);
    // Exactly 1000 ms leaves out the count; 1500 would show "(1500)".
    if (elapsedMs == 1000)
        setText(ZTString::format("%s : %s", lang(56).cstr(), when.cstr()));
    else
        setText(ZTString::format("%s : %s (%lu)", lang(56).cstr(), when.cstr(), elapsedMs));
    setWhen(now);
}

void systemEvent::setLogin(ZTString login) {
    ZTPrintStream::println("setLogin()");
    // The login is cleaned once and used both in the text and as the receiver.
    const ZTString who = breakSeparators(login);
    setKind(20);
    setServe(18);
    setText(ZTString::format("%s: %s", lang(3).cstr(), who.cstr()));
    setWhoReceive(who);
}

void systemEvent::setBadLogin(ZTString login) {
    ZTPrintStream::println("setBadLogin()");
    const ZTString who = breakSeparators(login);
    setKind(8);
    setServe(18);
    setText(ZTString::format("%s: %s", lang(4).cstr(), who.cstr()));
    setWhoReceive(who);
}

// Text 5 marks a broken connection and text 6 a logout. whenReceive holds the login time, and a
// time-connect reaction naming the same user is attached.
void systemEvent::connectionEnd(int textNumber, const ZTString& login, const Date& loginTime) {
    const ZTString who = breakSeparators(login);
    setKind(21);
    setServe(18);
    setText(ZTString::format("%s: %s", lang(textNumber).cstr(), who.cstr()));
    setWhoReceive(who);
    setWhenReceive(loginTime);
    reactionEvent r;
    r.setTimeConnect(who);
    setReaction(r);
}

void systemEvent::setBreakConnect(ZTString login, Date loginTime) {
    ZTPrintStream::println("setBreakConnect()");
    connectionEnd(5, login, loginTime);
}

void systemEvent::setLogout(ZTString login, Date loginTime) {
    ZTPrintStream::println("setLogout()");
    connectionEnd(6, login, loginTime);
}

void systemEvent::subscriberEvent(int textNumber, int subscriberId, const ZTString& name, const ZTString& who) {
    setKind(8);
    setServe(18);
    // %09d pads the id with zeros: 42 is shown as 000000042.
    setText(ZTString::format("%s: %09d - %s", lang(textNumber).cstr(), subscriberId, breakSeparators(name).cstr()));
    setSubId(subscriberId);
    setWhoReceive(breakSeparators(who));
}

void systemEvent::setNewSub(int subscriberId, ZTString name, ZTString who) {
    ZTPrintStream::println("setNewSub()");
    subscriberEvent(60, subscriberId, name, who);
}

void systemEvent::setEditSub(int subscriberId, ZTString name, ZTString who) {
    ZTPrintStream::println("setEditSub()");
    subscriberEvent(61, subscriberId, name, who);
}

void systemEvent::setDeleteSub(int subscriberId, ZTString name, ZTString who) {
    ZTPrintStream::println("setDeleteSub()");
    subscriberEvent(62, subscriberId, name, who);
}

void systemEvent::setFailedOpenPort(ZTString port) {
    ZTPrintStream::println("setFailedOpenPort");
    setKind(4);
    setServe(16);
    setFormat(13);
    setSS("05");
    setText(ZTString::format("%s %s", lang(55).cstr(), port.cstr()));
}

void systemEvent::setNoCards(ZTString port) {
    ZTPrintStream::println("setNoCards");
    setKind(7);
    setServe(18);
    setText(ZTString::format("%s %s", lang(54).cstr(), port.cstr()));
}

void systemEvent::setNotAvailableCard(int address) {
    ZTPrintStream::println("setNotAvailableCard");
    setKind(4);
    setServe(16);
    setFormat(13);
    setSS("04");
    setText(textAndLine(53, address));
}

void systemEvent::setFailureLine() {
    ZTPrintStream::println("setFailureLine(int linia)");
    setKind(4);
    setServe(0);
    setFormat(13);
    setSS("01");
    setXYZ("001");
    setText(textAndLine(37, getLine()));
}

// Sets no format, so it keeps the one it was constructed with; grupa "001" restores setFailureLine
// on the same line.
void systemEvent::setOKLine() {
    ZTPrintStream::println("setOKLine(int linia)");
    setKind(5);
    setServe(18);
    setSS("01");
    setXYZ("002");
    setDecode("001");
    setText(textAndLine(38, getLine()));
}

void systemEvent::setNoneEvent() {
    ZTPrintStream::println("setNoneEvent()");
    setKind(4);
    setServe(16);
    setFormat(13);
    setSS("02");
    setXYZ("005");
    setText(textAndLine(39, getLine()));
}

void systemEvent::setMonitoringFailed(ZTString identText) {
    ZTPrintStream::println("setMonitoringFailed()");
    try {
        // Only NumberFormatException is caught; any other exception leaves before kind and text
        // are set.
        setIdent(Integer::parseInt(identText, 16));
    } catch (const NumberFormatException&) {
        // A card that has not seen a valid ident yet: the failure still counts,
        // it is just not bound to a station.
    }
    setKind(4);
    setServe(16);
    setFormat(13);
    setSS("03");
    setXYZ("004");
    setText(lang(40));
}

void systemEvent::setIncorrectClock() {
    ZTPrintStream::println("setIncorrectClock()");
    setKind(7);
    setServe(18);
    // Clears the partition.
    setSS("");
    setXYZ("003");
    setText(textAndLine(32, getLine()));
}

void systemEvent::setRestartCard() {
    ZTPrintStream::println("setRestartCard");
    setKind(7);
    setServe(18);
    setText(textAndLine(52, getLine()));
}

void systemEvent::setNoCoverage() {
    ZTPrintStream::println("setNoCoverage()");
    setKind(4);
    setServe(18);
    setText(lang(76));
}

void systemEvent::setRestoreCoverage() {
    setKind(5);
    setServe(18);
    setText(lang(77));
}

void systemEvent::setFailureGSM() {
    setKind(4);
    setServe(16);
    setFormat(13);
    setText(lang(78));
}

void systemEvent::setRestoreFailureGSM() {
    ZTPrintStream::println("setRestoreFailureGSM()");
    setKind(5);
    setServe(18);
    setText(lang(79));
}

void systemEvent::setBadPasswordGSM() {
    ZTPrintStream::println("setBadPasswordGSM()");
    setKind(7);
    setServe(18);
    setText(lang(82));
}

void systemEvent::setFailureDevice() {
    ZTPrintStream::println("setFailureDevice");
    setKind(4);
    setServe(0);
    setFormat(13);
    setSS("04");
    setXYZ("006");
    // The language text itself may be the format, so lineText checks it first.
    setText(lineText(lang(57), getLine()));
}

void systemEvent::setRestoreDevice() {
    setKind(5);
    setServe(18);
    setSS("04");
    setXYZ("007");
    // Restores setFailureDevice on the same line.
    setDecode("006");
    setText(lineText(lang(58), getLine()));
}

void systemEvent::setFailureModem() {
    ZTPrintStream::println("setFailureModem()");
    setKind(4);
    setServe(16);
    setFormat(13);
    setText(lang(88));
}

void systemEvent::setRestoreFailureModem() {
    setKind(5);
    setServe(18);
    setText(lang(89));
}
