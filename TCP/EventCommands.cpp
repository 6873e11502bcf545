/*
 * Carries out the operators' event commands: handing out the next waiting event, paging the event
 * register, relaying workstation notices, storing inserted events and applying actions to them.
 * Handing out is a two-step reservation: handOut reserves an event for the asker, then take stores
 * and applies it, or release gives it back to the next asker. Every read or change of the register
 * is done under the register's lock; handOut also holds the workstation list, taken after the
 * register, and an operator's counters are locked inside the register's lock. take stores the
 * event row before it changes the event, the counters or the notices, so a failed store leaves
 * those untouched.
 */
#include "TCP/EventCommands.h"

#include <exception>
#include <memory>
#include <mutex>

#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Event/Event.h"
#include "Function/QueueEvent.h"
#include "Function/TableEvent.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "TCP/CClient.h"
#include "TCP/OperatorSql.h"
#include "TCP/PeerLimits.h"
#include "TCP/rt_notices.h"
#include "Util/Integer.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// When a refused workstation notice was last logged.
OncePerMinute& refusedNotices() {
    // A single rate limiter shared by every connection, created on first use.
    static OncePerMinute lines;
    return lines;
}

// The events in the operator's hand: his counters' total and the event
// reserved for him, if any. The caller holds the register.
int load(TableEvent* table, CClient* c) {
    QueueEvent* counters = c->getQueueEvent();
    std::lock_guard<QueueEvent> hold(*counters);
    // The operator's load is his counters' total plus the reserved event counted by reservedFor.
    return counters->total() + table->reservedFor(c);
}

// Whether another operator with the hand-out right asked within the window
// before `now` and has a strictly lower load than the asker: he is served
// first. The caller holds the register and the workstation list.
bool lessLoadedAskerFirst(TableEvent* table, ArrayList* clients, CClient* asker, int64_t now) {
    const int64_t window = orva::Settings::get().timingMs("handout_ready_window");
    int mine = -1;
    for (int i = 0; i < clients->size(); ++i) {
        CClient* c = static_cast<CClient*>(clients->get(i));
        if (c == asker || !(c->getUprawnienia() & CClient::kHandOutRight) || !c->isLoggedIn()) continue;
        const int64_t asked = c->getLastReady();
        // An operator who never asked, or asked outside the window, does not compete; with a 2000
        // ms window, one who asked at 9000 is skipped at 12000.
        if (asked == CClient::kNeverAsked || now - asked > window) continue;
        // The asker's own load is worked out once, and only when a competing operator is found.
        if (mine < 0) mine = load(table, asker);
        // Only a strictly lower load puts the other first; with equal loads the asker is served.
        if (load(table, c) < mine) return true;
    }
    return false;
}

}  // namespace

EventCommands::Handout EventCommands::handOut(CClient* asker) {
    Handout h;
    CKontener* k = asker->getKontener();
    TableEvent* table = k->getTableEvent();
    ArrayList* clients = k->getArrayClient();
    if (!table || !clients || !(asker->getUprawnienia() & CClient::kHandOutRight)) return h;
    const int64_t now = orva::Clock::ticksMs();
    // The ask time is stored before any lock is taken, so the asker competes against others even
    // when this call hands him nothing.
    asker->setLastReady(now);
    k->returnGoneTakers();

    // The register first, then the workstation list, as lessLoadedAskerFirst expects both to be
    // held.
    std::lock_guard<TableEvent> holdRegister(*table);
    std::lock_guard<ArrayList> holdClients(*clients);
    // Deferred to a less loaded operator, or nothing unsent: the Handout stays unhanded.
    if (lessLoadedAskerFirst(table, clients, asker, now) || table->getNoSendCount() == 0) return h;
    Event* e = table->nextWaiting();
    if (!e) return h;
    // The reservation lasts until take or release drops it.
    table->reserve(e->getId(), asker);
    h.id = e->getId();
    h.kind = e->getKind();
    h.handed = true;
    return h;
}

bool EventCommands::take(CClient* asker, const Handout& h) {
    CKontener* k = asker->getKontener();
    TableEvent* table = k->getTableEvent();
    DataBase* db = k->getBaza();
    if (!h.handed || !table || !db) return false;
    const ZTString login = asker->getLogin();

    std::lock_guard<TableEvent> holdRegister(*table);
    // Read before release, which drops the reservation whatever the outcome.
    const bool wasReserved = table->isReservedFor(h.id, asker);
    table->release(h.id, asker);
    Event* e = table->find(h.id);
    // Reserved for someone else or already released, no longer in the register, or no longer new:
    // the reservation is gone and nothing is handed.
    if (!wasReserved || !e || e->getServeL() != SERVE_NEW) {
        ZTPrintStream::println("READY: event %lld was handled before %s acknowledged it; nothing handed",
                               static_cast<long long>(h.id), login.cstr());
        return false;
    }
    // The row first; the register, the counters and the notice only once
    // it is stored.
    std::unique_ptr<Event> his(e->clone());
    his->setWhoReceive(login);
    his->setWhenReceive(Date(ZTString("now")));
    his->setServeL(SERVE_TAKEN);
    // A non-empty text from insertSQL is the error.
    const ZTString failed = db->insertSQL(his->getSQL_Update());
    if (failed.length() > 0) {
        ZTPrintStream::println("READY: event %lld not handed to %s, it could not be stored (%s); it waits for the "
                               "next asker",
                               static_cast<long long>(h.id), login.cstr(), failed.cstr());
        return false;
    }
    e->setWhoReceive(his->getWhoReceive());
    e->setWhenReceive(his->getWhenReceive());
    e->setServeL(SERVE_TAKEN);
    table->setNoSendCount(table->getNoSendCount() - 1);
    {
        QueueEvent* mine = asker->getQueueEvent();
        std::lock_guard<QueueEvent> holdMine(*mine);
        mine->inc(h.kind);
    }
    asker->addLicznik();
    // Handed out while the road still acknowledges its receiver: the
    // event's own NEW notice goes first.
    k->sendAwaitedNotice(h.id);
    const ZTString text = e->getToSendText(true);
    ZTPrintStream::println("text from ReadyEvent RT: %s", text.cstr());
    // The NEW notice goes to every list while the register lock is still held.
    announceNew(k, text);
    return true;
}

void EventCommands::release(CClient* asker, const Handout& h) {
    TableEvent* table = asker->getKontener()->getTableEvent();
    if (!h.handed || !table) return;
    std::lock_guard<TableEvent> holdRegister(*table);
    table->release(h.id, asker);
    ZTPrintStream::println("READY: event %lld not taken by %s, it waits for the next asker",
                           static_cast<long long>(h.id), asker->getLogin().cstr());
}

std::vector<std::string> EventCommands::tablePages(TableEvent* table, int perPage) {
    std::vector<std::string> pages;
    // With no register or a page size of 0 or below there are no pages; an empty register also
    // gives none, not even a bare "$$".
    if (!table || perPage <= 0) return pages;
    std::lock_guard<TableEvent> holdRegister(*table);
    ArrayList* events = table->getArrayEvent();
    std::string page;
    for (int i = 0; i < events->size(); ++i) {
        page += static_cast<Event*>(events->get(i))->getToSendText(false).str();
        // A page closes every perPage events and at the last one: 12 events at 5 per page give
        // pages of 5, 5 and 2, each ending "$$".
        if ((i + 1) % perPage == 0 || i + 1 == events->size()) {
            pages.push_back(page + "$$");
            page.clear();
        }
    }
    return pages;
}

std::optional<EventCommands::NoticeFrames> EventCommands::takeNotice(CClient* client) {
    // The notice is owned here and freed on return, after its three texts are copied.
    std::unique_ptr<rt_object> notice(client->takeNotice());
    if (!notice) return std::nullopt;
    NoticeFrames frames{notice->getName().str(), notice->getTextKind().str(), notice->getText().str()};
    ZTPrintStream::println("%s - %s\n", frames.name.c_str(), frames.text.c_str());
    return frames;
}

void EventCommands::sendOwnNotice(CKontener* kontener, const ZTString& sender, const ZTString* args, int count) {
    // Fewer than three texts are ignored; texts after the third are not read.
    if (count < 3 || !args) {
        ZTPrintStream::println("REAL_TIME SEND: %d texts instead of name, kind and text; nothing broadcast", count);
        return;
    }
    rt_baseObject notice(args[0], Integer::parseInt(args[1]), args[2]);
    if (CClient::isSessionWord(notice.getName().str()) || CClient::isSessionWord(notice.getTextKind().str())) {
        int skipped = 0;
        // The refusal is logged at most when the limiter is due, and the count includes the
        // refusals it skipped plus this one.
        if (refusedNotices().due(&skipped))
            ZTPrintStream::println("REAL_TIME SEND by %s: notice %s of kind %d not broadcast, a workstation would take "
                                   "its name or kind for a session word (%d since the last line)",
                                   sender.cstr(), notice.getName().cstr(), notice.getKind(), skipped + 1);
        return;
    }
    // The sender is answered "#OK" whatever each list does with it: an "#ER"
    // would have his workstation send it again.
    kontener->sendToAll(&notice, sender.str());
}

void EventCommands::resetRefusedNoticeLog() { refusedNotices().reset(); }

EventCommands::StoredEvent EventCommands::insertEvent(CClient* client, const std::string& sql) {
    StoredEvent stored;
    OperatorSql runner(client->getBaza(), client->getLogin().str());
    OperatorSql::Outcome out =
        runner.insertReturning("INSERTEVENT", sql, "Zdarzenie", "", /*longTextTransaction=*/false,
                               /*oneStatement=*/true);
    if (!out.ok()) {
        stored.reply = out.errorText();
        return stored;
    }
    stored.reply = "#OK";
    // Stored but no row came back: "#OK" with nothing to announce.
    if (out.rows.rows() < 1) return stored;
    // The row was read under the same hold as the insert; it is only turned
    // into its text here.
    std::string why;
    try {
        // Only the first returned row is turned into an event; if it cannot be read, the
        // CException or std::exception is caught below.
        CEvent row(out.rows.view(), 0);
        const ZTString text = row.getToSendText(true);
        ZTPrintStream::println("text from InsertEvent RT: %s", text.cstr());
        stored.notice = text.str();
        return stored;
    } catch (const CException& e) {
        why = e.getMessage().str();
    } catch (const std::exception& e) {
        why = e.what();
    }
    // Stored, so still "#OK"; but a row that is no event is announced to
    // nobody.
    ZTPrintStream::println("INSERTEVENT by %s: the stored row is no event, nothing broadcast: %s",
                           client->getLogin().cstr(), why.c_str());
    return stored;
}

void EventCommands::announceNew(CKontener* kontener, const ZTString& text) {
    rt_event notice(RT_NEW, text);
    kontener->sendToAll(&notice);
}

EventCommands::ActionRequest EventCommands::parseAction(const ZTString* args, int count) {
    ActionRequest r;
    // Fewer than two texts leave the request invalid, and applyAction then does nothing.
    if (count < 2 || !args) {
        ZTPrintStream::println("ACTION_EVENT: %d texts instead of action and event; nothing applied", count);
        return r;
    }
    r.action = Integer::parseInt(args[0]);
    r.id = Integer::parseLong(args[1]);
    // A third text is read as the limit only when exactly three came; otherwise the limit keeps
    // its default.
    if (count == 3) r.limit = static_cast<long>(Date(args[2]).getTime());
    r.valid = true;
    return r;
}

void EventCommands::applyAction(CKontener* kontener, ZTString who, const ActionRequest& r) {
    TableEvent* table = kontener->getTableEvent();
    if (!r.valid || !table) return;
    std::unique_ptr<Event> reference;
    std::lock_guard<TableEvent> holdRegister(*table);
    // An id of -1, or one not in the register, leaves the reference null for updateTableEvent.
    if (r.id != -1) {
        ArrayList* events = table->getArrayEvent();
        for (int i = 0; i < events->size() && !reference; ++i) {
            Event* e = static_cast<Event*>(events->get(i));
            // A copy of the matching event is passed, and updateTableEvent runs while the register
            // lock is still held.
            if (e->getId() == r.id) reference.reset(e->clone());
        }
    }
    kontener->updateTableEvent(reference.get(), r.action, r.limit, who);
}
