#pragma once
// OperatorGate: the turns at the database lock between operators'
// statements and everyone else (DataBase::lockForOperator).
//
// Operators take the lock in the order they came (a ticket each), never
// twice in a row while another thread (a report, a timer) waits for it, and
// after an operator's hold of d no operator takes it before d has passed,
// unless no other thread has taken it since shortly before that hold began.
// An operator whose session has ended leaves the line: his statement is not
// run, and the next one's turn comes without his share.
//
// The gate decides only whose turn it is; the lock itself is DataBase's.
// Its times are orva::Clock's, in milliseconds.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

class OperatorGate {
public:
    // Says whether the operator's session has ended; asked while he waits.
    using Gone = std::function<bool()>;

    // A thread other than an operator begins to wait for the lock, or
    // stores a report, whose holds all count as one turn.
    void othersWait();
    // The report ends: an operator may go next.
    void reportDone();
    // A thread other than an operator has just taken the lock (after
    // waiting in othersWait() when `waited`). `endsOperatorsTurn`: the
    // hold is not one of a report's, whose holds count as one turn.
    void takenByOthers(bool waited, bool endsOperatorsTurn);

    // An operator's place in line.
    uint64_t ticket();
    // Waits until the holder of `ticket` may take the lock: operators who
    // came before him have gone, no operator holds it, no other thread waits
    // behind an operator's hold, and the others' share has passed. False when `gone` (looked at
    // while he waits, if given) says his session has ended: he has left the
    // line.
    bool waitForTurn(uint64_t ticket, const Gone& gone);
    // The operator holding `ticket`, having taken the lock, takes his turn:
    // false when it is not his turn after all (another operator held the
    // lock meanwhile, or a report waits behind that hold); he then gives
    // the lock back and waits again.
    bool enter();
    // The operator's hold that began at `beganMs` ended at `endedMs`: the
    // others' share after it.
    void left(int64_t beganMs, int64_t endedMs);

    // Operators waiting for their turn, and whether one holds the lock, for
    // tests.
    int heldBack();
    bool operatorHolds();

private:
    // How often a waiting operator looks whether his session has ended.
    static constexpr int64_t kGoneLookMs = 50;

    // The wait an operator at the head of the line still owes the others'
    // share in ms, or 0; -1 while it is not his turn (an operator holds the
    // lock, or a report waits behind an operator's hold).
    // Under mutex_.
    int64_t waitMs() const;
    // The head of the line moves on past the operators who left it.
    void serveNext();

    std::mutex mutex_;
    std::condition_variable changed_;
    int othersWaiting_ = 0;
    bool operatorHeldLast_ = false;
    // An operator holds the lock: the next waits here, where he can leave
    // the line, rather than at the lock.
    bool operatorHolds_ = false;
    int heldBack_ = 0;
    // The last operator hold began at holdBegan_; no operator takes the lock
    // before freeAt_ unless no other thread took it (othersTook_) since
    // shortly before that.
    int64_t holdBegan_ = 0;
    int64_t freeAt_ = 0;
    int64_t othersTook_ = INT64_MIN / 2;
    // The next ticket to hand out, the one whose turn it is, and those
    // given up by operators who left the line before their turn.
    uint64_t tickets_ = 0;
    uint64_t served_ = 0;
    std::set<uint64_t> left_;
};
