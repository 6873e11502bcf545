#pragma once
// Shared fixture of the event road tests: the event tests' database and
// language (clock at 2024-05-06 07:08:09), a container assembled from parts
// with one logged-in workstation "op", Contact ID stations with bypass
// settings, earlier stored events, and a test receiver line.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Event/EventTestSupport.h"
#include "Card/OrvaComm.h"
#include "Event/cidEvent.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "Util/CException.h"
#include "support/TestKontener.h"

namespace roadtest {

// A receiver line that records what it acknowledges; `onConfirm` decides the
// answer (true without one).
class TestLine : public OrvaComm {
public:
    TestLine() : OrvaComm(ZTString("---"), nullptr) {}
    bool confirmToCard(int line) override {
        confirmed.push_back(line);
        return onConfirm ? onConfirm(line) : true;
    }
    std::function<bool(int)> onConfirm;
    std::vector<int> confirmed;
};

// A Contact ID event whose obsl after decoding is forced (unless -1), and
// whose clone can be made to fail.
class ForcedEvent : public cidEvent {
public:
    ForcedEvent(const std::string& record, int obsl, bool failClone = false)
        : cidEvent(ZTString(record.c_str()), false), forced(obsl), failClone(failClone) {}
    bool onDecode(DataBase* db) override {
        const bool active = cidEvent::onDecode(db);
        if (forced >= 0) setServe(forced);
        return active;
    }
    Event* clone() override {
        if (failClone) ORVA_THROW(OrvaException, ZTString("clone refused"));
        return new ForcedEvent(*this);
    }

private:
    int forced;
    bool failClone;
};

class RoadTest : public evtest::EventDbTest {
protected:
    void SetUp() override {
        EventDbTest::SetUp();
        k = std::make_unique<orva::test::TestKontener>(&db);
        ws = k->addClient("op", 2);
    }
    void TearDown() override {
        k.reset();
        EventDbTest::TearDown();
    }

    // A Contact ID station of its own subscriber with the bypass settings
    // given as texts (stored with the column's affinity, as an editor would).
    void station(int ident, const std::string& bypass = "0", const std::string& bypassTime = "0",
                 bool active = true) {
        tdb->exec("INSERT INTO Abonent (number, active, imie, Bypass, BypassTime) VALUES (?, ?, 'sub', ?, ?)",
                  {std::to_string(ident), active ? "true" : "false", bypass, bypassTime});
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, (SELECT max(abonent_id) FROM Abonent), 1)",
                  {std::to_string(ident)});
    }
    // An event stored earlier, `minutesAgo` before now.
    void stored(int ident, int kind, const std::string& code, int minutesAgo) {
        const Date when(evtest::kNowSec() - minutesAgo * 60);
        tdb->exec("INSERT INTO Zdarzenie (kiedy, ident, kind, Q, XYZ, SS, CCC, obsl) VALUES (?, ?, ?, ?, ?, ?, ?, 16)",
                  {when.toString(0).str(), std::to_string(ident), std::to_string(kind), code.substr(0, 1),
                   code.substr(1, 3), code.substr(4, 2), code.substr(6, 3)});
    }
    // A receiver record of line 10 for the station: code is Q XYZ SS CCC.
    static std::string record(int ident, const std::string& code) {
        char account[8];
        std::snprintf(account, sizeof account, "%04X", static_cast<unsigned>(ident));
        return "0Ad215032215" + std::string(account) + code;
    }
    // The reactions stored for an event: type and description, in order.
    std::vector<std::pair<int, std::string>> reactions(int64_t id) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& row : tdb->query("SELECT typ, opis FROM Reakcje WHERE id=? ORDER BY rowid", {std::to_string(id)}))
            out.emplace_back(std::stoi(row[0]), row[1]);
        return out;
    }
    std::string storedObsl(int64_t id) { return tdb->scalar("SELECT obsl FROM Zdarzenie WHERE id=?", {std::to_string(id)}); }
    // The registered clones' ids and obsl, in list order.
    std::vector<std::pair<int64_t, int>> registered() {
        std::vector<std::pair<int64_t, int>> out;
        TableEvent* t = k->getTableEvent();
        t->lock();
        for (int i = 0; i < t->getArrayEvent()->size(); ++i) {
            Event* e = static_cast<Event*>(t->getArrayEvent()->get(i));
            out.emplace_back(e->getId(), e->getServe());
        }
        t->unlock();
        return out;
    }
    // The event notices queued for the workstation since the last call,
    // oldest first; the TEST notice of each per-event supervision pass is
    // left out.
    std::vector<orva::test::TestKontener::Notice> eventNotices() {
        std::vector<orva::test::TestKontener::Notice> out;
        for (auto& n : orva::test::TestKontener::drain(ws))
            if (n.name != "TEST") out.push_back(std::move(n));
        return out;
    }
    // The synoptic boards on, and the container's board model built with a
    // station of subscriber number `number`, shown on LED `number`.
    std::shared_ptr<TableSynoptic> boardWithStation(int number) {
        tdb->exec("UPDATE config SET value='1', beeper='false' WHERE name='synoptic'");
        station(number);
        auto model = std::make_shared<TableSynoptic>(&db);
        model->initSub(&db);
        k->setTableSynoptic(model);
        return model;
    }
    int registeredCount(int64_t id) {
        int n = 0;
        for (const auto& [eid, obsl] : registered()) n += eid == id;
        return n;
    }

    std::unique_ptr<orva::test::TestKontener> k;
    CClient* ws = nullptr;
};

}  // namespace roadtest
