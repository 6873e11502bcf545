#pragma once
// SmsOutbox: the SMS records the event road has queued for the sending GSM
// module, oldest first. The road appends (it never takes the receiver
// registry's lock, which a line's commands hold while they wait for a port),
// and the sender's line takes the records on its own thread.
//
// Its lock is a leaf: nothing else is taken while it is held. The outbox is
// capped (setting [limits] sms_outbox, 1,000 by default): while the sender is
// down it refuses further records instead of growing.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "Card/SmsRecordSource.h"
#include "Util/ByteArray.h"

class SmsOutbox : public SmsRecordSource {
public:
    // The cap is read from the settings once, here.
    SmsOutbox();
    explicit SmsOutbox(size_t capacity);
    SmsOutbox(const SmsOutbox&) = delete;
    SmsOutbox& operator=(const SmsOutbox&) = delete;

    // Appends the record and takes it over; false at the cap, when the
    // record is deleted instead.
    bool add(ByteArray* record);
    // The oldest record, which the caller then owns; none when empty.
    ByteArray* take();
    // A copy of the oldest record; false when empty.
    bool front(ByteArray* record) override;
    // Drops the oldest record; nothing when empty.
    void popFront() override;
    size_t size() const;
    size_t capacity() const { return cap; }

private:
    const size_t cap;
    mutable std::mutex mutex;
    std::deque<std::unique_ptr<ByteArray>> records;
};
