/*
 * A mutex-guarded first-in first-out queue of owned records that refuses appends once the cap is
 * reached. take hands the oldest record out, while front copies it and popFront drops it as a
 * separate step.
 */
#include "app/SmsOutbox.h"

#include "platform/Settings.h"

namespace {

size_t configuredCapacity() {
    return static_cast<size_t>(orva::Settings::get().limit("sms_outbox"));
}

}  // namespace

SmsOutbox::SmsOutbox() : SmsOutbox(configuredCapacity()) {}

SmsOutbox::SmsOutbox(size_t capacity) : cap(capacity) {}

bool SmsOutbox::add(ByteArray* record) {
    // Ownership is taken before the lock and the cap check, so a refused record is deleted when
    // owned goes out of scope.
    std::unique_ptr<ByteArray> owned(record);
    std::lock_guard<std::mutex> g(mutex);
    if (records.size() >= cap) return false;
    records.push_back(std::move(owned));
    return true;
}

ByteArray* SmsOutbox::take() {
    std::lock_guard<std::mutex> g(mutex);
    if (records.empty()) return nullptr;
    ByteArray* first = records.front().release();
    records.pop_front();
    return first;
}

bool SmsOutbox::front(ByteArray* record) {
    std::lock_guard<std::mutex> g(mutex);
    if (records.empty()) return false;
    *record = *records.front();
    return true;
}

void SmsOutbox::popFront() {
    std::lock_guard<std::mutex> g(mutex);
    if (!records.empty()) records.pop_front();
}

size_t SmsOutbox::size() const {
    std::lock_guard<std::mutex> g(mutex);
    return records.size();
}
