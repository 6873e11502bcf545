// The container's services on the road of an event: the broadcast of
// notices, the service actions on the register, the events of operators gone
// for the hand-out's grace, the look-up of a connection, the loading of the
// register and the synoptic model's publication.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "Event/Event.h"
#include "Event/reactionEvent.h"
#include "Function/QueueEvent.h"
#include "Function/ReactionInsert.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/rt_notices.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

std::shared_ptr<TableSynoptic> CKontener::getTableSynoptic() const {
    std::lock_guard<std::mutex> hold(synopticMutex);
    return tableSynoptic;
}

void CKontener::setTableSynoptic(std::shared_ptr<TableSynoptic> model) {
    std::shared_ptr<TableSynoptic> old;
    {
        std::lock_guard<std::mutex> hold(synopticMutex);
        old = std::move(tableSynoptic);
        tableSynoptic = std::move(model);
    }
    // The old model is freed outside the guard, by whoever lets it go last:
    // here, or a reader that still holds it.
}

int CKontener::sendToClient(CClient* client, const std::string& text, int64_t deadlineMs) {
    return client ? client->sendWaitedUntil(text, deadlineMs) : -1;
}

void CKontener::sendToAll(rt_object* notice, const std::string& sender) {
    if (!notice || !arrayClient) return;
    std::lock_guard<ArrayList> clients(*arrayClient);
    for (int i = 0; i < arrayClient->size(); ++i)
        static_cast<CClient*>(arrayClient->get(i))->queueNotice(*notice, sender);
}

CClient* CKontener::getClient(ZTString login) {
    if (!arrayClient || login.length() == 0) return nullptr;
    std::lock_guard<ArrayList> clients(*arrayClient);
    for (int i = 0; i < arrayClient->size(); ++i) {
        CClient* c = static_cast<CClient*>(arrayClient->get(i));
        if (c->isLoggedIn() && c->getLogin().equals(login)) return c;
    }
    return nullptr;
}

void CKontener::takerLeft(ZTString login) {
    if (!tableEvent || !arrayClient || login.length() == 0) return;
    std::lock_guard<TableEvent> hold(*tableEvent);
    std::lock_guard<ArrayList> clients(*arrayClient);
    if (!getClient(login)) tableEvent->takerGone(login, orva::Clock::ticksMs());
}

void CKontener::returnGoneTakers() {
    if (!tableEvent || !baza || !arrayClient || !tableEvent->anyTakerGone()) return;
    const int64_t now = orva::Clock::ticksMs();
    const int64_t grace = orva::Settings::get().timingMs("handout_taker_grace");
    withRegister([&](TableEvent& table, TableSynoptic*) {
        const auto due = table.takersGoneBy(now - grace);
        if (due.empty()) return;
        std::lock_guard<ArrayList> clients(*arrayClient);
        struct Back {
            Event* e;
            ZTString login;
            int64_t since;
        };
        std::vector<Back> back;
        SQLStatement statements;
        ArrayList* events = table.getArrayEvent();
        for (const auto& [login, since] : due) {
            if (getClient(login)) continue;  // in again; his login forgets him below
            for (int i = 0; i < events->size(); ++i) {
                Event* e = static_cast<Event*>(events->get(i));
                if (e->getServeL() != SERVE_TAKEN || !e->getWhoReceive().equals(login)) continue;
                std::unique_ptr<Event> waiting(e->clone());
                TableEvent::markWaiting(waiting.get());
                statements.append(waiting->getSQL_Update());
                back.push_back({e, login, since});
            }
        }
        if (!back.empty()) {
            const ZTString failed = baza->insertSQL(statements);
            if (failed.length() > 0) {
                int skipped = 0;
                if (failedGiveBacks.due(&skipped))
                    ZTPrintStream::println("Hand-out: %d events of operators gone for the grace could not be given "
                                           "back (%d tries since the last line), tried again: %s",
                                           static_cast<int>(back.size()), skipped + 1, failed.cstr());
                return;
            }
        }
        for (const Back& b : back) {
            TableEvent::markWaiting(b.e);
            table.setNoSendCount(table.getNoSendCount() + 1);
            ZTPrintStream::println("Hand-out: event %lld taken by %s waits again, no session of his for %lld s",
                                   static_cast<long long>(b.e->getId()), b.login.cstr(),
                                   static_cast<long long>((now - b.since) / 1000));
            // Under the register, so that no later change of the event
            // reaches the workstations before this one.
            rt_event notice(RT_NEW, b.e->getToSendText(true));
            sendToAll(&notice);
        }
        for (const auto& [login, since] : due) table.takerBack(login);
    });
}

void CKontener::withRegister(const std::function<void(TableEvent&, TableSynoptic*)>& step) {
    if (!tableEvent) return;
    registerWanted();
    std::lock_guard<TableEvent> hold(*tableEvent);
    // The model is taken under the register's lock: a rebuild publishes its
    // model under the same lock, so nothing done here lands on a model that
    // is about to be replaced by one built from the register before it.
    const std::shared_ptr<TableSynoptic> synoptic = getTableSynoptic();
    step(*tableEvent, synoptic.get());
}

void CKontener::sendAwaitedNotice(int64_t id) {
    if (!tableEvent) return;
    std::lock_guard<TableEvent> hold(*tableEvent);
    ZTString text;
    if (!tableEvent->takeAwaitedNotice(id, &text)) return;
    rt_event notice(RT_NEW, text);
    sendToAll(&notice);
}

void CKontener::updateTableEvent(Event* reference, int action, long time, ZTString who) {
    const bool needsNoReference =
        action == ACTION_ALL_FAILURES || action == ACTION_ALL_ALARMS || action == ACTION_ALL_OFF_SCHEDULE;
    if ((!reference && !needsNoReference) || !tableEvent || !baza) return;
    withRegister([&](TableEvent& table, TableSynoptic* synoptic) {
        const reactionEvent reaction(action, who);
        // What the action changes, and the statements that store it, come
        // first; the register, the counters and the notices follow only once
        // the write succeeded, so they never show what is not stored.
        struct Change {
            Event* e;
            int64_t id;
            int serve;
            bool nowHandled;
            ZTString text;
        };
        std::vector<Change> changes;
        SQLStatement statements;
        ArrayList* events = table.getArrayEvent();
        for (int i = 0; i < events->size(); ++i) {
            Event* e = static_cast<Event*>(events->get(i));
            if (time != 0 && e->getSystemTime().getTime() > time) continue;
            ZTPrintStream::println("arrayEvent->remove(): id= %lld obsl= %d - %s", static_cast<long long>(e->getId()),
                                   e->getServe(), e->getText().cstr());
            const int before = e->getServe();
            const bool wasHandled = e->getServeL() == SERVE_DONE;
            if (!TableEvent::actionEvent(reference, e, action)) continue;
            ZTPrintStream::println("event change obsl=%d", e->getServe());
            statements.append(e->getSQL_Update());
            if (reaction.getType() != reactionEvent::NONE) statements.append(orva::reactionInsert(e->getId(), reaction));
            changes.push_back({e, e->getId(), e->getServe(), !wasHandled && e->getServeL() == SERVE_DONE,
                               e->getToSendText(true)});
            e->setServe(before);
        }
        if (changes.empty()) return;
        // One hold of the database lock for every change of this action, so
        // no event of the road is ever stored inside an open transaction of ours.
        const ZTString failed = baza->insertSQL(statements);
        if (failed.length() > 0) {
            ZTPrintStream::println("updateTableEvent: action %d not stored, the register is left as it was: %s",
                                   action, failed.cstr());
            return;
        }
        for (const Change& c : changes) {
            c.e->setServe(c.serve);
            if (c.nowHandled && arrayClient) {
                // The list stays held while its connection is used.
                std::lock_guard<ArrayList> clients(*arrayClient);
                const ZTString operatorLogin = c.e->getWhoReceive();
                if (CClient* client = getClient(operatorLogin)) {
                    std::lock_guard<QueueEvent> counters(*client->getQueueEvent());
                    client->getQueueEvent()->dec(c.e->getKind());
                    ZTPrintStream::println("queue desc: %s", operatorLogin.cstr());
                }
            }
            if (c.serve == SERVE_FINISHED) {
                events->remove(static_cast<void*>(c.e));
                if (synoptic) synoptic->removeEvent(c.e);
                ZTPrintStream::println("event remove");
                delete c.e;
            }
        }
        for (const Change& c : changes) {
            sendAwaitedNotice(c.id);
            ZTPrintStream::println("text from UpdateTable EVENT RT: %s", c.text.cstr());
            rt_event notice(RT_UPDATE, c.text);
            sendToAll(&notice);
        }
    });
}

void CKontener::onInitEvent() {
    if (!tableEvent || !baza) return;
    {
        QueryRows rows(baza, "select * from zdarzenie where obsl&15!= 2 OR obsl&16!= 16 ORDER BY id;");
        if (rows.failed())
            ZTPrintStream::println("inInitEvent: the unfinished events cannot be read");
        else
            tableEvent->init(rows.result());
    }
    std::lock_guard<TableEvent> hold(*tableEvent);
    ArrayList* events = tableEvent->getArrayEvent();
    ZTPrintStream::println("inInitEvent arrayEvent->size() = %d", events->size());
    // Nobody is logged in yet: whoever took an event before the stop is
    // gone since now.
    const int64_t now = orva::Clock::ticksMs();
    for (int i = 0; i < events->size(); ++i) {
        Event* e = static_cast<Event*>(events->get(i));
        if (e->getServeL() == SERVE_TAKEN && e->getWhoReceive().length() > 0)
            tableEvent->takerGone(e->getWhoReceive(), now);
    }
}
