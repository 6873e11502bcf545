// The seeded fault storm of the receiver lines (support/Storm.h): for each
// line kind a fixed set of seeds, each a fresh installation (a database
// made from the project's SQL scripts), the real line built by the registry
// from its configuration rows, the devices on a pseudo-terminal, and a
// schedule of faults: noise, damaged, cut and over-long frames, devices
// silent, giving up, power-cycled, late copies, the same report sent again,
// orderly stops and crashes of the server, reloads, and a restore of an
// older archive. After every run the promises are checked:
// - a report the device saw acknowledged is in the live database exactly
//   once (at least once after a crash; across a restore in the live
//   database or in the replaced one kept beside it);
// - no report is stored twice across anything but a crash;
// - nothing is stored that the device did not send as a report;
// - no stall: once the faults stop, every report still waiting is
//   acknowledged within the kind's bound.
//
// ORVA_STORM_SEED=n runs one seed alone; ORVA_STORM_SEEDS=n (from
// ORVA_STORM_FIRST, default 1) runs many. A failing seed prints its whole
// schedule and the command that runs it again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "Card/OrvaKelta.h"
#include "Card/OrvaVisonic.h"
#include "DataBase/BackupArchive.h"
#include "DataBase/DatabaseCopy.h"
#include "DataBase/QueryRows.h"
#include "DataBase/ScrambleVfs.h"
#include "StormServerSupport.h"
#include "app/Backup.h"
#include "platform/Files.h"
#include "support/Storm.h"
#include "support/TestDatabase.h"

namespace linetest {
namespace {

using namespace orva::test::storm;

constexpr const char* kStormPort = "COM14";
// The line's repeat window in the storm; the devices repeat well within it.
constexpr int kWindowMs = 800;
// Seeds a kind runs in CI.
constexpr int kCiSeeds = 6;



class LineStorm : public StormServerTest {
protected:
    // The lines' waits in the storm, over the device lines' shortest: the
    // repeat window, passes a few times shorter than in service, a Visonic
    // or KELTA read giving up after six empty polls of 100 ms and a chain's
    // after six of 50 ms (which a loaded machine's scheduling does not
    // reach), a port or device that failed tried again after a second.
    void SetUp() override {
        StormServerTest::SetUp();
        overrideWaits({{OrvaComm::kRepeatWindowSetting, kWindowMs}, {OrvaVisonic::kPassPauseSetting, 50},
                       {OrvaVisonic::kQuietPauseSetting, 100},     {OrvaKelta::kPassPauseSetting, 50},
                       {OrvaVisonic::kReadPollSetting, 100},       {OrvaKelta::kReadPollSetting, 100},
                       {OrvaCards::kReadPollSetting, 50},          {OrvaComm::kReopenSetting, 1000}});
    }

    // An archive of the live database as it is now (the online copy a
    // backup makes), and the highest event id it holds.
    void takeArchive() {
        archive = besideDatabase("storm-archive.db");
        std::remove(archive.c_str());
        QueryRows highest(&db, "SELECT coalesce(max(id), 0) FROM Zdarzenie");
        archiveHighest = std::stoll(highest.text(0, 0).str());
        orva::DatabaseCopy copy;
        std::string error;
        db.lock();
        bool ok = copy.begin(db.handle(), archive, orva::test::TestDatabase::key(), &error);
        int rc = SQLITE_OK;
        while (ok && rc == SQLITE_OK) rc = copy.step(&error);
        db.unlock();
        ok = ok && rc == SQLITE_DONE && copy.finish(&error);
        if (!ok) ADD_FAILURE() << "archive: " << error;
    }
    // The restore's commit as the server does it: the live database kept
    // as the before-restore file, the archive's in its place; then opened.
    void restoreArchive() {
        orva::CheckedRestore c;
        c.keyFile = besideDatabase(orva::kArchiveKeyFileName);
        c.keyTemp = c.keyFile + ".restore";
        c.databaseFile = tdb->path();
        c.databaseTemp = archive;
        c.highestEventId = archiveHighest;
        std::string error;
        orva::writeFileDurably(c.keyTemp, "key", &error);
        const orva::RestoreOutcome outcome = orva::commitRestore(db, c, nullptr);
        // The server ends after the commit, its database lock held; the
        // next start is a new process.
        db.unlock();
        if (!outcome.inPlace) ADD_FAILURE() << outcome.text;
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
        restored = outcome.inPlace;
    }

    // Stored rows of report idents, by ident, in a database file of the
    // installation (the live one through the server's own connection).
    std::map<int, int> storedLive() {
        std::map<int, int> n;
        QueryRows rows(&db, "SELECT ident, count(*) FROM Zdarzenie WHERE ident<>0 GROUP BY ident");
        for (int i = 0; i < rows.size(); ++i) n[std::stoi(rows.text(i, 0).str())] = std::stoi(rows.text(i, 1).str());
        return n;
    }
    std::map<int, int> storedIn(const std::string& path) {
        std::map<int, int> n;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return n;
        sqlite3* other = nullptr;
        if (orva_sqlite3_open_key(path.c_str(), &other, orva::test::TestDatabase::key().c_str(), SQLITE_OPEN_READONLY) ==
            SQLITE_OK) {
            sqlite3_stmt* st2 = nullptr;
            if (sqlite3_prepare_v2(other, "SELECT ident, count(*) FROM Zdarzenie WHERE ident<>0 GROUP BY ident", -1,
                                   &st2, nullptr) == SQLITE_OK)
                while (sqlite3_step(st2) == SQLITE_ROW) n[sqlite3_column_int(st2, 0)] = sqlite3_column_int(st2, 1);
            sqlite3_finalize(st2);
        }
        sqlite3_close(other);
        return n;
    }

    // One seed of the kind, start to end; what it broke.
    StormOutcome runSeed(const StormKind& kind, uint64_t seed) {
        freshInstallation();
        restored = false;
        StormPlan plan = planStorm(kind, seed, kWindowMs);
        FakeSerialDevice port;
        port.mapAs(kStormPort);
        for (int address : plan.units) addCardRow(address, kind.cardKind(), kStormPort, false);
        // Each report's station, so its events keep the account it sent.
        for (const StormReport& r : plan.reports) addStation(r.ident, r.stationType);
        StormDevice device(port, kind, plan);
        device.start();
        const auto since = device.startedAt();
        startServer();
        // The stops, reloads and restores, in time order (the archive a
        // restore puts back is taken at its own moment).
        struct Step {
            int atMs;
            FaultType type;  // Restore with `archive`: the archive's moment
            bool archive;
        };
        std::vector<Step> steps;
        for (const Fault& f : plan.faults) {
            if (f.type == FaultType::Stop || f.type == FaultType::Crash || f.type == FaultType::Reload)
                steps.push_back({f.atMs, f.type, false});
            if (f.type == FaultType::Restore) {
                steps.push_back({f.forMs, f.type, true});
                steps.push_back({f.atMs, f.type, false});
            }
        }
        std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
        for (const Step& s : steps) {
            std::this_thread::sleep_until(since + std::chrono::milliseconds(s.atMs));
            if (s.archive) {
                takeArchive();
                continue;
            }
            switch (s.type) {
                case FaultType::Reload: kontener->onInitOrva(nullptr); break;
                case FaultType::Stop:
                    endServer();
                    startServer();
                    break;
                case FaultType::Crash:
                    // No orderly path: nothing of the claims survives. The
                    // crash is marked once the lines have stopped: until
                    // then they go on reading and acknowledging.
                    endServer();
                    device.markCrash();
                    std::remove(besideDatabase(orva::kUnacknowledgedFileName).c_str());
                    startServer();
                    break;
                case FaultType::Restore:
                    endServer();
                    restoreArchive();
                    startServer();
                    break;
                default: break;
            }
        }
        const auto quietFrom = std::max(SteadyClock::now(), since + std::chrono::milliseconds(plan.faultsEndMs()));
        device.waitDone(quietFrom + std::chrono::milliseconds(kind.boundMs()));
        // What the line read last is handled before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device.stop();
        endServer();
        return judge(kind, device.reports(), quietFrom);
    }

    StormOutcome judge(const StormKind& kind, const std::vector<StormReport>& reports, SteadyClock::time_point quietFrom) {
        StormOutcome o;
        auto broke = [&](const std::string& promise, const std::string& what) {
            o.promises.insert(promise);
            o.broken.push_back(promise + ": " + what);
        };
        const std::map<int, int> live = storedLive();
        const std::map<int, int> before = restored ? storedIn(besideDatabase(orva::kBeforeRestoreFileName))
                                                   : std::map<int, int>{};
        std::map<int, std::vector<const StormReport*>> byIdent;
        for (const StormReport& r : reports) byIdent[r.ident].push_back(&r);
        for (const auto& [ident, list] : byIdent) {
            int mustHave = 0, most = 0, crashes = 0;
            for (const StormReport* r : list) {
                ++most;
                crashes += r->crashesPending;
                most += r->crashesPending + r->longOffPending + (r->lateBeyondWindow ? 1 : 0);
                if (r->acked && !(r->again && kind.filtersRepeats())) ++mustHave;
            }
            const int inLive = live.count(ident) ? live.at(ident) : 0;
            const int inBefore = before.count(ident) ? before.at(ident) : 0;
            char what[160];
            std::snprintf(what, sizeof what, "ident %04X: %d acknowledged, %d stored live, %d before the restore", ident,
                          mustHave, inLive, inBefore);
            if (inLive + inBefore < mustHave) broke("acknowledged-not-stored", what);
            if (inLive > most) broke(crashes ? "stored-twice-beyond-crash" : "stored-twice", what);
        }
        for (const auto& [ident, n] : live)
            if (kind.isReportIdent(ident) && !byIdent.count(ident)) {
                char what[120];
                std::snprintf(what, sizeof what, "ident %04X stored %d times, never sent as a report", ident, n);
                broke("stored-not-sent", what);
            }
        for (size_t i = 0; i < reports.size(); ++i) {
            const StormReport& r = reports[i];
            if (r.givenUp) continue;
            if (!r.acked) {
                broke("stall", "report " + std::to_string(i) + " never acknowledged (" + std::to_string(r.copies) +
                                   " copies)");
                continue;
            }
            const double ack = std::chrono::duration<double>(r.ackAt - r.first).count();
            const double quiet = std::chrono::duration<double>(r.ackAt - std::max(r.first, quietFrom)).count();
            o.slowestAck = std::max(o.slowestAck, ack);
            o.slowestQuiet = std::max(o.slowestQuiet, quiet);
            if (quiet * 1000 > kind.boundMs())
                broke("stall", "report " + std::to_string(i) + " acknowledged " + std::to_string(quiet) +
                                   " s after the faults");
        }
        return o;
    }

    // The kind's seeds: one alone, many, or CI's fixed few.
    void runKind(const std::string& name, const std::vector<uint64_t>& onceFailed) {
        const auto kind = makeStormKind(name);
        runStormSeeds(
            name, "LineStorm." + name, kCiSeeds, [&](uint64_t seed) { return runSeed(*kind, seed); },
            [&](uint64_t seed) { return planStorm(*kind, seed, kWindowMs).text(); }, onceFailed);
    }

    std::string archive;
    int64_t archiveHighest = 0;
    bool restored = false;
};

// The models' bytes against the examples the devices' descriptions quote,
// so a model cannot agree with a line that reads them wrong.
std::string recordOf(const std::string& frame) {
    char address[4];
    std::snprintf(address, sizeof address, "%02X", static_cast<unsigned char>(frame[0]));
    return address + frame.substr(1);
}

TEST(StormModels, SpeakAsTheDevicesDo) {
    // Card bus: the address byte, the record type, the record (a Contact ID
    // record 21 bytes, a two-character record 16).
    const struct {
        std::string frame, record;
    } chain[] = {
        {chainContactId(3, "25121430", 0x05AB, '1', "130", "01", "015"), "03d22512143005AB113001015"},
        {chainContactId(0x0A, "15032215", 0x00A1, '1', "130", "01", "005"), "0Ad21503221500A1113001005"},
        {chainContactId(2, "06061512", 0x4A23, '1', "130", "01", "005"), "02d2060615124A23113001005"},
        {chainTwoCharacter(5, "01021030", 0x0123, "1A"), "05d00102103001231A00"},
    };
    for (const auto& c : chain) EXPECT_EQ(recordOf(c.frame), c.record);
    EXPECT_EQ(chain[0].frame.size(), 1u + 2 + 21);
    EXPECT_EQ(chain[3].frame.size(), 1u + 2 + 16);
    const auto bus = makeStormKind("Chain");
    EXPECT_EQ(bus->identification(3), "r5");  // an ISA card
    EXPECT_TRUE(bus->protocol().bus);
    EXPECT_FALSE(bus->protocol().paced);
    EXPECT_TRUE(makeStormKind("ChainPaced")->protocol().paced);

    // Visonic: positions 0-25 skipped, the account at 26-29, one character,
    // the code's digits, CR; "*" acknowledges, "?" polls.
    const std::string visonic = visonicLine(0x1A2B, "3C");
    EXPECT_EQ(visonic.size(), 34u);
    EXPECT_EQ(visonic.substr(26, 4), "1A2B");
    EXPECT_EQ(visonic.substr(31, 3), "3C\r");
    EXPECT_EQ(visonic.substr(0, 26).find_first_of("0123456789ABCDEFabcdef\r"), std::string::npos);
    for (const char* name : {"VisonicPolled", "VisonicSendsItself", "VisonicNoPoll"}) {
        const StormProtocol p = makeStormKind(name)->protocol();
        EXPECT_EQ(p.ack, '*') << name;
        EXPECT_EQ(p.poll, '?') << name;
        EXPECT_TRUE(p.paced) << name;
    }
    EXPECT_TRUE(makeStormKind("VisonicPolled")->protocol().answersWithReport);
    EXPECT_EQ(makeStormKind("VisonicSendsItself")->protocol().idleAnswer, "\r");  // an empty line
    EXPECT_FALSE(makeStormKind("VisonicNoPoll")->protocol().answersPolls);

    // KELTA: 19 bytes, LF, account, code, three digits, two characters, two digits, CR.
    EXPECT_EQ(keltaBlock(1234, "3A"), "\n1234 3A 001 AB 01\r");
    const auto kelta = makeStormKind("Kelta");
    EXPECT_EQ(kelta->protocol().ack, '\r');
    EXPECT_EQ(kelta->protocol().poll, 0);

    // A changed byte is one byte, where the protocol's checks see it; an
    // over-long line is longer than a line may be, or no block.
    Random random(84);
    const struct {
        const char* kind;
        std::string report;
        std::string checked;  // 'c' where a change is seen
    } changes[] = {
        {"Chain", chain[0].frame, std::string(11, '.') + "cccc" + std::string(10, '.')},
        {"Visonic" "Polled", visonic, std::string(26, '.') + "cccc" + "...."},
        {"Kelta", keltaBlock(1234, "3A"), "ccccc....ccc....ccc"},
    };
    for (const auto& c : changes) {
        const auto kind = makeStormKind(c.kind);
        for (int i = 0; i < 50; ++i) {
            const std::string changed = kind->changed(c.report, random);
            ASSERT_EQ(changed.size(), c.report.size()) << c.kind;
            int differ = 0;
            for (size_t at = 0; at < changed.size(); ++at) {
                if (changed[at] == c.report[at]) continue;
                ++differ;
                EXPECT_EQ(c.checked[at], 'c') << c.kind << " at " << at;
            }
            EXPECT_EQ(differ, 1) << c.kind;
        }
    }
    for (int i = 0; i < 20; ++i) {
        const std::string longLine = makeStormKind("VisonicPolled")->overLong(visonic, random);
        EXPECT_GE(longLine.size(), 151u);
        EXPECT_LE(longLine.size(), 201u);
        EXPECT_EQ(longLine.find('\r'), longLine.size() - 1);
        const std::string block = kelta->overLong(keltaBlock(1234, "3A"), random);
        EXPECT_GT(block.size(), 19u);
        EXPECT_EQ(block.find_first_of("0123456789"), std::string::npos);
    }
}

// Besides seeds 1-6, each kind runs in CI the seeds that once found a fault
// of the line or of the storm's own models: a late copy after an orderly
// stop's restart (745), a cut copy run into its whole report twice (2394),
// noise between a cut copy and the next (2024), a crash while the lines
// still acknowledge (726), the same bytes after a late copy (338), a
// sixteen-card chain (2224), a late copy after the receiver went on to its
// next report (10695, 10030), a report stored and not acknowledged whose next
// copy came after the window (10747, 20496), a late copy kept off the wire
// past the window by an over-long line (20076), a late copy past the window
// while every copy of the next report was ruined (30953, 11964), a
// receiver that gave a report up and sent its next one behind noise while
// the acknowledgement waited (60259), a late copy of an earlier
// report after a restart while the next report's copies were ruined (71979),
// a late copy still queued for the wire at a crash (90965), a copy whose
// line noise in front made too long after a power cycle lost its
// acknowledgement (50182), a copy cut short and run into its whole copy read
// by the start's test after a reload (60137), a card's copies of a report
// left unacknowledged by a reload read while the start's test probed
// another card (71480), a damaged copy of a report left unacknowledged at
// an orderly stop read first after the start (93198), a late copy whose
// acknowledgement a line too long held back, then the same bytes as a new
// report (91200), a late copy whose acknowledgement met the first byte of
// the receiver's next report (110073), a reload and then a crash with a
// late copy on its way (71815), a late copy after a report whose LF was
// changed on its way, the changed block coming while an acknowledgement
// settled (121522), a late copy of an older report to the line a reload
// started, the next report's copies ruined by noise (131427), a late copy
// of a report acknowledged before a crash, the next report's copy damaged
// (91432, 93129, 131597), a line cut short before its code run into the
// receiver's next report (140560), the next report run into an over-long
// line of text while the report before waited for its acknowledgement
// (150848), a copy after a power cycle that cut a frame on the wire, which
// the model had counted whole (151909), the next report cut short by a
// power cut while the report before waited for its acknowledgement
// (160192), a KELTA report with its CR changed right behind a late copy
// (160986), an orderly stop that cut the read of the next report, then a
// late copy of the report before (140126), the same bytes as a new report
// a window after the report was read but not after its acknowledgement's
// wait for a cut copy ended (190534), a power cycle that came as the
// device took a frame but before its first byte went out, which the model
// had counted as cut on the wire (210936), a KELTA report with its LF
// changed whose CR came a moment after the rest, then a late copy of the
// report before (211290).
TEST_F(LineStorm, Chain) { runKind("Chain", {2224, 1026, 71480, 93198}); }
TEST_F(LineStorm, ChainPaced) { runKind("ChainPaced", {2224}); }
TEST_F(LineStorm, VisonicPolled) { runKind("VisonicPolled", {726, 745, 338, 10747, 20076, 91200}); }
TEST_F(LineStorm, VisonicSendsItself) { runKind("VisonicSendsItself", {338, 10695, 20496, 11964, 50182, 60137, 90965, 91432, 150848, 151909, 160192, 210936}); }
TEST_F(LineStorm, VisonicNoPoll) { runKind("VisonicNoPoll", {2024, 2394, 10030, 11964, 60259, 140560, 160192}); }
TEST_F(LineStorm, Kelta) { runKind("Kelta", {338, 30953, 71979, 110073, 71815, 121522, 131427, 93129, 131597, 160986, 140126, 190534, 211290}); }

}  // namespace
}  // namespace linetest
