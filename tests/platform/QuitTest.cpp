// The quit request counts only on the main thread, where the loop runs.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Quit.h"

TEST(QuitThreaded, CountsOnlyOnTheMainThread) {
    ASSERT_TRUE(orva::onMainThread());  // the test program's first thread
    orva::clearQuit();
    int woken = -1;
    orva::setQuitListener([&](int code) { woken = code; });

    bool counted = true, onMain = true;
    std::thread other([&] {
        onMain = orva::onMainThread();
        counted = orva::postQuit(3);
    });
    other.join();
    EXPECT_FALSE(onMain);
    EXPECT_FALSE(counted);
    EXPECT_FALSE(orva::quitRequested());
    EXPECT_EQ(woken, -1);

    int code = -1;
    EXPECT_TRUE(orva::postQuit(0));
    EXPECT_TRUE(orva::quitRequested(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(woken, 0);

    orva::setQuitListener({});
    orva::clearQuit();
    EXPECT_FALSE(orva::quitRequested());
}
