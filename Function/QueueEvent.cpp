/*
 * Maps event kinds to the three atomic counters of one operator's connection. inc and dec go
 * through counterOf, and update rebuilds the counts from the register after a login.
 */
#include "Function/QueueEvent.h"

#include <mutex>

#include "Event/Event.h"
#include "Function/TableEvent.h"

QueueEvent::QueueEvent() : critical(ZTString("mutex QueueEvent")) {}

QueueEvent::~QueueEvent() = default;

void QueueEvent::lock() { critical.lock(); }

void QueueEvent::unlock() { critical.unlock(); }

std::atomic<int>* QueueEvent::counterOf(int kind) {
    switch (kind) {
        case KIND_ALARM:
            return &alarm;
        case KIND_FAILURE:
            return &failure;
        case KIND_OFF_SCHEDULE_2:
        case KIND_OFF_SCHEDULE_1:
            return &zone;
        default:
            return nullptr;
    }
}

void QueueEvent::inc(int kind) {
    if (std::atomic<int>* c = counterOf(kind)) c->fetch_add(1);
}

void QueueEvent::dec(int kind) {
    std::atomic<int>* c = counterOf(kind);
    if (!c) return;
    int v = c->load();
    // A failed exchange reloads v, so a concurrent change is retried; at 0 the loop ends without
    // writing.
    while (v > 0 && !c->compare_exchange_weak(v, v - 1)) {
    }
}

void QueueEvent::update(TableEvent* table, ZTString login) {
    // An empty login would match every event with no operator (kto ""), so it counts nothing.
    if (!table || login.length() == 0) return;
    ArrayList* events = table->getArrayEvent();
    std::lock_guard<ArrayList> hold(*events);
    for (int i = 0; i < events->size(); ++i) {
        Event* e = static_cast<Event*>(events->get(i));
        if (e->getServeL() != SERVE_DONE && e->getWhoReceive().equals(login)) inc(e->getKind());
    }
}

bool QueueEvent::isLess(QueueEvent* other) const { return other && total() < other->total(); }
