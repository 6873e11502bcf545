#pragma once
// Event: how the rest of the server handles one event, whatever its kind
// (a receiver report, a module or device report, a condition the server
// raises about itself). CEvent is its one implementation; the event kinds
// derive from CEvent. Events are made with new and deleted through Event*.
//
// The twenty stored fields are the twenty columns of table Zdarzenie in
// order: id, linia, kiedy, ident, abonent_id, kind, text, obsl, kiedyobsl,
// kto, cid, Q, XYZ, SS, CCC, grupa, ccctype, strefa, wejscie, systemTime.
//
// Statements come as SQLStatement: the values are bound, and render() gives
// the statement with its values written in, for the log.
#include <cstdint>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Event/reactionEvent.h"
#include "Util/Date.h"
#include "Util/ZTString.h"

// EventKind (field kind).
enum EventKind {
    KIND_ALARM = 1,
    KIND_ZONE_STATE_2 = 2,
    KIND_ZONE_STATE_1 = 3,
    KIND_FAILURE = 4,
    KIND_RESTORE = 5,
    KIND_TEST = 6,
    KIND_WARNING = 7,
    KIND_INFO = 8,
    KIND_OFF_SCHEDULE_2 = 10,
    KIND_OFF_SCHEDULE_1 = 11,
    KIND_LOGIN = 20,
    KIND_LOGOUT = 21,
    KIND_DUV_INPUT = 22,
    KIND_SMS = 30,
    KIND_CALL = 31,
};

// ServeState (field obsl): low nibble the operator's handling, high nibble
// 16 once no restore is awaited. 18 is a finished event.
enum ServeState {
    SERVE_NEW = 0,
    SERVE_TAKEN = 1,
    SERVE_DONE = 2,
    SERVE_RESTORED = 16,
    SERVE_FINISHED = 18,
};

// EventFormat (field cid).
enum EventFormat {
    FORMAT_NORMAL = 0,
    FORMAT_CID = 1,
    FORMAT_NOT_SET = 2,
    FORMAT_SYSTEM = 10,
    FORMAT_QELM = 11,
    FORMAT_GSM = 12,
    FORMAT_SUPERVISION = 13,
    FORMAT_DUV_UNKNOWN = 20,
};

// TypeCCC (field ccctype): what SS and CCC name.
enum TypeCCC {
    CCC_PARTITION = 0,
    CCC_ZONE = 1,
    CCC_USER = 2,
    CCC_USER_IN_PARTITION = 3,
    CCC_MODULE = 4,
    CCC_NOTHING = 5,
};

// StationType (column typ of Stacje).
enum StationType {
    STATION_NORMAL = 0,
    STATION_CID = 1,
    STATION_RESERVED = 2,
};

class Event {
public:
    virtual ~Event() = default;

    // Ids are 64-bit, as the column is: an operator may store a row at any id.
    virtual int64_t getId() const = 0;
    virtual void setId(int64_t id) = 0;
    virtual int getLine() const = 0;
    virtual void setLine(int line) = 0;
    virtual int getIdent() const = 0;
    virtual void setIdent(int ident) = 0;
    virtual Date getWhen() const = 0;
    virtual void setWhen(Date when) = 0;
    virtual Date getWhenReceive() const = 0;
    virtual void setWhenReceive(Date when) = 0;
    virtual ZTString getWhoReceive() const = 0;
    virtual void setWhoReceive(ZTString who) = 0;
    virtual int getServe() const = 0;
    virtual void setServe(int obsl) = 0;
    virtual int getServeL() const = 0;
    virtual void setServeL(int v) = 0;
    virtual int getServeH() const = 0;
    virtual void setServeH(int v) = 0;
    virtual ZTString getQ() const = 0;
    virtual void setQ(ZTString q) = 0;
    virtual ZTString getXYZ() const = 0;
    virtual void setXYZ(ZTString xyz) = 0;
    virtual ZTString getSS() const = 0;
    virtual void setSS(ZTString ss) = 0;
    virtual ZTString getCCC() const = 0;
    virtual void setCCC(ZTString ccc) = 0;
    virtual int getFormat() const = 0;
    virtual void setFormat(int cid) = 0;
    virtual ZTString getText() const = 0;
    virtual void setText(ZTString text) = 0;
    virtual int getKind() const = 0;
    virtual void setKind(int kind) = 0;
    virtual int getSubId() const = 0;
    virtual void setSubId(int subId) = 0;
    virtual ZTString getDecode() const = 0;
    virtual void setDecode(ZTString grupa) = 0;
    virtual bool isSpecial() const = 0;
    virtual void setSpecial(bool special) = 0;
    virtual int getTypeCCC() const = 0;
    virtual void setTypeCCC(int ccctype) = 0;
    virtual ZTString getDescSS() const = 0;
    virtual void setDescSS(ZTString strefa) = 0;
    virtual ZTString getDescCCC() const = 0;
    virtual void setDescCCC(ZTString wejscie) = 0;
    virtual Date getSystemTime() const = 0;
    virtual void setSystemTime(Date time) = 0;
    virtual void setReaction(reactionEvent reaction) = 0;
    virtual reactionEvent getReaction() const = 0;

    // The event's INSERT, followed by its reaction's INSERT when one is
    // attached. Run it with DataBase::insertSQL(const SQLStatement&), which
    // stores both rows or neither.
    virtual SQLStatement getSQL_Insert() = 0;
    // The UPDATE of obsl, kto and kiedyobsl by id.
    virtual SQLStatement getSQL_Update() = 0;
    virtual SQLStatement getSQL_UpdateDecodeFailure() = 0;
    // A new heap copy of the same class, owned by the caller.
    virtual Event* clone() = 0;
    // The restore pair test of this (registered) event against `other`.
    virtual bool isDecodeFailure(Event* other, bool sameCode) = 0;
    // Decodes the event against the code tables; true when its subscriber is
    // active. Raises when a lookup query fails, so a failed lookup never
    // passes for "not found".
    virtual bool onDecode(DataBase* db) = 0;
    virtual SQLStatement getSQL_SameEventCard(Date since) = 0;
    virtual SQLStatement getSQL_SameCode(int kind, int minutes) = 0;
    virtual SQLStatement getSQL_SameZone(int minutes) = 0;
    virtual SQLStatement getSQL_PassParameter() = 0;
    // "##", the twenty values each followed by "||", and "$$" when closed.
    virtual ZTString getToSendText(bool closed) = 0;
    // Same ident, kind, Q, XYZ, SS and CCC.
    virtual bool equalsCode(Event* other) = 0;
    // The log line.
    virtual ZTString toString() = 0;
};
