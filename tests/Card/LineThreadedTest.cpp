// Lines deleted while they work: in the middle of a polling pass, of a timer
// tick, of a device search, and a settings reload while the line uploads.
// Each must end without a deadlock and without touching freed memory
// (AddressSanitizer, ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Card/QelmCard.h"
#include "Card/TimerCard.h"
#include "Function/FunctionTimer.h"
#include "Function/MinuteTime.h"
#include "IO/StreamDataComm.h"
#include "Util/Date.h"
#include "LineTestSupport.h"
#include "support/StdoutWatch.h"

namespace linetest {
namespace {

// A card chain whose acknowledgements of card 3 run a hook first (what was
// stored is stored by then).
class AckHookChain : public OrvaCards {
public:
    AckHookChain(const DataBase::ResultStruct& rows, OrvaSystem* registry, std::function<void(OrvaCards*)>* hook)
        : OrvaCards(rows, registry), hook(hook) {}
    ~AckHookChain() override { stopLine(); }
    bool confirmToCard(int address) override {
        if (address == 3 && *hook) (*hook)(this);
        return OrvaCards::confirmToCard(address);
    }

private:
    std::function<void(OrvaCards*)>* hook;
};

class AckHookRegistry : public OrvaSystem {
public:
    using OrvaSystem::OrvaSystem;
    std::function<void(OrvaCards*)> afterStore;

protected:
    Orva* makeLine(int mode, const DataBase::ResultStruct& rows) override {
        if (mode == CARDS) return new AckHookChain(rows, this, &afterStore);
        return OrvaSystem::makeLine(mode, rows);
    }
};

// A card chain whose search stops inside its port work (the first probe,
// with the port open and held) for as long as the hook keeps it.
class HeldSearchChain : public OrvaCards {
public:
    HeldSearchChain(ZTString port, OrvaSystem* registry, std::function<void()>* hook)
        : OrvaCards(port, registry), hook(hook) {}
    ~HeldSearchChain() override { stopLine(); }
    Card* testCard(Card* card, CClient* client) override {
        std::function<void()> once;
        once.swap(*hook);
        if (once) once();
        return OrvaCards::testCard(card, client);
    }

private:
    std::function<void()>* hook;
};

class HeldSearchRegistry : public OrvaSystem {
public:
    using OrvaSystem::OrvaSystem;
    std::function<void()> inSearch;

protected:
    Orva* makeLine(int mode, ZTString port, int value) override {
        if (mode == CARDS) return new HeldSearchChain(port, this, &inSearch);
        return OrvaSystem::makeLine(mode, port, value);
    }
};

// A latch the test counts down once at the latest when it ends, so that a
// thread held on it can always finish.
struct Gate {
    std::latch latch{1};
    std::atomic<bool> opened{false};
    void open() {
        if (!opened.exchange(true)) latch.count_down();
    }
    ~Gate() { open(); }
};

class LineThreaded : public LineTest {
protected:
    void reload() { kontener->onInitOrva(nullptr); }
    OrvaCards* lineOn(const char* port) { return dynamic_cast<OrvaCards*>(registry()->getOrva(ZTString(port))); }
    // A search of COM2 on its own thread, held by the hook in its first
    // probe until `letGo` opens; `inSearch` opens once it is held there.
    std::future<void> searchHeldInItsPortWork(HeldSearchRegistry* held, Gate& inSearch, Gate& letGo) {
        held->inSearch = [&] {
            inSearch.open();
            letGo.latch.wait();
        };
        auto search =
            std::async(std::launch::async, [this, held] { held->createOrva(OrvaSystem::CARDS, ZTString("COM2"), 0, client); });
        EXPECT_TRUE(waitFor([&] { return inSearch.latch.try_wait(); }, 20000));
        return search;
    }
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
    // Builds the configured line `rounds` times, each time once `progress`
    // has grown further, then deletes it.
    void rebuildWhile(int rounds, const std::function<int()>& progress) {
        for (int round = 0; round < rounds; ++round) {
            const int before = progress();
            reload();
            ASSERT_NE(lineOn("COM2"), nullptr);
            ASSERT_TRUE(waitFor([&] { return progress() > before; }));
        }
        EXPECT_TRUE(clearsWithin());
    }
    // ... each time once a further event of card 3 is stored.
    void rebuildWhileStoring(int rounds) {
        rebuildWhile(rounds, [&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3"); });
    }
    // Builds the configured lines on `hooked`, then a reload comes in the
    // middle of an acknowledgement of card 3: the first time `stored` holds
    // after a store, `then` runs on the line, the reload is asked, and the
    // line's pass goes on only once the reload stops the line. Returns once
    // that reload has ended.
    void reloadRightAfterAStore(AckHookRegistry* hooked, std::function<bool()> stored,
                                std::function<void(OrvaCards*)> then) {
        hooked->afterStore = [this, stored, then](OrvaCards* line) {
            if (restAsked.load() || !stored()) return;
            then(line);
            rest = std::async(std::launch::async, [this] { reload(); });
            restAsked.store(true, std::memory_order_release);
            waitFor([line] { return line->isStopped(); }, 20000);
        };
        reload();
        ASSERT_TRUE(waitFor([&] { return restAsked.load(std::memory_order_acquire); }, 20000));
        rest.get();
    }
    std::future<void> rest;
    std::atomic<bool> restAsked{false};
    // Card 3's chain on COM2 built from its row and identified by `first`,
    // which is then unplugged (its pseudo-terminal closed).
    OrvaCards* chainThenUnplugged(FakeSerialDevice& first) {
        first.reply("\x03RNG", "\x03r5").start();
        addCardRow(3, 1, "COM2");
        reload();
        EXPECT_EQ(first.finish(), "");
        first.closeMaster();
        return lineOn("COM2");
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
    // Each line reads and acknowledges the report again and again; stored
    // it is once, by the first line (the later ones know it as a repeat).
    rebuildWhile(3, [&] {
        const std::string all = dev.received();
        int acks = 0;
        for (size_t at = all.find("\x03!"); at != std::string::npos; at = all.find("\x03!", at + 1)) ++acks;
        return acks;
    });
    dev.finish();
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3"), 1);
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

// A reload that comes right after a chain line stored a report (the store's
// hook asks for it and lets the acknowledgement go on only once the line is
// being stopped): the line still acknowledges it, so the card, which
// repeats a report until it is acknowledged, does not bring it to the new
// line; then its next report is stored once too.
TEST_F(LineThreaded, ReloadRightAfterAStoreLeavesOneRowAndOneAcknowledgement) {
    ScopedTiming clearStep(CRS::kClearStepSetting, 5, 50);
    // The card must be identified before it reports (a not-available event
    // of card 3 would be acknowledged too): time enough for a loaded machine.
    ScopedTiming slowRead(OrvaCards::kReadPollSetting, 50, 100);
    auto* hooked = new AckHookRegistry(kontener.get());
    kontener->setOrvaSystem(hooked);
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    const std::string first = std::string("\x03") + "d2" + cidData("015");
    const std::string next = std::string("\x03") + "d2" + cidData("016");
    dev.reply("\x03RNG", "\x03r5")
        .expect("\x03RNG")
        .pause(50)
        .repeatUntil(first, 200, "\x03!", 20000)
        .repeatUntil(next, 200, "\x03!", 20000)
        .start();
    addCardRow(3, 1, "COM2");
    // After the report (not another event of card 3) was stored.
    reloadRightAfterAStore(
        hooked, [&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='015'") > 0; },
        [](OrvaCards*) {});
    ASSERT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='016'") >= 1; }, 20000));
    EXPECT_EQ(dev.finish(20000), "");
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='015'"), 1);
    const std::string received = dev.received();
    size_t acks = 0;
    for (size_t at = received.find("\x03!"); at != std::string::npos; at = received.find("\x03!", at + 1)) ++acks;
    EXPECT_EQ(acks, 2u);  // one for each report
    EXPECT_TRUE(clearsWithin());
}

// The end of the process comes while two chain lines have each stored a
// report and wait for its repetition (their store hooks hold them there
// until every line is being stopped: a stop that waited for one line before
// it signalled the next would never let them go). Both lines finish their
// acknowledgements, each report is stored once, and no reload builds a line
// any more.
TEST_F(LineThreaded, TheEndOfTheProcessSignalsEveryLineBeforeItWaitsForOne) {
    ScopedTiming clearStep(CRS::kClearStepSetting, 5, 50);
    ScopedTiming slowRead(OrvaCards::kReadPollSetting, 50, 100);
    auto* hooked = new AckHookRegistry(kontener.get());
    kontener->setOrvaSystem(hooked);
    struct Port {
        const char* name;
        const char* zone;
        FakeSerialDevice dev;
    } ports[] = {{"COM2", "015", {}}, {"COM4", "016", {}}};
    for (Port& p : ports) {
        p.dev.mapAs(p.name);
        p.dev.reply("\x03RNG", "\x03r5")
            .expect("\x03RNG")
            .pause(50)
            .repeatUntil(std::string("\x03") + "d2" + cidData(p.zone), 200, "\x03!", 20000)
            .start();
        addCardRow(3, 1, p.name);
    }
    std::mutex m;
    std::set<OrvaCards*> holding;
    std::future<void> end;
    std::atomic<int> letGo{0};
    hooked->afterStore = [&](OrvaCards* line) {
        const std::string zone = line->getPort().str() == "COM2" ? "015" : "016";
        if (count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='" + zone + "'") == 0) return;
        {
            std::lock_guard<std::mutex> g(m);
            if (!holding.insert(line).second) return;
            if (holding.size() == 2) end = std::async(std::launch::async, [&] { kontener->stopReceivers(); });
        }
        const bool allStopped = waitFor([&] {
            std::lock_guard<std::mutex> g(m);
            if (holding.size() < 2) return false;
            for (OrvaCards* l : holding)
                if (!l->isStopped()) return false;
            return true;
        }, 20000);
        if (allStopped) ++letGo;
    };
    reload();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return end.valid();
    }, 20000));
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(letGo.load(), 2);
    for (Port& p : ports) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.dev.finish(5000), "");  // acknowledged
        EXPECT_EQ(count(std::string("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='") + p.zone + "'"), 1);
    }
    reload();
    EXPECT_EQ(lineOn("COM2"), nullptr);
    EXPECT_EQ(lineOn("COM4"), nullptr);
}

// The end of the process during a search: it waits for the search under
// way, and the line that search built is stopped and never listed, so no
// line of it outlives the database.
TEST_F(LineThreaded, TheEndOfTheProcessWaitsForASearchUnderWayAndListsNoLineOfIt) {
    auto* held = new HeldSearchRegistry(kontener.get());
    kontener->setOrvaSystem(held);
    FakeSerialDevice searched;
    searched.mapAs("COM2");
    searched.reply("\x03RNG", "\x03r5").start();
    Gate inSearch, letGo;
    auto search = searchHeldInItsPortWork(held, inSearch, letGo);
    ASSERT_TRUE(inSearch.latch.try_wait());
    auto end = std::async(std::launch::async, [&] { kontener->stopReceivers(); });
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the search still holds";
    letGo.open();
    search.get();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(lineOn("COM2"), nullptr);
    // A reload after the end builds nothing either.
    addCardRow(3, 1, "COM2");
    reload();
    EXPECT_EQ(lineOn("COM2"), nullptr);
    searched.finish();
}

// A port so noisy at start that the check of its card closes it: the card
// is reported not available and the line is kept; its next pass opens the
// port again, without waiting for the reopen interval (a minute here), and
// once the noise has stopped the card's reports are stored. The other
// port's line runs meanwhile.
TEST_F(LineThreaded, ANoisyPortAtStartIsOpenedAgainAndReadOnceTheNoiseStops) {
    // Steps long enough that even a loaded machine's noise maker fills each.
    ScopedTiming clearStep(CRS::kClearStepSetting, 100, 50);
    ScopedTiming reopen(OrvaComm::kReopenSetting, 60000);
    FakeSerialDevice quiet, noisy;
    quiet.mapAs("COM2");
    noisy.mapAs("COM3");  // built last
    const std::string other = std::string("\x05") + "d2" + cidData("016");
    quiet.reply("\x05RNG", "\x05r5").expect("\x05RNG").repeatUntil(other, 200, "\x05!", 20000).start();
    addCardRow(5, 1, "COM2");
    addCardRow(3, 1, "COM3");
    // Noise without a pause while the lines are built: every clearing step
    // finds some.
    std::atomic<bool> noise{true};
    std::thread noiseMaker([&] {
        while (noise) noisy.send(std::string(64, 'n'));
    });
    reload();
    noise = false;
    noiseMaker.join();
    ASSERT_NE(lineOn("COM2"), nullptr);
    ASSERT_NE(lineOn("COM3"), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND SS='04'"), 1);  // not available
    EXPECT_TRUE(lineOn("COM3")->cardAt(0)->getStateCard()->isSetFlag(STATE_NOT_ANSWERING));
    // The noise has stopped; the card reports.
    const std::string report = std::string("\x03") + "d2" + cidData("015");
    noisy.repeatUntil(report, 200, "\x03!", 20000).start();
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=5 AND CCC='016'") == 1; }, 20000));
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='015'") == 1; }, 20000));
    EXPECT_EQ(noisy.finish(20000), "");
    EXPECT_EQ(quiet.finish(20000), "");
    EXPECT_TRUE(clearsWithin());
}

// A device that vanishes (the adapter unplugged: its pseudo-terminal is
// closed) and comes back under the same port name (a new one mapped to it):
// the line closes the dead port and reads the new device within one reopen
// interval, without a reload.
TEST_F(LineThreaded, AVanishedDeviceIsReadAgainWhenItComesBack) {
    ScopedTiming reopen(OrvaComm::kReopenSetting, 200, 60000);
    FakeSerialDevice first, second;
    ReplugPort com2("COM2", first);
    ASSERT_NE(chainThenUnplugged(first), nullptr);
    com2.plug(second);
    second.repeatUntil(std::string("\x03") + "d2" + cidData("015"), 200, "\x03!", 20000).start();
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM Zdarzenie WHERE linia=3 AND CCC='015'") == 1; }, 20000));
    EXPECT_EQ(second.finish(20000), "");
    EXPECT_TRUE(clearsWithin());
}

// A chain on an opened port, with the cards a test gives it, no thread.
class OpenChain : public OrvaCards {
public:
    using OrvaCards::OrvaCards;
    using OrvaComm::addCard;
};

// A QELM module's upload (held in its pause by the stopped clock) does not
// hold the card list: the card states are read in the middle of it.
TEST_F(LineThreaded, CardStatesAreReadWhileAModuleUploads) {
    OnDevice<OpenChain> on(registry());
    ASSERT_TRUE(on.opened);
    on.dev.reply("\x05" "CFG", "\x05+XX").start();
    auto* module = new QelmCard(5, ZTString("COM2"));
    on.line.addCard(module);
    orva::Clock::setManual(orva::Clock::wallMs(), false);
    auto upload = std::async(std::launch::async, [&] { return on.line.onConfigCard(-1); });
    ASSERT_TRUE(waitFor([&] { return module->getStateCard()->isSetFlag(STATE_CONFIG_UPLOAD); }));
    auto states = std::async(std::launch::async, [&] { return on.line.getTextStateCard().str(); });
    const bool answered = states.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    orva::Clock::setReal();  // the upload goes on
    EXPECT_TRUE(answered);
    EXPECT_EQ(states.get(), "##5||256||0||5||COM2||$$");
    upload.get();  // the device takes the settings, not the tables: the result is no matter here
    EXPECT_FALSE(module->getStateCard()->isSetFlag(STATE_CONFIG_UPLOAD));
    on.dev.finish();
}

// The minute scheduler's clock step does not wait for a port held for long
// (a test hook holds the chain's port lock): the clock goes out at the
// line's next pass, once the port is free again.
TEST_F(LineThreaded, ClockStepDoesNotWaitForABusyPort) {
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x03RNG", "\x03r5").start();
    addCardRow(3, 1, "COM2");
    reload();
    OrvaCards* line = lineOn("COM2");
    ASSERT_NE(line, nullptr);
    const Date now(ZTString("now"));
    if (!OrvaCards::isClockTime(now.getHour(), now.getMinute())) GTEST_SKIP() << "the chain's quiet minutes";
    StreamDataComm* port = line->getStreamDataComm();
    std::promise<void> held, letGo;
    auto hook = std::async(std::launch::async, [&] {
        port->lock();
        held.set_value();
        letGo.get_future().wait();
        port->unlock();
    });
    held.get_future().wait();
    auto clock = std::async(std::launch::async, [&] { registry()->setClock(); });
    EXPECT_EQ(clock.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(line->pendingRequests(), 1);
    letGo.set_value();
    hook.get();
    clock.get();
    EXPECT_TRUE(waitFor([&] { return dev.received().find(std::string("\0CLK", 4)) != std::string::npos; }));
    EXPECT_TRUE(clearsWithin());
    dev.finish();
}

// A search held inside its port work (a test hook in its first probe)
// while the minute falls due: the minute's steps, the clock of the other
// line and the reminders among them, all finish while the hook still holds.
TEST_F(LineThreaded, TheMinuteRunsWhileASearchIsHeldInItsPortWork) {
    const Date now(ZTString("now"));
    if (!OrvaCards::isClockTime(now.getHour(), now.getMinute())) GTEST_SKIP() << "the chain's quiet minutes";
    auto* held = new HeldSearchRegistry(kontener.get());
    kontener->setOrvaSystem(held);
    FakeSerialDevice running, searched;
    running.mapAs("COM3");
    searched.mapAs("COM2");
    running.reply("\x05RNG", "\x05r5").start();
    addCardRow(5, 1, "COM3");
    reload();
    ASSERT_NE(lineOn("COM3"), nullptr);
    // A reminder due since today's midnight.
    tdb->exec("INSERT INTO Notatka (typ, waznaod, waznado, counter, naczas, kto, kiedy, tytul, tresc, abonent_id, "
              "adresat, info) VALUES (1, '2000-01-01', '2999-12-31', ?, 0, 'op', '2024-05-01 12:00:00', 'Call', "
              "'Ring', 7, 'all', '')",
              {std::to_string(MinuteTime::current().midnight)});
    notices("NOTE");

    Gate inSearch, letGo;
    auto search = searchHeldInItsPortWork(held, inSearch, letGo);
    ASSERT_TRUE(inSearch.latch.try_wait());

    // A scheduler made in an earlier minute: this minute is due at its next tick.
    orva::Clock::setManual(orva::Clock::wallMs() - 120000, true);
    FunctionTimer timer(1000, kontener.get());
    orva::Clock::setReal();
    std::vector<FunctionTimer::Step> steps = timer.getSteps();
    std::latch minuteDone(static_cast<std::ptrdiff_t>(steps.size()));
    for (FunctionTimer::Step& step : steps) {
        step.run = [run = step.run, &minuteDone] {
            run();
            minuteDone.count_down();
        };
    }
    timer.setSteps(steps);
    auto minute = std::async(std::launch::async, [&] { timer.onTimer(); });

    EXPECT_TRUE(waitFor([&] { return minuteDone.try_wait(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return running.received().find(std::string("\0CLK", 4)) != std::string::npos; }, 10000));
    EXPECT_EQ(notices("NOTE").size(), 1u);
    EXPECT_EQ(search.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the hook still holds";
    letGo.open();
    search.get();
    minute.get();
    EXPECT_TRUE(clearsWithin());
    running.finish();
}

// A card command left on a line that a reload replaces (asked in the
// middle of the line's last pass, which the reload ends) reaches the card
// once, through the new line of its port.
TEST_F(LineThreaded, ACardCommandLeftOnAReplacedLineReachesTheCardOnce) {
    ScopedTiming slowRead(OrvaCards::kReadPollSetting, 50, 100);
    auto* hooked = new AckHookRegistry(kontener.get());
    kontener->setOrvaSystem(hooked);
    FakeSerialDevice dev;
    dev.mapAs("COM2");
    dev.reply("\x03RNG", "\x03r5")
        .expect("\x03RNG")
        .pause(50)
        .repeatUntil(std::string("\x03") + "d2" + cidData("015"), 200, "\x03!", 20000)
        .expect("\x03ODB", 20000)
        .start();
    addCardRow(3, 1, "COM2");
    // No later pass of the line carries the command out: its pass ends
    // only once the reload stops it.
    reloadRightAfterAStore(
        hooked, [] { return true; },
        [](OrvaCards* line) { line->writeAtNextPass(Card::getCommand(3, ZTString("ODB"))); });
    EXPECT_EQ(dev.finish(20000), "");
    EXPECT_TRUE(clearsWithin());
    const std::string received = dev.received();
    EXPECT_EQ(received.find("\x03ODB"), received.rfind("\x03ODB"));
}

// A card command asked while the line's port is gone waits for the next
// reopening: it goes out once when the device is back by then, and is
// dropped with a log line naming it when it is not.
TEST_F(LineThreaded, ACardCommandWaitsForAGonePortsReopening) {
    ScopedTiming reopen(OrvaComm::kReopenSetting, 1000, 60000);
    FakeSerialDevice first, second;
    ReplugPort com2("COM2", first);
    OrvaCards* line = chainThenUnplugged(first);
    ASSERT_NE(line, nullptr);
    // The line has seen its port gone (looked at between two of its passes).
    ASSERT_TRUE(waitFor([&] {
        OrvaComm::PortHold hold(line);
        return !line->getStreamDataComm()->isOpen();
    }));

    // Nothing is back at the next reopening.
    std::atomic<bool> dropped{false};
    orva::test::StdoutWatch console("request card 3 ODB dropped", 1, [&] { dropped = true; });
    line->writeAtNextPass(Card::getCommand(3, ZTString("ODB")));
    // The line the drop writes, which comes after the queue is emptied.
    EXPECT_TRUE(waitFor([&] { return dropped.load(); }));
    EXPECT_EQ(line->pendingRequests(), 0);
    EXPECT_NE(console.finish().find("request card 3 ODB dropped: the port did not open again"), std::string::npos);

    // The device is back under the name before the reopening after that.
    com2.plug(second);
    line->writeAtNextPass(Card::getCommand(3, ZTString("BRK")));
    second.expect("\x03" "BRK", 5000).start();
    EXPECT_EQ(second.finish(10000), "");
    EXPECT_TRUE(clearsWithin());
    const std::string received = second.received();
    EXPECT_EQ(received.find("ODB"), std::string::npos);
    EXPECT_EQ(received.find("\x03" "BRK"), received.rfind("\x03" "BRK"));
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
