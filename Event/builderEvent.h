#pragma once
// builderEvent: chooses the event class for a report and builds the event.
//
// A receiver line hands it the receiver record it composed from a card's
// event answer ("%02X%s%s": the card address as two upper-case hexadecimal
// digits, the two-character answer code, the answer data); the record type
// (characters 2 and 3) picks the class:
//   "d0"       normalEvent, NORMAL layout
//   "d1", "d5" normalEvent, Ademco layout
//   "d2", "d6" cidEvent
//   any other  no event
// The register of unhandled events hands it stored rows of Zdarzenie at
// start; the row's format (cid) picks the class:
//   0 normalEvent, 1 cidEvent, 10 and 13 systemEvent, 11 qelmEvent,
//   any other no event.
//
// Every event returned is new and owned by the caller (delete it through
// Event*); a null pointer means that no class fits.
#include "DataBase/DataBase.h"
#include "Event/Event.h"
#include "Util/ZTString.h"

class builderEvent {
public:
    builderEvent() = default;
    virtual ~builderEvent() = default;

    // The event of a receiver record. With recTime true the event is dated
    // by the record (day, month, hour, minute; year and second of now) but
    // never later than its receipt; a record time that is no valid local
    // time is replaced by the receipt time too. With recTime false the event
    // is dated at its receipt. A record shorter than four characters, or a
    // malformed one of a known type, raises the exception of the class's
    // constructor (StringIndexOutOfBoundsException, NumberFormatException).
    static Event* builder(ZTString record, bool recTime);

    // The event of data row `row` (from 1) of a SELECT * on Zdarzenie, of the
    // class its cid names. A format without a class, a row outside the
    // result, an error-shaped result or cells that cannot be read give a
    // null pointer and a program log line, never an exception, so that one
    // bad row cannot stop the loading of the register.
    static Event* builder(DataBase::ResultStruct result, int row);
    // The same with the format given; -1 reads it from the row.
    static Event* builder(DataBase::ResultStruct result, int format, int row);
    // Data row 1.
    static Event* builder(DataBase::ResultStruct result);
    // An empty event of the class for `format` (13: a systemEvent of format
    // 13); a format without a class gives the log line and a null pointer.
    static Event* builder(int format);
};
