#pragma once
// TimerCard: the one-second no-data timer of a card chain, GSM module or
// modem line. Each tick counts down the monitoring and no-data times of the
// line's cards and, for a card silent longer than its no-data time, raises
// the no-data failure: state bit 4 and a system event on the card's address,
// decoded without a line (nothing is acknowledged to a device).
//
// The timer never frees its cards; the line owns them and deletes the timer
// (which stops and joins its thread) before it frees them.
//
// Locks: the timer lock covers the card list and the whole tick. A tick
// takes, inside it, the event road's locks (database innermost) and, for a
// standalone GSM module, whatever the line's no-data hook takes (the GSM
// line's port lock). The port lock is never taken around the timer lock
// except by addCard/setCard/clearCard, which only touch the list.
#include <functional>

#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/Timer.h"

class Card;
class Orva;

class TimerCard : public Timer {
public:
    // Interval: setting [timing] card_timer_tick (1000 ms). Not started.
    explicit TimerCard(Orva* line);
    ~TimerCard() override;
    TimerCard(const TimerCard&) = delete;
    TimerCard& operator=(const TimerCard&) = delete;

    void addCard(Card* card);
    // Puts `replacement` in the place of `old`; ArrayListException
    // "nie znaleziono elementu w tablicy" when `old` is not listed.
    void setCard(Card* old, Card* replacement);
    // Removes every entry (the cards are not freed).
    void clearCard();
    int size();

    // Called within the tick, before the no-data event is raised, for a
    // card of kind 7 (a standalone GSM module): the GSM line restarts its
    // module here. Set before the timer starts.
    void setNoDataHook(std::function<void(Card*)> hook) { noDataHook = std::move(hook); }

    // One tick over every listed card.
    void onTimer() override;

    static constexpr const char* kTickSetting = "card_timer_tick";

private:
    // One card's part of the tick; may raise when its event cannot be stored.
    void tickCard(Card* card);

    Orva* line;
    ArrayList cards;
    Critical tickLock;
    std::function<void(Card*)> noDataHook;
};
