#include "Event/builderEvent.h"

#include "Event/cidEvent.h"
#include "Event/normalEvent.h"
#include "Event/qelmEvent.h"
#include "Event/systemEvent.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"

namespace {

void logNoClass() { ZTPrintStream::println("NIE POWINNO MIEC TO MIEJSCA !!!!!! CTablice::init() "); }

// The format cell of data row `row`; raises when it is no number.
int formatOfRow(const DataBase::ResultStruct& result, int row) {
    const char* cell = result.result[row * result.nColumn + 10];
    return Integer::parseInt(ZTString(cell));
}

// Whether the six fields name a real local time: mktime quietly turns
// 31 February into 2 March or day 0 into the month before, which would keep
// an impossible date printed in the event.
bool isRealTime(const Date& d) {
    orva::LocalFields f{};
    if (d.getTime() < 0 || !orva::localFields(d.getTime(), &f)) return false;
    return f.year == d.getYear() && f.month == d.getMonth() && f.day == d.getDay() && f.hour == d.getHour() &&
           f.minute == d.getMinute() && f.second == d.getSecond();
}

bool rowInResult(const DataBase::ResultStruct& result, int row) {
    return result.result && row >= 1 && row <= result.nRow && result.nColumn >= 20;
}

}  // namespace

Event* builderEvent::builder(ZTString record, bool recTime) {
    const ZTString type = record.substring(2, 4);
    Event* event = nullptr;
    if (type.equals("d0"))
        event = new normalEvent(record, recTime, false);
    else if (type.equals("d1"))
        event = new normalEvent(record, recTime, true);
    else if (type.equals("d2"))
        event = new cidEvent(record, recTime);
    else if (type.equals("d5"))
        event = new normalEvent(record, recTime, true);
    else if (type.equals("d6"))
        event = new cidEvent(record, recTime);
    else
        return nullptr;

    if (recTime) {
        // The record carries no year: a time ahead of the receipt is a report
        // from the end of last year (or a card clock running fast). A record
        // time that is no real local time (31 February, month 13, hour 25)
        // cannot be trusted either; the receipt time stands in for both.
        const Date when = event->getWhen();
        const Date received = event->getSystemTime();
        if (!isRealTime(when) || when.getTime() > received.getTime()) event->setWhen(received);
    }
    return event;
}

Event* builderEvent::builder(DataBase::ResultStruct result, int row) { return builder(result, -1, row); }

Event* builderEvent::builder(DataBase::ResultStruct result, int format, int row) {
    if (DataBase::isErrorResult(result) || !rowInResult(result, row)) {
        ZTPrintStream::println("Event row %d not in the result (%d rows of %d columns)", row, result.nRow,
                               result.nColumn);
        return nullptr;
    }
    const int index = row * result.nColumn;
    try {
        if (format == -1) format = formatOfRow(result, row);
        switch (format) {
        case 0:
            return new normalEvent(result, index);
        case 1:
            return new cidEvent(result, index);
        case 10:
        case 13:
            return new systemEvent(result, index);
        case 11:
            return new qelmEvent(result, index);
        default:
            logNoClass();
            return nullptr;
        }
    } catch (const CException& e) {
        const char* id = result.result[index];
        ZTPrintStream::println("Event row %d (id %s) cannot be read: %s", row, id ? id : "NULL",
                               e.getMessage().cstr());
        return nullptr;
    }
}

Event* builderEvent::builder(DataBase::ResultStruct result) { return builder(result, -1, 1); }

Event* builderEvent::builder(int format) {
    switch (format) {
    case 0:
        return new normalEvent();
    case 1:
        return new cidEvent();
    case 10:
        return new systemEvent();
    case 11:
        return new qelmEvent();
    case 13: {
        auto* event = new systemEvent();
        event->setFormat(13);
        return event;
    }
    default:
        logNoClass();
        return nullptr;
    }
}
