#pragma once
// CEvent: the event record. Holds the twenty stored fields (the columns of
// Zdarzenie), a special flag and one attached reaction, and makes every
// text that leaves an event. The event kinds derive from it.
#include <array>
#include <cstdint>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Event/Event.h"
#include "Event/reactionEvent.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

class CEvent : public Event {
public:
    // The defaults: id -1, linia 0, kiedy empty, ident 0, abonent_id 0,
    // kind 2, text "", obsl 18, kiedyobsl empty, kto "", cid 2, Q/XYZ/SS/CCC
    // "", grupa "00", ccctype 5, strefa/wejscie "", systemTime now.
    CEvent();
    // A row of SELECT * on Zdarzenie: twenty cells from cell `index`
    // (index 0 stands for the first data row, cell nColumn). Raises
    // NumberFormatException for an integer cell that is no number (the id
    // a whole number in the 64-bit range, the others in int range), and
    // OrvaException for an error-shaped or too short result.
    CEvent(DataBase::ResultStruct result, int index);
    CEvent(const CEvent& other);
    CEvent& operator=(const CEvent&) = delete;
    // linia 255, cid 2, all three times now; strefa and wejscie stay null.
    CEvent(int64_t id, int ident, ZTString SS, int kind, int obsl, ZTString text);
    ~CEvent() override;

    int64_t getId() const override { return id; }
    void setId(int64_t v) override { id = v; }
    int getLine() const override { return linia; }
    void setLine(int v) override { linia = v; }
    int getIdent() const override { return ident; }
    void setIdent(int v) override { ident = v; }
    Date getWhen() const override { return kiedy; }
    void setWhen(Date v) override { kiedy = v; }
    Date getWhenReceive() const override { return kiedyobsl; }
    void setWhenReceive(Date v) override { kiedyobsl = v; }
    ZTString getWhoReceive() const override { return kto; }
    void setWhoReceive(ZTString v) override { kto = v; }
    int getServe() const override { return obsl; }
    void setServe(int v) override { obsl = v; }
    int getServeL() const override { return obsl & 15; }
    // The new part is not masked: bits of v outside its nibble stay set.
    void setServeL(int v) override { obsl = v | getServeH(); }
    int getServeH() const override { return obsl & 240; }
    void setServeH(int v) override { obsl = v | getServeL(); }
    ZTString getQ() const override { return Q; }
    void setQ(ZTString v) override { Q = v; }
    ZTString getXYZ() const override { return XYZ; }
    void setXYZ(ZTString v) override { XYZ = v; }
    ZTString getSS() const override { return SS; }
    void setSS(ZTString v) override { SS = v; }
    ZTString getCCC() const override { return CCC; }
    void setCCC(ZTString v) override { CCC = v; }
    int getFormat() const override { return cid; }
    void setFormat(int v) override { cid = v; }
    ZTString getText() const override { return text; }
    void setText(ZTString v) override { text = v; }
    int getKind() const override { return kind; }
    void setKind(int v) override { kind = v; }
    int getSubId() const override { return abonent_id; }
    void setSubId(int v) override { abonent_id = v; }
    ZTString getDecode() const override { return grupa; }
    void setDecode(ZTString v) override { grupa = v; }
    bool isSpecial() const override { return special; }
    void setSpecial(bool v) override { special = v; }
    int getTypeCCC() const override { return ccctype; }
    void setTypeCCC(int v) override { ccctype = v; }
    ZTString getDescSS() const override { return strefa; }
    void setDescSS(ZTString v) override { strefa = v; }
    ZTString getDescCCC() const override { return wejscie; }
    void setDescCCC(ZTString v) override { wejscie = v; }
    Date getSystemTime() const override { return systemTime; }
    void setSystemTime(Date v) override { systemTime = v; }
    void setReaction(reactionEvent r) override { reaction = r; }
    reactionEvent getReaction() const override { return reaction; }

    SQLStatement getSQL_Insert() override;
    SQLStatement getSQL_Update() override;
    SQLStatement getSQL_UpdateDecodeFailure() override { return SQLStatement(); }
    Event* clone() override;
    // CEvent: the two ident fields are equal.
    bool isDecodeFailure(Event* other, bool sameCode) override;
    // CEvent: changes nothing, false.
    bool onDecode(DataBase* db) override;
    SQLStatement getSQL_SameEventCard(Date) override { return SQLStatement(); }
    SQLStatement getSQL_SameCode(int, int) override { return SQLStatement(); }
    SQLStatement getSQL_SameZone(int) override { return SQLStatement(); }
    SQLStatement getSQL_PassParameter() override;
    ZTString getToSendText(bool closed) override;
    bool equalsCode(Event* other) override;
    ZTString toString() override;

    // The station and its subscriber by ident: abonent_id, ident, active.
    virtual SQLStatement getSQL_SubId();
    // Applies that row; returns whether the subscriber is active. No row:
    // abonent_id -1, kind 7, obsl 18, text 11, true. Raises OrvaException
    // for the error-shaped result of a failed query.
    virtual bool setSQL_SubId(DataBase::ResultStruct result);

    // The partition name by ident and SS.
    SQLStatement getSQL_DescSS();
    // strefa = the row's name, or text 33, a blank and SS without a row.
    // Raises OrvaException for the error-shaped result.
    void setSQL_DescSS(DataBase::ResultStruct result);

    // Text that arrives from outside the centre (SMS bodies and numbers,
    // device ids, module messages, logins typed before authentication) is
    // passed through this before it is copied into an event's text fields,
    // so that it cannot fake the "||", "##" and "$$" separators of the
    // workstation text. Left to right, a '|', '#' or '$' that follows the
    // same character becomes '/' ("||" -> "|/", "|||" -> "|/|"), and a '|'
    // at the very start or end of the text becomes '/' (it would join the
    // bars around the field). Every other character stays; a null text
    // stays null.
    static ZTString breakSeparators(const ZTString& text);

    // Runs a lookup and hands back its result; a failed query (the
    // error-shaped result) raises OrvaException naming the statement, after
    // the result has been released. The caller frees the result it gets.
    static DataBase::ResultStruct runLookup(DataBase* db, const SQLStatement& query);

    // One lookup's result, released when it goes out of scope (also when
    // applying it raises).
    class Lookup {
    public:
        Lookup(DataBase* db, const SQLStatement& query) : db_(db), r_(runLookup(db, query)) {}
        ~Lookup() { db_->FreeTable(r_.result); }
        Lookup(const Lookup&) = delete;
        Lookup& operator=(const Lookup&) = delete;
        const DataBase::ResultStruct& result() const { return r_; }
        bool hasRow() const { return r_.nRow > 0 && r_.result; }

    private:
        DataBase* db_;
        DataBase::ResultStruct r_;
    };

    // The event time of a receiver record: `ddmmhhmm` holds day, month,
    // hour and minute in decimal; year and second are those of `now`. A
    // part that is no number raises NumberFormatException. A day, month,
    // hour or minute out of range is not rolled over into another date:
    // the result is `now` (the receipt time) and a log line says so.
    static Date recordTime(const ZTString& ddmmhhmm, const Date& now);
    // `when` less the given minutes, in layout 0 (the repeat queries).
    static ZTString minutesBefore(const Date& when, int minutes);

protected:
    // Raises OrvaException when `result` is the error-shaped result.
    static void requireData(const DataBase::ResultStruct& result, const char* what);

    // The fields that can take text as a receiver record or a GSM module
    // gave it: the code fields and, for GSM events, the telephone number.
    enum class Received { Q, XYZ, SS, CCC, DescSS };
    // Fills such a field: the field holds the text with its separators
    // broken (breakSeparators), which is what is stored and shown; the text
    // as it came is kept beside it for the lookups. Valid records never hold
    // separator characters, so for them both are the same.
    void setReceived(Received field, const ZTString& asReceived);
    // The value a code-table or station lookup binds for the field: the text
    // as it came while the field still holds what setReceived made of it,
    // else (never set, or changed since) the field itself.
    ZTString forLookup(Received field) const;

    int64_t id = -1;
    int linia = 0;
    Date kiedy;
    int ident = 0;
    int abonent_id = 0;
    int kind = 2;
    ZTString text{""};
    int obsl = 18;
    Date kiedyobsl;
    ZTString kto{""};
    int cid = 2;
    ZTString Q{""};
    ZTString XYZ{""};
    ZTString SS{""};
    ZTString CCC{""};
    ZTString grupa{"00"};
    int ccctype = 5;
    ZTString strefa{""};
    ZTString wejscie{""};
    Date systemTime;
    bool special = false;
    reactionEvent reaction;

private:
    ZTString& fieldOf(Received field);
    const ZTString& fieldOf(Received field) const;

    std::array<ZTString, 5> received;  // by Received; null when not set
};
