#pragma once
// Orva: a receiver line, one serial port with the receiver devices behind
// it, served by a thread of its own. This is what the rest of the server
// sees of a line: the registry builds, starts and deletes lines through it,
// the event road acknowledges stored reports through confirmToCard, the
// minute scheduler sends the clock, and the workstation commands read card
// states and reload settings.
//
// OrvaComm (Card/OrvaComm.h) implements every operation; the line drivers
// derive from it and supply the polling thread and the device search.
#include <deque>

#include "Card/LineRequest.h"
#include "DataBase/SQLStatement.h"
#include "Util/Thread.h"
#include "Util/ZTString.h"

class ByteArray;
class CClient;
class CKontener;
class Card;
class StreamDataComm;

class Orva : public Thread {
public:
    ~Orva() override = default;

    // Every card's state text in list order, then "$$"; "#PUSTO" without cards.
    virtual ZTString getTextStateCard() = 0;
    // Every card reloads its settings; the number of cards.
    virtual int setConfigCard() = 0;
    // When the line has a card at the address, leaves a request that the
    // card reload its settings; the line's next pass carries it out under
    // the port lock. Takes no port lock itself.
    virtual void setConfigCard(int address) = 0;
    // Leaves the bytes (a workstation's card-bus command) to be written to
    // the port at the line's next pass. Takes no port lock itself.
    virtual void writeAtNextPass(const ByteArray& message) = 0;
    // Leaves a request that the line this one replaces had not carried out;
    // it goes before anything asked later.
    virtual void takeOver(const LineRequest& request) = 0;
    // Stops the line as its deletion does (its timer, then its thread, each
    // joined) and hands back the requests it had not carried out, oldest
    // first. The registry calls it on a line it has taken out of its list,
    // then deletes the line.
    virtual std::deque<LineRequest> stopForRemoval() = 0;
    // The rewrite of the port's "card" rows of table config: one statement
    // sequence (delete, then one insert per card) to run in one hold of the
    // database; empty for the closed line "---".
    virtual SQLStatement setConfigSQL() = 0;
    // The port stream; its lock is the line's port lock.
    virtual StreamDataComm* getStreamDataComm() = 0;
    // Opens the port, searches (find) or tests the devices, starts the line
    // and its timer. Runs under the port lock. False: the line is not kept.
    virtual bool initCards(bool find, CClient* client) = 0;
    // The first card at the address, or none.
    virtual Card* getCard(int address) = 0;
    // Acknowledges to the receiver the report whose event carries `line`
    // (for a receiver event the card's address on the line), with the
    // acknowledgement its receiver kind expects. False when the receiver did
    // not take it. Called once the event is stored, without the database lock.
    virtual bool confirmToCard(int line) = 0;
    // The minute clock; only the card chain sends one, at its next pass.
    // Takes no port lock itself.
    virtual void setClock() = 0;
    virtual CKontener* getKontener() = 0;
    // The end of a line without its deletion, for the orderly end of the
    // process: signalStop asks the line's timer and thread to stop and
    // returns at once; joinStop then waits for both, the line finishing an
    // acknowledgement it has begun. Whoever stops several lines signals them
    // all first, so they end side by side within one grace time.
    virtual void signalStop() = 0;
    virtual void joinStop() = 0;
    // 0 plain line, 1 card chain, 2 GSM module, 3 modem, 4 Visonic, 5 KELTA.
    virtual int getMode() = 0;
};
