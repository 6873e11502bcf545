/*
 * Tests orva::MainLoop. Commands posted from another thread run in posting order until end(code)
 * makes run() return that code. A SIGTERM raised after blockStopSignals() ends the loop with 0,
 * and so does postQuit(0) on the main thread.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/MainLoop.h"
#include "platform/Quit.h"

namespace {

TEST(MainLoop, RunsPostedCommandsInOrderUntilEnded) {
    orva::MainLoop loop;
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) loop.post([&seen, i] { seen.push_back(i); });
        loop.post([&loop] { loop.end(7); });
        loop.post([&seen] { seen.push_back(99); });  // after the end: never runs
    });
    EXPECT_EQ(loop.run(), 7);
    poster.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(MainLoop, StopSignalEndsWithZero) {
    orva::MainLoop::blockStopSignals();
    orva::MainLoop loop;
    loop.post([] { raise(SIGTERM); });
    EXPECT_EQ(loop.run(), 0);
}

TEST(MainLoop, QuitRequestOnTheMainThreadEndsTheLoop) {
    // The quit flag is cleared before and after, so a request left by another test can't end this
    // loop early, and none outlives it.
    orva::setMainThread();
    orva::clearQuit();
    orva::MainLoop loop;
    loop.post([] { orva::postQuit(0); });
    EXPECT_EQ(loop.run(), 0);
    orva::clearQuit();
}

}  // namespace
