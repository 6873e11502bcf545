#pragma once
// SmsRecordSource: where a sending GSM card finds the SMS records that wait
// for its module, oldest first. The card sends the oldest one (frame code 8)
// as often as its line asks, and drops it only when the module confirms the
// sending, so a record is never lost to a module that missed the frame.
//
// The source is filled from other threads (the event road queues SMS), so it
// guards itself; the card calls it on its line's thread.
#include "Util/ByteArray.h"

class SmsRecordSource {
public:
    virtual ~SmsRecordSource() = default;
    // A copy of the oldest record into *record; false when none waits.
    virtual bool front(ByteArray* record) = 0;
    // Drops the oldest record (the module confirmed it); nothing when none waits.
    virtual void popFront() = 0;
};
