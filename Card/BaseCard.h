#pragma once
// BaseCard: the implementation of Card that every card class derives from,
// and itself the card of kind 0: a card on the card bus.
//
// It holds the settings of the card's configuration row, the two
// supervisions the line's one-second timer drives (the monitoring counter
// and the no-data time), the repeat filter, the state line sent to the
// workstations, the probe command, the sending of the ring setting, and the
// card-bus answer decoder (onRead).
//
// Threads: numbers and flags are atomics, because the line thread, the
// timer thread and workstation threads touch them; the timer's count-down
// replaces only the value it read, so a restart by the line is never lost.
// The monitoring counter's update and test run under the monitoring lock.
// The texts have a small guard of their own. The filter list is walked and
// changed under its own lock. No card operation takes another lock while it
// holds one of these.
#include <atomic>
#include <memory>
#include <mutex>

#include "Card/Card.h"
#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"

class PrintStream;

class BaseCard : public Card {
public:
    // How many bytes an answer on the card bus whose code begins with c0 c1
    // takes after its address byte (its code and data); -1 for a code no
    // card answers with.
    static int answerLength(char c0, char c1);
    // Whether the line acknowledges that answer (an event record, a report
    // it stores, a monitoring answer, an ident): a card repeats such an
    // answer until it is. Other answers (confirmations, ring and state
    // reports, identifications, module status) need none.
    static bool asksAcknowledgement(char c0, char c1);
    // The longest answer on the bus, its address byte included ("d6").
    static constexpr int kLargestAnswer = 1 + 2 + 37;
    // Whether the code c0 c1 begins an event record.
    static bool isRecord(char c0, char c1);
    // Line noise inside an answer: a byte (0x80 to 0xFF) that no answer
    // code and no record holds. It is dropped where it comes, so a copy
    // with noise inside reads as the copy it is. (Only the GSM card's
    // messages carry such bytes, and it reads them itself.)
    static bool isNoiseInAnswer(char c) { return static_cast<unsigned char>(c) >= 0x80; }
    // The most noise a read of an answer's code or record drops: past it
    // the read is cut short ("#EMPTY"), as one that times out.
    static constexpr size_t kMaxNoiseInAnswer = 2 * kLargestAnswer;

    // A card of kind 0 at the address on the port.
    BaseCard(int address, ZTString port);
    // Address -1 on port "---"; the derived device cards set their own.
    BaseCard();
    ~BaseCard() override;
    BaseCard(const BaseCard&) = delete;
    BaseCard& operator=(const BaseCard&) = delete;

    LastCommand* getLastCommand() override { return history.get(); }
    int getKind() const override { return kind.load(); }
    void setKind(int k) override { kind.store(k); }
    int getAddress() const override { return address.load(); }
    void setAddress(int a) override { address.store(a); }
    ZTString getSerial() const override;
    void setSerial(ZTString port) override;
    int getRing() const override { return ring.load(); }
    void setRing(int r) override { ring.store(r); }
    bool isBeeper() const override { return beeper.load(); }
    void setBeeper(bool b) override { beeper.store(b); }
    ZTString getVersion() const override;
    void setVersion(ZTString v) override;
    int getTime() const override { return time.load(); }
    void setTime(int t) override { time.store(t); }
    int getCount() const override { return count.load(); }
    void setCount(int c) override { count.store(c); }
    int getFailure() const override { return failure.load(); }
    void setFailure(int f) override { failure.store(f); }
    int getFiltr() const override { return filtr.load(); }
    void setFiltr(int f) override { filtr.store(f); }
    int getTimer() const override { return timer.load(); }
    void setTimer(int t) override { timer.store(t); }
    int getTries() const override { return tries.load(); }
    void setTries(int t) override { tries.store(t); }
    bool isMonitoring() const override { return monitoring.load(); }
    void setMonitoring(bool on) override { monitoring.store(on); }
    int getTimerFail() const override { return timerFail.load(); }
    void setTimerFail(int t) override { timerFail.store(t); }
    ZTString getLastIdent() const override;
    void setLastIdent(ZTString ident) override;
    bool isFailureNoData() const override { return failureNoData.load(); }
    void setFailureNoData(bool f) override { failureNoData.store(f); }
    void setDirtyConfig(bool d) override { dirtyConfig.store(d); }
    bool isDirtyConfig() const override { return dirtyConfig.load(); }
    StateCard* getStateCard() override { return state.get(); }

    // Within a running period one more answer; otherwise a new period starts
    // at 1. Nothing while count or time is 0.
    void updateMonitoring() override;
    // Monitoring armed, count and time set, and tries >= count.
    bool isErrorMonitoring() override;
    bool isNoEvent() override;
    int countDownTimer() override;
    int countDownTimerFail() override;
    ZTString getTextState() override;

    // Loads the settings of this card's row (its address on its port) and
    // marks the ring setting as waiting, also when there is no row. A cell
    // that is no decimal number raises NumberFormatException; the settings
    // of the columns before it stay applied.
    void setConfig(DataBase* db) override;
    // The loading part of setConfig: the settings of this card's row, nothing marked.
    void loadSettings(DataBase* db);
    // The query of this card's configuration row.
    SQLStatement getSQL_Config() const;
    // Applies the first data row of that query; no row or a failed query
    // changes nothing.
    void setSQL_Config(const DataBase::ResultStruct& result);
    // Applies one configuration row whose first cell (`name`) is row[0]:
    // beeper, ring, time, count, failure and filtr, then the two
    // count-downs from them.
    void applyConfigRow(char** row);
    // Whether the result holds a whole configuration row from cell `first` on.
    static bool hasConfigRow(const DataBase::ResultStruct& rows, int first);

    // Card::getCommand(address, "RNG").
    ByteArray getTestCommand() override;
    // Sends the ring setting when it waits; the mark is cleared either way.
    bool onConfig(CRS* port) override;

    // The card-bus answer decoder.
    AnswerCard onRead(StreamDataComm* port) override;
    // Reads the record of an event answer into `answer` and tags it: "#ERR"
    // on the first read, "#EVENT" on an identical second read (which beeps).
    void onReadEvent(AnswerCard* answer, StreamDataComm* port, int length);
    // Sounds the beeper `times` times when the beeper setting is on.
    void Beep(StreamDataComm* port, int times, int onTimeMs, int offTimeMs);

    bool checkFiltr(Event* event) override;
    void commitFiltr(Event* event) override;

    // The beep's on-time, setting [timing] card_beep (200 ms).
    static constexpr const char* kBeepSetting = "card_beep";

private:
    // Walks the filter list of the event's window; drops the clones that
    // have expired on the way. With `commit` the matched clone is replaced
    // by a clone of the event (appended when none matched). True when one matched.
    bool walkFiltr(Event* event, bool commit);
    // The effect of one recognised answer code on the answer and the card.
    void applyAnswer(int rule, AnswerCard& answer);

    std::atomic<int> kind{CARD_BASE};
    std::atomic<int> address;
    std::atomic<int> ring{1};
    std::atomic<bool> beeper{true};
    std::atomic<int> time{0};
    std::atomic<int> count{0};
    std::atomic<int> failure{0};
    std::atomic<int> filtr{0};
    std::atomic<int> timer{0};
    std::atomic<int> tries{0};
    std::atomic<int> timerFail{0};
    std::atomic<bool> monitoring{false};
    std::atomic<bool> failureNoData{false};
    std::atomic<bool> dirtyConfig{false};

    mutable std::mutex textGuard;
    ZTString serial;
    ZTString version;
    ZTString lastIdent;

    std::unique_ptr<LastCommand> history;
    std::unique_ptr<StateCard> state;
    std::unique_ptr<Critical> criticalMonitoring;
    std::unique_ptr<ArrayList> filterList;  // owned clones of recent events
    std::unique_ptr<PrintStream> cardLog;
};
