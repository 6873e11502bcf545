// The event road under load from many threads at once: receiver producers,
// operators' service actions, a synoptic model replaced meanwhile, and the
// workstations draining their notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "Function/Decoder.h"
#include "Function/TableSynoptic.h"
#include "RoadTestSupport.h"

namespace {

using roadtest::ForcedEvent;
using orva::test::TestKontener;

// Each thread below works on the fixture's container k and database, with one station per
// producer.
class RoadThreaded : public roadtest::RoadTest {};

TEST_F(RoadThreaded, ProducersActionsAndModelReplacement) {
    constexpr int kProducers = 8;
    // 8 producers times 200 records gives the 1600 events the checks below count.
    constexpr int kPerProducer = 200;
    orva::test::ScopedTiming noBackOff("db_backoff_step", 0, 50);
    // The max_notice_bytes limit is raised to 1 GiB for this scope, so queues filled by 1600
    // events are held under it.
    orva::test::ScopedLimit roomy("max_notice_bytes", 1LL << 30, 16 << 20);
    // Three workstations: the fixture's "op" plus "w2" and "w3". Every one of them must see every
    // NEW notice.
    std::vector<CClient*> workstations = {ws, k->addClient("w2"), k->addClient("w3")};
    // Stations 0x300 to 0x307, one per producer, so producers never share a station.
    for (int p = 0; p < kProducers; ++p) station(0x300 + p);
    // Durability on disk is not what is tested here: commits skip the sync.
    ASSERT_EQ(db.insertSQL(ZTString("PRAGMA synchronous=OFF;")).str(), "");

    // Every other thread loops while this is above zero. Each producer decrements it once, when
    // its 200 records are done.
    std::atomic<int> producing{kProducers};
    // Each producer writes only its own vector, so the ids need no lock.
    std::vector<std::vector<int64_t>> ids(kProducers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            roadtest::TestLine line;
            // Each producer has its own receiver line and Decoder on the shared container.
            // TestLine confirms every line, because onConfirm is left empty.
            Decoder road(k.get(), &line);
            // Alarms, failures and the restores of those failures.
            const char* codes[] = {"113001005", "130000000", "113101006", "330000000", "130000001"};
            for (int i = 0; i < kPerProducer; ++i) {
                // The five codes cycle with i % 5. Passing -1 keeps the obsl that decoding gives.
                ForcedEvent e(record(0x300 + p, codes[i % 5]), -1);
                road.decode(&e, false);
                // The id is read after decode, which gave it to the event.
                ids[p].push_back(e.getId());
            }
            producing.fetch_sub(1);
        });
    }
    // Operators act on what is registered.
    threads.emplace_back([&] {
        // A fixed seed repeats the sequence of choices, though not the thread interleaving.
        std::mt19937 rng(7);
        const int actions[] = {4, 16, 1, 64, 32, 8};
        for (int n = 0; producing.load() > 0; ++n) {
            TableEvent* t = k->getTableEvent();
            Event* ref = nullptr;
            t->lock();
            if (int size = t->getArrayEvent()->size())
                ref = static_cast<Event*>(t->getArrayEvent()->get(static_cast<int>(rng() % size)))->clone();
            t->unlock();
            // Every 50th round also sends action 128 with no event, as "op".
            if (n % 50 == 49) k->updateTableEvent(nullptr, 128, 0, ZTString("op"));
            if (ref) k->updateTableEvent(ref, actions[rng() % 6], 0, ZTString("w2"));
            // The clone belongs to this thread and is deleted after use; deleting a null pointer
            // is a no-op.
            delete ref;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The synoptic model is rebuilt meanwhile; readers hold the one they took.
    threads.emplace_back([&] {
        while (producing.load() > 0) {
            k->setTableSynoptic(std::make_shared<TableSynoptic>(&db));
            // getTableSynoptic returns a shared_ptr, so this reader keeps its model alive through
            // lock and unlock even when the next iteration replaces it.
            if (auto model = k->getTableSynoptic()) {
                model->lock();
                model->unlock();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The workstations take their notices as they come.
    std::vector<std::vector<TestKontener::Notice>> seen(workstations.size());
    for (size_t w = 0; w < workstations.size(); ++w) {
        threads.emplace_back([&, w] {
            while (producing.load() > 0) {
                for (auto& n : TestKontener::drain(workstations[w])) seen[w].push_back(std::move(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Producers end on their own, and the other threads stop once producing reaches zero.
    for (std::thread& t : threads) t.join();

    // Ids: unique and consecutive.
    std::vector<int64_t> all;
    for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
    // With the ids sorted, each must be its predecessor plus one. 1600 ids with no gap and no
    // repeat means concurrent decoding neither skipped nor reused an id.
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << "at " << i;

    // Every NEW notice once on every workstation.
    for (size_t w = 0; w < workstations.size(); ++w) {
        // A last drain collects notices queued after the drain threads saw producing reach zero.
        for (auto& n : TestKontener::drain(workstations[w])) seen[w].push_back(std::move(n));
        std::map<int64_t, int> news;
        for (const auto& n : seen[w])
            if (n.kind == "NEW") ++news[n.eventId()];
        EXPECT_EQ(news.size(), all.size()) << "workstation " << w;
        // Each id must appear exactly once, which catches both lost and duplicated NEW notices.
        for (int64_t id : all) EXPECT_EQ(news[id], 1) << "workstation " << w << " id " << id;
        EXPECT_FALSE(workstations[w]->isMarkedForEnding());
    }

    // The register holds each unfinished event once, as stored.
    std::map<int64_t, int> inRegister;
    // registered() copies ids and obsl under the table lock. A second entry with the same id fails
    // here.
    for (const auto& [id, obsl] : registered()) {
        EXPECT_EQ(inRegister.count(id), 0u) << "registered twice: " << id;
        inRegister[id] = obsl;
    }
    std::map<int64_t, int> storedObsl;
    // Only rows from the first produced id on count, so rows stored before the test are left out.
    for (const auto& row : tdb->query("SELECT id, obsl FROM Zdarzenie WHERE id >= ?", {std::to_string(all.front())}))
        storedObsl[std::stoll(row[0])] = std::stoi(row[1]);
    ASSERT_EQ(storedObsl.size(), all.size());
    for (const auto& [id, obsl] : storedObsl) {
        // A stored obsl of 18 must be absent from the register. Any other obsl must be registered
        // once with the same value.
        if (obsl == 18) {
            EXPECT_EQ(inRegister.count(id), 0u) << id;
        } else {
            ASSERT_EQ(inRegister.count(id), 1u) << id;
            EXPECT_EQ(inRegister[id], obsl) << id;
        }
    }
    // One SMS call per produced event.
    EXPECT_EQ(k->smsCalls().size(), all.size());
    // After all threads have joined, no database lock may still be held.
    EXPECT_EQ(db.getCountLock(), 0);
}

}  // namespace
