#include "DataBase/OperatorGate.h"

#include <algorithm>
#include <chrono>

#include "platform/Clock.h"

namespace {

// How long before an operator's hold the others must have last taken the
// lock for the next operator to leave them their share: a line between two
// reports of a burst is back within this, a server without alarms or timers
// at work is not.
const int64_t kOthersActiveMs = 3000;

}  // namespace

void OperatorGate::othersWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++othersWaiting_;
}

void OperatorGate::reportDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --othersWaiting_;
        operatorHeldLast_ = false;
    }
    changed_.notify_all();
}

void OperatorGate::takenByOthers(bool waited, bool endsOperatorsTurn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waited) --othersWaiting_;
        othersTook_ = orva::Clock::ticksMs();
        if (endsOperatorsTurn) operatorHeldLast_ = false;
    }
    changed_.notify_all();
}

uint64_t OperatorGate::ticket() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_++;
}

bool OperatorGate::waitForTurn(uint64_t ticket, const Gone& gone) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++heldBack_;
    for (int64_t wait; (wait = ticket == served_ ? waitMs() : -1) != 0;) {
        if (gone && gone()) {
            // His place goes to the next in line; his turn is never taken,
            // so it leaves no share behind.
            if (ticket == served_) serveNext();
            else left_.insert(ticket);
            --heldBack_;
            lock.unlock();
            changed_.notify_all();
            return false;
        }
        if (wait < 0) {
            if (gone) changed_.wait_for(lock, std::chrono::milliseconds(kGoneLookMs));
            else changed_.wait(lock);
        } else {
            // Only time ends the others' share.
            lock.unlock();
            orva::Clock::sleepMs(gone ? std::min(wait, kGoneLookMs) : wait);
            lock.lock();
        }
    }
    --heldBack_;
    return true;
}

bool OperatorGate::enter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waitMs() != 0) return false;
        operatorHeldLast_ = true;
        operatorHolds_ = true;
        serveNext();
    }
    changed_.notify_all();  // the next operator in line
    return true;
}

void OperatorGate::left(int64_t beganMs, int64_t endedMs) {
    {
        // The others' share: as long as this hold was.
        std::lock_guard<std::mutex> lock(mutex_);
        operatorHolds_ = false;
        holdBegan_ = beganMs;
        freeAt_ = endedMs + (endedMs - beganMs);
    }
    changed_.notify_all();
}

int OperatorGate::heldBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldBack_;
}

bool OperatorGate::operatorHolds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operatorHolds_;
}

int64_t OperatorGate::waitMs() const {
    if (operatorHolds_ || (othersWaiting_ > 0 && operatorHeldLast_)) return -1;
    const int64_t now = orva::Clock::ticksMs();
    if (now >= freeAt_ || othersTook_ < holdBegan_ - kOthersActiveMs) return 0;
    return freeAt_ - now;
}

void OperatorGate::serveNext() {
    ++served_;
    while (left_.erase(served_) > 0) ++served_;
}
