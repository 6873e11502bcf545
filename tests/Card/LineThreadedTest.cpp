// Lines deleted while they work: in the middle of a polling pass, of a timer
// tick, of a device search, and a settings reload while the line uploads.
// Each must end without a deadlock and without touching freed memory
// (AddressSanitizer, ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "Card/QelmCard.h"
#include "Card/TimerCard.h"
#include "LineTestSupport.h"

namespace linetest {
namespace {

class LineThreaded : public LineTest {
protected:
    void reload() { kontener->onInitOrva(nullptr); }
    OrvaCards* lineOn(const char* port) { return dynamic_cast<OrvaCards*>(registry()->getOrva(ZTString(port))); }
    // The call ends within the deadline (no deadlock).
    static bool endsWithin(const std::function<void()>& call, int seconds = 20) {
        auto done = std::async(std::launch::async, call);
        return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }
    // Deletes every line, within the deadline.
    bool clearsWithin() {
        return endsWithin([&] {
            registry()->lock();
            registry()->clearConfig();
            registry()->unlock();
        });
    }
    // Builds the configured line `rounds` times, each time once a further
    // event of card 3 is stored, then deletes it.
    void rebuildWhileStoring(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            reload();
            ASSERT_NE(lineOn("COM2"), nullptr);
            ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3") > round; }));
        }
        EXPECT_TRUE(clearsWithin());
    }
    ScopedTiming fastProbe{OrvaCards::kProbePauseSetting, 2, 400};
};

TEST_F(LineThreaded, DeletingALineInTheMiddleOfItsPasses) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    // Card 3 answers its identification, then reports without end: every
    // pass reads, stores and acknowledges.
    // The identification's answer brings the first report, twice.
    std::string record = std::string("\x03") + "d2" + cidData();
    dev.reply("\x03RNG", "\x03r5" + record + record).reply("\x03!", record).reply("\x03" "BPC", record).start();
    addCardRow(3, 1, "COM2");
    rebuildWhileStoring(3);
    dev.finish();
}

TEST_F(LineThreaded, DeletingALineInTheMiddleOfATick) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x03RNG", "\x03r5").start();
    ScopedTiming tick(TimerCard::kTickSetting, 1, 1000);
    addCardRow(3, 1, "COM2", true, 1);
    // A one-minute no-data time runs out every 60 ticks of 1 ms: the timer
    // keeps storing events while the line goes.
    rebuildWhileStoring(5);
    dev.finish();
}

TEST_F(LineThreaded, ReloadWaitsForASearchAndDeletesItsLine) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x07RNG", "\x07r5").start();
    std::atomic<bool> searching{false};
    auto search = std::async(std::launch::async, [&] {
        registry()->lock();
        searching = true;
        registry()->createOrva(1, ZTString("COM2"), 0, client);
        registry()->unlock();
    });
    ASSERT_TRUE(waitFor([&] { return searching.load(); }));
    EXPECT_TRUE(endsWithin([&] { reload(); }));
    ASSERT_EQ(search.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The reload came after the search and left no line (no card rows
    // survive: the search's rewrite names card 7, which the reload tests).
    EXPECT_TRUE(clearsWithin());
    dev.finish();
}

TEST_F(LineThreaded, SettingsReloadWhileTheLineUploads) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x05RNG", "\x05ti123").reply("\x05" "CFG", "\x05+XX").start();
    ScopedTiming general(QelmCard::kGeneralPauseSetting, 1, 2000);
    ScopedTiming table(QelmCard::kTablePauseSetting, 1, 300);
    addCardRow(5, 5, "COM2");
    reload();
    OrvaCards* line = lineOn("COM2");
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->cardAt(0)->getKind(), CARD_QELM);
    line->setHist(false);
    std::atomic<bool> done{false};
    // A workstation's CARD CONFIG, again and again, under the registry lock
    // as the command takes it, while the line's idle steps upload.
    auto reloads = std::async(std::launch::async, [&] {
        for (int i = 0; i < 15 && !done; ++i) {
            registry()->lock();
            if (Orva* l = registry()->getOrva(ZTString("COM2"))) l->setConfigCard(5);
            registry()->unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Each reload waits for the pass that holds the port: on a loaded
    // machine the fifteen take well over ten seconds; a deadlock never ends.
    ASSERT_EQ(reloads.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done = true;
    EXPECT_TRUE(clearsWithin());
    dev.finish();
}

}  // namespace
}  // namespace linetest
