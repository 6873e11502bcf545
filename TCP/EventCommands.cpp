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

namespace {

// The registered event of that id, when it is still handed out to `login`.
// The caller holds the register.
Event* stillHanded(TableEvent* table, int64_t id, const ZTString& login) {
    ArrayList* events = table->getArrayEvent();
    for (int i = 0; i < events->size(); ++i) {
        Event* e = static_cast<Event*>(events->get(i));
        if (e->getId() != id) continue;
        return e->getServeL() == SERVE_TAKEN && e->getWhoReceive().equals(login) ? e : nullptr;
    }
    return nullptr;
}

// The event back as it was before the hand-out; the high nibble stays as it
// is now (a restore may have come meanwhile).
void unmark(Event* e, const EventCommands::Handout& h) {
    e->setWhoReceive(h.oldWho);
    e->setWhenReceive(h.oldWhen);
    e->setServeL(SERVE_NEW);
}

// When a refused workstation notice was last logged.
OncePerMinute& refusedNotices() {
    static OncePerMinute lines;
    return lines;
}

}  // namespace

EventCommands::Handout EventCommands::handOut(CClient* asker) {
    Handout h;
    CKontener* k = asker->getKontener();
    TableEvent* table = k->getTableEvent();
    ArrayList* clients = k->getArrayClient();
    DataBase* db = k->getBaza();
    if (!table || !clients || !db) return h;
    const ZTString login = asker->getLogin();
    QueueEvent* mine = asker->getQueueEvent();

    std::lock_guard<TableEvent> holdRegister(*table);
    std::lock_guard<ArrayList> holdClients(*clients);
    QueueEvent* current = k->getQueueEvent();
    if (!current) {
        k->setQueueEvent(mine);
        current = mine;
    }
    std::lock_guard<QueueEvent> holdCurrent(*current);
    const int count = table->getNoSendCount();
    if (current != mine) {
        if (!mine->isLess(current)) return h;
        k->setQueueEvent(mine);
        ZTPrintStream::println("queueEvent %s", login.cstr());
    }
    if (count == 0) return h;

    ArrayList* events = table->getArrayEvent();
    Event* e = nullptr;
    for (int i = 0; i < events->size() && !e; ++i) {
        Event* candidate = static_cast<Event*>(events->get(i));
        if (candidate->getServeL() == SERVE_NEW) e = candidate;
    }
    if (!e) return h;

    h.id = e->getId();
    h.kind = e->getKind();
    h.oldWho = e->getWhoReceive();
    h.oldWhen = e->getWhenReceive();
    e->setWhoReceive(login);
    e->setWhenReceive(Date(ZTString("now")));
    e->setServeL(SERVE_TAKEN);
    // Memory and row must agree on who has the event: a hand-out that is not
    // stored is no hand-out.
    const ZTString failed = db->insertSQL(e->getSQL_Update());
    if (failed.length() > 0) {
        unmark(e, h);
        ZTPrintStream::println("READY: event %lld not handed to %s, it could not be stored: %s",
                               static_cast<long long>(h.id), login.cstr(), failed.cstr());
        return h;
    }
    table->setNoSendCount(count - 1);
    {
        std::lock_guard<QueueEvent> holdMine(*mine);
        mine->inc(h.kind);
    }
    asker->addLicznik();
    h.handed = true;
    return h;
}

void EventCommands::announce(CClient* asker, const Handout& h) {
    CKontener* k = asker->getKontener();
    TableEvent* table = k->getTableEvent();
    if (!h.handed || !table) return;
    std::lock_guard<TableEvent> holdRegister(*table);
    Event* e = stillHanded(table, h.id, asker->getLogin());
    if (!e) return;
    const ZTString text = e->getToSendText(true);
    ZTPrintStream::println("text from ReadyEvent RT: %s", text.cstr());
    announceNew(k, text);
}

void EventCommands::withdraw(CClient* asker, const Handout& h) {
    CKontener* k = asker->getKontener();
    TableEvent* table = k->getTableEvent();
    ArrayList* clients = k->getArrayClient();
    DataBase* db = k->getBaza();
    if (!h.handed || !table || !clients || !db) return;
    const ZTString login = asker->getLogin();
    QueueEvent* mine = asker->getQueueEvent();

    std::lock_guard<TableEvent> holdRegister(*table);
    std::lock_guard<ArrayList> holdClients(*clients);
    std::unique_lock<QueueEvent> holdCurrent;
    if (QueueEvent* current = k->getQueueEvent()) holdCurrent = std::unique_lock<QueueEvent>(*current);
    Event* e = stillHanded(table, h.id, login);
    if (!e) return;
    unmark(e, h);
    const ZTString failed = db->insertSQL(e->getSQL_Update());
    if (failed.length() > 0)
        ZTPrintStream::println("READY: the return of event %lld to the register could not be stored: %s",
                               static_cast<long long>(h.id), failed.cstr());
    table->setNoSendCount(table->getNoSendCount() + 1);
    {
        std::lock_guard<QueueEvent> holdMine(*mine);
        mine->dec(h.kind);
    }
    asker->addLicznik(-1);
    ZTPrintStream::println("READY: event %lld not taken by %s, it stays available", static_cast<long long>(h.id),
                           login.cstr());
}

std::vector<std::string> EventCommands::tablePages(TableEvent* table, int perPage) {
    std::vector<std::string> pages;
    if (!table || perPage <= 0) return pages;
    std::lock_guard<TableEvent> holdRegister(*table);
    ArrayList* events = table->getArrayEvent();
    std::string page;
    for (int i = 0; i < events->size(); ++i) {
        page += static_cast<Event*>(events->get(i))->getToSendText(false).str();
        if ((i + 1) % perPage == 0 || i + 1 == events->size()) {
            pages.push_back(page + "$$");
            page.clear();
        }
    }
    return pages;
}

std::optional<EventCommands::NoticeFrames> EventCommands::takeNotice(CClient* client) {
    std::unique_ptr<rt_object> notice(client->takeNotice());
    if (!notice) return std::nullopt;
    NoticeFrames frames{notice->getName().str(), notice->getTextKind().str(), notice->getText().str()};
    ZTPrintStream::println("%s - %s\n", frames.name.c_str(), frames.text.c_str());
    return frames;
}

void EventCommands::sendOwnNotice(CKontener* kontener, const ZTString& sender, const ZTString* args, int count) {
    if (count < 3 || !args) {
        ZTPrintStream::println("REAL_TIME SEND: %d texts instead of name, kind and text; nothing broadcast", count);
        return;
    }
    rt_baseObject notice(args[0], Integer::parseInt(args[1]), args[2]);
    if (CClient::isSessionWord(notice.getName().str()) || CClient::isSessionWord(notice.getTextKind().str())) {
        int skipped = 0;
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
    if (out.rows.rows() < 1) return stored;
    // The row was read under the same hold as the insert; it is only turned
    // into its text here.
    std::string why;
    try {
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
    if (count < 2 || !args) {
        ZTPrintStream::println("ACTION_EVENT: %d texts instead of action and event; nothing applied", count);
        return r;
    }
    r.action = Integer::parseInt(args[0]);
    r.id = Integer::parseLong(args[1]);
    if (count == 3) r.limit = static_cast<long>(Date(args[2]).getTime());
    r.valid = true;
    return r;
}

void EventCommands::applyAction(CKontener* kontener, ZTString who, const ActionRequest& r) {
    TableEvent* table = kontener->getTableEvent();
    if (!r.valid || !table) return;
    std::unique_ptr<Event> reference;
    std::lock_guard<TableEvent> holdRegister(*table);
    if (r.id != -1) {
        ArrayList* events = table->getArrayEvent();
        for (int i = 0; i < events->size() && !reference; ++i) {
            Event* e = static_cast<Event*>(events->get(i));
            if (e->getId() == r.id) reference.reset(e->clone());
        }
    }
    kontener->updateTableEvent(reference.get(), r.action, r.limit, who);
}
