#pragma once
// CKontener: the one central object of the server.
//
// It owns the database connection, the lists of connected workstations and
// picture devices, the register of unhandled events, the supervision objects,
// the scheduler and the clock watchdog, the RSA key pair for session keys
// and, once the start-up loaders have run, the synoptic model and the
// receiver registry. Every other object is handed a pointer to it and reaches
// everything else through its getters and services.
//
// The getters take no lock: their fields are set once at start-up, except the
// synoptic model (replaced by its loader; readers keep the one they took alive
// through the shared pointer) and the receiver registry (made once).
//
// Lock order: the registry's rebuild lock (reloads and searches, held across
// their port work), the registry's lock, its list of lines, a line's port
// lock, the register, the workstation list, a connection's load counters; the
// database lock innermost (the program log's lock below it). Nothing waits on a
// workstation, a device or the network while holding the register, the
// workstation list or the database lock.
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TCP/PeerLimits.h"
#include "Util/ArrayList.h"
#include "Util/ZTString.h"
#include "app/SmsOutbox.h"

class DataBase;
class Event;
class RSA;
class CTCP;
class CClient;
class Date;
class TableEvent;
class QueueEvent;
class TableSynoptic;
class FunctionZone;
class FunctionTest;
class FunctionNote;
class FunctionClock;
class FunctionTimer;
class OrvaSystem;
class rt_object;
class CEvent;
class Thread;

class CKontener {
public:
    // Construction from the base directory (the server's own files live there).
    explicit CKontener(ZTString baseDirectory);
    virtual ~CKontener();
    CKontener(const CKontener&) = delete;
    CKontener& operator=(const CKontener&) = delete;

    // The base directory; "." until a container sets it.
    static ZTString pathExe;

    // Getters (no lock).
    DataBase* getBaza() const { return baza; }
    TableEvent* getTableEvent() const { return tableEvent; }
    FunctionZone* getFunctionZone() const { return functionZone; }
    FunctionTest* getFunctionTest() const { return functionTest; }
    FunctionNote* getFunctionNote() const { return functionNote; }
    FunctionTimer* getFunctionTimer() const { return functionTimer; }
    FunctionClock* getFunctionClock() const { return functionClock; }
    ArrayList* getArrayClient() const { return arrayClient; }
    ArrayList* getArrayDUVClient() const { return arrayDUVClient; }
    ArrayList* getArrayDUVObject() const { return arrayDUVObject; }
    OrvaSystem* getOrvaSystem() const { return orvaSystem.load(); }
    RSA* getRSA() const { return rsa; }
    void setTCP(CTCP* listener) { tcp = listener; }
    CTCP* getTCP() const { return tcp; }
    // The synoptic model, or none before the loader made it. A reader keeps
    // the model it took alive while the loader replaces it.
    std::shared_ptr<TableSynoptic> getTableSynoptic() const;
    void setTableSynoptic(std::shared_ptr<TableSynoptic> model);

    // Event services
    // A copy of the notice (its copy()) into every listed workstation's
    // notice list; the caller keeps and frees its own notice. Never waits on
    // a workstation: a list at its limit refuses the copy and its connection
    // is marked for ending. `sender`, the login of the workstation whose own
    // notice it is (REAL_TIME SEND), bounds its share of every list and never
    // ends a connection (CClient::queueNotice); empty for the server's own.
    void sendToAll(rt_object* notice, const std::string& sender = std::string());
    // One text frame to one workstation, waited: until it acknowledges, or
    // at the latest until the moment `deadlineMs` (orva::Clock::ticksMs),
    // when the wait ends with SocketTimeoutException; for the receiver
    // lines' search progress. The result of its sendData. (Virtual so that
    // tests can watch what a search reports.)
    virtual int sendToClient(CClient* client, const std::string& text, int64_t deadlineMs);
    // Applies a ServeAction (Function/TableEvent.h) to the registered events
    // received up to `time` (seconds since the epoch; 0: all). Nothing without
    // a reference unless the action is 128, 256 or 512. Under the register's
    // lock: each changed event gets its UPDATE and the action's reaction, all
    // stored as one statement sequence under one hold of the database lock.
    // Only once that succeeded does the register follow: an event newly
    // handled comes off its logged-in operator's counters, an event at obsl
    // 18 leaves the register and the synoptic model and is deleted, and each
    // change gets an UPDATE notice. A failed write stores none of them,
    // changes nothing in memory, sends no notice and is logged. `reference` is never a registered event itself
    // (callers pass a clone or an event of their own).
    void updateTableEvent(Event* reference, int action, long time, ZTString who);
    // Runs `step` under the register's lock with the synoptic model current
    // under that lock (none before the loader made it): every change of the
    // register that the model mirrors goes through here, so a rebuild, which
    // reads the register and publishes its model under the same lock, never
    // misses it.
    void withRegister(const std::function<void(TableEvent&, TableSynoptic*)>& step);
    // Sends the event road's NEW notice of event `id` if it is still
    // awaited (TableEvent::awaitNotice), under the register's lock: the
    // road after its acknowledgement, and anyone about to announce a change
    // of a registered event, call it.
    void sendAwaitedNotice(int64_t id);
    // The session of `login` has ended (he logged off, his link dropped or
    // fell silent, or his connection logged in as another operator): unless
    // another session of his is listed, the events he took and has not
    // handled stay his for [timing] handout_taker_grace from now
    // (TableEvent::takerGone); a login of his within it keeps them his.
    void takerLeft(ZTString login);
    // Every operator without a live session for the grace gives back the
    // events he took and has not handled: each waits again
    // (TableEvent::markWaiting), all of them stored as one statement
    // sequence; only once that succeeded does the register follow, one log
    // line and one EVENT NEW notice (as a new waiting event gets) for each.
    // A failed store changes nothing and is tried again at the next call
    // (logged once a minute). Called by the scheduler's every tick and by
    // each hand-out; a look without a lock while nobody is gone.
    void returnGoneTakers();
    // The first listed workstation logged in as `login`, or none (also for an
    // empty login). The caller holds the workstation list's lock while it
    // uses the connection.
    CClient* getClient(ZTString login);
    // Fills the register at start-up with every stored event that is not
    // finished, in id order. The operators who had taken events before the
    // stop count as gone since now (takerLeft).
    void onInitEvent();
    // The SMS about a new, unhandled alarm: queued in the outbox with its
    // reaction (virtual so that tests can watch the event road's call).
    virtual void sendSMS(Event* e);
    // End of event services

    // ---- Construction, run state, loaders, SMS, login checks ----
    // The database check: 0 pass, 1 a query failed, 2 a table is missing,
    // 3 another schema version, 4 not exactly one version row. A missing
    // table or failing query is first shown in the notice "UWAGA".
    int testDB();
    // Records the start in Zdarzenie (after an illegal close when the last
    // run did not end in order) and marks row `server` running.
    void startProgram();
    // Whether the run before this one ended in order, as startProgram found
    // row `server` (true when it has not run).
    bool lastRunEndedInOrder() const { return lastRunInOrder; }
    // Row `server` gets `kind` and the current time as its life sign.
    void updateLifeTimeProgram(int kind);
    // The orderly stop: the end of the process (endProcess) with exit code
    // 1, whose last writes under the database lock are the close event
    // naming `who` and row `server` marked stopped.
    [[noreturn]] void closeProgram(ZTString who);

    // ---- The end of the process ----
    // One sequence serves every orderly end (a stop signal, the shell's
    // exit, CLOSEDOWN, the end after a restore, an exit during start-up),
    // in steps that may be called apart:
    //
    // stopReceivers(): from now on no receiver line is built, no picture
    // device is served and operators' statements are cut (the one running
    // ends at once, so no wait of the end is kept up to its limit). Every
    // line and every picture-device connection is
    // signalled at once, then each is waited for, finishing what it has
    // begun (the acknowledgement of a report it stored, the "#OK" for an
    // input it stored), so all of them together cost one grace time. Runs
    // once; a later call returns when the first has finished.
    void stopReceivers();
    // stopReceivers() unless done; then the scheduler and the clock watchdog,
    // both signalled, then each waited for. Once this has returned no thread
    // of the server's own work reaches the database any more, so whoever
    // ends the process may take its lock for good without a thread left
    // waiting for it (a restore's commit does so before it answers). Runs
    // once; a later call returns when the first has finished.
    void stopReceiversAndTimers();
    // The end of the process begins with exit code `code`: from here on each
    // of its waits is bounded (past `[timing] exit_thread_wait` the log
    // names what did not end and the process ends at once, Util/StopBound.h);
    // then stopReceiversAndTimers(). An end already begun keeps its code:
    // the code the end has is returned.
    int beginEnd(int code);
    // beginEnd(code), whose code the process ends with; then the threads handed to
    // stopAtEnd (the listeners' accept threads, the control socket), all
    // signalled, then each waited for; then the
    // database lock is taken for good (at most `[timing] exit_db_wait`),
    // `lastWrites` runs under it, the database is closed, and the process
    // ends with `code` (orva::exitProcess). When the lock is not had in
    // time, neither runs: the journal undoes whatever was open. Whoever
    // calls it while another thread is already ending the process waits
    // for that end.
    [[noreturn]] void endProcess(int code, const std::function<void(DataBase&)>& lastWrites = {});
    // A thread that endProcess stops after the scheduler; `name` is what the
    // log calls it should it not end within its bound.
    void stopAtEnd(Thread* thread, std::string name = "a listener");
    // True once stopReceivers has begun: nothing new is to be served.
    bool isStopping() const { return stopping.load(std::memory_order_acquire); }

    // Builds a new synoptic model and publishes it; one request at a time.
    void onInitTableSynoptic();
    // Builds the receiver registry, or rebuilds its lines; always true.
    bool onInitOrva(CClient* requester);
    // (sendSMS, declared with the event services: queues the SMS about a new
    // alarm in the outbox and stores its reaction.)
    // The SMS text "text;name;address" fitted into 62 bytes: the text cut to
    // 15 bytes, then the name to 23, then the address to 24, each only while
    // the three together are too long; cuts fall back to a UTF-8 character
    // boundary.
    static ZTString composeSMS(ZTString text, ZTString name, ZTString address);
    // The outbox the SMS sender's line empties.
    SmsOutbox* getSmsOutbox() { return &smsOutbox; }
    // The newest stored event (the caller deletes it), or none.
    CEvent* getLastEvent();
    // The tray icon's state: 2 activity, anything else idle (recorded as 1).
    void updateTaskIcon(int state);
    int getTaskIconState() const { return taskIconState.load(std::memory_order_relaxed); }

    // Login checks and workstation requests.
    bool isAcceptIP(sockaddr_in* peer);
    // 2 the login is in use by another logged-in workstation; 1 login and
    // password match an operator (the client, when given, gets rights,
    // status and the login); 0 else. The operator look-up runs without the
    // workstation list's lock; the list is checked again under it before the
    // login is set, so two connections can never both win the same login.
    int isCorrectLogin(ZTString login, ZTString password, CClient* client);
    // A system event through the road (a decoder without a line): type 1
    // login, 2 bad login, 3 broken connection, 4 logout (3 and 4 carry the
    // login time `since`); any other type, a server event with none of them.
    void insertLogin(int type, ZTString login, Date since);
    // The password check alone (1 or 0), as the exit dialog asks it.
    int isCorrectPassword(ZTString login, ZTString password, CClient* client);
    bool isCorrectLoginDUV(ZTString login, ZTString password, ZTString duvId);
    // True for four dot-separated numbers 1, 1, 0, 8 (leading zeros allowed).
    static bool checkClientVersion(ZTString version);
    // Splits `text` at `separator` into at most `capacity` decimal parts of
    // 1 to 9 ASCII digits each: the number of parts read (text after the
    // last one read is not looked at), or -1 when one of them is no such number.
    static int stringTokenizer(int* values, int capacity, ZTString text, char separator);
    int isEditSub(int subId);
    // `count` free station idents from `start` up, stored for `subId`; a new
    // array the caller frees with delete[], or none.
    int* reservedIdent(int start, int count, int subId);
    ZTString getInfoOrva();
    ZTString getUserOrva();
    // The serial ports of the computer: "##" names "||" ... "$$", or "".
    ZTString getAllSerialComm();
    static ZTString getAllSerialComm(const std::string& scanRoot);
    // The workstation port (row `port`); raises CException when missing or
    // outside 1-65535.
    int getTCPPort();

    // The number an INFO reply shows beside the number of workstations.
    static constexpr int kInfoCapacity = 100;

private:
    OncePerMinute failedGiveBacks;  // the log line of a give-back not stored
    SmsOutbox smsOutbox;
    std::atomic<int> taskIconState{1};
    std::mutex synopticLoader;  // one model build at a time
    // The end of the process.
    std::atomic<bool> stopping{false};
    std::mutex receiversStop;  // held while the receivers stop; then receiversStopped
    bool receiversStopped = false;
    std::mutex timersStop;  // likewise for the scheduler and the clock watchdog
    bool timersStopped = false;
    std::atomic<std::thread::id> endingThread{};  // the one thread that ends the process
    struct NamedThread {
        Thread* thread;
        std::string name;
    };
    // Signals every thread, then waits for each, each wait bounded once the
    // end of the process has begun (Util/StopBound.h).
    static void stopAll(const std::vector<NamedThread>& threads);
    std::mutex endThreadsGuard;
    std::vector<NamedThread> endThreads;
    // ---- end of construction, run state, loaders, SMS, login checks ----

protected:
    // For tests that assemble a container from parts without the start-up.
    CKontener();

    TableEvent* tableEvent = nullptr;
    FunctionZone* functionZone = nullptr;
    FunctionTest* functionTest = nullptr;
    FunctionNote* functionNote = nullptr;
    FunctionClock* functionClock = nullptr;
    ArrayList* arrayClient = nullptr;
    ArrayList* arrayDUVClient = nullptr;
    ArrayList* arrayDUVObject = nullptr;
    DataBase* baza = nullptr;
    CTCP* tcp = nullptr;
    FunctionTimer* functionTimer = nullptr;
    std::atomic<OrvaSystem*> orvaSystem{nullptr};
    RSA* rsa = nullptr;

protected:
    // Test seams that do nothing here: the rebuild of the synoptic model
    // calls the first between building the new model and publishing it;
    // withRegister calls the second before it takes the register's lock.
    virtual void synopticBuilt() {}
    virtual void registerWanted() {}

private:
    mutable std::mutex synopticMutex;  // guards only the pointer swap
    std::shared_ptr<TableSynoptic> tableSynoptic;
    bool lastRunInOrder = true;
};
