#pragma once
// systemEvent: everything the server reports about itself (start, stop,
// logins, lines, cards, GSM modules, modems and devices, the clock) and every
// stored row of format 10 or 13, which is rebuilt as this class.
//
// A raiser constructs one with a line (255 for the server as a whole) and
// calls exactly one of the set operations below, which fills in kind, obsl,
// codes and text. Failures that await a restore carry an XYZ code; their
// restore carries that code in grupa, and the pair test lets the restore end
// the failures of its own line.
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

class systemEvent : public CEvent {
public:
    // Line 255, kiedy and systemTime one reading of now, cid 10.
    systemEvent();
    // The same with the given line.
    explicit systemEvent(int line);
    // A stored row (CEvent row constructor).
    systemEvent(DataBase::ResultStruct result, int index);
    systemEvent(const systemEvent& other);
    ~systemEvent() override = default;

    Event* clone() override;
    // Looks the station up only when ident is not 0; false only for an
    // inactive subscriber. A failed query raises.
    bool onDecode(DataBase* db) override;
    // Same ident, then: the reference restores this event's code on the same
    // line; or (sameCode) the same id, or the same line and XYZ.
    bool isDecodeFailure(Event* reference, bool sameCode) override;
    // Marks as restored the stored events of this line whose XYZ is grupa.
    SQLStatement getSQL_UpdateDecodeFailure() override;

    // --- the catalogue of server events ---
    void setStart();
    void setIllegalClose(Date lastLifeSign);
    void setClose(ZTString who);
    void setImportErrors(int imported, int errors);
    // kiedy = now; the text shows the previous tick's time and, unless it is
    // exactly 1000, the milliseconds between the two ticks.
    void setChangedSystemTime(Date now, Date previous, unsigned long elapsedMs);
    void setLogin(ZTString login);
    void setBadLogin(ZTString login);
    void setBreakConnect(ZTString login, Date loginTime);
    void setLogout(ZTString login, Date loginTime);
    void setNewSub(int subscriberId, ZTString name, ZTString who);
    void setEditSub(int subscriberId, ZTString name, ZTString who);
    void setDeleteSub(int subscriberId, ZTString name, ZTString who);
    void setFailedOpenPort(ZTString port);
    void setNoCards(ZTString port);
    void setNotAvailableCard(int address);
    void setFailureLine();
    void setOKLine();
    void setNoneEvent();
    // ident = the text read as a hexadecimal number; left as it is when the
    // text is no such number.
    void setMonitoringFailed(ZTString identText);
    void setIncorrectClock();
    void setRestartCard();
    void setNoCoverage();
    void setRestoreCoverage();
    void setFailureGSM();
    void setRestoreFailureGSM();
    void setBadPasswordGSM();
    // Texts 57 and 58 are formats for the line (see lineText).
    void setFailureDevice();
    void setRestoreDevice();
    void setFailureModem();
    void setRestoreFailureModem();

    // A language text that is to be a printf format with the line as its one
    // int argument is used as one only when it holds at most one conversion,
    // for an int (flags allowed, width and precision of up to two digits; no
    // '*', no length modifier), and no other '%' than "%%". A text without a
    // conversion is shown as it reads, "%%" as "%". Any other text is joined
    // with the line by the fixed "%s %X", so a language file can never make
    // the server read an argument it did not pass, nor make a text of any
    // size it likes.
    static bool isLineFormat(const ZTString& format);
    static ZTString lineText(const ZTString& format, int line);

private:
    void subscriberEvent(int textNumber, int subscriberId, const ZTString& name, const ZTString& who);
    void connectionEnd(int textNumber, const ZTString& login, const Date& loginTime);
};
