#pragma once
// OrvaDevice: what the lines of a single device on a port of its own share
// (the standalone GSM module, the answering modem, the Visonic and the
// KELTA receivers): the search address, the line thread that runs the
// driver's polling loop, the start (the check of the configured device or
// the search for a new one, both OrvaComm's), the device's silence watch,
// and the plain acknowledgement of the receivers that take one byte for
// every report.
//
// A driver supplies runProcess (the polling loop) and testCard (one
// device's identification) and calls the rest from initCards and its
// passes. Everything here runs under the port lock.
#include <functional>
#include <string>

#include "Card/OrvaComm.h"

class Card;
class CClient;
class Event;

class OrvaDevice : public OrvaComm {
public:
    // The line of a search for the device at `address`, on the port: line
    // mode and port profile `mode`, the pause between empty reads from the
    // [timing] setting `readPoll`.
    OrvaDevice(ZTString port, int address, OrvaSystem* registry, int mode, orva::TimingName readPoll);
    // The line of one port's configuration rows.
    OrvaDevice(const DataBase::ResultStruct& rows, OrvaSystem* registry, int mode, orva::TimingName readPoll);
    ~OrvaDevice() override;

    int getSearchAddress() const { return searchAddress; }

    // A paused line pauses 100 ms and ends; otherwise runProcess.
    int threadMain(void* cell) override;
    // The polling loop, until the line is stopped or its port is closed.
    virtual void runProcess() = 0;
    // One device's identification: the new card, or none. May raise
    // CommException (the port ran dry) and OrvaException.
    Card* testCard(Card* card, CClient* client) override = 0;

    // The common part of initCards: with `find` the port opened and, when
    // it opened, `search` run (an OrvaException out of it finds nothing);
    // otherwise the check. Then, unless `onlyWhenFound` and nothing was
    // found, the line-failure flags, the settings reloaded and the line
    // (and its timer, when it has one) started. The result of the search
    // or the check.
    bool initDevice(bool find, CClient* client, const std::function<bool()>& search, bool onlyWhenFound = false);
    // The search of a receiver without a no-data timer: one probe made by
    // `makeProbe`, tested once.
    bool initReceiver(bool find, CClient* client, const std::function<Card*()>& makeProbe);
    // The receiver found by the test of `card`: the card the factory makes
    // of the identification `command` (the card kind's), announced
    // (announceFound); none when it makes none.
    Card* identifiedAs(Card* card, CClient* client, const char* command);
    // The first card of the kind, or none.
    Card* firstCard(int kind);

    // One pass's reading: answers of `card` are read and handed to `handle`,
    // which acts on each and says whether it was junk (line noise, an empty
    // line, a fragment: no report). Junk, and a read that fails while more
    // waits (a line too long, a block out of step), is read on in the same
    // pass, up to kDrainReads reads, so junk goes as fast as it comes and
    // the pass still ends; with `budgetMs` only while the pass has read for
    // less than that, so a line that polls still polls under steady noise.
    // Exceptions of the last read reach the pass.
    void readPass(Card* card, const std::function<bool(const AnswerCard&)>& handle, int64_t budgetMs = 0);
    static constexpr int kDrainReads = 32;

    // An unreadable block just read (no report, and none can be made of it):
    // acknowledged when the device sent the same block before it (true), so
    // a device stuck on it goes on; the first time nothing, since it may be
    // a report damaged on its way, which the device sends again whole.
    // `what` names it in the log.
    bool confirmUnreadable(int address, const char* what);
    // A report was read: the next unreadable block is a first one again.
    void forgetUnreadable() { lastUnreadable.clear(); }
    // A receiver's report read (an "#EVENT" answer): logged as
    // "Z karty <device> przyszlo: <answer>", the tray's activity picture, and
    // the answer handling, which stores and acknowledges it.
    void onReport(Card* card, const AnswerCard& answer, const char* device);

    // The silence watch: the first call of a run gives bit 128, the card
    // state and one device-failure event; the first call after it the
    // restore. Both events are stored through a decoder without a line:
    // nothing is acknowledged to the device.
    void deviceSilent(Card* card);
    void deviceHeard(Card* card);

protected:
    // The receivers' acknowledgement: one message for the report just read,
    // without waiting for it to be repeated (acknowledgeAnswer). Addresses
    // of 16 and more need none (true).
    bool confirmWith(int address, const ByteArray& ack);
    // A receiver's answers carry the minute they were read in: its repeats
    // are known by its bytes, within the repeat window.
    bool historyKnowsReports() const override { return false; }

private:
    void setUp(int mode, orva::TimingName readPoll);

    int searchAddress = -1;
    // The last unreadable block read, as it came ("" after a report).
    std::string lastUnreadable;
};
