// The loaders of the synoptic model and the receiver registry, the newest
// stored event and the tray state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "Event/CEvent.h"
#include "Function/LedSynoptic.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "support/TestKontener.h"

using orva::test::ContainerTest;

namespace {

// getLastEvent hands back a new CEvent that the test owns through unique_ptr. Rows 5 and 3 share
// one time and 3 is inserted last, yet 5 comes back, so the newest is chosen by the highest id and
// not by insertion order.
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
    // 1099511627776 is 2^40, well past 32 bits; reading it back as int64_t{1} << 40 shows the id
    // is carried whole.
    tdb->exec("INSERT INTO Zdarzenie (id, linia, kind, text, obsl, cid) VALUES (1099511627776, 255, 8, 'far', 18, 10)");
    newest.reset(kontener->getLastEvent());
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->getId(), int64_t{1} << 40);
    EXPECT_EQ(newest->getText().str(), "far");
    // An empty table and a missing table both give nullptr: a failed query ends the same way as
    // finding no row.
    tdb->exec("DELETE FROM Zdarzenie;");
    EXPECT_EQ(kontener->getLastEvent(), nullptr);
    tdb->exec("DROP TABLE Zdarzenie;");
    EXPECT_EQ(kontener->getLastEvent(), nullptr);
}

// A fresh container shows 1. Each pair is {value passed, state read back}: 2 stays 2, and every
// other value tried, including 0, 7 and -2, reads back as 1.
TEST_F(ContainerTest, TrayStateIsActivityOrIdle) {
    EXPECT_EQ(kontener->getTaskIconState(), 1);
    const int cases[][2] = {{2, 2}, {1, 1}, {2, 2}, {0, 1}, {7, 1}, {-2, 1}};
    for (const auto& c : cases) {
        kontener->updateTaskIcon(c[0]);
        EXPECT_EQ(kontener->getTaskIconState(), c[1]) << c[0];
    }
}

// Passing nullptr still succeeds. The first call makes the registry, tied to this container; the
// second call rebuilds that same object, so the pointers held by others stay valid.
TEST_F(ContainerTest, RegistryMadeOnceThenRebuilt) {
    EXPECT_EQ(kontener->getOrvaSystem(), nullptr);
    EXPECT_TRUE(kontener->onInitOrva(nullptr));
    OrvaSystem* registry = kontener->getOrvaSystem();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->getKontener(), kontener.get());
    EXPECT_TRUE(kontener->onInitOrva(nullptr));
    EXPECT_EQ(kontener->getOrvaSystem(), registry);  // rebuilt, not replaced
}

class SynopticLoaderTest : public ContainerTest {
protected:
    // The 'synoptic' config row holds the board count in value; kind 0 and beeper 'false' are
    // written alongside it on every call.
    void setBoards(const std::string& count) {
        tdb->exec("UPDATE config SET value=?, kind=0, beeper='false' WHERE name='synoptic'", {count});
    }
    // A subscriber shown on LED `number` with one station whose partition 01
    // reported state 2 while none is required.
    int boardSubscriber(int number, int ident) {
        tdb->exec("INSERT INTO Abonent (number, active, imie) VALUES (?, 'true', 'sub')", {std::to_string(number)});
        // Takes the new subscriber's id as max(abonent_id), so ids must grow with each insert.
        const int sub = std::stoi(tdb->scalar("SELECT max(abonent_id) FROM Abonent"));
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, ?, 1)",
                  {std::to_string(ident), std::to_string(sub)});
        tdb->exec("INSERT INTO tableZone (ident, SS, \"desc\", stateZone, stateZoneDef) VALUES (?, '01', 'z', 2, 4)",
                  {std::to_string(ident)});
        return sub;
    }
    // An alarm with status 16 for partition "01", tied to `sub`, so the model can match it to that
    // subscriber's LED.
    static std::unique_ptr<CEvent> registeredAlarm(int id, int sub) {
        auto e = std::make_unique<CEvent>(id, 0x1234, ZTString("01"), KIND_ALARM, 16, ZTString("t"));
        e->setSubId(sub);
        return e;
    }
};

TEST_F(SynopticLoaderTest, LoadsSubscribersRegisterAndPartitionsThenReplaces) {
    setBoards("1");
    const int alarmed = boardSubscriber(1, 0x1111);
    const int quiet = boardSubscriber(2, 0x2222);
    kontener->getTableEvent()->addEvent(registeredAlarm(7, alarmed).get());
    EXPECT_EQ(kontener->getTableSynoptic(), nullptr);

    // Before this call there is no model; it is built only on request.
    kontener->onInitTableSynoptic();
    const std::shared_ptr<TableSynoptic> first = kontener->getTableSynoptic();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->findLed(alarmed), nullptr);
    // The alarmed LED carries the alarm bit together with the zone-state bit, while the quiet one
    // carries only the zone-state bit from its tableZone row.
    EXPECT_EQ(first->findLed(alarmed)->getState(), LED_ALARM | LED_ZONE_STATE_2);
    EXPECT_EQ(first->findLed(quiet)->getState(), LED_ZONE_STATE_2);

    // A request reloads the configuration; the old model lives on with its reader.
    setBoards("2");
    kontener->onInitTableSynoptic();
    const std::shared_ptr<TableSynoptic> second = kontener->getTableSynoptic();
    // The reload publishes a new object. `first` still holds one board because a reader's
    // shared_ptr keeps the old model whole.
    ASSERT_NE(second, first);
    EXPECT_EQ(second->getCountTable(), 2);
    EXPECT_EQ(first->getCountTable(), 1);
    EXPECT_EQ(second->findLed(alarmed)->getState(), LED_ALARM | LED_ZONE_STATE_2);
}

// With no 'synoptic' row a model is still published, but every call on it leaves it empty: no
// boards, no LED, nothing dirty, no data in either form.
TEST_F(SynopticLoaderTest, WithoutRowSynopticTheModelDoesNothing) {
    tdb->exec("DELETE FROM config WHERE name='synoptic'");
    const int sub = boardSubscriber(1, 0x1111);
    auto alarm = registeredAlarm(7, sub);
    kontener->getTableEvent()->addEvent(alarm.get());
    kontener->onInitTableSynoptic();
    const std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic();
    ASSERT_NE(model, nullptr);
    model->addEvent(alarm.get(), false);
    model->refreshLastEvent(alarm.get());
    model->updateZone(&db, 0x1111);
    model->addSub(&db, sub, 0);
    model->updateSub(&db, sub);
    model->removeEvent(alarm.get());
    EXPECT_EQ(model->getCountTable(), 0);
    EXPECT_EQ(model->findLed(sub), nullptr);
    EXPECT_EQ(model->getCountDirty(), 0);
    EXPECT_EQ(model->getData(true).getLength(), 0);
    EXPECT_EQ(model->getData(false).getLength(), 0);
}

// A restore that finishes a registered failure while the boards are being
// reloaded: the rebuild is held between building its model (the failure
// still lit) and publishing it, until the restore is on its way to the
// register. The LED must not stay lit on the model that is published.
TEST_F(SynopticLoaderTest, ThreadedRestoreDuringARebuildLeavesNoLedLit) {
    setBoards("1");
    const int sub = boardSubscriber(1, 0x1111);
    // Handled by its operator, awaiting its restore.
    CEvent failure(7, 0x1111, ZTString("01"), KIND_FAILURE, 2, ZTString("t"));
    failure.setSubId(sub);
    kontener->getTableEvent()->addEvent(&failure);
    kontener->onInitTableSynoptic();
    ASSERT_EQ(kontener->getTableSynoptic()->findLed(sub)->getState() & LED_FAILURE, LED_FAILURE);

    CEvent restore(8, 0x1111, ZTString("01"), KIND_RESTORE, 18, ZTString("r"));
    restore.setSubId(sub);
    std::promise<void> restoreOnItsWay;
    std::thread restoring;
    // Both hooks are set before the rebuild. The build hook starts the restore on its own thread
    // and blocks until the register hook fires, so publishing cannot come before the restore is in
    // flight.
    kontener->onRegisterWanted = [&] { restoreOnItsWay.set_value(); };
    kontener->onSynopticBuilt = [&] {
        restoring = std::thread([&] { kontener->updateTableEvent(&restore, ACTION_RESTORE, 0, ZTString("")); });
        restoreOnItsWay.get_future().wait();
    };
    kontener->onInitTableSynoptic();
    // Joining first ensures the restore has finished before its effects are checked.
    restoring.join();

    TableEvent* table = kontener->getTableEvent();
    // The event table's lock is released before the model's lock is taken, so the two are never
    // held together.
    table->lock();
    EXPECT_EQ(table->getArrayEvent()->size(), 0);
    table->unlock();
    const std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic();
    // TableSynoptic is lockable itself, and the LED is read under its lock.
    std::lock_guard<TableSynoptic> hold(*model);
    EXPECT_EQ(model->findLed(sub)->getState() & LED_FAILURE, 0);
}

// Four readers work on whichever model is current while two requests replace
// it 100 times and the register changes: every model dies with its last
// reader (the sanitizers watch the frees).
TEST_F(SynopticLoaderTest, ThreadedFourReadersDuringReplacements) {
    setBoards("1");
    const int sub = boardSubscriber(1, 0x1111);
    kontener->onInitTableSynoptic();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            auto alarm = registeredAlarm(100 + r, sub);
            while (!done.load()) {
                // Each pass takes its own shared_ptr copy, so a model replaced mid-pass stays
                // alive until this copy goes.
                const std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic();
                ASSERT_NE(model, nullptr);
                model->refreshLastEvent(alarm.get());
                // Readers with even and odd r pass true and false, so both forms of getData run at
                // the same time.
                model->getData(r % 2 == 0);
                if (LedSynoptic* led = model->findLed(sub)) (void)led->getState();
                reads.fetch_add(1);
            }
        });
    }
    // A fifth thread changes the register while the models are rebuilt.
    threads.emplace_back([&] {
        for (int i = 0; i < 50 && !done.load(); ++i) {
            auto alarm = registeredAlarm(1000 + i, sub);
            kontener->getTableEvent()->addEvent(alarm.get());
            std::this_thread::yield();
        }
    });
    std::thread secondRequester([&] {
        // Together with the loop below, this makes 100 replacements from two threads racing each
        // other.
        for (int i = 0; i < 50; ++i) kontener->onInitTableSynoptic();
    });
    for (int i = 0; i < 50; ++i) kontener->onInitTableSynoptic();
    secondRequester.join();
    done = true;
    for (std::thread& t : threads) t.join();
    // A positive count proves the readers really overlapped the replacements.
    EXPECT_GT(reads.load(), 0);
    const std::shared_ptr<TableSynoptic> last = kontener->getTableSynoptic();
    ASSERT_NE(last, nullptr);
    // The alarms added to the register persist, so whichever model is published last must still
    // light the alarm bit.
    EXPECT_EQ(last->findLed(sub)->getState() & LED_ALARM, LED_ALARM);
}

}  // namespace
