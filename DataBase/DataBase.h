#pragma once
// DataBase: the one access class to the server's SQLite database.
//
// All threads share its single connection; its recursive lock "mutex baza"
// lets one thread at a time use it. The file passes through the scrambled
// storage layer (DataBase/ScrambleVfs.h), which Open reaches through the
// keyed open.
//
// Results come as ResultStruct tables in the layout of sqlite3_get_table:
// row 0 holds the column names, then nRow rows of nColumn cells; a cell is a
// UTF-8 text or null for SQL NULL. Every table handed out (the empty and the
// error-shaped ones included) goes back through FreeTable.
//
// An SQL error comes back as the error result: one data row of two columns,
// "SQLITE3_ERROR" and SQLite's message. Its record text equals the error
// text of insertSQL: "##SQLITE3_ERROR||<message>||$$".
//
// Values from outside the system (receiver data, logins, operator texts) are
// never pasted into statement texts: use the bound forms, which take texts
// and integers for the statement's "?" parameters.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "DataBase/OperatorGate.h"
#include "DataBase/StatementCache.h"
#include "Util/ByteArray.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class reactionEvent;
class SQLStatement;

class DataBase {
public:
    struct ResultStruct {
        char** result = nullptr;
        int nRow = 0;
        int nColumn = 0;
    };

    // One value for a "?" parameter of a bound form. Texts bind as SQL texts
    // (a null ZTString or nullptr as SQL NULL), integers as SQL integers:
    // column affinity makes '161' and 161 different values. A blob (made by
    // Param::blob, a copy of the bytes) binds as an SQL blob.
    class Param {
    public:
        enum Kind { Text, Integer, Null, Blob };
        Param(const ZTString& text) : kind_(text.isNull() ? Null : Text), text_(text) {}
        Param(const char* text) : kind_(text ? Text : Null), text_(text) {}
        Param(std::nullptr_t) : kind_(Null) {}
        template <typename T>
            requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
        Param(T v) : kind_(Integer), int_(static_cast<int64_t>(v)) {}
        static Param blob(const ByteArray& bytes) {
            Param p(nullptr);
            p.kind_ = Blob;
            if (bytes.getLength() > 0) p.blob_.assign(bytes.getArray(0), static_cast<size_t>(bytes.getLength()));
            return p;
        }
        Kind kind() const { return kind_; }
        const ZTString& text() const { return text_; }
        int64_t integer() const { return int_; }
        const std::string& bytes() const { return blob_; }

    private:
        Kind kind_;
        ZTString text_;
        int64_t int_ = 0;
        std::string blob_;
    };
    using Params = std::vector<Param>;

    DataBase();
    // Makes the object and opens the file (the result of Open is dropped).
    DataBase(ZTString fileName, ZTString key);
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Opens the file with the key through the scrambled storage. Without
    // `create` a missing file is an error (the server never starts on a new
    // empty database); the installer opens with `create`. Shows the error
    // boxes on failure. Does not take the lock.
    bool Open(ZTString fileName, ZTString key);
    bool Open(ZTString fileName, ZTString key, bool create);
    // Closes the connection, if any; the handle is dropped either way.
    void Close();

    // The database lock with its back-off: before waiting, a thread sleeps
    // the back-off step (setting "db_backoff_step", 50 ms) times the number of
    // other threads that hold or wait for the lock. A thread that already
    // holds it takes it again at once.
    void lock();
    // lock() for an operator's own SQL: the same back-off, and besides, an
    // operator never takes the lock twice in a row while any other thread
    // (a receiver line storing a report, a timer) waits for it. Operators
    // as a class hold it at most about half of the time while others use
    // it: after an operator's hold of d, no operator takes it again before
    // d has passed, unless no other thread has taken it since shortly
    // before that hold began (an idle server keeps operators at full
    // speed). A line that talks to its cards between two reports then
    // finds the lock free, and no queue of alarms builds up behind
    // operators' statements however close together they come. Operators
    // still take their turns between the others' holds, so a burst of
    // alarms cannot shut them out either.
    // `gone`, if given, is asked while the operator waits for his turn:
    // once it says his session has ended he leaves the line, the lock not
    // taken (false), so that his statement is not run.
    bool lockForOperator(const OperatorGate::Gone& gone = {});
    // While alive, the thread is storing a report (a receiver's alarm, a
    // device's input, a server event): it counts as waiting for the lock
    // from its start, and all its holds up to its end count as one turn, so
    // an operator's statement goes before or after the report, never
    // between its holds.
    class RoadTurn {
    public:
        explicit RoadTurn(DataBase& db);
        ~RoadTurn();
        RoadTurn(const RoadTurn&) = delete;
        RoadTurn& operator=(const RoadTurn&) = delete;

    private:
        DataBase& db_;
    };
    // lock() with a bounded wait and no back-off: false after ms.
    bool tryLockFor(int64_t ms);
    void unlock();
    bool isHeldByMe() const { return critical.isHeldByMe(); }
    // No thread holds the lock or waits for it now.
    bool isIdle() const { return threadsInvolved.load() == 0; }

    // While alive, the statements of the thread that holds the lock share one
    // read transaction: SQLite then locks and checks the file once, not for
    // every statement (the event road runs several lookups and the store of
    // its event per event). A change of rows runs inside it and is committed
    // when its call returns, as without it; any other statement that may
    // write (transaction control, schema changes, statement text run as it
    // stands) ends it first. It ends with the object. Make it only while
    // holding the lock, and let it go before releasing it.
    class ReadSpan {
    public:
        explicit ReadSpan(DataBase& db);
        ~ReadSpan();
        ReadSpan(const ReadSpan&) = delete;
        ReadSpan& operator=(const ReadSpan&) = delete;

    private:
        DataBase& db_;
    };

    // Runs sql (one or more statements) into *out; returns SQLite's code.
    int getTable(ZTString sql, ResultStruct* out);
    // One statement with `params` bound in order to its parameters.
    int getTable(ZTString sql, const Params& params, ResultStruct* out);
    // A statement with its bound values; the log shows its rendered text.
    // With several statements the earlier ones run first and the last one
    // gives the table. An empty statement gives an empty table.
    int getTable(const SQLStatement& statement, ResultStruct* out);
    // Releases a table of getTable (null and error tables included).
    void FreeTable(char** result);
    // The record text of a result: "#PUSTO", or "##" rows "$$" (see .cpp).
    static ZTString toString(ResultStruct r);
    // The same text, built in one block of exactly its size: a page of large
    // cells is held once while it is sent, not in growing copies.
    static std::string recordText(ResultStruct r);
    // The cell of data row `row` (0-based) and column `col` of a result; ""
    // for NULL and for a cell outside the result.
    static ZTString cellText(const ResultStruct& r, int row, int col);

    // Runs sql (one or more statements, rows discarded): "" on success, else
    // "##SQLITE3_ERROR||<message>||$$".
    ZTString insertSQL(ZTString sql);
    ZTString insertSQL(ZTString sql, const Params& params);
    // Runs every statement of the sequence with its bound values, all or
    // nothing: several statements run inside a savepoint that is rolled back
    // when one fails, so an event row is never stored without its reaction
    // row. A statement made with SQLStatement::changingARow that changes no
    // row is a failure too. "" on success (an empty sequence included), else
    // the error text.
    ZTString insertSQL(const SQLStatement& statement);

    // Several statement sequences that go together, run one after another
    // under one hold of the lock inside a savepoint, so that each can be
    // chosen by reading what the ones before it wrote: commit() keeps them
    // all; a unit that ends without a successful commit keeps none, and a
    // unit begun in autocommit leaves the connection there again.
    class Unit {
    public:
        explicit Unit(DataBase& db);
        ~Unit();
        Unit(const Unit&) = delete;
        Unit& operator=(const Unit&) = delete;
        // Whether the savepoint began; when not, nothing may run in the unit.
        bool began() const { return began_; }
        // Releases the savepoint; "" on success, else the error text (and
        // nothing of the unit is kept).
        ZTString commit();

    private:
        DataBase& db_;
        bool wasAutocommit_ = false;
        bool began_ = false;
        bool ended_ = false;
    };

    // Begins (committing an open one first) or commits the one transaction.
    // False when a commit or the begin failed: a transaction whose COMMIT
    // fails is rolled back, so its work is not stored, and the connection is
    // back in autocommit either way.
    bool transaction(bool begin);

    // Copies column 0 of the first row into *out; SQLite's code.
    int getBlob(ZTString sql, ByteArray* out);
    // Runs the statement with data's bytes bound as a blob to parameter 1.
    int insertBlob(ZTString sql, ByteArray* data);
    void freeBlob(unsigned char* buffer);

    // The row last inserted on the connection. A non-empty query is a
    // template holding exactly one integer conversion (%d, %i or %ld), which
    // is replaced by the row id, in full 64 bits ("%%" stands for '%');
    // anything else gives the error result. An empty one reads the row of
    // `table` by its rowid.
    int getLastInsertRow(ZTString table, ZTString query, ResultStruct* out);

    // Stores one reaction row in Reakcje for the event id.
    void insertReaction(int64_t eventId, reactionEvent* reaction);
    // The `version` of the config row 'version': "-" without such a row.
    ZTString getVersion();
    // The installer's check that the event table can be read.
    bool testDB();

    // A plain SQL dump of the whole database; 0 when written and closed.
    int dump(ZTString fileName);

    // The dump and restore engine's command-line entry (DataBase/DumpEngine.h).
    static int shellExe(int argc, char** argv);

    ZTString getFileName() const { return fileName; }
    ZTString getKey() const { return key; }
    void showMessageError(int, char*) {}

    // The installer's flavour: its own box titles, and dump echoes each row
    // query on standard output.
    void setInstallerBuild(bool on) { installer = on; }

    // The connection (none before Open and after Close), for the dump engine.
    sqlite3* handle() const { return db; }

    // The moment (orva::Clock::ticksMs) past which the statements run now
    // are cut inside the text functions whose one call can take seconds
    // (DataBase/BoundedFunctions.h); 0: none. Set it only while holding the
    // lock, and clear it before releasing it.
    void setStatementDeadline(int64_t ticksMs) { statementDeadline.store(ticksMs); }
    // The orderly end of the process has begun: operators' statements are
    // cut (their runner looks here beside its time limit) and later ones
    // refused, so the end's last writes do not wait for one that would run
    // to its limit.
    void endOperatorStatements() { operatorsEnded.store(true, std::memory_order_release); }
    bool operatorStatementsEnded() const { return operatorsEnded.load(std::memory_order_acquire); }

    // Counters, for log lines and tests.
    int getCountLock() const { return countLock.load(); }
    int getCountNew() const { return countNew.load(); }
    int getCountTransaction() const { return countTransaction.load(); }
    // The longest hold of the lock so far (a thread's first lock to its last
    // unlock), in microseconds of orva::Clock, for benchmarks; the reset starts
    // counting anew.
    int64_t getLongestHoldUs() const { return longestHoldUs.load(); }
    // Operators waiting for their turn (behind a report, or for the others'
    // share), for tests.
    int getOperatorsHeldBack() { return gate.heldBack(); }
    bool operatorHoldsLock() { return gate.operatorHolds(); }
    void resetLongestHold() { longestHoldUs.store(0); }

    // Whether a result has the error shape (one row of "SQLITE3_ERROR", message).
    static bool isErrorResult(const ResultStruct& r);

    // Puts the row id into a row query template with exactly one %d, %i or
    // %ld ("%%" stands for '%'), never through printf. False for any other
    // conversion or count.
    static bool fillRowTemplate(const std::string& tmpl, int64_t rowId, std::string* out);

private:
    int runTable(const ZTString& sql, const Params* params, ResultStruct* out, const ZTString* logText = nullptr);
    // Runs one bound statement, rows discarded; the caller holds the lock.
    int execBound(const ZTString& sql, const Params& params, ZTString* message);
    int prepareBound(const ZTString& sql, const Params& params, sqlite3_stmt** stmt, ZTString* error);
    // Ends the read transaction a ReadSpan keeps open, if any.
    void endReadSpan();
    int endWork(bool wasAutocommit, int rc, const char* commit, std::initializer_list<const char*> undo,
                ZTString* message);
    // Takes the lock; for an operator, at his turn at the gate (false when
    // he left the line).
    bool acquire(bool forOperator, const OperatorGate::Gone& gone = {});
    // The lock was just taken by a thread that is not an operator (which
    // waited in lock() when `waited`).
    void takenByOthers(bool waited);
    // The lock just taken: this thread (an operator when `byOperator`)
    // holds it once, from now.
    void takeOwnership(bool byOperator);

    Critical critical;
    ZTString fileName;
    ZTString key;
    sqlite3* db = nullptr;
    // The bound forms' statements, prepared once per connection; each is
    // reset as soon as its run ends, and all are finalised by Close.
    StatementCache statements;
    // The statement a ReadSpan keeps stepped (its read transaction), and the
    // number of spans alive; changed only by the thread holding the lock.
    sqlite3_stmt* readSpan = nullptr;
    int readSpanDepth = 0;
    std::atomic<int64_t> statementDeadline{0};
    std::atomic<bool> operatorsEnded{false};
    std::atomic<int> countNew{0};
    std::atomic<int> countLock{0};
    std::atomic<int> countTransaction{0};

    // Back-off bookkeeping: the holding thread, its depth, and the number of
    // threads that hold or wait for the lock.
    std::atomic<std::thread::id> owner{};
    int ownerDepth = 0;  // changed only by the holding thread
    int64_t heldSinceUs = 0;     // likewise, on orva::Clock
    bool heldByOperator = false;  // likewise
    std::atomic<int64_t> longestHoldUs{0};
    std::atomic<int> threadsInvolved{0};
    // Turns between operators and everyone else.
    OperatorGate gate;
    bool installer = false;
};
