/*
 * Keeps the state of the synoptic LED boards, with one LedSynoptic per LED and 64 per board, and
 * turns it into frames for the boards. The constructor reads the board count, delay and blink
 * setting from the configuration row, and the state-to-value mapping, once. The loaders and
 * updaters place subscribers on LEDs by number, put events on them, and read partition flags from
 * the database. Each operation takes the model's lock through lock/unlock; helpers such as findLed
 * take it again while their caller already holds it. getData walks the boards one per call with
 * the cursor `count`, adding the configuration frame while `dirty` is set.
 */
#include "Function/TableSynoptic.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "DataBase/QueryRows.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"
#include "Util/Integer.h"

namespace {
using Guard = std::lock_guard<TableSynoptic>;
using DbGuard = std::lock_guard<DataBase>;
}  // namespace

// readConfig must run first, because ledCount depends on countTable. The mapping is only read when
// there are boards, and `dirty` makes the first getData send the configuration frame.
TableSynoptic::TableSynoptic(DataBase* db) : critical(ZTString("TableSynoptic")) {
    readConfig(db);
    // The LEDs are numbered from 1, so getLed(n) uses index n-1. The size of this vector is the
    // upper bound that setCountTable later allows.
    for (int n = 1; n <= ledCount(); ++n) leds.push_back(std::make_unique<LedSynoptic>(n));
    if (countTable != 0) readMapping(db);
    dirty = true;
}

TableSynoptic::~TableSynoptic() = default;

void TableSynoptic::lock() { critical.lock(); }
void TableSynoptic::unlock() { critical.unlock(); }

// The text may hold only digits, after at most one leading minus. For example, "12" gives 12, "-3"
// gives 0, "100" gives 63, and "1a", "", "-" and a null text give 0.
int TableSynoptic::parseBoardCount(const ZTString& text) {
    const char* s = text.cstr();
    if (!s) return 0;
    const char* digits = (*s == '-') ? s + 1 : s;
    if (!*digits) return 0;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    // Out of range saturates, which the clamp handles like any big value.
    const long long v = std::strtoll(s, nullptr, 10);
    if (v < 0) return 0;
    if (v > kMaxBoards) return kMaxBoards;
    return static_cast<int>(v);
}

// Without the row the defaults stay: no boards, delay 0 and no blinking.
void TableSynoptic::readConfig(DataBase* db) {
    QueryRows row(db, SQLStatement("SELECT value, kind, beeper FROM config WHERE name='synoptic';", {}));
    if (row.size() == 0) return;
    const ZTString value = row.text(0, 0);
    countTable = parseBoardCount(value);
    // The count is printed back and compared with the text. "012" gives 12, whose text "12"
    // differs, so it is logged; a plain "12" passes without a message.
    if (!Integer::toString(countTable).equals(value))
        ZTPrintStream::println("TableSynoptic: board count '%s' taken as %d", value.cstr(), countTable);
    if (!row.integer(0, 1, &delay)) {
        ZTPrintStream::println("TableSynoptic: delay '%s' is no number, taken as 0", row.text(0, 1).cstr());
        delay = 0;
    }
    whoEvent = Boolean::parseBoolean(row.text(0, 2));
}

// Pairs are kept in table order; a row whose first two columns are not both numbers is skipped and
// logged by its 1-based position.
void TableSynoptic::readMapping(DataBase* db) {
    QueryRows rows(db, SQLStatement("SELECT * FROM synoptic;", {}));
    for (int i = 0; i < rows.size(); ++i) {
        int state = 0;
        int value = 0;
        if (rows.integer(i, 0, &state) && rows.integer(i, 1, &value)) states.emplace_back(state, value);
        else ZTPrintStream::println("TableSynoptic: mapping row %d is no pair of numbers, skipped", i + 1);
    }
}

// When nothing is due, this returns an empty ByteArray. With 2 boards and count 0, it sends the
// frames of LED indexes 0 to 63 and sets count to 1; the next call sends 64 to 127 and sets count
// back to 0.
ByteArray TableSynoptic::getData(bool all) {
    Guard g(*this);
    if (countTable == 0) return ByteArray();
    std::vector<ByteArray> frames;
    int length = 0;
    if (dirty || all) {
        frames.push_back(LedSynoptic::createData(LedSynoptic::kConfigAddress, 0, delay));
        length += frames.back().getLength();
        // The configuration frame is marked as sent once it is built, before the board frames.
        dirty = false;
    }
    // count stays below countTable through the modulo below and the reset in setCountTable, so
    // these indexes stay inside `leds`.
    const int first = count * kLedsPerBoard;
    for (int n = first; n < first + kLedsPerBoard; ++n) {
        ByteArray led = leds[static_cast<size_t>(n)]->getData(all, states);
        // An LED with nothing to send returns an empty frame and adds nothing.
        if (led.getLength() == 0) continue;
        length += led.getLength();
        frames.push_back(std::move(led));
    }
    // The cursor moves on even when the board sent nothing.
    count = (count + 1) % countTable;
    // The frames are sized in a first pass and then copied in order into one buffer.
    ByteArray out(length);
    int pos = 0;
    for (const ByteArray& f : frames) {
        out.setBytes(f.getArray(), 0, pos, f.getLength());
        pos += f.getLength();
    }
    return out;
}

void TableSynoptic::initSub(DataBase* db) {
    Guard g(*this);
    if (countTable == 0) return;
    // The query is bounded by the number of LEDs, so each readable number finds its LED. Rows with
    // an unreadable id or number are skipped.
    QueryRows rows(db, SQLStatement("SELECT abonent_id, number, active FROM abonent WHERE number>0 AND number<=%d "
                                    "ORDER BY number;",
                                    {ledCount()}));
    for (int i = 0; i < rows.size(); ++i) {
        SubRow row;
        if (!rows.integer(i, 0, &row.subId) || !rows.integer(i, 1, &row.number)) continue;
        LedSynoptic* led = getLed(row.number);
        if (!led) continue;
        led->setSubId(row.subId);
        if (!Boolean::parseBoolean(rows.text(i, 2))) led->setFlagState(LED_INACTIVE);
    }
}

void TableSynoptic::initEvent(ArrayList* registered) {
    // The register's list before the model, as every caller that holds the
    // register takes them.
    std::lock_guard<ArrayList> list(*registered);
    Guard g(*this);
    if (countTable == 0) return;
    // noBlink is false, so whether each event blinks depends on whoEvent alone.
    for (int i = 0; i < registered->size(); ++i) addEvent(static_cast<Event*>(registered->get(i)), false);
}

int TableSynoptic::zoneFlags(int stateZone, int stateZoneDef) {
    int flags = 0;
    // Only stateZone 1, 2 and 4 set a state flag. Off-schedule is set when neither value is 4 and
    // they differ. For example, (2, 1) gives STATE_2 plus OFF_SCHEDULE, (1, 1) gives STATE_1, and
    // (4, 1) gives NO_REPORT only.
    if (stateZone == 2) flags |= LED_ZONE_STATE_2;
    else if (stateZone == 1) flags |= LED_ZONE_STATE_1;
    else if (stateZone == 4) flags |= LED_ZONE_NO_REPORT;
    if (stateZone != 4 && stateZoneDef != 4 && stateZone != stateZoneDef) flags |= LED_ZONE_OFF_SCHEDULE;
    return flags;
}

void TableSynoptic::initZone(DataBase* db) {
    Guard g(*this);
    if (countTable == 0) return;
    std::vector<SubscriberZoneFlags> flags;
    // "1=1" selects every subscriber.
    readZoneFlags(db, "1=1", {}, &flags);
    for (const SubscriberZoneFlags& f : flags)
        if (LedSynoptic* led = findLed(f.subId)) led->setFlagState(f.flags);
}

void TableSynoptic::updateZone(DataBase* db, int ident) {
    Guard g(*this);
    if (countTable == 0) return;
    // The model is locked before the database, as the lock order requires. An unknown ident or an
    // unreadable subscriber id leaves the LEDs as they are.
    DbGuard dbLock(*db);
    QueryRows station(db, SQLStatement("SELECT abonent_id FROM stacje WHERE ident=%d;", {ident}));
    int subId = 0;
    if (station.size() == 0 || !station.integer(0, 0, &subId)) return;
    updateSubZone(db, subId);
}

bool TableSynoptic::readZoneFlags(DataBase* db, const std::string& subscribers, DataBase::Params values,
                                  std::vector<SubscriberZoneFlags>* out) {
    // `subscribers` is pasted into the SQL text and its %d placeholders take `values`. Partitions
    // whose stateZoneDef is 16 are left out.
    QueryRows rows(db, SQLStatement(("SELECT s.abonent_id, t.stateZone, t.stateZoneDef FROM tableZone t "
                                     "INNER JOIN stacje s ON(s.ident= t.ident) WHERE t.stateZoneDef!= 16 AND " +
                                     subscribers + " GROUP BY s.abonent_id, t.stateZone, t.stateZoneDef "
                                                   "ORDER BY s.abonent_id;")
                                        .c_str(),
                                    std::move(values)));
    if (rows.failed()) return false;
    for (int i = 0; i < rows.size(); ++i) {
        int subId = 0;
        int stateZone = 0;
        int stateZoneDef = 0;
        if (!rows.integer(i, 0, &subId) || !rows.integer(i, 1, &stateZone) || !rows.integer(i, 2, &stateZoneDef))
            continue;
        // This depends on ORDER BY abonent_id to merge a subscriber's rows. Rows (7,1,1) and
        // (7,2,1) become one entry for 7 holding STATE_1, STATE_2 and OFF_SCHEDULE.
        if (out->empty() || out->back().subId != subId) out->push_back({subId, 0});
        out->back().flags |= zoneFlags(stateZone, stateZoneDef);
    }
    return true;
}

void TableSynoptic::updateSubZone(DataBase* db, int subId) {
    Guard g(*this);
    if (countTable == 0) return;
    DbGuard dbLock(*db);
    LedSynoptic* led = findLed(subId);
    if (!led) return;
    std::vector<SubscriberZoneFlags> flags;
    // A failed query leaves the old flags in place.
    if (!readZoneFlags(db, "s.abonent_id=%d", {subId}, &flags)) return;
    // The old zone flags go first, so a subscriber with no supervised partition left ends up with
    // none.
    led->unsetFlagState(LED_ZONE_FLAGS);
    if (!flags.empty()) led->setFlagState(flags.front().flags);
}

std::vector<SubscriberZoneFlags> TableSynoptic::markedZoneFlags(DataBase* db, int marker) {
    std::vector<SubscriberZoneFlags> flags;
    // This runs without the model's lock. A subscriber chosen by its marked partition gets flags
    // from all of its supervised partitions, and a failed query gives an empty list.
    readZoneFlags(db,
                  "s.abonent_id IN (SELECT m.abonent_id FROM tableZone z INNER JOIN stacje m ON(m.ident= z.ident) "
                  "WHERE z.state=%d)",
                  {marker}, &flags);
    return flags;
}

void TableSynoptic::applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags) {
    Guard g(*this);
    if (countTable == 0) return;
    // Only the listed subscribers have their zone flags replaced; the others keep theirs.
    for (const SubscriberZoneFlags& f : flags) {
        LedSynoptic* led = findLed(f.subId);
        if (!led) continue;
        led->unsetFlagState(LED_ZONE_FLAGS);
        led->setFlagState(f.flags);
    }
}

void TableSynoptic::addEvent(Event* e, bool noBlink) {
    Guard g(*this);
    if (countTable == 0) return;
    // An event whose subscriber has no LED is ignored.
    if (LedSynoptic* led = findLed(e->getSubId())) led->addEvent(e, !noBlink && whoEvent);
}

void TableSynoptic::removeEvent(Event* e) {
    Guard g(*this);
    if (countTable == 0) return;
    if (LedSynoptic* led = findLed(e->getSubId())) led->removeEvent(e);
}

void TableSynoptic::refreshLastEvent(Event* e) {
    Guard g(*this);
    if (countTable == 0 || !whoEvent) return;
    if (LedSynoptic* led = findLed(e->getSubId())) led->setLastEvent(new Date(ZTString("now")));
}

TableSynoptic::SubRead TableSynoptic::readSub(DataBase* db, int subId, SubRow* row) {
    // -1 picks the subscriber with the highest abonent_id.
    const SQLStatement query =
        subId == -1 ? SQLStatement("SELECT abonent_id, number, active FROM Abonent ORDER BY abonent_id desc LIMIT 1;", {})
                    : SQLStatement("SELECT abonent_id, number, active FROM abonent WHERE abonent_id=%d;", {subId});
    QueryRows rows(db, query);
    // Failed and None are kept apart so that updateSub can tell a read error from a deleted
    // subscriber.
    if (rows.failed()) return SubRead::Failed;
    if (rows.size() == 0) return SubRead::None;
    if (!rows.integer(0, 0, &row->subId) || !rows.integer(0, 1, &row->number)) {
        ZTPrintStream::println("TableSynoptic: subscriber row of %d is unreadable", subId);
        return SubRead::Failed;
    }
    row->active = Boolean::parseBoolean(rows.text(0, 2));
    return SubRead::Found;
}

LedSynoptic* TableSynoptic::placeSub(const SubRow& row, int state) {
    // A negative number clears LED -number, so -5 clears LED 5, and no LED is returned. A number
    // of 0 or above the LED count also returns none.
    if (row.number < 0) {
        if (LedSynoptic* led = getLed(-row.number)) led->clear();
        return nullptr;
    }
    LedSynoptic* led = getLed(row.number);
    if (!led) return nullptr;
    // A subscriber already shown here keeps its flags and kept events; only
    // its activity may have changed.
    if (led->getSubId() != row.subId) {
        led->clear();
        led->setState(state);
        led->setSubId(row.subId);
    }
    if (row.active) {
        if (led->getState() & LED_INACTIVE) led->unsetFlagState(LED_INACTIVE);
    } else {
        led->setFlagState(LED_INACTIVE);
    }
    return led;
}

void TableSynoptic::addSub(DataBase* db, int subId, int state) {
    Guard g(*this);
    if (countTable == 0) return;
    SubRow row;
    if (readSub(db, subId, &row) == SubRead::Found) placeSub(row, state);
}

void TableSynoptic::updateSub(DataBase* db, int subId) {
    Guard g(*this);
    if (countTable == 0) return;
    SubRow row;
    const SubRead read = readSub(db, subId, &row);
    // On a read error the subscriber stays where it is, with everything it had.
    if (read == SubRead::Failed) return;
    const bool found = read == SubRead::Found;
    LedSynoptic* old = findLed(subId);
    if (!old) {
        // A subscriber not shown until now starts with no flags.
        if (found) placeSub(row, 0);
        return;
    }
    // Move the flags and the kept events together, so a flag never stays
    // without its events nor goes while they remain.
    LedSynoptic carried(old->getNumber());
    const int flags = old->getState();
    old->moveEventsTo(&carried);
    old->clear();
    if (!found) return;
    if (LedSynoptic* led = placeSub(row, flags)) carried.moveEventsTo(led);
}

int TableSynoptic::getCountTable() {
    Guard g(*this);
    return countTable;
}

void TableSynoptic::setCountTable(int v) {
    Guard g(*this);
    // Never more boards than the LEDs made when the model was built.
    const int made = static_cast<int>(leds.size()) / kLedsPerBoard;
    countTable = v < 0 ? 0 : (v > made ? made : v);
    if (count >= countTable) count = 0;
}

int TableSynoptic::getDelay() {
    Guard g(*this);
    return delay;
}

void TableSynoptic::setDelay(int v) {
    Guard g(*this);
    delay = v;
}

bool TableSynoptic::isWhoEvent() {
    Guard g(*this);
    return whoEvent;
}

void TableSynoptic::setWhoEvent(bool v) {
    Guard g(*this);
    whoEvent = v;
}

bool TableSynoptic::isDirty() {
    Guard g(*this);
    return dirty;
}

void TableSynoptic::setDirty(bool v) {
    Guard g(*this);
    dirty = v;
}

LedSynoptic* TableSynoptic::findLed(int subId) {
    Guard g(*this);
    // Subscriber id 0 never matches; the scan returns the first LED with that id.
    if (subId == 0) return nullptr;
    for (const auto& led : leds)
        if (led->getSubId() == subId) return led.get();
    return nullptr;
}

LedSynoptic* TableSynoptic::getLed(int number) {
    Guard g(*this);
    // The bound is the number of LEDs built, not the current board count.
    if (number < 1 || number > static_cast<int>(leds.size())) return nullptr;
    return leds[static_cast<size_t>(number - 1)].get();
}

int TableSynoptic::getCountDirty() {
    Guard g(*this);
    int n = 0;
    // All LEDs built are counted, including those beyond the current board count.
    for (const auto& led : leds)
        if (led->isDirty()) ++n;
    return n;
}
