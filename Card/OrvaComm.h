#pragma once
// OrvaComm: the part every receiver line shares, and itself the closed line
// "---" the registry keeps for requests that name no port. It holds the
// port stream (whose lock is the line's port lock), the line's cards, its
// own Decoder (every event it stores is acknowledged through this line), the
// no-data timer, and the upkeep the drivers call from their polling loops:
// the acknowledgement of a stored report (confirmToCard), the answer
// handling that turns a decoded answer into events (onDecode), the card
// state broadcast (sendStateCard), the settings upload (onConfigCard), the
// idle step (setParamConfig), the synoptic output (updateTableSynoptic, the
// line being the SynopticSink), the rewrite of the port's configuration
// rows (setConfigSQL) and the progress texts of a device search.
//
// For the line drivers (OrvaCards, and the GSM, modem, Visonic and KELTA
// lines):
// - Construct through one of the two constructors, then setMode(n) and the
//   stream's profile (getStreamDataComm()->setMode / setTimeOut).
// - Override threadMain (the polling loop), initCards (open the port with
//   openComm, search or test the devices, newTimer(), fill it, then
//   startLine()), and where needed confirmToCard and setClock.
// - A polling pass holds the port lock (PortHold) for the whole pass; every
//   helper here may be called inside it (the lock is recursive). Each pass
//   starts with runRequests: what workstation commands and the minute
//   scheduler left for the line (a card's settings reload, a card-bus
//   command, the clock), in the order it came. Those callers hold the
//   registry locks and so never wait for a port lock themselves.
// - Cards: addCard appends a card to the line (the line owns it);
//   replaceCard swaps a card in the line's and the timer's lists and frees
//   the old one. A device search builds cards with the port lock held.
// - Every pause goes through pause(ms) (or Thread::sleepCurrent), which
//   ends early when the line is being stopped; loops look at isStopped().
//   The one exception is an acknowledgement once begun (ackPause): it is
//   finished, so a reload never leaves a stored report unacknowledged.
// - A pass starts only on a usable port (portReady): a port closed for its
//   noise or whose device vanished is opened again at a bounded interval.
// - The destructor of a driver calls stopLine() first: the timer, then the
//   line thread, are stopped and joined before any member goes. Whoever
//   deletes a line holds no lock the line takes (the registry takes it out
//   of its list first and stops it holding none of its own locks).
//
// Lock order: the registry's rebuild lock, the registry lock, the line
// list, the port lock, the event road's locks (register, workstation list),
// the database lock innermost.
// The timer's lock comes before the event road too; the timer only takes
// the port lock through the GSM restart hook, never the other way round.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Card/AnswerCard.h"
#include "Card/Orva.h"
#include "Card/OrvaSystem.h"
#include "DataBase/DataBase.h"
#include "Function/SynopticOutput.h"
#include "Util/ArrayList.h"
#include "platform/Settings.h"

class Decoder;
class Event;
class OrvaSystem;
class PrintStream;
class TimerCard;

class OrvaComm : public Orva, public SynopticSink {
public:
    // A line without cards on the port; the port is not opened here.
    OrvaComm(ZTString port, OrvaSystem* registry);
    // The line of one port's "card" rows (all columns of table config): the
    // port of the first row, one card per row the card factory knows.
    OrvaComm(const DataBase::ResultStruct& rows, OrvaSystem* registry);
    ~OrvaComm() override;

    // --- Orva ---
    ZTString getTextStateCard() override;
    int setConfigCard() override;
    void setConfigCard(int address) override;
    void writeAtNextPass(const ByteArray& message) override;
    void takeOver(const LineRequest& request) override;
    std::deque<LineRequest> stopForRemoval() override;
    SQLStatement setConfigSQL() override;
    StreamDataComm* getStreamDataComm() override { return stream.get(); }
    // The base form: a new timer; starts nothing.
    bool initCards(bool find, CClient* client) override;
    Card* getCard(int address) override;
    // The address byte and "!" for the answer just read, once the device
    // repeats it (acknowledgeAnswer). Addresses above 15 need nothing (true).
    bool confirmToCard(int address) override;
    void setClock() override {}
    CKontener* getKontener() override { return kontener; }
    int getMode() override { return mode; }
    void signalStop() override;
    void joinStop() override { stopLine(); }

    void setMode(int m) { mode = m; }
    void setOrvaSystem(OrvaSystem* r) { registry = r; }
    OrvaSystem* getOrvaSystem() const { return registry; }
    // The port name; "---" when closed.
    ZTString getPort() const { return port; }

    // Opens the port with the stream's profile. On failure (the port is
    // named "---" afterwards) one failed-open event, unless it already was.
    bool openComm();
    // Opens the port again under the name it has, which the line keeps
    // whatever happens; on failure one failed-open event.
    bool reopenComm();

    // --- upkeep ---
    // A CARD notice of the card's state to every workstation, when dirty.
    void sendStateCard(Card* card);
    // Uploads the pending settings of the card at `address` (-1: every
    // card); the result of the last upload, false when none ran.
    bool onConfigCard(int address);
    // The idle step of a polling pass (history phase, every 11th pass the
    // synoptic data and the settings upload, the tray icon, the idle pause).
    void setParamConfig();
    // The synoptic bytes (all, or only what changed) to the port.
    void updateTableSynoptic(bool all);
    // Bit 1 for every card with a line failure still open in the register.
    void updateStateOnCard();
    void write(const ByteArray& piece) override;  // SynopticSink: to the port

    // The progress text of a search to the asking workstation (none:
    // nothing), best effort through the registry (OrvaSystem::sendProgress):
    // whether it arrives never changes what the search or check does.
    void sendProgressInfo(CClient* client, ZTString text, int address, int attempt, int answered);
    // The found device's type as the text; no text for kinds 0, 4, 8, 9, 10.
    void sendProgressInfo(Card* card, CClient* client, int answered, int attempt);
    // "##<port>||<addr hex>||<attempt>||<text>||<answered hex>||$$".
    static ZTString progressInfoText(ZTString port, ZTString text, int address, int attempt, int answered);
    // The type text of a card kind; "" when no message goes out for it.
    static const char* progressTypeText(int kind);

    // --- answer handling ---
    // Acts on one decoded answer of the card. False when nothing was
    // recorded for a record answer (or "#OK", or a store failed).
    bool onDecode(Card* card, AnswerCard answer, bool history);
    // The event of an event answer's receiver record, or none for a record
    // type the factory does not know. Raises what the factory raises.
    Event* getEvent(AnswerCard answer, bool history);
    // Column confirm of the station, 0 without a row.
    int getConfirmEvent(int ident);
    // "%02X%s%s": address, code, data.
    static ZTString receiverRecord(const AnswerCard& answer);

    // --- state ---
    bool isHist() const { return hist.load(); }
    void setHist(bool h) { hist.store(h); }
    int getTimerHist() const { return timerHist; }
    void setTimerHist(int n) { timerHist = n; }
    bool isDirtyConfig() const { return dirtyConfig.load(); }
    void setDirtyConfig(bool d) { dirtyConfig.store(d); }
    ArrayList* getArrayCard() { return &cards; }
    int cardCount() { return cards.size(); }
    Card* cardAt(int index) { return static_cast<Card*>(cards.get(index)); }
    // --- the devices at start ---
    // One device's identification: the new card it names, or none. May
    // raise CommException (the port ran dry) and OrvaException (such as a
    // port so noisy that it was closed). The base knows no device.
    virtual Card* testCard(Card* card, CClient* client);
    // The test of the configured cards: without cards a no-cards event and
    // false. Otherwise the port is opened and each card tested in list
    // order: a found card takes its place; a card not found gets the
    // not-available event and bit 128 and stays (counted down by the
    // no-data timer, when the line has one); so does a card whose test
    // timed out on a port still usable (a device switched off), and the
    // line's passes serve it once it sends. A port that does not open, or
    // a port error, gives bit 128 to the cards left untested and false;
    // those untested cards get the not-available event too when
    // `announceUntested`. A port closed for its noise keeps the line (true):
    // every card left gets the not-available event and bit 128, and the
    // passes open the port again (portReady).
    bool checkCards(CClient* client, bool announceUntested);
    // One search: the probe tested, a found card taken (takeFoundCard).
    // A port error finds nothing, and with `emptyOnPortError` sends the
    // progress text "EMPTY" for the probe's address. The caller frees the
    // probe.
    bool findCard(Card* probe, CClient* client, bool emptyOnPortError = false);

    // Whether this pass can use the port. A port that did not open, or whose
    // device vanished (closed here when seen), is opened again under its
    // name once every [timing] line_reopen_pause; until then the pass leaves
    // it alone. A port closed for its noise is opened again at the next
    // pass, unless it was closed so before within line_reopen_pause: then
    // it waits that long. The failure and restore events of a silent device
    // tell the operators, as for any silence. The requests left meanwhile
    // wait for that reopening; when it fails they are dropped, each logged.
    bool portReady();

    // Carries out, under the port lock, the requests left since the last
    // pass, in the order they came, once the port can be used (portReady):
    // until then they wait. A clock whose minute has passed is dropped.
    void runRequests();
    // How many requests wait for the next pass.
    int pendingRequests();

    // What the line heard of its devices' answers (stored or acknowledged),
    // each with how long ago the device last sent it: the registry hands it
    // to the next line of the port (OrvaSystem::keepRepeatMemory).
    OrvaSystem::RepeatMemory repeatMemory() const;
    // The bytes the line gave back to its port and did not read again,
    // taken out, for the next line of the port (OrvaSystem::keepUnreadInput).
    std::string takeUnreadInput();
    // A line without cards says so with a no-cards event; true then.
    bool reportNoCards();
    TimerCard* getTimerCard() const { return timer.get(); }
    Decoder* getDecoder() const { return decoder.get(); }

    // The port lock, held for a scope.
    class PortHold {
    public:
        explicit PortHold(OrvaComm* line);
        ~PortHold();
        PortHold(const PortHold&) = delete;
        PortHold& operator=(const PortHold&) = delete;

    private:
        StreamDataComm* stream;
    };

    // Named waits ([timing], ms) with the defaults of the line.
    static constexpr const char* kAckPollSetting = "line_ack_poll";      // 10
    static constexpr const char* kAckDrainSetting = "line_ack_drain";    // 20
    static constexpr const char* kAckSettleSetting = "line_ack_settle";  // 100
    static constexpr const char* kIdlePauseSetting = "line_idle_pause";  // 300
    static constexpr const char* kRepeatWindowSetting = "line_repeat_window";  // 5000
    // Named waits every line's search and reading share.
    static constexpr const char* kProbePauseSetting = "probe_pause";  // 400: after a probe
    static constexpr const char* kFoundPauseSetting = "found_pause";  // 1000: after a device was found
    static constexpr const char* kTrayBlinkSetting = "tray_blink";    // 200: the tray's activity picture
    // The interval of a closed or vanished port's reopening, ms.
    static constexpr const char* kReopenSetting = "line_reopen_pause";  // 60000
    // [limits]: the requests one line keeps for its next pass.
    static constexpr const char* kRequestLimit = "line_requests";  // 64
    static int64_t timing(orva::TimingName name);

    // A device found by a search: its progress text to the asking
    // workstation, a log line, the pause after a find; returns `found`.
    Card* announceFound(Card* found, CClient* client, int answered, int attempt);
    // The card found by a search: it replaces the line's card at its address
    // (and so the timer's entry, when listed there) or joins the line and,
    // when the line has one, the timer.
    void takeFoundCard(Card* found);
    // The tray icon's activity picture for a moment (a report came).
    void blinkTray();

protected:
    // Appends a card the line then owns.
    void addCard(Card* card);
    // Puts `replacement` in the place of `old` in the line's list and, when
    // listed there, the timer's; frees `old`.
    void replaceCard(Card* old, Card* replacement);
    // Leaves the clock command of the wall minute for the next pass; a
    // clock still waiting there is replaced by the newer one.
    void requestClock(const ByteArray& command, int64_t minute);
    // Deletes the earlier timer (stopping it) and makes a new one.
    void newTimer();
    // Starts the line thread and the timer thread.
    void startLine();
    // Stops and joins the timer thread, then the line thread. Idempotent;
    // every driver's destructor calls it before anything else.
    void stopLine();
    // A pause that ends early when the calling thread is being stopped:
    // false when cut short.
    static bool pause(int64_t ms);
    // A pause of an acknowledgement: it runs its full time even while the
    // line is being stopped (an acknowledgement, once begun, is finished).
    static void ackPause(int64_t ms);
    // Reads one answer of `card` from the port and keeps its bytes as they
    // came, behind `head` (what the driver read of it before, such as the
    // card chain's address byte), as the frame that the answer's
    // acknowledgement belongs to.
    AnswerCard readAnswer(Card* card, const std::string& head = std::string());
    // The acknowledgement `ack` of the answer just read (readAnswer), for
    // the device at `address`. It names no report: the device applies it to
    // whatever it is sending when it comes. So it is held back only when
    // the device has begun a new report: an answer of that device that
    // needs an acknowledgement of its own and is no copy of the answer read.
    // Everything else that comes meanwhile is sorted by what the line kind
    // knows of its bytes (pieceAt): copies of the answer are its repeats;
    // whole answers needing none (an empty line, an identification, another
    // device's answer on a shared bus) are set aside, each once, and read
    // next in the order they came; bytes that can begin no answer are line
    // noise, dropped and counted in the traffic log ("NOISE: n"). A copy, or
    // any answer, begun and not finished is awaited to its end, since it may
    // be a new report that shares its first bytes. With `awaitCopy` (a
    // device that repeats its answer until it is acknowledged) the line
    // first waits for the device to send again (awaitRepetition) and then
    // for the bus to fall quiet, so the acknowledgement is not lost in a
    // frame (drainRepetition). After the write and the settling pause the
    // copies that came meanwhile are taken in, and a copy that was on its
    // way is awaited to its end (it is the acknowledged answer's, not a
    // repeat to be acknowledged again); what is set aside, and anything
    // else begun, goes back to the port for the next read. What goes back
    // never passes unreadBound(). Without `awaitCopy`, an answer never
    // acknowledged before (the device cannot have gone on) is acknowledged
    // once the drain's steps are spent even while bytes begun never end:
    // they are line noise. A line whose answers end with answerEnd takes a
    // whole line ending with a copy for that copy behind noise. The drain's steps, before and after the
    // write, are kAckDrainSteps in all. False when nothing was written, or
    // the write failed.
    bool acknowledgeAnswer(int address, const ByteArray& ack, bool awaitCopy);
    // The bytes of the answer just read.
    const std::string& frameRead() const { return answerFrame; }
    // Whether the answer just read is longer than an answer of the device at
    // `address` that the line stored or acknowledged within the repeat
    // window, and holds a copy of it: ends with it (the copy behind line
    // noise), or begins with all of it but its last byte (the copy cut short
    // and joined to what came next). The rest of a line whose read failed
    // is taken together with the bytes that read took: noise in front can
    // make a copy's line too long, its head then in the failed read and its
    // end in the rest. Its window is renewed (the device still sends it);
    // the answer read is no report.
    bool renewedByCopyInside(int address);
    // The byte that ends every answer of the line kind, when there is one (a
    // Visonic line's CR), else -1. Line noise that does not end with it
    // leaves the bytes up to the next one a fragment: never an answer.
    virtual int answerEnd() const { return -1; }
    // Whether junk the line drops whole (a line too long, or a fragment up
    // to its answerEnd) may end with an answer of the device run into the
    // noise before it: a device that gives a report up goes on without its
    // acknowledgement, and would take one written then for its next report.
    virtual bool mayEndWithAnswer(const std::string&) const { return false; }
    // Whether the last acknowledgement's reading ended inside such a
    // fragment: the port's next bytes, up to answerEnd, are its rest.
    bool fragmentLeftByAck() const { return fragmentAfterAck; }

    // What lies at the front of bytes read from the port, as the line kind
    // knows its answers: line noise (`length` bytes that can begin no
    // answer, or, `at` bytes on, noise inside the answer begun there, which
    // is that answer's all the same once they are dropped), an answer begun
    // and not yet whole, or a whole answer of `length` bytes from the device
    // at `device`, which needs an acknowledgement of its own or not.
    struct Piece {
        enum Kind { NOISE, BEGUN, ANSWER };
        Kind kind = BEGUN;
        size_t length = 0;
        int device = 0;
        bool asksAck = false;
        size_t at = 0;
        static Piece noise(size_t n, size_t at = 0) { return {NOISE, n, 0, false, at}; }
        static Piece begun() { return {}; }
        static Piece answer(size_t n, int device, bool asksAck) { return {ANSWER, n, device, asksAck, 0}; }
    };
    // `bytes` is not empty. A line that knows nothing of its answers takes
    // everything there for one answer of its device that asks its own
    // acknowledgement: anything but a copy holds the acknowledgement back.
    virtual Piece pieceAt(const std::string& bytes);
    // The most bytes an acknowledgement sets aside and hands back: about one
    // largest answer for each address of the line (never less than the
    // answer being acknowledged).
    virtual size_t unreadBound() { return 0; }
    // Whether the card's answer history (LastCommand::isToSave) knows a
    // report saved before, however long ago: so on the card bus, whose
    // answers are the card's own bytes. A receiver of a line of its own gets
    // its answers made with the minute they are read in; there a repeat is
    // known by the receiver's bytes within the repeat window alone.
    virtual bool historyKnowsReports() const { return true; }
    // How long a copy of an answer the line stored or acknowledged is a
    // repeat of it ([timing] line_repeat_window), counted from the last
    // time the device sent it: the devices repeat an unacknowledged answer
    // well within it, and the same bytes after it are a new report.
    static int64_t repeatWindowMs();
    // The acknowledgement's first step: waits (about a second at most) for
    // the device being acknowledged to send again (a copy, whole or begun,
    // or its next report); false when it stays silent, or began a new
    // report.
    class AckInput;
    bool awaitRepetition(AckInput& input);
    static constexpr int kRepetitionPolls = 100;
    // The acknowledgement's middle step: lets what the device sends finish,
    // so the acknowledgement is not lost in it. Each drain step sorts what
    // waits; the step is done once nothing is begun and, with `quiet` (a
    // shared bus, or a copy of an answer acknowledged before), the input
    // stays quiet through a drain pause. It fails
    // when a new report begins, or the input does not come to that within
    // the steps left (`steps`, counted down).
    bool drainRepetition(AckInput& input, bool quiet, int& steps);
    static constexpr int kAckDrainSteps = 30;
    // The drain steps a receiver's copy on its way gets after the write, at
    // the least: a longest Visonic line at 4800 baud (about 313 ms).
    static constexpr int kCopySteps = 16;
    // How long stopping a line waits for its thread before it logs an
    // overrun: longer than an acknowledgement; the end of the process's
    // grace for each line (platform/Settings.h).
    static_assert(orva::kStopGraceMs % 1000 == 0, "a thread's stop grace is in whole seconds");
    static constexpr unsigned kStopGraceSeconds = orva::kStopGraceMs / 1000;
    // A card fresh on the line (its history has stored nothing yet) takes
    // the last report the registry saw stored for its port and address,
    // so a report stored by the line it replaces and not acknowledged there
    // counts as the repeat it is.
    void adoptStoredReport(Card* card);
    // The end of a polling pass by an exception, called in the pass's
    // catch: logged as "%s:%s()    catch(...)" with the source and
    // "runProcess" (then the exception's message, when it has one). With
    // `quietDeviceErrors` a port error (CommException) or a device error
    // (OrvaException) ends the pass without a line.
    static void passFailed(const char* source, bool quietDeviceErrors);
    // The event through the line's decoder (stored, acknowledged to the
    // device, broadcast); log and swallow nothing.
    void decode(Event* event, bool sameCode = false);
    // An event the server raises about a device (one that did not answer,
    // a port that did not open): stored and broadcast, never acknowledged,
    // since the device sent nothing, and on a bus whose acknowledgement
    // names no report it would take the acknowledgement for the report it
    // repeats. Log and swallow nothing.
    void raise(Event* event);

private:
    void init(ZTString port, OrvaSystem* registry);
    // Once, before anything is read from the port (at its first opening, or
    // at the start of the passes): what the line before on the port heard
    // (OrvaSystem::takeRepeatMemory), and the reports its devices had no
    // acknowledgement for (unacknowledgedOn).
    void takeClaims();
    // openComm and reopenComm: the port opened (again, under its name,
    // when `keepName`), or the failed-open event.
    bool openPort(bool keepName);
    // portReady's rule: whether a closed port is to be opened again now.
    bool reopenDue(int64_t now);
    // Removes and deletes every card of the line.
    void freeCards();
    // The QELM link reports: the ident becomes the card's, then the event.
    bool onQelmReport(Card* card, const AnswerCard& answer, const ZTString& tag);
    // "#RS" and "#GSMRS": restart event, state word, line restore.
    void onRestart(Card* card, bool markSettings);
    // "#G5" and "#G6".
    void onGsmMessage(Card* card, bool sms);
    bool onEventRecord(Card* card, const AnswerCard& answer, bool history, bool repeat);
    void restartCounters(Card* card);
    // Whether the answer just read is a copy of an answer of the device at
    // `address` that the line stored or acknowledged, sent again within the
    // repeat window, whatever came between; or of the report it had stored
    // and not acknowledged (before the line's start too,
    // OrvaSystem::unacknowledgedOn), however long noise, a reload or the
    // device's silence kept its copies away. Such an answer is not stored
    // again. `readTwice`: false for a card's first read of a record, which
    // may be damaged and is no other report of the device yet.
    bool repeatsEarlier(int address, bool readTwice = true);
    // The frame was stored from, or acknowledged to, the device at `address`:
    // a copy of it within the window is a repeat. The window counts from the
    // device's last send of it known to the line, `sentAtMs` (when the frame
    // or a copy of it was read), never from when the line got round to
    // storing or acknowledging it: an acknowledgement's wait may take a
    // while, and the same bytes sent as a new report a window after the
    // device's send are one.
    void remember(int address, const std::string& frame, bool acknowledged, int64_t sentAtMs);
    struct Heard;
    // The first answer of the device that `matches` and is still a repeat's
    // (within the window, or claimed); none otherwise.
    Heard* heardWithin(int address, const std::function<bool(const std::string&)>& matches);
    // Whether the frame was acknowledged to the device within the window:
    // it may have gone on to a report the line has not seen yet.
    bool acknowledgedBefore(int address, const std::string& frame);
    // After an answer's event was stored: remembered, and kept by the
    // registry as unacknowledged unless its acknowledgement went out.
    void noteStored(int address, int64_t eventId);

    // Appends the request unless the queue is at its limit (logged).
    // Called with requestGuard held.
    void request(LineRequest r);
    // Logs and forgets every waiting request.
    void dropRequests(const char* why);

    std::unique_ptr<Decoder> decoder;
    OrvaSystem* registry = nullptr;
    ArrayList cards;
    std::atomic<bool> hist{true};
    int timerHist = 0;
    std::unique_ptr<TimerCard> timer;
    ZTString port;
    CKontener* kontener = nullptr;
    std::atomic<bool> dirtyConfig{false};
    std::atomic<int> mode{0};
    std::unique_ptr<StreamDataComm> stream;
    std::unique_ptr<PrintStream> repeatLog;
    // The bytes of the answer being handled (readAnswer), when its read
    // ended, and whether its acknowledgement was written; on the line
    // thread under the port lock.
    std::string answerFrame;
    int64_t answerReadAtMs = 0;
    bool answerAcknowledged = false;
    // The bytes of the last read that failed (a line too long or cut short),
    // and, for the answer just read, those of the failed read right before
    // it: the answer is then the rest of that line, and the two together are
    // what the device sent.
    std::string failedRead, failedBefore;
    // The last answer of each address that asks for an acknowledgement,
    // and whether the answer just read is a copy of one acknowledged before
    // that came after the device had sent something else: a late copy.
    std::map<int, std::string> lastAnswerOf;
    bool lateCopyRead = false;
    // The answer just read is the device's first since a start that found
    // no memory of the run before (OrvaSystem::firstReportSinceBlindStart).
    bool firstSinceBlindStart = false;
    // The last answers acknowledged to each address, however long ago, the
    // last one last: a copy of one of them read after the device sent
    // something else than the last one is late even past the repeat window
    // (the device is busy with another answer).
    std::map<int, std::deque<std::string>> acknowledgedOf;
    void noteAcknowledged(int address, const std::string& frame);
    // The last answer acknowledged to the address; none when there is none.
    const std::string* lastAcknowledged(int address) const;
    // A block the card could not read (cut short, noise inside) that began
    // as the device's answers do and reads as another answer than the last
    // one before its damage: the device has gone on to it.
    void noteDamagedAnswer(int address, const std::string& block);
    // The last answer the line read from the address, or else the last one
    // acknowledged to it; none when there is none.
    const std::string* lastAnswerKnown(int address) const;
    // Whether the block, from its second byte on, first leaves `last` at an
    // answer's own character (printable), not at noise.
    static bool differsAsAnswer(const std::string& block, const std::string& last);

protected:
    // The device at `address` sent something the line dropped unread (an
    // identification clears the input): for all the line knows, another
    // answer.
    void noteOtherAnswer(int address) { lastAnswerOf[address] = std::string("\0dropped", 8); }
    // A block dropped as noise only for its first byte, the one every answer
    // begins with: as long as the last answer, ending as it does, and
    // leaving it after that byte as another answer would. The device has
    // gone on to that answer, with its first byte changed on its way.
    void noteAnswerWithDamagedHead(int address, const std::string& block);
    // Bytes the line dropped as noise or could not read may hold the tail
    // of the device's other answer: a run that ends with the byte every
    // answer ends with and, read backwards from it, leaves the last answer
    // at an answer's own character, not at noise. Noise inside the answer
    // ruins its head, but not its tail. Noise in a copy of the last answer
    // leaves that copy's tail the last answer's own to the noise.
    void noteDamagedTails(int address, const std::string& bytes);
    static constexpr size_t kSharedEnding = 2;
    // The byte every answer of the line kind ends with, -1 when there is
    // none that noise inside an answer leaves in place.
    virtual int lastByteOfAnswers() const { return answerEnd(); }
    // The byte every answer of the line kind begins with and nothing else
    // does, -1 when there is none.
    virtual int firstByteOfAnswers() const { return -1; }

private:
    bool fragmentAfterAck = false;
    // Answers each address sent that the line stored or acknowledged, and
    // when the device last sent them (ticks, ms); `claimed` marks a
    // report stored and not acknowledged (by this line, or before it
    // started): the device repeats it until it is acknowledged, so its
    // copies are no new reports whenever they come, until the device sends
    // another report or the acknowledgement goes out.
    struct Heard {
        std::string frame;
        int64_t atMs = 0;
        bool claimed = false;
        bool acknowledged = false;
        // Claimed from before the line started (the registry's claim):
        // the device's first other report ends it, in the registry too.
        bool beforeStart = false;
    };
    std::map<int, std::vector<Heard>> heard;
    static constexpr size_t kHeardPerAddress = 16;
    bool lineStopped = false;
    bool claimsTaken = false;
    // When the port was last opened again or seen closed (ticks, ms).
    int64_t lastReopen = 0;
    // A leaf lock: taken by callers under the registry locks and by the
    // pass under the port lock, around nothing but the queue.
    std::mutex requestGuard;
    std::deque<LineRequest> requests;
};
