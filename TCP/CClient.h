#pragma once
// CClient: one operator workstation connection.
//
// What the container reads of a connection: the operator's login (and
// whether the login succeeded), his rights word and status, his own load
// counters, the list of real-time notices queued for him ("arrayRT::CClient"),
// the records he holds edit marks on ("arraySub::CClient"), the peer's
// address and the login time, and whether the connection is marked for
// ending.
//
// The session runs on the connection's own thread: the key exchange under the
// opening key ([keys] link), the login dialogue, then the command loop, whose
// words run member handlers through one table. Frames are acknowledged by the
// receiver (a waited send is done on "#OK" or its own echo, sent again on
// "#ER", cancelled on "IDLE", and ends the link on "ERROR"); texts and
// results too long for one frame cross in numbered pieces.
//
// Limits on what a peer chooses: the first frame must be whole within
// [timing] first_frame_limit of the connection's start (TCP/Admission.h),
// and the key exchange and login together within [timing]
// client_login_limit of the session's start, however the bytes trickle;
// resends and refused pieces in a row are
// capped by [limits] max_resends; uploads by [limits] max_upload_bytes;
// argument lists by [limits] max_args. Past one: that connection ends.
//
// Lock rule: nothing is sent to the workstation while the calling thread holds
// the register, the workstation list or the database lock (asserted in debug
// builds): build under the lock, send after.
//
// Thread use: the session thread writes the login, rights and status under the
// connection's lock ("mutex CClient"); any thread reads them. The notice list
// is filled by any broadcasting thread (under the workstation list's lock) and
// drained by the session thread, each under the list's own lock. The link
// itself is used by the session thread only.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "Function/QueueEvent.h"
#include "IO/CTCP.h"
#include "TCP/Admission.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/Date.h"
#include "Util/Thread.h"
#include "Util/ZTString.h"

class ByteArray;
class CKontener;
class rt_object;

class CClient : public ::Thread {
public:
    // Empty login, not logged in, login time now, rights and status 0.
    explicit CClient(CKontener* kontener);
    // Frees the notices still queued and the counters.
    ~CClient() override;
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // The operator's login: empty before a successful login.
    ZTString getLogin();
    // Keeps the login of a successful login and counts the connection as
    // logged in (an empty login counts as not logged in).
    void setLogin(ZTString login);
    bool isLoggedIn();

    // The rights word (column upr of Pracownik); the bit kHandOutRight
    // takes part in the hand-out of work.
    static constexpr int kHandOutRight = 2;
    int getUprawnienia() const { return uprawnienia.load(); }
    void setUprawnienia(int rights) { uprawnienia.store(rights); }
    int getStatus() const { return status.load(); }
    void setStatus(int s) { status.store(s); }

    // The connection's own load counters.
    QueueEvent* getQueueEvent() { return &queueEvent; }
    // When the operator last asked for work (READY), in orva::Clock ticks;
    // kNeverAsked before his first READY.
    static constexpr int64_t kNeverAsked = INT64_MIN;
    int64_t getLastReady() const { return lastReady.load(); }
    void setLastReady(int64_t ticksMs) { lastReady.store(ticksMs); }

    // The queued notices; the list owns them until they are taken.
    ArrayList* getArrayRT() { return &arrayRT; }
    // Queues a copy of the notice; false when it is not queued. Never waits
    // on the workstation. The list holds at most [limits] max_notice_bytes
    // (16 MiB, counted by noticeBytes); nothing is queued once the
    // connection is marked for ending.
    //
    // `sender` is the login of the workstation whose own notice it is
    // (REAL_TIME SEND), empty for the server's own notices. One sender's
    // notices take at most a share of the list (kNoticeShareDivisor: a
    // quarter of its bytes); past it, or with no room left, they are not
    // queued, counted in a log line at most once a minute, and the
    // connection goes on: no workstation is ended for the notices another
    // one sends. A notice of the server's own that finds no room takes the
    // room of the oldest queued notices of workstations (counted and logged
    // the same way); only when the server's own notices alone would pass the
    // limit is it refused, the connection marked for ending and one log line
    // says so: the workstation does not keep up.
    bool queueNotice(const rt_object& notice, const std::string& sender = std::string());
    // The part of [limits] max_notice_bytes that one sender's notices may take
    // in one list: 1/kNoticeShareDivisor.
    static constexpr int64_t kNoticeShareDivisor = 4;
    // Forgets when the lines about workstations' notices not kept were last
    // written (tests).
    static void resetNoticeLogs();
    // The oldest queued notice, removed from the list (the caller deletes
    // it), or none.
    rt_object* takeNotice();
    // What one queued notice counts against the cap.
    static int64_t noticeBytes(const rt_object& notice);

    // A connection whose workstation does not keep up; its session ends it.
    // The mark shuts the link down (never closes it), so the session's
    // pending receive or send fails at once and the session ends itself.
    void markForEnding();
    bool isMarkedForEnding() const { return markedForEnding.load(); }

    sockaddr_in getPeerAddress();
    void setPeerAddress(const sockaddr_in& peer);
    // "a.b.c.d" of the peer.
    ZTString getPeerText();
    Date getLoginTime();
    void setLoginTime(Date when);

    DataBase* getBaza() const { return baza; }
    void setBaza(DataBase* db) { baza = db; }
    CKontener* getKontener() const { return kontener; }

    // --- the session (socket, thread, key exchange, command loop) ---

    // The workstation port's part of the way in (TCP/Admission.h): the
    // opening, the first frame's limit ([timing] first_frame_limit, within
    // client_login_limit), the pace ([timing] accept_delay), the session
    // places and the session start (serve).
    static Admission::Door door(CKontener* kontener, CTCP* listener);
    // Whether a first frame's payload, as it came under the opening key, is
    // the opening "PUBLIC_KEY"; when not, *answer gets "#ERR3" as a whole
    // frame under that key.
    static bool opens(const std::string& payload, std::string* answer);
    // A connection whose first frame has shown it, at its turn: it takes a
    // place among the connections not logged in yet ([limits]
    // max_pending_workstations (32) in all and max_pending_per_address (4)
    // from one address; PendingPeers, TCP/PeerLimits.h) and its session
    // starts on a thread of its own, which frees the connection when it
    // ends (true); with no place the socket is closed at once (false),
    // logged at most once a minute. `firstFrameMs`: how long its peer took
    // over its first frame, which its youth among those places pays for.
    static bool serve(CKontener* kontener, CTCP* listener, SOCKET socket, sockaddr_in peer, int64_t firstFrameMs = 0);
    // Sessions started by serve() whose thread has not finished its work:
    // who tears the container down waits until this is 0 (after closing
    // the listener and shutting the links).
    static int liveSessions();

    // The link: its own CTCP under the opening key, with the listener's
    // address and handle copied in; then the accepted socket and the peer.
    void setTCP(CTCP* listener);
    void setSocet(SOCKET socket, sockaddr_in address);

    int threadMain(void* cell) override;
    // The whole life of the connection; frees it as its last act.
    int runProcess();
    // The key exchange; raises on a protocol error.
    void generatePrivateKey();
    // The login dialogue: true when the operator is logged in.
    bool LOG();
    // Reads and runs one command word; false ends the connection.
    bool Thread();

    // One frame; with `wait`, waits for its acknowledgement (1). Without,
    // the socket layer's result (bytes sent, or -1).
    int sendData(ByteArray* frame, bool wait);
    int sendData(std::string text, bool wait);
    // A waited send whose whole wait (slow replies, "#ER" resends, a reply
    // that trickles in) ends at the moment `deadlineMs` (orva::Clock::ticksMs)
    // at the latest, with SocketTimeoutException. On the session's thread.
    int sendWaitedUntil(const std::string& text, int64_t deadlineMs);
    // Whether a workstation reading a waited frame would take this text for
    // one of the session's own words instead of data: "#OK" and "#ER" (the
    // acknowledgements), "IDLE" (nothing there, or a cancelled frame) and
    // "ERROR" (a broken link). A waited frame whose text comes from an
    // operator or a device must never be one: the workstation would not
    // acknowledge it, and its next command would end its connection.
    static bool isSessionWord(const std::string& text);
    // One frame as text (ended at a zero byte), as ZTString, or raw.
    // *cutAtZero: whether the frame went on past the text's end.
    std::string recData(bool* cutAtZero = nullptr);
    ZTString recStringData();
    int recByteData(ByteArray* out);

    // Packed transfers.
    // The length, then pieces "%08d" + up to 1500 bytes, each waited.
    void sendByteBlob(ByteArray* data);
    // The same, of `length` bytes read in place.
    void sendPieces(const char* bytes, int length);
    // A text (hex: pairs of hex digits, one byte each) as sendByteBlob.
    void sendBlob(std::string text, bool hex);
    // "1", the text as a blob, "#OK".
    void sendPacked(std::string text);
    // The page count, each page of 5 rows as a blob, "#OK".
    void sendPacked(DataBase::ResultStruct result);
    void sendBytePacked(DataBase::ResultStruct) {}
    void sendBytePacked(ByteArray*) {}
    // An upload of numbered pieces (hex numbers); the uploaded text.
    ZTString recPacked();
    // The pieces of one upload, each numbered by its first 8 characters in
    // hex: the expected one is answered "#OK" and its data kept, any other
    // "#ER" (at most [limits] max_resends in a row). `pieces` >= 0: that many
    // text pieces (ended at a zero byte; one too short for its number counts
    // as number 0). Otherwise file pieces until `bytes` have come, each
    // carrying data and no more than is still expected. More than [limits]
    // max_upload_bytes in all is a protocol error, as is any break of
    // these rules (ClientException).
    std::string recPieces(int64_t pieces, int64_t bytes);
    // An argument list: the count; *args gets a new[] array of that many
    // texts when the count is above 0 (the caller delete[]s it). With
    // `cutAtZero`, it gets for each text whether its frame went on past a
    // zero byte (the text ends there).
    int recStringArgs(ZTString** args, std::vector<bool>* cutAtZero = nullptr);
    // The piece checks of an upload.
    static bool isCorrectNumPacked(ZTString piece, int n);
    static bool isCorrectData(ZTString piece, int n);
    static bool isCorrectLenData(ZTString piece);
    static bool isEndPacked(ZTString text);

    // The position of `id` among this operator's edit marks, or -1. The
    // marks are ids stored as intptr_t values in the list's pointers.
    int isEditSub(int id);
    ArrayList* getArraySub() { return &arraySub; }
    // The query of this operator's Pracownik rows (the login bound).
    struct BoundQuery {
        const char* sql;
        DataBase::Params params;
    };
    BoundQuery getEmployeSQL();
    // "##" six columns of the result's first data row (empty when there is
    // none), the peer address and the login time, each ended by "||".
    ZTString getUserInfo(DataBase::ResultStruct result);

    ZTString getPassword();
    void setPassword(ZTString p);
    bool getTest() const { return test.load(); }
    void setTest(bool t) { test.store(t); }
    bool getEvent() const { return event.load(); }
    void setEvent(bool e) { event.store(e); }
    // Events handed to this operator since the connection was made: the
    // hand-out raises it once his acknowledgement made an event his.
    int getLicznik() const { return licznik.load(); }
    void addLicznik(int n = 1) { licznik.fetch_add(n); }

    // The command words in table order, each with its handler (null: not
    // served, answered as an unknown word).
    using Handler = void (CClient::*)();
    struct Command {
        const char* word;
        Handler handler;
    };
    static const Command kCommands[];
    static const int kCommandCount;
    // The handler of a whole frame, or null (not a word, or not served).
    static Handler find(const std::string& word);

    // ----- command handlers -----
    // Each runs after its word was read; exceptions end the command as the
    // loop says (SocketException, ClientException, others).
    void LOG_();
    void LOGOFF_();
    // The database commands (TCP/CClientDatabase.cpp): operator SQL through
    // OperatorSql, blobs in and out, the server's clock.
    void SELECT();
    void INSERT();
    void DELETE_();
    void UPDATE();
    void SELECT_FILE();
    void INSERT_FILE();
    void SYSTEMTIME();
    // ----- end of command handlers -----

    // ----- event command handlers -----
    // The dialogues of the event and notice commands (TCP/CClientEvents.cpp);
    // their work on the register, the counters and the notice lists is
    // TCP/EventCommands, done before or after the frames, never during one.
    void READY();
    void TABLE();
    void ACTION_EVENT();
    void INSERT_EVENT();
    void REAL_TIME();
    // A picture device's next picture for the watching operator
    // (TCP/CClientDuv.cpp).
    void REAL_TIME_DUV();
    // ----- end of event command handlers -----

    // ----- object and receiver command handlers -----
    // Subscribers, stations, partitions and edit marks
    // (TCP/CClientObjects.cpp); receivers and the server (TCP/CClientOrva.cpp).
    void SUB();
    void IDENT();
    void ZONE();
    void EDIT();
    void ORVA();
    // ----- end of object and receiver command handlers -----

private:
    // The login dialogue's steps up to the verdict; the verdict's answer.
    bool loginDialogue();
    // Loads the new login's counters; the events he took are his again
    // (TableEvent::takerBack).
    void takeCounters(bool relogin);
    // The end of the connection: the hook, the list, and the grace of the
    // events the operator took (CKontener::takerLeft).
    void endOfConnection(bool listed);
    // "IDLE", then the pause that keeps a confused workstation from spinning.
    void answerIdle();
    // True while the calling thread holds a lock no send may wait under.
    bool holdsSharedLock();
    // Called once as the connection ends, before it leaves the list: the
    // picture devices this operator watched are released; and for the
    // earlier login when the connection logs in as another operator.
    void onEnded();
    void onEnded(const ZTString& login);
    void shutdownLink();
    // Leaves the count of connections not logged in yet (once); `loggedIn`:
    // its address is known from now on.
    void leavePending(bool loggedIn = false);
    bool pending = false;
    // When the session started (orva::Clock ticks): its first frame and its
    // login are timed from it.
    int64_t startedMs;
    // A failed login: stored as a bad-login event while the address's
    // minute allows it.
    void failedLogin(ZTString typed);
    // Set by a handler whose word ends the connection (LOGOFF, a failed LOG).
    bool ending = false;
    // Records a system event about this login through the container.
    void record(int type, ZTString who);
    // A copy of a field read, or a field written, under the connection's lock.
    template <typename T>
    T guarded(const T& field) {
        std::lock_guard<Critical> hold(critical);
        return field;
    }
    template <typename T>
    void assign(T& field, const T& value) {
        std::lock_guard<Critical> hold(critical);
        field = value;
    }

    CKontener* kontener;
    DataBase* baza = nullptr;
    CTCP* tcp = nullptr;
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    ZTString password{""};
    std::atomic<bool> test{false};
    std::atomic<bool> event{false};
    std::atomic<int> licznik{0};
    std::atomic<int64_t> lastReady{kNeverAsked};
    ArrayList arraySub;
    ZTString login{""};
    std::atomic<int> uprawnienia{0};
    std::atomic<int> status{0};
    std::atomic<bool> markedForEnding{false};
    sockaddr_in peer{};
    Date loginTime;
    QueueEvent queueEvent;
    ArrayList arrayRT;
    // Under arrayRT's lock: the bytes queued in all (noticeBytes); the
    // sender of each queued notice, in the list's order (empty for the
    // server's own); the bytes of the server's own notices and of each
    // sender's.
    int64_t queuedBytes = 0;
    std::deque<std::string> noticeSenders;
    int64_t ownNoticeBytes = 0;
    std::map<std::string, int64_t> senderNoticeBytes;
    // A notice of `sender` of `size` bytes leaves the counts. Under arrayRT's
    // lock.
    void uncountNotice(const std::string& sender, int64_t size);
    // Frees the oldest queued notices of workstations until the list holds
    // at most `bytes`; how many went. Under arrayRT's lock.
    int dropSentNotices(int64_t bytes);
};
