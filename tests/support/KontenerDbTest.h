#pragma once
// The event tests' database fixture with a container assembled from parts
// over that database (support/TestKontener.h), made fresh for every test.
#include <memory>

#include "Event/EventTestSupport.h"
#include "support/TestKontener.h"

namespace orva::test {

class KontenerDbTest : public evtest::EventDbTest {
protected:
    void SetUp() override {
        EventDbTest::SetUp();
        k = std::make_unique<TestKontener>(&db);
    }
    void TearDown() override {
        k.reset();
        EventDbTest::TearDown();
    }
    std::unique_ptr<TestKontener> k;
};

}  // namespace orva::test
