#pragma once
// OrvaSystem: the one registry of receiver lines. It builds one line per
// configured serial port from the config rows named "card", replaces a
// port's line when a workstation asks for a device search, rebuilds them
// all on a workstation's request, passes the minute clock to the lines and
// names the card that sends the centre's SMS messages. It also keeps the
// closed line "---" for requests that name no port.
//
// Rebuilds (a reload, a search) are serialised by a lock of their own, the
// rebuild lock, which nothing else takes: not the minute scheduler, not the
// event road, not the workstation commands on lines. A rebuild builds and
// checks (or searches) a new line on its own, its port held by it alone,
// and takes the registry lock and the line list only to take the old line
// out and to put the new one in. So no registry or line-list lock is held
// across serial I/O, across the stop of a line or across a wait on the
// asking workstation, whose progress texts are best effort (sendProgress).
//
// Lock order: the rebuild lock, the registry lock, the line list, a line's
// port lock, then the locks of the event road; the database lock innermost.
// The event road never takes the registry lock: it reads hasSenderSMS() (an
// atomic flag) and hands its SMS to the container's outbox, which the
// sender's line empties.
//
// A line is deleted only by the registry, once it is out of the list, and
// holding no lock the line takes; the line stops its timer and thread
// before it closes its port. The requests the line had not carried out go
// to the line that replaces it on the same port when that line has the same
// mode and a card at the request's address; otherwise they are dropped, each
// with a log line. The sender card is cleared before the line that owns it
// is taken out, and chosen again after the new line is in.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Card/AnswerCard.h"
#include "Card/LineRequest.h"

#include "DataBase/DataBase.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class CKontener;
class CClient;
class Card;
class Orva;
class OrvaComm;

class OrvaSystem {
public:
    // Line modes.
    enum Mode { CARDS = 1, GSM = 2, MODEM = 3, VISONIC = 4, KELTA = 5 };

    // Builds and starts every configured line.
    explicit OrvaSystem(CKontener* container);
    virtual ~OrvaSystem();
    OrvaSystem(const OrvaSystem&) = delete;
    OrvaSystem& operator=(const OrvaSystem&) = delete;

    // The registry lock: held only briefly, to take a line out of the list
    // or put one in, and by the workstation commands that use a line.
    void lock();
    void unlock();

    // The line list ("mutex arrayOrva::OrvaSystem"); callers lock it while
    // they walk it.
    ArrayList* getArrayOrva() { return &lines; }
    // An empty name: the closed line. Otherwise the first listed line whose
    // port carries that name, or none. Callers hold the registry lock or the
    // line list while they use the line (a line leaves the list under both
    // before it is deleted).
    Orva* getOrva(ZTString port);

    // Replaces the port's line by a freshly searched line of the mode (the
    // card chain searches every address and ignores `value`; the other lines
    // search `value`), reporting progress to `client`. A mode without a line
    // only removes the old one. One rebuild: the caller holds no lock.
    void createOrva(int mode, ZTString port, int value, CClient* client);
    // initCards under the line's port lock, then the rewrite of its rows.
    // Takes no registry lock.
    bool initOrva(Orva* line, bool find, CClient* client);

    // A workstation's reload, one rebuild: every line is taken out and
    // deleted, then the lines are built again from the configuration
    // (progress to `requester`), each taking over what the old line of its
    // port had left.
    void reload(CClient* requester);
    // Removes and deletes every line (each stops its thread first).
    void clearConfig();
    // The orderly end of the process: from now on no line is built, and
    // every line is signalled to stop, then each is waited for (finishing an
    // acknowledgement it has begun), so all lines together cost one grace
    // time. The lines stay listed (stopped) until the process ends. Takes
    // the registry lock, which no line thread takes; then waits (bounded by
    // `exit_db_wait`) for a rebuild under way, which builds no more lines.
    void stopLines();
    // Builds the lines again from the configuration and starts them,
    // reporting progress to the requesting workstation when there is one;
    // then chooses the SMS sender again.
    void setConfig(CClient* requester);

    // A progress text of a search or check to the workstation that asked for
    // it, best effort. All texts of one rebuild share one acknowledgement
    // wait (21 slices of [timing] client_slice) for their asker, however it
    // is spent: slow replies, "#ER" and the resends it asks for, a reply
    // that trickles in. The first text that cannot be sent (the workstation
    // went away, stopped answering or used up that wait) ends the progress
    // for that workstation until the rebuild ends: the texts left are
    // dropped, never sent without their wait (it would read them out of
    // turn). A failed text never touches the line, its search or the
    // rebuild.
    void sendProgress(CClient* asker, const std::string& text);
    // The line mode a port's rows make: 0 for none.
    static int modeOf(int rowCount, int firstKind);

    // The sender of SMS messages: the card at the address of config row
    // senderSMS on the first GSM module line that has one.
    void setSenderSMS();
    Card* getSenderSMS() const { return sender.load(); }
    // Whether a card to send SMS messages is chosen, or was when a rebuild
    // of the lines took its line away and has not yet chosen again (SMS
    // are queued in the outbox meanwhile); any thread, no lock.
    bool hasSenderSMS() const { return senderSMS.load(std::memory_order_acquire); }
    // Queues the SMS in the container's outbox when a sender is chosen.
    void sendSMS(ZTString number, ZTString text);

    // Passes the minute clock to every line: each leaves it for its next
    // pass. Holds the line list only while it walks it, so it never waits
    // for a rebuild.
    void setClock();

    // The last report stored from a card, by port and card address. Kept
    // across the rebuild of lines, so that a report stored by a line that
    // ended before its acknowledgement is known to the next line of the
    // port as a repeat. Any thread; a leaf lock of its own.
    void keepStoredReport(const ZTString& port, int address, const AnswerCard& answer);
    bool storedReport(const ZTString& port, int address, AnswerCard* answer);

    // The reports stored and not acknowledged, by port and card address:
    // the bytes the device sent and the stored event's id. The device sends
    // such a report again until it is acknowledged, so a line that starts on
    // the port takes each for one it has seen (unacknowledgedOn), and its
    // first copy is not stored again. A line forgets one it acknowledges,
    // or whose device has moved on. Kept across the rebuild of lines, and
    // across an orderly end of the process: stopLines writes them to a file
    // beside the database (kUnacknowledgedFileName) with the stored event's
    // record, which the next start reads back and removes, keeping only
    // those whose event is still stored with that same record (a restore
    // may have put another report under the id). Nothing of it is written
    // while reports are stored and acknowledged; memory for at most one
    // report per card. After a crash there is no file: a report stored and
    // not acknowledged then may be stored again (at least once). Any
    // thread; a leaf lock of its own.
    void keepUnacknowledged(const ZTString& port, int address, const std::string& frame, int64_t eventId);
    void forgetUnacknowledged(const ZTString& port, int address);
    std::vector<std::pair<int, std::string>> unacknowledgedOn(const ZTString& port);

    // What a line knew of its devices' answers when it ended, handed to
    // the next line of its port (after a reload or a search): by card
    // address, the answers it stored or acknowledged, each with how long
    // before the line closed the port the device last sent it. The time
    // the port then stays closed does not count: a copy that waited in the
    // port is as old, when the next line reads it, as when the port closed.
    // An orderly end of the process writes what its lines acknowledged
    // within the repeat window to the file of unacknowledged reports too,
    // with the wall time the device last sent each: a late copy after the
    // next start is then no new report. There real time counts, since nothing keeps a
    // copy for a port that no process holds open.
    struct HeardAnswer {
        std::string frame;
        int64_t ageMs = 0;
        bool claimed = false;
        bool acknowledged = false;
        // Not an answer heard but the last one the line read from the
        // device (or its mark of another answer it could not read): a late
        // copy read by the next line is known by it as the line before
        // would have known it. Never written to the file.
        bool lastRead = false;
    };
    // The last answer read, as a start hands it on for a device whose
    // answers the run before acknowledged: what that run had read and not
    // yet handled went with it, so the line knows nothing of the device's
    // last answer but that it may be another.
    static inline const std::string kUnknownSinceStart{"\0restart", 8};
    using RepeatMemory = std::map<int, std::vector<HeardAnswer>>;
    void keepRepeatMemory(const ZTString& port, RepeatMemory memory);
    RepeatMemory takeRepeatMemory(const ZTString& port);
    // The bytes a line had read from its port and given back to it (the
    // head of an answer that came while it acknowledged), not read again
    // when it stopped: the next line of the port reads them first, since
    // the device sent them once and may not send them again.
    void keepUnreadInput(const ZTString& port, std::string bytes);
    std::string takeUnreadInput(const ZTString& port);
    // After a crash the lines know nothing of what the run before
    // acknowledged: a receiver may have gone on to its next report, ruined
    // by noise, and a late copy of one acknowledged before then reads as a
    // report like any other; an acknowledgement of it would be taken for
    // the next one. So, when the last run ended out of order and left no
    // file of what its lines knew, the first report read from each device
    // is stored but not answered; the device sends it again, and that copy
    // (a repeat of a report stored and not acknowledged) is answered. True
    // once for each port and card address, and only after such a start, or
    // after a start whose run before was such a run and ended in order
    // before it read the device.
    bool firstReportSinceBlindStart(const ZTString& port, int address);

    // The longest answer any line keeps as a report's bytes, and the
    // longest line of the file of unacknowledged reports that holds one.
    static constexpr size_t kLongestAnswer = 150;
    static size_t longestUnacknowledgedLine();
    // The answers heard within the window that an orderly end writes, at
    // most, for a card address (the most recent), and the largest file of
    // unacknowledged reports read back for `cards` configured port and card
    // addresses whose longest port name has `longestPort` bytes.
    static constexpr size_t kHeardKept = 16;
    static size_t unacknowledgedFileLimit(size_t cards, size_t longestPort);

    CKontener* getKontener() const { return kontener; }

protected:
    // The line of a mode, built on a port for a search of `value`, or from
    // a port's rows; none for a mode without a line driver. (Virtual for
    // tests that supply lines of their own; the construction's first build
    // always uses these.)
    virtual Orva* makeLine(int mode, ZTString port, int value);
    virtual Orva* makeLine(int mode, const DataBase::ResultStruct& rows);
    // Forgets the sender (before the line that owns it goes).
    void clearSender();
    // Lets the sender's card go (its line is leaving), the flag left as it is.
    void releaseSender();

    CKontener* kontener;
    std::atomic<bool> senderSMS{false};

private:
    // What a line taken out of the list had not carried out.
    struct Leftover {
        std::string port;
        int mode = 0;
        std::deque<LineRequest> requests;
    };
    // Takes the line of `port` (every line when `all`) out of the list,
    // clearing the sender first when it is one of their cards, then stops
    // and deletes them outside the locks; what they left is appended.
    void retireLines(bool all, const ZTString& port, std::vector<Leftover>* left);
    // Puts a built line in the list, first handing it the requests that the
    // old line of its port left and that it can carry out. Once stopLines
    // has run the line is stopped and deleted instead: false.
    bool addLine(Orva* line, std::vector<Leftover>* left);
    // The repeat memory of a line that has stopped (its thread joined) and
    // is about to go, kept for the next line of its port.
    void keepMemoryOf(Orva* line);
    // Logs and forgets every request nobody took over.
    static void dropLeftovers(std::vector<Leftover>* left, const char* why);
    // setConfig's work, the old lines' requests at hand.
    void buildConfigured(CClient* requester, std::vector<Leftover>* left);
    // Builds the line of one port from its rows, unless the port has one.
    void createFromRows(int mode, const DataBase::ResultStruct& rows, CClient* client,
                        std::vector<Leftover>* left);
    // The start of a rebuild: no asker's progress has ended yet, and its
    // asker has the whole acknowledgement wait.
    void beginRebuild();
    // The file of the reports left unacknowledged at the last orderly end,
    // beside the database ("" without one).
    std::string unacknowledgedFile() const;
    // At start: reads that file back (each report whose event is still
    // stored with its record), and the answers heard within the window
    // before it (as a reload hands them on), and removes it. It holds at
    // most one report and kHeardKept heard answers per configured port and
    // card address (unacknowledgedFileLimit): a larger file is refused whole
    // (one log line; nothing is kept, as after a crash) and the start goes
    // on. At the end: writes what is left unacknowledged and what the lines
    // heard within the window (an empty file when there is nothing: no file
    // at the start says the lines did not end in order).
    // Whether it read a file back.
    bool readUnacknowledged();
    void writeUnacknowledged();

    Critical rebuildLock;
    Critical registryLock;
    std::atomic<bool> closed{false};  // stopLines has run (set under the registry lock)
    Orva* building = nullptr;         // under the registry lock: the line being searched or checked
    ArrayList lines;
    std::unique_ptr<OrvaComm> closedLine;
    std::atomic<Card*> sender{nullptr};
    std::mutex progressGuard;
    // The asker of this rebuild whose progress ended; compared, never used.
    CClient* progressEnded = nullptr;
    // What is left of this rebuild's acknowledgement wait for its asker, ms.
    int64_t progressWaitLeftMs = 0;
    std::mutex storedGuard;
    std::map<std::pair<std::string, int>, AnswerCard> storedReports;
    struct Unacknowledged {
        std::string frame;
        int64_t eventId = 0;
    };
    std::map<std::pair<std::string, int>, Unacknowledged> unacknowledged;  // under storedGuard
    std::map<std::string, RepeatMemory> repeatMemories;                    // under storedGuard
    std::map<std::string, std::string> unreadInputs;                       // under storedGuard
    // The process started after a run that ended without writing what its
    // lines knew (see firstReportSinceBlindStart), and the devices, by port
    // and card address, whose first report a line has read since. The file
    // of an orderly end may say its run had started so (`blindInFile`),
    // naming the devices it had read.
    bool startedBlind = false;
    bool blindInFile = false;
    std::set<std::pair<std::string, int>> readSinceStart;  // under storedGuard
};
