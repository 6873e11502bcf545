#include "TCP/PeerLimits.h"

#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kMinuteMs = 60000;

}  // namespace

FailedLogins& FailedLogins::get() {
    static FailedLogins instance;
    return instance;
}

bool FailedLogins::fail(const std::string& address) {
    const int64_t now = orva::Clock::wallMs();
    std::lock_guard<std::mutex> hold(mutex_);
    flushLocked(now);
    Minute& m = minutes_[address];
    if (m.failures == 0) m.startMs = now;
    return ++m.failures <= kStoredPerMinute;
}

void FailedLogins::flush() {
    std::lock_guard<std::mutex> hold(mutex_);
    flushLocked(orva::Clock::wallMs());
}

void FailedLogins::flushLocked(int64_t now) {
    for (auto it = minutes_.begin(); it != minutes_.end();) {
        const Minute& m = it->second;
        // A clock set back ends the minute too.
        if (now - m.startMs < kMinuteMs && now >= m.startMs) {
            ++it;
            continue;
        }
        if (m.failures > kStoredPerMinute)
            ZTPrintStream::println("%d more failed logins from %s", m.failures - kStoredPerMinute, it->first.c_str());
        it = minutes_.erase(it);
    }
}

void FailedLogins::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    minutes_.clear();
}

bool OncePerMinute::due(int* skipped) {
    const int64_t now = orva::Clock::ticksMs();
    std::lock_guard<std::mutex> hold(mutex_);
    if (lastMs_ != INT64_MIN && now - lastMs_ < kMinuteMs) {
        ++skipped_;
        return false;
    }
    lastMs_ = now;
    if (skipped) *skipped = skipped_;
    skipped_ = 0;
    return true;
}
