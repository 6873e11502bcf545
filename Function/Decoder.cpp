#include "Function/Decoder.h"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "Card/Orva.h"
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Event/Event.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionZone.h"
#include "Function/Guarded.h"
#include "Function/ReactionInsert.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "IO/ZTPrintStream.h"
#include "TCP/rt_notices.h"
#include "Util/CException.h"
#include "app/CKontener.h"

namespace {

// Whether a query yields at least one row; an empty statement yields none.
bool hasRow(DataBase* db, const SQLStatement& query) {
    if (query.empty()) return false;
    CEvent::Lookup rows(db, query);
    return rows.hasRow();
}

// A cell holding a whole number in T's range, nothing else.
template <typename T>
bool wholeNumber(const char* cell, T* out) {
    if (!cell || !*cell) return false;
    const char* end = cell + std::strlen(cell);
    const auto [rest, ec] = std::from_chars(cell, end, *out);
    return ec == std::errc() && rest == end;
}

}  // namespace

Decoder::Decoder(CKontener* k, Orva* l) : kontener(k), line(l) {}

Decoder::Decoder(CKontener* k) : Decoder(k, nullptr) {}

Decoder::~Decoder() = default;

void Decoder::decode(Event* e, bool sameCode) {
    if (!e || !kontener) return;
    // The pass's console text and log records are written, each with one
    // write, when it ends.
    ZTPrintStream::Pass logPass;
    // From here to its last step the report goes before operators' SQL.
    DataBase::RoadTurn turn(*kontener->getBaza());
    if (!storeAll({{e, SQLStatement()}}, sameCode)) throw NullPointerException(ZTString("Save Event Error"));
    dispatch(e);
}

bool Decoder::store(const std::vector<Caused>& events) {
    if (events.empty() || !kontener) return false;
    ZTPrintStream::Pass logPass;
    return storeAll(events, false);
}

void Decoder::decode(const std::vector<Caused>& events) {
    ZTPrintStream::Pass logPass;
    if (!kontener) return;
    DataBase::RoadTurn turn(*kontener->getBaza());
    if (!store(events)) throw NullPointerException(ZTString("Save Event Error"));
    for (const Caused& c : events) dispatch(c.event);
}

bool Decoder::storeAll(const std::vector<Caused>& events, bool sameCode) {
    DataBase* db = kontener->getBaza();
    std::lock_guard<DataBase> hold(*db);
    // The lookups and the store share one read transaction.
    DataBase::ReadSpan reads(*db);
    // Several events are stored one after another inside one unit, so the
    // bypass rules of each see the ones before it, as when they come one by
    // one; the unit keeps all of them or none.
    std::optional<DataBase::Unit> unit;
    if (events.size() > 1 && !unit.emplace(*db).began()) return false;
    int64_t last = getLastIdEvent();
    for (const Caused& c : events) {
        Event* e = c.event;
        // A row at the highest id there is (an operator's insert can make
        // one) leaves no id for this event; it is not stored.
        if (last == std::numeric_limits<int64_t>::max())
            throw OrvaException(__FILE__, __LINE__, ZTString::format("No event id follows the highest one, %lld",
                                                                     static_cast<long long>(last)));
        const bool active = e->onDecode(db);
        e->setId(++last);
        std::vector<reactionEvent> reactions;
        if (sameCode) {
            e->setServe(SERVE_FINISHED);
            reactions.emplace_back();
            reactions.back().setSameCode(1);
        }
        if (e->getServe() != SERVE_FINISHED) {
            reactionEvent bypass;
            if (isBypassed(e, &bypass)) {
                e->setServe(SERVE_FINISHED);
                reactions.push_back(bypass);
            }
        }
        if (!save(insertSequence(e, active, reactions).append(c.cause))) return false;
    }
    return !unit || unit->commit().length() == 0;
}

void Decoder::dispatch(Event* e) {
    if (!e || !kontener) return;
    // The stored event is in the register before the receiver is
    // acknowledged and before its notice, so that an operator's READY, even
    // one that answers the notice at once, finds it.
    bool registered = false;
    guarded("Decoder", "addEvent", [&] { registered = enterRegister(e, true); });
    acknowledge(e);
    broadcast(e, registered);
    followUps(e, &Decoder::updateTableAfterEntry);
}

int64_t Decoder::getLastIdEvent() {
    CEvent::Lookup last(kontener->getBaza(), SQLStatement("SELECT id FROM Zdarzenie ORDER BY id DESC LIMIT 1;", {}));
    int64_t id = 0;
    if (last.hasRow() && !wholeNumber(last.result().result[last.result().nColumn], &id))
        throw OrvaException(__FILE__, __LINE__, ZTString("GetLastIdEvent: the highest id is no number"));
    ZTPrintStream::println("GetLastIdEvent() %lld", static_cast<long long>(id));
    return id;
}

bool Decoder::getPassParameter(Event* e, int& bypass, int& bypassTime) {
    CEvent::Lookup row(kontener->getBaza(), e->getSQL_PassParameter());
    if (!row.hasRow()) return false;
    const DataBase::ResultStruct& r = row.result();
    const char* bypassCell = r.result[r.nColumn];
    const char* timeCell = r.result[r.nColumn + 1];
    int b = 0, t = 0;
    if (!wholeNumber(bypassCell, &b) || !wholeNumber(timeCell, &t)) {
        ZTPrintStream::println("Bypass settings of subscriber %d are no whole numbers ('%s', '%s'): no bypass rule",
                               e->getSubId(), bypassCell ? bypassCell : "NULL", timeCell ? timeCell : "NULL");
        return false;
    }
    bypass = b;
    bypassTime = t;
    return true;
}

bool Decoder::isPassAlarm(Event* e, int bypass, int bypassTime, reactionEvent* reaction) {
    const int rule = bypass < 10 ? bypass : bypass / 10;
    DataBase* db = kontener->getBaza();
    if (rule == 2 && hasRow(db, e->getSQL_SameCode(KIND_ALARM, bypassTime))) {
        ZTPrintStream::println("pominiecie tego samego kodu");
        reaction->setSameCode(1);
        return true;
    }
    if (rule == 4 && hasRow(db, e->getSQL_SameZone(bypassTime))) {
        ZTPrintStream::println("pominiecie kodu ze strefy");
        reaction->setSameZone();
        return true;
    }
    return false;
}

bool Decoder::isPassAwarie(Event* e, int bypass, int bypassTime, reactionEvent* reaction) {
    if (!(bypass & 8) || !hasRow(kontener->getBaza(), e->getSQL_SameCode(KIND_FAILURE, bypassTime))) return false;
    ZTPrintStream::println("pominiecie awarii samego kodu");
    reaction->setSameCode(4);
    return true;
}

bool Decoder::isBypassed(Event* e, reactionEvent* reaction) {
    const int kind = e->getKind();
    if (kind != KIND_ALARM && kind != KIND_FAILURE) return false;
    int bypass = 0, bypassTime = 0;
    if (!getPassParameter(e, bypass, bypassTime)) return false;
    return kind == KIND_ALARM ? isPassAlarm(e, bypass, bypassTime, reaction)
                              : isPassAwarie(e, bypass, bypassTime, reaction);
}

SQLStatement Decoder::insertSequence(Event* e, bool subscriberActive, const std::vector<reactionEvent>& reactions) {
    SQLStatement statements = e->getSQL_Insert();
    for (const reactionEvent& r : reactions) statements.append(orva::reactionInsert(e->getId(), r));
    if (!subscriberActive) {
        reactionEvent inactive;
        inactive.setSubNoActive();
        statements.append(orva::reactionInsert(e->getId(), inactive));
    }
    return statements;
}

bool Decoder::save(const SQLStatement& statements) {
    const ZTString result = kontener->getBaza()->insertSQL(statements);
    if (result.length() == 0) {
        ZTPrintStream::println("Zapisano w bazie");
        return true;
    }
    ZTPrintStream::println("Nie udana proba zapisania w bazie\n%s", result.cstr());
    return false;
}

void Decoder::acknowledge(Event* e) {
    if (!line) return;
    // The acknowledgement may wait on the card for a while: what the store
    // printed is shown first.
    ZTPrintStream::Pass::showConsole();
    guarded("Decoder", "confirmToCard", [&] {
        if (!line->confirmToCard(e->getLine())) ZTPrintStream::println("Potwierdzenie nieudane");
    });
}

void Decoder::broadcast(Event* e, bool registered) {
    guarded("Decoder", "sendToAll", [&] {
        if (registered) {
            // Unless a hand-out or an action announced a change of the event
            // while the receiver was acknowledged, and sent it first.
            kontener->sendAwaitedNotice(e->getId());
            return;
        }
        rt_event notice(RT_NEW, e->getToSendText(true));
        kontener->sendToAll(&notice);
    });
}

bool Decoder::enterRegister(Event* e, bool noticeFollows) {
    if (!kontener->getTableEvent() || (e->getServeH() == SERVE_RESTORED && e->getServeL() == SERVE_DONE))
        return false;
    // The registered alarm or failure lights its LED at once. Under the
    // register's lock with the model taken inside it: a model being rebuilt
    // either finds the event in the register or is published before the
    // event reaches a model, and a removal never overtakes the addition.
    kontener->withRegister([e, noticeFollows](TableEvent& table, TableSynoptic* synoptic) {
        const ZTString text = table.addEvent(e);
        if (synoptic) synoptic->addEvent(e, true);
        if (noticeFollows) table.awaitNotice(e->getId(), text);
    });
    return true;
}

void Decoder::updateTableAfterEntry(Event* e) {
    if (std::shared_ptr<TableSynoptic> synoptic = kontener->getTableSynoptic()) synoptic->refreshLastEvent(e);
    if (e->getServeH() == SERVE_RESTORED && e->getServeL() == SERVE_DONE && e->getKind() == KIND_RESTORE)
        kontener->updateTableEvent(e, ACTION_RESTORE, 0, ZTString(""));
}

void Decoder::updateTable(Event* e) {
    enterRegister(e, false);
    updateTableAfterEntry(e);
}

void Decoder::updateTime(Event* e) {
    const int kind = e->getKind();
    if (kind != KIND_ZONE_STATE_2 && kind != KIND_ZONE_STATE_1) return;
    if (FunctionZone* zone = kontener->getFunctionZone())
        zone->onUpdateState(e->getIdent(), e->getSS(), kind == KIND_ZONE_STATE_2 ? 2 : 1);
    if (std::shared_ptr<TableSynoptic> synoptic = kontener->getTableSynoptic())
        synoptic->updateZone(kontener->getBaza(), e->getIdent());
}

void Decoder::updateTest(Event* e) {
    if (FunctionTest* test = kontener->getFunctionTest()) test->onUpdateState(e);
}

void Decoder::actionOnEvent(Event* e) { followUps(e, &Decoder::updateTable); }

void Decoder::followUps(Event* e, void (Decoder::*tableStep)(Event*)) {
    const struct {
        const char* name;
        void (Decoder::*step)(Event*);
    } steps[] = {{"updateTable", tableStep},
                 {"updateTime", &Decoder::updateTime},
                 {"updateTest", &Decoder::updateTest}};
    for (const auto& s : steps) {
        ZTPrintStream::println("%s", s.name);
        guarded("Decoder", s.name, [&] { (this->*s.step)(e); });
    }
    ZTPrintStream::println("sendSMS");
    guarded("Decoder", "sendSMS", [&] { kontener->sendSMS(e); });
}
