// The receiver registry's loader, the newest stored event and the tray state.
#include <gtest/gtest.h>

#include <memory>

#include "Event/CEvent.h"
#include "app/ContainerTestSupport.h"

using apptest::ContainerTest;

namespace {

TEST_F(ContainerTest, NewestEvent) {
    std::unique_ptr<CEvent> first(kontener->getLastEvent());
    ASSERT_NE(first, nullptr);  // the installation's first row
    EXPECT_EQ(first->getId(), 1);
    tdb->exec("INSERT INTO Zdarzenie (id, linia, kiedy, ident, abonent_id, kind, text, obsl, cid) "
              "VALUES (5, 255, '2024-05-06 07:00:00', 0, 0, 8, 'five', 18, 10), "
              "(3, 255, '2024-05-06 07:00:00', 0, 0, 8, 'three', 18, 10);");
    std::unique_ptr<CEvent> newest(kontener->getLastEvent());
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->getId(), 5);
    EXPECT_EQ(newest->getText().str(), "five");
    tdb->exec("DELETE FROM Zdarzenie;");
    EXPECT_EQ(kontener->getLastEvent(), nullptr);
    tdb->exec("DROP TABLE Zdarzenie;");
    EXPECT_EQ(kontener->getLastEvent(), nullptr);
}

TEST_F(ContainerTest, TrayStateIsActivityOrIdle) {
    EXPECT_EQ(kontener->getTaskIconState(), 1);
    const int cases[][2] = {{2, 2}, {1, 1}, {2, 2}, {0, 1}, {7, 1}, {-2, 1}};
    for (const auto& c : cases) {
        kontener->updateTaskIcon(c[0]);
        EXPECT_EQ(kontener->getTaskIconState(), c[1]) << c[0];
    }
}

TEST_F(ContainerTest, RegistryMadeOnceThenRebuilt) {
    EXPECT_EQ(kontener->getOrvaSystem(), nullptr);
    EXPECT_TRUE(kontener->onInitOrva(nullptr));
    OrvaSystem* registry = kontener->getOrvaSystem();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->getKontener(), kontener.get());
    EXPECT_TRUE(kontener->onInitOrva(nullptr));
    EXPECT_EQ(kontener->getOrvaSystem(), registry);  // rebuilt, not replaced
}

}  // namespace
