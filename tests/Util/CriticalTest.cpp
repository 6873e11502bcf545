/*
 * Checks a re-entrant mutex that keeps a lock count for its holder and a display name. unlock
 * returns true only for the thread that holds it. A waiter blocked longer than the
 * "deadlock_warning" timing raises a "Deadlock" notice that carries the name. A mutex whose holder
 * thread has ended is taken as if free, and tryLockFor gives a bounded wait. The fixture shortens
 * the warning and captures notices, then restores both, so that warnings show up within the tests'
 * 10-second polls.
 */
#include "Util/Critical.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

// Waits (bounded) until a notice with the given title has been captured.
bool waitForNotice(const char* title, std::string* text) {
    // Polls takeNotices every 2 ms for up to 10 s. Notices with other titles read in the same pass
    // are not kept by this helper.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& n : orva::takeNotices()) {
            if (n.title == title) {
                *text = n.text;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class CriticalThreaded : public ::testing::Test {
protected:
    // A 20 ms warning lets a blocked waiter warn almost at once. TearDown puts back 300000 ms
    // after capture is switched off.
    void SetUp() override {
        orva::Settings::get().setTimingMs("deadlock_warning", 20);
        orva::captureNotices(true);
    }
    void TearDown() override {
        orva::captureNotices(false);
        orva::Settings::get().setTimingMs("deadlock_warning", 300000);
    }
};

// A waiter that stays blocked after the first of two unlocks writes the
// deadlock notice with the display name, and gets the mutex as soon as the
// second unlock comes.
TEST_F(CriticalThreaded, TwoLocksNeedTwoUnlocksAndTheWaiterIsWarnedThenServed) {
    Critical c(ZTString("RS-COM3"));
    // Two locks by one holder give a count of 2, so it takes two unlocks before the waiter can get
    // in.
    c.lock();
    c.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        c.lock();
        got = true;
        c.unlock();
    });
    // This unlock returns true and drops the count from 2 to 1, so the mutex stays held.
    ASSERT_TRUE(c.unlock());
    std::string text;
    ASSERT_TRUE(waitForNotice("Deadlock", &text));  // still blocked after one unlock
    EXPECT_EQ(text, "name: RS-COM3");
    EXPECT_FALSE(got.load());
    ASSERT_TRUE(c.unlock());
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST_F(CriticalThreaded, DefaultNameAndRenameShowInTheWarning) {
    // With no name given, the warning reads "no name mutex".
    Critical c;
    c.lock();
    std::thread waiter([&] {
        c.lock();
        c.unlock();
    });
    std::string text;
    ASSERT_TRUE(waitForNotice("Deadlock", &text));
    EXPECT_EQ(text, "name: no name mutex");
    // Renaming happens while the waiter is still blocked. The loop below keeps reading warnings
    // until one carries the new name, or until a 10-second wait finds none.
    c.setName(ZTString("mutext ArrayList"));
    // The waiter goes on warning once per turn, now with the new name.
    bool renamed = false;
    while (!renamed && waitForNotice("Deadlock", &text)) renamed = text == "name: mutext ArrayList";
    EXPECT_TRUE(renamed);
    c.unlock();
    waiter.join();
}

TEST_F(CriticalThreaded, MutexLeftByAnEndedThreadIsTakenNormally) {
    Critical c(ZTString("left"));
    // The thread locks twice and ends without unlocking, leaving a count of 2 behind with no
    // living holder.
    std::thread([&] {
        c.lock();
        c.lock();
    }).join();
    c.lock();  // must not block
    EXPECT_TRUE(c.unlock());
    EXPECT_FALSE(c.unlock());  // one level only: the dead holder's count is gone
    std::thread other([&] {
        c.lock();
        c.unlock();
    });
    other.join();
    // Neither lock above had to wait, so no deadlock notice may have been raised.
    EXPECT_TRUE(orva::takeNotices().empty());
}

TEST_F(CriticalThreaded, UnlockByANonHolderChangesNothing) {
    Critical c;
    // An unlock of a mutex that nobody holds returns false.
    EXPECT_FALSE(c.unlock());
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        c.lock();
        held = true;
        while (!release) std::this_thread::yield();
        EXPECT_TRUE(c.unlock());
    });
    while (!held) std::this_thread::yield();
    // The main thread's unlock fails while the other thread holds the mutex, and the holder's own
    // unlock still succeeds afterwards.
    EXPECT_FALSE(c.unlock());
    release = true;
    holder.join();
    c.lock();
    EXPECT_TRUE(c.unlock());
}

}  // namespace

// This test has no fixture, so notices are not captured here.
TEST(CriticalBoundedWaitThreaded, TryLockForGivesUpWhileHeldAndTakesAFreeOrOwnMutex) {
    Critical c("bounded");
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        c.lock();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.tryLockFor(100));
    // The wait of 100 ms is checked against 90 ms, which leaves 10 ms of slack for clock
    // granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_FALSE(c.unlock()) << "a failed wait holds nothing";
    release = true;
    holder.join();
    // Once the holder has ended, the mutex is free and the first tryLockFor takes it. The second
    // succeeds even with 1 ms because the caller already holds it, so two unlocks are owed.
    ASSERT_TRUE(c.tryLockFor(100));
    ASSERT_TRUE(c.tryLockFor(1)) << "re-entrant for its holder";
    EXPECT_TRUE(c.unlock());
    EXPECT_TRUE(c.unlock());
}
