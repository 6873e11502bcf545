#pragma once
// Card: every receiver card or device the server reads, as the receiver
// lines see it: a card at an address on a card chain, the standalone GSM
// module, the answering modem, the Visonic and the KELTA receivers. A line
// holds its devices only as Card pointers: it lets a card read its answer
// from the port, hands the decoded answer to its own handling, feeds the
// card's repeat filter, sends the card its settings and deletes it through
// this interface. A card has no thread of its own.
//
// BaseCard implements every operation; the other card classes derive from
// it and replace a few.
//
// Threads: the line thread (under its port lock) reads, filters and loads
// settings; the line's one-second timer thread counts the monitoring and
// no-data times down (countDownTimer, countDownTimerFail, isNoEvent) and
// sets state bits; workstation threads read states (getTextState).
//
// A card-bus message is the card's address byte followed by a text; there
// is no length, checksum or terminator.
#include "Card/AnswerCard.h"
#include "Card/LastCommand.h"
#include "Card/StateCard.h"
#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class CRS;
class DataBase;
class Event;
class StreamDataComm;

// The kind number of a card or device, as column `kind` of the card's
// configuration row stores it.
enum CardKind {
    CARD_BASE = 0,      // card-bus card of no identified type (also the probe of a search)
    CARD_ISA = 1,
    CARD_PCI = 2,
    CARD_ZUNK = 3,
    CARD_GSM_BUS = 4,   // GSM card on a card chain
    CARD_QELM = 5,      // QELM Ethernet module
    CARD_MODEM = 6,     // answering modem, on a line of its own
    CARD_GSM = 7,       // standalone GSM module, on a line of its own
    CARD_SIA = 8,
    CARD_VISONIC = 9,   // on a line of its own
    CARD_KELTA = 10,    // on a line of its own
};

class Card {
public:
    virtual ~Card() = default;

    // The card's answer history, owned by the card.
    virtual LastCommand* getLastCommand() = 0;
    virtual int getKind() const = 0;
    virtual void setKind(int kind) = 0;
    // 0 to 15 on a card chain; -1 for the probe card.
    virtual int getAddress() const = 0;
    virtual void setAddress(int address) = 0;
    // The port the card belongs to; "---" when none.
    virtual ZTString getSerial() const = 0;
    virtual void setSerial(ZTString port) = 0;
    // Ring setting, sent to a card-bus card by onConfig.
    virtual int getRing() const = 0;
    virtual void setRing(int ring) = 0;
    // Whether a confirmed event sounds the card's beeper briefly.
    virtual bool isBeeper() const = 0;
    virtual void setBeeper(bool beeper) = 0;
    // Model and firmware of the device, from its identification.
    virtual ZTString getVersion() const = 0;
    virtual void setVersion(ZTString version) = 0;
    // Monitoring period in minutes; 0 switches monitoring off.
    virtual int getTime() const = 0;
    virtual void setTime(int minutes) = 0;
    // Monitoring threshold; 0 switches monitoring off.
    virtual int getCount() const = 0;
    virtual void setCount(int count) = 0;
    // Minutes without data before a no-data failure; 0 or less: never.
    virtual int getFailure() const = 0;
    virtual void setFailure(int minutes) = 0;
    // Repeat-filter window in seconds; 0 or less: filter off.
    virtual int getFiltr() const = 0;
    virtual void setFiltr(int seconds) = 0;
    // Seconds left in the current monitoring period.
    virtual int getTimer() const = 0;
    virtual void setTimer(int seconds) = 0;
    // Monitoring counter within the current period.
    virtual int getTries() const = 0;
    virtual void setTries(int tries) = 0;
    // Monitoring armed.
    virtual bool isMonitoring() const = 0;
    virtual void setMonitoring(bool on) = 0;
    // Seconds left before a no-data failure.
    virtual int getTimerFail() const = 0;
    virtual void setTimerFail(int seconds) = 0;
    // Counts one monitored answer.
    virtual void updateMonitoring() = 0;
    // The monitoring threshold is reached.
    virtual bool isErrorMonitoring() = 0;
    // "##<address>||<state>||<signal>||<kind>||<port>||".
    virtual ZTString getTextState() = 0;
    // Last account or module text read from the card; "----" when none.
    virtual ZTString getLastIdent() const = 0;
    virtual void setLastIdent(ZTString ident) = 0;
    // A no-data failure is raised for the card.
    virtual bool isFailureNoData() const = 0;
    virtual void setFailureNoData(bool failed) = 0;
    // The no-data time has run out: raises the failure, restarts the count
    // and gives true (once per run-out).
    virtual bool isNoEvent() = 0;
    // Settings wait to be sent to the device.
    virtual void setDirtyConfig(bool dirty) = 0;
    virtual bool isDirtyConfig() const = 0;
    // Reloads the card's settings from its configuration row.
    virtual void setConfig(DataBase* db) = 0;
    // The probe command whose answer identifies the device.
    virtual ByteArray getTestCommand() = 0;
    // Sends the waiting settings; true when nothing waited or the write succeeded.
    virtual bool onConfig(CRS* port) = 0;
    // Reads one answer of the device from the port and returns it decoded.
    // The card-bus decoder never raises: a read that fails gives an answer
    // tagged "#EMPTY". A standalone GSM module's reader raises to its line
    // (GsmCard::onRead).
    virtual AnswerCard onRead(StreamDataComm* port) = 0;
    // Repeat filter, first step: true when the event repeats an equal one
    // received within the window. Records nothing, so an event whose store
    // fails is not taken for a repeat when the card sends it again.
    virtual bool checkFiltr(Event* event) = 0;
    // Repeat filter, second step, once the event is stored: the event
    // becomes the one later events are compared with.
    virtual void commitFiltr(Event* event) = 0;
    // The card's state word, owned by the card.
    virtual StateCard* getStateCard() = 0;

    // One second of the monitoring / no-data count-down: a value above 0
    // goes down by one, unless the line restarted it meanwhile (the restart
    // wins). Returns the value after the tick.
    virtual int countDownTimer() = 0;
    virtual int countDownTimerFail() = 0;

    // A card-bus message: the low 8 bits of the address, then the payload.
    // Both bytes are dumped to the program log.
    static ByteArray getCommand(int address, const ByteArray& payload);
    static ByteArray getCommand(int address, const ZTString& payload);
    // The same message without the log lines: for the answers a card is
    // expected to give, and for messages whose bytes must not be logged.
    static ByteArray addressed(int address, const ByteArray& payload);
    static ByteArray addressed(int address, const ZTString& payload);
    // The ring-setting command text: "SRB" to "SRJ" for rings 1 to 9, "SR1" otherwise.
    static ZTString getSettingRing(int ring);
};
