/*
 * Holds the register's clones in an ArrayList, with the hand-out's reservations and the absent
 * operators in maps, and the service actions in one static switch. addEvent and init fill the list
 * under the register's lock. find, nextWaiting, reserve and the operator maps rely on the caller
 * holding lock(). actionEvent changes only one event's obsl fields.
 */
#include "Function/TableEvent.h"

#include <memory>
#include <mutex>

#include "Event/Event.h"
#include "Event/builderEvent.h"
#include "IO/ZTPrintStream.h"

TableEvent::TableEvent() : critical(ZTString("TableEvent")) { arrayEvent.setName(ZTString("mutex arrayEvent::TimerCard")); }

TableEvent::~TableEvent() {
    // Takes the list's own lock, not the register's, while deleting each clone it owns.
    std::lock_guard<ArrayList> hold(arrayEvent);
    for (int i = 0; i < arrayEvent.size(); ++i) delete static_cast<Event*>(arrayEvent.get(i));
    arrayEvent.clear();
}

void TableEvent::lock() { critical.lock(); }

void TableEvent::unlock() { critical.unlock(); }

ZTString TableEvent::addEvent(Event* e) {
    if (!e) return ZTString("");
    // A unique_ptr holds the clone until add returns, so an add that throws frees it; only then
    // does the list own it.
    std::unique_ptr<Event> copy(e->clone());
    {
        std::lock_guard<TableEvent> hold(*this);
        arrayEvent.add(copy.get());
        Event* added = copy.release();
        if (added->getServeL() == SERVE_NEW) noSendCount.fetch_add(1);
        ZTPrintStream::println("arrayEvent->add(): %lld %s", static_cast<long long>(added->getId()),
                               added->getText().cstr());
    }
    // The returned text is built from the caller's e, outside the register's lock.
    return e->getToSendText(true);
}

void TableEvent::init(DataBase::ResultStruct rows) {
    for (int row = 1; row <= rows.nRow; ++row) {
        Event* e = builderEvent::builder(rows, row);
        if (!e) {
            ZTPrintStream::println("TableEvent::init: row %d builds no event, skipped", row);
            continue;
        }
        addEvent(e);
        // addEvent keeps its own clone, so the built event is deleted right away.
        delete e;
    }
}

Event* TableEvent::find(int64_t id) {
    for (int i = 0; i < arrayEvent.size(); ++i) {
        Event* e = static_cast<Event*>(arrayEvent.get(i));
        if (e->getId() == id) return e;
    }
    return nullptr;
}

Event* TableEvent::nextWaiting() {
    for (int i = 0; i < arrayEvent.size(); ++i) {
        Event* e = static_cast<Event*>(arrayEvent.get(i));
        // Reserved events are skipped even though their low nibble is still 0, so two hand-outs
        // never pick the same event.
        if (e->getServeL() == SERVE_NEW && reserved.find(e->getId()) == reserved.end()) return e;
    }
    return nullptr;
}

// Assignment replaces any earlier holder of the id.
void TableEvent::reserve(int64_t id, const void* holder) { reserved[id] = holder; }

void TableEvent::release(int64_t id, const void* holder) {
    const auto at = reserved.find(id);
    // A holder that does not have the reservation ends nothing, so one workstation cannot release
    // another's.
    if (at != reserved.end() && at->second == holder) reserved.erase(at);
}

bool TableEvent::isReservedFor(int64_t id, const void* holder) const {
    const auto at = reserved.find(id);
    return at != reserved.end() && at->second == holder;
}

int TableEvent::reservedFor(const void* holder) const {
    int n = 0;
    for (const auto& [id, who] : reserved)
        if (who == holder) ++n;
    return n;
}

void TableEvent::takerGone(const ZTString& login, int64_t sinceMs) {
    gone[login.str()] = sinceMs;
    // The count mirrors the map, so anyTakerGone can read it without the lock.
    goneCount.store(static_cast<int>(gone.size()));
}

void TableEvent::takerBack(const ZTString& login) {
    gone.erase(login.str());
    goneCount.store(static_cast<int>(gone.size()));
}

std::vector<std::pair<ZTString, int64_t>> TableEvent::takersGoneBy(int64_t untilMs) const {
    std::vector<std::pair<ZTString, int64_t>> due;
    for (const auto& [login, since] : gone)
        if (since <= untilMs) due.emplace_back(ZTString(login.c_str()), since);
    return due;
}

void TableEvent::markWaiting(Event* e) {
    e->setServeL(SERVE_NEW);
    e->setWhoReceive(ZTString(""));
    e->setWhenReceive(Date());
}

void TableEvent::awaitNotice(int64_t id, const ZTString& text) { awaited[id] = text.str(); }

bool TableEvent::takeAwaitedNotice(int64_t id, ZTString* text) {
    const auto at = awaited.find(id);
    if (at == awaited.end()) return false;
    *text = ZTString(at->second.c_str());
    // The entry is erased on taking, so the notice is handed out once and a second call returns
    // false.
    awaited.erase(at);
    return true;
}

namespace {

bool sameStation(Event* ref, Event* listed) {
    // Without a reference, no event counts as the same station.
    return ref && listed->getIdent() == ref->getIdent() && listed->getKind() == ref->getKind();
}

}  // namespace

bool TableEvent::actionEvent(Event* ref, Event* listed, int action) {
    if (!listed) return false;
    switch (action) {
        case ACTION_SAME_STATION_FINISH:
            if (!sameStation(ref, listed)) return false;
            listed->setServe(SERVE_FINISHED);
            return true;
        case ACTION_PAIR_FINISH:
            if (!ref || !listed->isDecodeFailure(ref, true)) return false;
            listed->setServe(SERVE_FINISHED);
            return true;
        case ACTION_HANDLED:
        // Both handled codes act alike here.
        case ACTION_HANDLED_QUIET:
            if (!ref || listed->getId() != ref->getId()) return false;
            listed->setServeL(SERVE_DONE);
            return true;
        case ACTION_SAME_STATION_HANDLED:
            if (!sameStation(ref, listed)) return false;
            listed->setServeL(SERVE_DONE);
            return true;
        case ACTION_PAIR_HANDLED:
            if (!ref || !listed->isDecodeFailure(ref, true)) return false;
            listed->setServeL(SERVE_DONE);
            return true;
        case ACTION_RESTORE:
            // A restore already marked (high nibble not 0) is not concerned again, so each event
            // takes its restore once.
            if (!ref || listed->getServeH() != 0 || !listed->isDecodeFailure(ref, false)) return false;
            listed->setServeH(SERVE_RESTORED);
            return true;
        case ACTION_ALL_FAILURES:
            if (listed->getKind() != KIND_FAILURE) return false;
            listed->setServe(SERVE_FINISHED);
            return true;
        case ACTION_ALL_ALARMS:
            if (listed->getKind() != KIND_ALARM) return false;
            listed->setServe(SERVE_FINISHED);
            return true;
        case ACTION_ALL_OFF_SCHEDULE:
            if (listed->getKind() != KIND_OFF_SCHEDULE_2 && listed->getKind() != KIND_OFF_SCHEDULE_1) return false;
            listed->setServe(SERVE_FINISHED);
            return true;
        default:
            return false;
    }
}
