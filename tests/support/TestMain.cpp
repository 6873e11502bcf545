// Test program entry: every test runs with its own quiet defaults.
#include <gtest/gtest.h>

#include "support/TestEnv.h"
#include "support/TestPorts.h"

int main(int argc, char** argv) {
    orva::test::enterOwnNetworkIfAsked();  // before any thread
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orva::test::TestEnv());
    return RUN_ALL_TESTS();
}
