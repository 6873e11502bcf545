#pragma once
// OperatorSql: runs the SQL texts that logged-in operators send from their
// workstations (the database commands and the event a workstation stores).
//
// These texts are the widest door into the server, and they run on the one
// connection every thread shares, so each command runs guarded:
// - under the database lock for the whole command, taken as an operator's
//   (DataBase::lockForOperator: never twice in a row while a receiver line
//   waits; one whose workstation has gone leaves the line: Session),
//   which the caller never holds while it talks to the workstation:
//   the runner reads what the reply needs and returns, and the reply is sent
//   after the lock is released;
// - one statement at a time (prepare with tail), stopping at the first
//   failure; the commands that take exactly one statement refuse a second;
// - behind an authorizer (no ATTACH, DETACH, load_extension or
//   fts3_tokenizer, which loads code or hands out pointers; PRAGMA only
//   to read a table's or an index's layout; CREATE, DROP and ALTER only with
//   [system] operator_schema_changes) and without VACUUM, which could write
//   a copy of the whole database, passwords included, to any path;
// - under a time limit ([timing] operator_sql_limit, 5000 ms), since every
//   alarm waits behind it, looked at inside each statement and before each
//   one, and inside the text functions whose one call can take seconds
//   (DataBase/BoundedFunctions.h) (past it the rest of the text is not run;
//   what ran stays);
// - under caps on memory: result rows ([limits] max_select_rows, 50000),
//   result bytes ([limits] max_select_bytes, 64 MiB, each cell counted at
//   what it costs in memory: cellCost) and the results of all workstations together
//   ([limits] max_select_total_bytes, 256 MiB, while each lives: a slow
//   reader keeps his, and the text of the page he is sent with it) refuse
//   a larger result whole, never cut; while the
//   runner holds the connection no value may grow past [limits]
//   max_upload_bytes plus 1 MiB (SQLITE_LIMIT_LENGTH);
// - a statement that inserts into or updates Zdarzenie may not raise the
//   highest event id above 2^53 (kHighestOperatorEventId): it is rolled
//   back, with the transaction the command holds open, and the command
//   refused, so the event road's numbering can never run out of ids (an id
//   already past the bound stops no other change of events); nor may any
//   statement write sqlite_sequence, SQLite's numbering of new rows;
// - a DELETE of every row goes row by row, not as SQLite's one-step clear
//   of the table, inside which the time limit is never looked at;
// - a transaction the text leaves open is committed when the command ends
//   (rolled back if the commit fails), so none outlives the command and no
//   event of another thread is stored inside it.
// Statement texts are never written to the program log (they may carry
// passwords); each command writes one audit line instead: the login, the
// command word, the tables it touched and "ok", "sql error" or
// "refused: <reason>".
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"

class OperatorSql {
public:
    enum class Status { Ok, SqlError, Refused };

    // Refusal reasons, as the workstation reads them.
    static constexpr const char* kNotAuthorized = "not authorized";
    static constexpr const char* kOneStatement = "only one statement allowed";
    static constexpr const char* kChangesDatabase = "statement changes the database";
    static constexpr const char* kInterrupted = "interrupted";
    static constexpr const char* kRowQuery = "row query needs exactly one %d";
    static constexpr const char* kSessionEnded = "session ended before its turn";
    static constexpr const char* kEventIdTooHigh =
        "event id above 9007199254740992 (2^53): refused, so that the ids of events never run out";

    // The highest event id an operator's statements may leave in Zdarzenie.
    // The event road numbers each report one above the highest stored id; a
    // bound far below the largest 64-bit id keeps room for it for ever.
    static constexpr int64_t kHighestOperatorEventId = int64_t{1} << 53;

    // A result in the table layout of DataBase::ResultStruct, owned here.
    // While it lives its memory counts against the total of all
    // workstations' results, and with it the text of its largest page of
    // CText::kPageRows rows, which the session holds while the workstation
    // reads that page: with large cells the page is as large as its cells.
    class Rows {
    public:
        Rows() = default;
        Rows(Rows&& other);
        Rows& operator=(Rows&& other);
        ~Rows();
        int rows() const { return nRow_; }
        int columns() const { return nColumn_; }
        // Data row `row` (0-based), column `col`; nullopt for NULL.
        const std::optional<std::string>& cell(int row, int col) const;
        // The table view for the packed send: valid while this object lives
        // unchanged. No data row: an empty cell table.
        DataBase::ResultStruct view();

    private:
        friend class OperatorSql;
        // Names first (with the first row), then each row's cells. In
        // blocks that never move: a vector's growth would leave its earlier
        // copies, as large as the result, behind in the allocator.
        std::deque<std::optional<std::string>> cells_;
        std::vector<char*> pointers_;
        int nRow_ = 0;
        int nColumn_ = 0;
        // What this result costs, counted in resultBytesInUse(): its cells
        // and page_, the text of its largest page as it is sent.
        int64_t reserved_ = 0;
        int64_t page_ = 0;
        // The database it came from: its pages are given back only while
        // no one holds or waits for that database's lock.
        DataBase* base_ = nullptr;
    };

    // A result that cost at least this much gives the pages it leaves free
    // back to the system once it is gone (platform/Memory.h): at once when
    // no one holds or waits for the database lock, whose holder's
    // allocations would wait for the allocator meanwhile; otherwise when
    // the next result is gone at such a moment.
    static constexpr int64_t kReleaseAfterBytes = int64_t{1} << 20;
    // What one result cell costs in memory: its slot in the result, its
    // pointer in the table view and, for a text longer than a string keeps
    // in place, the heap block that holds it (its bytes, the closing zero,
    // the allocator's header and rounding). `text` is null for SQL NULL.
    // A short text costs about twice its bytes and more: counting bytes
    // alone, the results the caps allow would take several times the memory.
    static int64_t cellCost(const void* text, size_t bytes);
    // What a text of `bytes` in a heap block of its own costs (a page's).
    static int64_t textCost(size_t bytes);
    // The bytes of all results alive now (every workstation's), counted as
    // [limits] max_select_bytes counts them; a result that would take the
    // total past [limits] max_select_total_bytes is refused as one past
    // max_select_bytes is.
    static int64_t resultBytesInUse();

    struct Outcome {
        Status status = Status::Ok;
        // SQLite's message (SqlError) or the refusal reason (Refused).
        std::string message;
        // The operator's own statements all ran (with "#RES", the read-back
        // of the row may still have been refused: status tells).
        bool statementsRan = false;
        Rows rows;         // the query result, or the row read back
        std::string blob;  // SELECTFILE: column 0 of the first row

        bool ok() const { return status == Status::Ok; }
        // "" when ok, else "##SQLITE3_ERROR||<message>||$$".
        std::string errorText() const;
        // The rows when ok, else the error-shaped result (one row of
        // "SQLITE3_ERROR" and the message): what a packed result carries.
        DataBase::ResultStruct table();

    private:
        Rows error_;
    };

    // While alive on a thread (a workstation's session), the commands run
    // on that thread wait for their turn at the database lock only while
    // `gone` says the workstation is still there: one whose workstation has
    // gone leaves the line, and his statements are not run (refused,
    // kSessionEnded), so the operators after him do not wait for them.
    class Session {
    public:
        explicit Session(OperatorGate::Gone gone);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        const OperatorGate::Gone gone;

    private:
        const Session* outer_;
    };

    // `login` is the operator's, for the audit line.
    OperatorSql(DataBase* db, std::string login);

    // SELECT: one read-only statement; its rows.
    Outcome select(const std::string& sql);
    // UPDATE, DELETE and INSERT without a row: the statements in order.
    // With `longTextTransaction` a text of more than 1000 characters runs
    // inside one transaction, committed whatever the result.
    Outcome execute(const char* word, const std::string& sql, bool longTextTransaction);
    // INSERT with "#RES" (and a workstation's own event with `oneStatement`):
    // the statements, then, under the same hold of the lock, the row of the
    // connection's new last insert row id: `table` must be a table of the
    // schema; `rowQuery` is empty (the row of `table` by rowid) or a
    // read-only query with exactly one %d, %i or %ld for the row id. When
    // the statements stored no new row, the rows are empty. A refused table
    // or row query refuses the read-back only: the insert stays.
    Outcome insertReturning(const char* word, const std::string& sql, const std::string& table,
                            const std::string& rowQuery, bool longTextTransaction, bool oneStatement);
    // SELECTFILE: one read-only statement; column 0 of its first row.
    Outcome selectBlob(const std::string& sql);
    // INSERTFILE: one statement with `data` bound as a blob to parameter 1.
    Outcome insertBlob(const std::string& sql, const std::string& data);

    // Statements longer than this run inside one transaction (INSERT, UPDATE).
    static constexpr size_t kLongText = 1000;

private:
    class Run;
    template <typename Body>
    Outcome command(const char* word, Body body);

    DataBase* db_;
    std::string login_;
};
