#include "app/SmsOutbox.h"

#include "platform/Settings.h"

namespace {

size_t configuredCapacity() {
    const int64_t n = orva::Settings::get().limit("sms_outbox", static_cast<int64_t>(SmsOutbox::kDefaultCapacity));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

SmsOutbox::SmsOutbox() : SmsOutbox(configuredCapacity()) {}

SmsOutbox::SmsOutbox(size_t capacity) : cap(capacity) {}

bool SmsOutbox::add(ByteArray* record) {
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
