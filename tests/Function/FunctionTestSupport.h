#pragma once
// Shared fixture of the synoptic and partition tests: the event tests'
// database fixture, the program clock set by hand, a recording sink for the
// partition operations, and helpers that add subscribers, stations,
// partitions and events.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Event/CEvent.h"
#include "Function/TableSynoptic.h"
#include "Function/ZoneEventsSink.h"
#include "Util/CException.h"
#include "Event/EventTestSupport.h"
#include "Util/ByteArray.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "support/TestDatabase.h"

namespace fntest {

// The bytes as "54 53 FE ...".
inline std::string hex(const ByteArray& bytes) {
    std::string s;
    for (int i = 0; i < bytes.getLength(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", bytes.getByte(i));
        if (i) s += ' ';
        s += b;
    }
    return s;
}

// Sets the program clock to a local time (tests run in UTC).
inline void setNow(int y, int mo, int d, int h, int mi, int s) {
    orva::Clock::setManual(Date(y, mo, d, h, mi, s).getTime() * 1000);
}

// Records what a partition operation sends once it has released the
// database lock. An event is stored as far as its partition goes: its cause
// (the marker's clearing) runs on `db`, the causes of one store as one unit.
// A store that holds an event `refuses` names stores nothing.
class RecordingZoneSink : public ZoneEventsSink {
public:
    struct Notice {
        int kind;
        std::string text;
    };
    struct Raised {
        int kind;
        int ident;
        std::string SS;
        std::string text;
        int line;
        int serve;
        int format;
        int typeCCC;
        size_t noticesBefore;  // notices sent before this event
    };

    explicit RecordingZoneSink(DataBase* db) : db(db) {}

    void sendZoneNotice(int kind, const ZTString& text) override { notices.push_back({kind, text.str()}); }
    bool storeEvents(const std::vector<Decoder::Caused>& chunk) override {
        if (beforeStore) std::exchange(beforeStore, nullptr)();
        for (const Decoder::Caused& c : chunk) {
            if (refuses && refuses(c.event)) return false;
        }
        DataBase::Unit unit(*db);
        if (!unit.began()) return false;
        for (const Decoder::Caused& c : chunk) {
            if (db->insertSQL(c.cause).length() > 0) return false;
        }
        return unit.commit().length() == 0;
    }
    void raiseEvent(Event* e) override {
        events.push_back({e->getKind(), e->getIdent(), e->getSS().str(), e->getText().str(), e->getLine(),
                          e->getServe(), e->getFormat(), e->getTypeCCC(), notices.size()});
    }
    void applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags) override {
        zoneFlags.push_back(flags);
        if (model) model->applyZoneFlags(flags);
    }
    void clear() {
        notices.clear();
        events.clear();
        zoneFlags.clear();
    }

    DataBase* db;
    std::vector<Notice> notices;
    std::vector<Raised> events;
    std::vector<std::vector<SubscriberZoneFlags>> zoneFlags;  // each apply, in order
    TableSynoptic* model = nullptr;                          // the boards the flags go to, if any
    std::function<bool(const Event*)> refuses;
    // Runs once, at the next store: what another thread does meanwhile.
    std::function<void()> beforeStore;
};

// The event tests' database fixture (clock on Monday 2024-05-06 07:08:09,
// small language table) with the rows the synoptic and partition tests add.
class FunctionDbTest : public evtest::EventDbTest {
protected:
    // A subscriber with its board number; returns its abonent_id.
    int addSubscriber(int number, bool active = true) {
        tdb->exec("INSERT INTO Abonent (number, active, imie) VALUES (?, ?, 'sub')",
                  {std::to_string(number), active ? "true" : "false"});
        return std::stoi(tdb->scalar("SELECT max(abonent_id) FROM Abonent"));
    }
    void attachStation(int ident, int subId) {
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, ?, 1)",
                  {std::to_string(ident), std::to_string(subId)});
    }
    void addZone(int ident, const std::string& SS, int stateZone, int stateZoneDef) {
        tdb->exec("INSERT INTO tableZone (ident, SS, \"desc\", stateZone, stateZoneDef) VALUES (?, ?, ?, ?, ?)",
                  {std::to_string(ident), SS, "zone " + SS, std::to_string(stateZone), std::to_string(stateZoneDef)});
    }
    std::string zoneColumn(const char* column, int ident, const std::string& SS) {
        return tdb->scalar(std::string("SELECT ") + column + " FROM tableZone WHERE ident=? AND SS=?",
                           {std::to_string(ident), SS});
    }

    // A registered event of a subscriber.
    static std::unique_ptr<Event> event(int64_t id, int subId, int kind) {
        auto e = std::make_unique<CEvent>(id, 0x1234, ZTString("01"), kind, 16, ZTString("t"));
        e->setSubId(subId);
        return e;
    }

    // A subscriber on board number `number` with station `ident` and its
    // partition "01" in the given states; returns the subscriber.
    int subscriberWithZone(int number, int ident, int stateZone, int stateZoneDef) {
        const int sub = addSubscriber(number);
        attachStation(ident, sub);
        addZone(ident, "01", stateZone, stateZoneDef);
        return sub;
    }
};

}  // namespace fntest
