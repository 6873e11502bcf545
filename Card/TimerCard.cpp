/*
 * Implements the no-data timer: each tick, under the timer lock, counts down every listed card
 * and, for one whose isNoEvent holds, sets STATE_NO_DATA and decodes a none-event system event on
 * its address. The list operations take the same lock, so a tick never sees the list change during
 * its pass.
 */
#include "Card/TimerCard.h"

#include <mutex>

#include "Card/Card.h"
#include "Card/Orva.h"
#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Settings.h"

TimerCard::TimerCard(Orva* owner) : line(owner), tickLock(ZTString("mutex TimerCard")) {
    cards.setName("mutex arrayCard::TimerCard");
    // The tick length is read from settings once, when the timer is built.
    setInterval(static_cast<int>(orva::Settings::get().timingMs(kTickSetting)));
}

TimerCard::~TimerCard() {
    // The tick uses the list and the lock: the thread ends before they go.
    threadStop(1);
    clearCard();
}

void TimerCard::addCard(Card* card) {
    std::lock_guard<Critical> g(tickLock);
    cards.add(card);
}

void TimerCard::setCard(Card* old, Card* replacement) {
    std::lock_guard<Critical> g(tickLock);
    cards.set(replacement, old);
}

void TimerCard::clearCard() {
    std::lock_guard<Critical> g(tickLock);
    cards.clear();
}

int TimerCard::size() {
    std::lock_guard<Critical> g(tickLock);
    return cards.size();
}

void TimerCard::onTimer() {
    std::lock_guard<Critical> g(tickLock);
    for (int i = 0; i < cards.size(); ++i) {
        Card* card = static_cast<Card*>(cards.get(i));
        if (!card) continue;
        // One card whose event cannot be stored does not hold up the
        // count-down of the others.
        try {
            tickCard(card);
        } catch (CException& e) {
            ZTPrintStream::println("TimerCard::onTimer() card %d: %s", card->getAddress(), e.getMessage().cstr());
        } catch (std::exception& e) {
            ZTPrintStream::println("TimerCard::onTimer() card %d: %s", card->getAddress(), e.what());
        }
    }
}

void TimerCard::tickCard(Card* card) {
    // Both count-downs run on every tick, before the no-data check, even for a card that then
    // raises its failure.
    const int monitoring = card->countDownTimer();
    const int noData = card->countDownTimerFail();
    ZTPrintStream::println("CardTimer()::onTimer() card: %d\t\ttimerFail:%d\t\ttimerMonitoring:%d (%d)",
                           card->getAddress(), noData, monitoring, card->getTries());
    if (!card->isNoEvent()) return;
    // The hook runs only for kind CARD_GSM and only when one was set, before the failure flag and
    // event.
    if (card->getKind() == CARD_GSM && noDataHook) noDataHook(card);
    card->setFailureNoData(true);
    card->getStateCard()->setFlag(STATE_NO_DATA);
    systemEvent event(card->getAddress());
    event.setNoneEvent();
    // With no line the decoder gets a null container instead of the line's.
    Decoder decoder(line ? line->getKontener() : nullptr);
    decoder.decode(&event, false);
}
