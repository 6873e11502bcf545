#include "DataBase/DataBase.h"
#include "DataBase/BoundedFunctions.h"
#include "DataBase/LocalDayFunction.h"
#include "DataBase/SQLStatement.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DataBase/DumpEngine.h"
#include "DataBase/DumpWriter.h"
#include "DataBase/ScrambleVfs.h"
#include "Event/reactionEvent.h"
#include "IO/ZTPrintStream.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

// First cell of an error result. A control character starts it, so no
// column name of a real query stands there by accident.
const char kErrorMarker[] = "\x01orva-sqlite3-error";
const char kErrorCell[] = "SQLITE3_ERROR";

// Every table this class hands out carries the address of this tag just in
// front of its cells, so FreeTable can tell its own tables from one that
// SQLite's sqlite3_get_table made (which keeps a small count there).
const char kOwnTableTag = 0;

char* copyCell(const char* s, size_t n) {
    char* c = static_cast<char*>(std::malloc(n + 1));
    if (!c) return nullptr;
    if (n) std::memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

// Collects the cells of a result as SQLite's table layout: names, then rows.
struct TableBuilder {
    std::vector<char*> cells;
    int nColumn = 0;
    int nRow = 0;
    bool failed = false;  // out of memory
    ZTString error;       // incompatible statements

    ~TableBuilder() {
        for (char* c : cells) std::free(c);
    }

    bool push(const char* s, size_t n) {
        char* c = copyCell(s, n);
        if (!c) failed = true;
        cells.push_back(c);
        return c != nullptr;
    }

    // One row; names are given with the first row only. False stops the run.
    bool addRow(int n, char** names, char** values) {
        if (nRow == 0) {
            nColumn = n;
            for (int i = 0; i < n; ++i)
                if (!push(names[i] ? names[i] : "", names[i] ? std::strlen(names[i]) : 0)) return false;
        } else if (n != nColumn) {
            error = "sqlite3_get_table() called with two or more incompatible queries";
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (values[i]) {
                if (!push(values[i], std::strlen(values[i]))) return false;
            } else {
                cells.push_back(nullptr);
            }
        }
        ++nRow;
        return true;
    }

    // Hands the cells over as one table; null when there are no rows. Two
    // hidden slots stand in front of the cells: their count, then the tag.
    char** release() {
        if (nRow == 0) return nullptr;
        char** block = static_cast<char**>(std::malloc((cells.size() + 2) * sizeof(char*)));
        if (!block) {
            failed = true;
            return nullptr;
        }
        block[0] = reinterpret_cast<char*>(static_cast<uintptr_t>(cells.size()));
        block[1] = const_cast<char*>(&kOwnTableTag);
        std::memcpy(block + 2, cells.data(), cells.size() * sizeof(char*));
        cells.clear();
        return block + 2;
    }
};

int execCallback(void* arg, int n, char** values, char** names) {
    return static_cast<TableBuilder*>(arg)->addRow(n, names, values) ? 0 : 1;
}

char** makeErrorTable(const char* message) {
    TableBuilder b;
    b.push(kErrorMarker, std::strlen(kErrorMarker));
    b.push("", 0);
    b.push(kErrorCell, std::strlen(kErrorCell));
    b.push(message, std::strlen(message));
    if (b.failed) return nullptr;
    b.nColumn = 2;
    b.nRow = 1;
    return b.release();
}

ZTString errorText(const char* message) { return ZTString(std::string("##SQLITE3_ERROR||") + message + "||$$"); }

// Whether a statement may run inside a kept read transaction: a query that
// cannot write, or a change of rows (with the savepoint around several). An
// autocommit write is committed when it ends even while a query of the same
// connection is still open, and the read lock SQLite keeps then spares the
// next query its checks. Anything else (transaction control, schema changes,
// VACUUM, pragmas) ends the span first.
bool mayRunInReadSpan(sqlite3_stmt* st) {
    if (sqlite3_stmt_readonly(st) && sqlite3_column_count(st) > 0) return true;
    const char* sql = sqlite3_sql(st);
    if (!sql) return false;
    while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
    std::string word;
    while (std::isalpha(static_cast<unsigned char>(*sql)))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(*sql++)));
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "SAVEPOINT" ||
           word == "RELEASE";
}

bool blankTail(const char* tail) {
    for (; tail && *tail; ++tail)
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    return true;
}

bool plainIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// Where a Params value is bound.
int bindParam(sqlite3_stmt* st, int index, const DataBase::Param& p) {
    switch (p.kind()) {
        case DataBase::Param::Integer:
            return sqlite3_bind_int64(st, index, p.integer());
        case DataBase::Param::Text:
            return sqlite3_bind_text(st, index, p.text().cstr(), p.text().length(), SQLITE_TRANSIENT);
        case DataBase::Param::Blob:
            // An empty blob stays a blob (a null pointer would bind NULL).
            if (p.bytes().empty()) return sqlite3_bind_zeroblob(st, index, 0);
            return sqlite3_bind_blob64(st, index, p.bytes().data(), p.bytes().size(), SQLITE_TRANSIENT);
        case DataBase::Param::Null:
            break;
    }
    return sqlite3_bind_null(st, index);
}

const int kMaxSchemaRetries = 25;
// How long a statement waits for a file lock another process holds. It is
// waited under the database lock, so it stays short: a longer outside read
// fails the store, and the receiver's repetition is stored later.
const int kBusyTimeoutMs = 100;

}  // namespace

DataBase::DataBase() : critical(ZTString("mutex baza")), fileName(""), key("") {}

DataBase::DataBase(ZTString name, ZTString k) : DataBase() { Open(name, k); }

DataBase::~DataBase() { Close(); }

bool DataBase::Open(ZTString name, ZTString k) { return Open(name, k, false); }

bool DataBase::Open(ZTString name, ZTString k, bool create) {
    fileName = name;
    key = k;
    const char* title = "B\xC5\x81\xC4\x84" "D";  // "BŁĄD"
    std::string why;
    if (!orva::chooseScrambleKey(k.cstr(), nullptr, &why)) {
        // Without a usable key the file could not be read; say why instead of
        // letting it look like a busy or missing file.
        orva::notice(title, "Nie mozna otworzyc bazy danych: " + why);
        ZTPrintStream::println("DataBase::Open: %s", why.c_str());
        return false;
    }
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* handle = nullptr;
    int rc = orva_sqlite3_open_key(name.cstr(), &handle, k.cstr(), flags);
    db = handle;
    if (rc != SQLITE_OK) {
        // The notice keeps the text operators know, whatever the cause; the
        // line before it names the file and the real cause.
        std::string cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (!orva::pathExists(name.cstr())) cause += " (the file does not exist)";
        else if (db && sqlite3_system_errno(db) != 0) cause += std::string(" (") + std::strerror(sqlite3_system_errno(db)) + ")";
        ZTPrintStream::println("DataBase::Open %s: %d - %s", orva::absolutePath(name.cstr()).c_str(), rc, cause.c_str());
        orva::notice(title, "Plik bazy jest uzywany przez inny program.");
    }
    if (!db) orva::notice(title, "Nie mozna otworzyc bazy danych.");
    if (rc != SQLITE_OK) {
        // A connection whose open failed can run nothing; without it every
        // query gives the error result, so the start-up check fails cleanly.
        if (db) sqlite3_close(db);
        db = nullptr;
        return false;
    }
    // Another process's short read of the file (the installer's archive
    // copies in steps of about 20 ms) makes a commit wait, not fail.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (registerLocalDayFunction(db) != SQLITE_OK)
        ZTPrintStream::println("DataBase::Open: orva_local_day not registered: %s", sqlite3_errmsg(db));
    if (registerBoundedFunctions(db, &statementDeadline) != SQLITE_OK)
        ZTPrintStream::println("DataBase::Open: bounded text functions not registered: %s", sqlite3_errmsg(db));
    return db != nullptr;
}

void DataBase::Close() {
    if (!db) return;
    endReadSpan();
    statements.clear();  // kept statements would make the close fail
    if (sqlite3_close(db) != SQLITE_OK) {
        if (installer)
            orva::notice("B??D", "Nieudana pr?ba zamkni?cia bazy");
        else
            orva::notice("Error", "Error close data base");
        // A connection that refuses to close (statements left open) is
        // released as soon as they are finalised.
        sqlite3_close_v2(db);
    }
    db = nullptr;
}

void DataBase::lock() { acquire(false); }

namespace {

// The report this thread is storing, if any (DataBase::RoadTurn).
struct RoadState {
    const DataBase* db = nullptr;
    int depth = 0;
};
thread_local RoadState road;

}  // namespace

bool DataBase::lockForOperator(const OperatorGate::Gone& gone) {
    // Inside a report of its own (a workstation's login event) a thread is
    // the road, and must not wait for its own turn to end.
    return acquire(road.db != this, gone);
}

DataBase::RoadTurn::RoadTurn(DataBase& db) : db_(db) {
    if (road.depth++ > 0) return;
    road.db = &db_;
    db_.gate.othersWait();
}

DataBase::RoadTurn::~RoadTurn() {
    if (--road.depth > 0) return;
    road.db = nullptr;
    db_.gate.reportDone();
}

bool DataBase::acquire(bool forOperator, const OperatorGate::Gone& gone) {
    const std::thread::id me = std::this_thread::get_id();
    int n = countLock.load();
    ZTPrintStream::println("Baza LOCK %d", n);
    if (owner.load() == me) {
        // Already ours: a nested hold neither waits nor backs off.
        countLock.fetch_add(1);
        critical.lock();
        ++ownerDepth;
        return true;
    }
    uint64_t ticket = 0;
    if (!forOperator) {
        gate.othersWait();
    } else {
        // Operators go in the order they came, so that none is left behind
        // by the others' race at the end of a share. One held back until a
        // report's turn has ended does not contend for the lock meanwhile:
        // he is not among those the report's holds back off for.
        ticket = gate.ticket();
        if (!gate.waitForTurn(ticket, gone)) return false;
    }
    const int others = threadsInvolved.load();
    if (others > 0) {
        orva::Clock::sleepMs(orva::Settings::get().timingMs("db_backoff_step") * others);
        if (others > 1) ZTPrintStream::println("Baza LOCK %d ___countLock>1", countLock.load());
    }
    threadsInvolved.fetch_add(1);
    countLock.fetch_add(1);
    if (forOperator) {
        // An operator's hold never follows another operator's while anyone
        // else waits, nor comes before the others' share: both are looked
        // at again once the lock is ours, since another operator may have
        // passed the gate and held the lock meanwhile.
        for (;;) {
            critical.lock();
            if (gate.enter()) break;
            critical.unlock();
            threadsInvolved.fetch_sub(1);
            if (!gate.waitForTurn(ticket, gone)) {
                countLock.fetch_sub(1);
                return false;
            }
            threadsInvolved.fetch_add(1);
        }
    } else {
        critical.lock();
        takenByOthers(true);
    }
    takeOwnership(forOperator);
    return true;
}

void DataBase::takenByOthers(bool waited) {
    // The holds of one report count as one turn: an operator gets his
    // after the report, not between its holds.
    gate.takenByOthers(waited, road.db != this);
}

void DataBase::takeOwnership(bool byOperator) {
    owner.store(std::this_thread::get_id());
    ownerDepth = 1;
    heldSinceUs = orva::Clock::ticksUs();
    heldByOperator = byOperator;
}

bool DataBase::tryLockFor(int64_t ms) {
    if (owner.load() == std::this_thread::get_id()) {
        lock();
        return true;
    }
    threadsInvolved.fetch_add(1);
    if (!critical.tryLockFor(ms)) {
        threadsInvolved.fetch_sub(1);
        return false;
    }
    countLock.fetch_add(1);
    takenByOthers(false);
    takeOwnership(false);
    return true;
}

void DataBase::unlock() {
    if (owner.load() != std::this_thread::get_id()) {
        ZTPrintStream::println("Baza UNLOCK %d (not held)", countLock.load());
        return;
    }
    const int n = countLock.fetch_sub(1) - 1;
    ZTPrintStream::println("Baza UNLOCK %d", n);
    if (--ownerDepth == 0) {
        const int64_t nowUs = orva::Clock::ticksUs();
        const int64_t held = nowUs - heldSinceUs;
        if (held > longestHoldUs.load()) longestHoldUs.store(held);
        if (heldByOperator) gate.left(heldSinceUs / 1000, nowUs / 1000);
        owner.store(std::thread::id());
        threadsInvolved.fetch_sub(1);
    }
    critical.unlock();
}

ZTString DataBase::cellText(const ResultStruct& r, int row, int col) {
    if (!r.result || row < 0 || row >= r.nRow || col < 0 || col >= r.nColumn) return ZTString("");
    const char* cell = r.result[(row + 1) * r.nColumn + col];
    return ZTString(cell ? cell : "");
}

DataBase::ReadSpan::ReadSpan(DataBase& db) : db_(db) {
    if (db_.readSpanDepth++ > 0 || !db_.db || !db_.isHeldByMe()) return;
    static const char kSql[] = "SELECT 1 FROM sqlite_master;";
    sqlite3_stmt* st = nullptr;
    if (db_.statements.acquire(db_.db, kSql, sizeof kSql - 1, &st, nullptr) != SQLITE_OK || !st) return;
    // A query stepped to its first row and not reset keeps its read
    // transaction, which the connection's other queries then share.
    if (sqlite3_step(st) == SQLITE_ROW)
        db_.readSpan = st;
    else
        db_.statements.release(st);
}

DataBase::ReadSpan::~ReadSpan() {
    if (--db_.readSpanDepth == 0) db_.endReadSpan();
}

void DataBase::endReadSpan() {
    if (!readSpan) return;
    sqlite3_stmt* st = readSpan;
    readSpan = nullptr;
    statements.release(st);
}

bool DataBase::isErrorResult(const ResultStruct& r) {
    return r.result && r.nRow == 1 && r.nColumn == 2 && r.result[2] && std::strcmp(r.result[2], kErrorCell) == 0;
}

// Puts the row id into a template with exactly one %d, %i or %ld; "%%"
// stands for '%'. The template comes from a workstation, so it is never
// handed to printf. False for any other conversion or count.
bool DataBase::fillRowTemplate(const std::string& tmpl, int64_t rowId, std::string* out) {
    int conversions = 0;
    out->clear();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            *out += tmpl[i];
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            *out += '%';
            ++i;
        } else if (i + 1 < tmpl.size() && (tmpl[i + 1] == 'd' || tmpl[i + 1] == 'i')) {
            *out += std::to_string(rowId);
            ++conversions;
            ++i;
        } else if (i + 2 < tmpl.size() && tmpl[i + 1] == 'l' && tmpl[i + 2] == 'd') {
            *out += std::to_string(rowId);
            ++conversions;
            i += 2;
        } else {
            return false;
        }
    }
    return conversions == 1;
}

int DataBase::prepareBound(const ZTString& sql, const Params& params, sqlite3_stmt** stmt, ZTString* error) {
    *stmt = nullptr;
    const char* tail = nullptr;
    int rc = statements.acquire(db, sql.cstr(), sql.length(), stmt, &tail);
    if (readSpan && *stmt && *stmt != readSpan && !mayRunInReadSpan(*stmt)) endReadSpan();
    if (rc != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return rc;
    }
    if (!*stmt || !blankTail(tail)) {
        statements.release(*stmt);
        *stmt = nullptr;
        *error = "a bound statement must be exactly one statement";
        return SQLITE_MISUSE;
    }
    const int count = sqlite3_bind_parameter_count(*stmt);
    if (count != static_cast<int>(params.size())) {
        statements.release(*stmt);
        *stmt = nullptr;
        *error = ZTString::format("%d values given for %d parameters", static_cast<int>(params.size()), count);
        return SQLITE_RANGE;
    }
    for (int i = 0; i < count; ++i) {
        rc = bindParam(*stmt, i + 1, params[static_cast<size_t>(i)]);
        if (rc != SQLITE_OK) {
            *error = sqlite3_errmsg(db);
            statements.release(*stmt);
            *stmt = nullptr;
            return rc;
        }
    }
    return SQLITE_OK;
}

int DataBase::runTable(const ZTString& sql, const Params* params, ResultStruct* out, const ZTString* logText) {
    lock();
    const int n = countNew.fetch_add(1) + 1;
    if (n > 1) ZTPrintStream::println("countNew= %d", n);
    ZTPrintStream::printlnText(logText ? *logText : sql);

    TableBuilder b;
    ZTString message;
    bool hasMessage = false;
    int rc;
    if (!db) {
        rc = SQLITE_MISUSE;
        message = "no database connection";
        hasMessage = true;
    } else if (!params) {
        char* err = nullptr;
        endReadSpan();  // the text may hold anything
        rc = sqlite3_exec(db, sql.cstr(), execCallback, &b, &err);
        if (!b.error.isNull()) {
            rc = SQLITE_ERROR;
            message = b.error;
            hasMessage = true;
        } else if (err) {
            message = err;
            hasMessage = true;
        }
        sqlite3_free(err);
    } else {
        sqlite3_stmt* st = nullptr;
        rc = prepareBound(sql, *params, &st, &message);
        hasMessage = rc != SQLITE_OK;
        if (st) {
            std::vector<char*> names, values;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                const int cols = sqlite3_column_count(st);
                names.resize(static_cast<size_t>(cols));
                values.resize(static_cast<size_t>(cols));
                for (int i = 0; i < cols; ++i) {
                    names[static_cast<size_t>(i)] = const_cast<char*>(sqlite3_column_name(st, i));
                    values[static_cast<size_t>(i)] =
                        reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(st, i)));
                }
                if (!b.addRow(cols, names.data(), values.data())) break;
            }
            if (b.failed) {
                rc = SQLITE_NOMEM;
            } else if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
            } else {
                message = sqlite3_errmsg(db);
                hasMessage = true;
            }
            statements.release(st);
        }
    }
    if (rc == SQLITE_OK && b.failed) rc = SQLITE_NOMEM;

    *out = ResultStruct();
    if (hasMessage && rc != SQLITE_OK) {
        // Shown as a notice: the box never holds the caller or the lock.
        orva::notice(installer ? "B??d bazy danych" : "Error DB",
                     ZTString::format("%d -  %s", rc, message.cstr()).str());
        ZTPrintStream::printlnText(message);
        out->result = makeErrorTable(message.cstr());
        if (out->result) {
            out->nRow = 1;
            out->nColumn = 2;
        }
    } else if (rc == SQLITE_OK) {
        out->nColumn = b.nColumn;
        out->nRow = b.nRow;
        out->result = b.release();
        if (b.failed) {
            rc = SQLITE_NOMEM;
            *out = ResultStruct();
        }
    }
    // An error without a message (out of memory) leaves the empty result.
    unlock();
    return rc;
}

int DataBase::getTable(ZTString sql, ResultStruct* out) { return runTable(sql, nullptr, out); }

int DataBase::getTable(ZTString sql, const Params& params, ResultStruct* out) { return runTable(sql, &params, out); }

void DataBase::FreeTable(char** result) {
    countNew.fetch_sub(1);
    if (!result) return;
    if (result[-1] != &kOwnTableTag) {
        sqlite3_free_table(result);
        return;
    }
    // Our own tables (query and error results alike) own every cell.
    const size_t count = static_cast<size_t>(reinterpret_cast<uintptr_t>(result[-2]));
    for (size_t i = 0; i < count; ++i) std::free(result[i]);
    std::free(result - 2);
}

ZTString DataBase::toString(ResultStruct r) { return ZTString(recordText(r)); }

std::string DataBase::recordText(ResultStruct r) {
    if (r.nRow <= 0 || !r.result) return "#PUSTO";
    // A cell's text ends at its first zero byte.
    size_t bytes = 2 + 2 * static_cast<size_t>(r.nRow);
    for (int i = 1; i <= r.nRow; ++i)
        for (int j = 0; j < r.nColumn; ++j) {
            const char* c = r.result[i * r.nColumn + j];
            bytes += (c ? std::strlen(c) : 0) + 2;
        }
    std::string s;
    s.reserve(bytes);
    s += "##";
    for (int i = 1; i <= r.nRow; ++i) {
        if (i > 1) s += "##";
        for (int j = 0; j < r.nColumn; ++j) {
            const char* c = r.result[i * r.nColumn + j];
            if (c) s += c;
            s += "||";
        }
    }
    s += "$$";
    return s;
}

ZTString DataBase::insertSQL(ZTString sql) {
    lock();
    ZTPrintStream::printlnText(sql);
    ZTString result("");
    int rc;
    char* err = nullptr;
    if (!db) {
        rc = SQLITE_MISUSE;
        err = sqlite3_mprintf("%s", "no database connection");
    } else {
        endReadSpan();  // the text may hold anything
        rc = sqlite3_exec(db, sql.cstr(), nullptr, nullptr, &err);
    }
    if (rc != SQLITE_OK) {
        // Every failure is reported, also one that comes without a message
        // (out of memory): a lost statement must not pass for success.
        const char* message = err ? err : sqlite3_errstr(rc);
        ZTPrintStream::println("%d -  %s", rc, message);
        result = errorText(message);
    }
    sqlite3_free(err);
    unlock();
    return result;
}

ZTString DataBase::insertSQL(ZTString sql, const Params& params) {
    lock();
    ZTPrintStream::printlnText(sql);
    ZTString result("");
    ZTString message;
    const int rc = execBound(sql, params, &message);
    if (rc != SQLITE_OK) {
        ZTPrintStream::println("%d -  %s", rc, message.cstr());
        result = errorText(message.cstr());
    }
    unlock();
    return result;
}

int DataBase::execBound(const ZTString& sql, const Params& params, ZTString* message) {
    int rc;
    if (!db) {
        rc = SQLITE_MISUSE;
        *message = "no database connection";
    } else {
        sqlite3_stmt* st = nullptr;
        rc = prepareBound(sql, params, &st, message);
        if (st) {
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            }
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
            else
                *message = sqlite3_errmsg(db);
            statements.release(st);
        }
    }
    if (rc != SQLITE_OK && message->length() == 0) *message = sqlite3_errstr(rc);
    return rc;
}

int DataBase::getTable(const SQLStatement& statement, ResultStruct* out) {
    if (statement.empty()) return runTable(ZTString(""), nullptr, out);
    lock();
    const auto& parts = statement.parts();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        ZTString message;
        const ZTString log = statement.render();
        const int rc = execBound(ZTString(parts[i].sql), parts[i].params, &message);
        if (rc != SQLITE_OK) {
            // The sequence stops here; the caller gets the error result.
            countNew.fetch_add(1);
            ZTPrintStream::printlnText(log);
            orva::notice(installer ? "B??d bazy danych" : "Error DB",
                         ZTString::format("%d -  %s", rc, message.cstr()).str());
            *out = ResultStruct();
            out->result = makeErrorTable(message.cstr());
            if (out->result) {
                out->nRow = 1;
                out->nColumn = 2;
            }
            unlock();
            return rc;
        }
    }
    const auto& last = parts.back();
    const ZTString log = statement.render();
    const int rc = runTable(ZTString(last.sql), &last.params, out, &log);
    unlock();
    return rc;
}

// Ends a statement sequence or a transaction in a known state; the caller
// holds the lock. With `rc` SQLITE_OK it runs `commit`. When `rc` or the
// commit failed (a reader of another connection still holds the file, say),
// it runs the `undo` steps whatever they say, and a unit begun in autocommit
// must end there: otherwise every later statement would run inside it
// uncommitted, so a plain ROLLBACK follows when it did not. A unit run inside
// a caller's own transaction leaves that transaction to its owner. Returns
// SQLITE_OK only when the commit ran; otherwise the first failure, its text
// in *message. A failed commit is never passed off as success.
int DataBase::endWork(bool wasAutocommit, int rc, const char* commit, std::initializer_list<const char*> undo,
                      ZTString* message) {
    if (rc == SQLITE_OK) {
        rc = execBound(ZTString(commit), Params{}, message);
        if (rc == SQLITE_OK) return rc;
    }
    ZTString ignored;
    for (const char* step : undo) {
        ZTPrintStream::printlnText(ZTString(step));
        execBound(ZTString(step), Params{}, &ignored);
    }
    if (db && wasAutocommit && !sqlite3_get_autocommit(db)) {
        ZTPrintStream::printlnText(ZTString("ROLLBACK;"));
        execBound(ZTString("ROLLBACK;"), Params{}, &ignored);
        if (!sqlite3_get_autocommit(db))
            ZTPrintStream::println("The connection stays inside a transaction after a failed %s", commit);
    }
    return rc;
}

ZTString DataBase::insertSQL(const SQLStatement& statement) {
    if (statement.empty()) return ZTString("");
    lock();
    ZTPrintStream::printlnText(statement.render());
    const bool several = statement.size() > 1;
    const bool wasAutocommit = db && sqlite3_get_autocommit(db);
    ZTString message;
    int rc = SQLITE_OK;
    if (several) rc = execBound(ZTString("SAVEPOINT orva_statement;"), Params{}, &message);
    for (size_t i = 0; rc == SQLITE_OK && i < statement.size(); ++i) {
        const SQLStatement::Part& p = statement.part(i);
        rc = execBound(ZTString(p.sql), p.params, &message);
        if (rc == SQLITE_OK && p.mustChange && sqlite3_changes(db) == 0) {
            rc = SQLITE_CONSTRAINT;
            message = "no row is as it was read";
        }
    }
    if (several)
        rc = endWork(wasAutocommit, rc, "RELEASE orva_statement;",
                     {"ROLLBACK TO orva_statement;", "RELEASE orva_statement;"}, &message);
    ZTString result("");
    if (rc != SQLITE_OK) {
        ZTPrintStream::println("%d -  %s", rc, message.cstr());
        result = errorText(message.cstr());
    }
    unlock();
    return result;
}

DataBase::Unit::Unit(DataBase& db) : db_(db) {
    db_.lock();
    wasAutocommit_ = db_.db && sqlite3_get_autocommit(db_.db);
    ZTString message;
    ZTPrintStream::printlnText(ZTString("SAVEPOINT orva_unit;"));
    began_ = db_.execBound(ZTString("SAVEPOINT orva_unit;"), Params{}, &message) == SQLITE_OK;
    if (!began_) ZTPrintStream::println("The unit could not begin: %s", message.cstr());
}

ZTString DataBase::Unit::commit() {
    if (!began_ || ended_) return errorText("the unit did not begin");
    ended_ = true;
    ZTString message;
    ZTPrintStream::printlnText(ZTString("RELEASE orva_unit;"));
    const int rc = db_.endWork(wasAutocommit_, SQLITE_OK, "RELEASE orva_unit;",
                               {"ROLLBACK TO orva_unit;", "RELEASE orva_unit;"}, &message);
    if (rc == SQLITE_OK) return ZTString("");
    ZTPrintStream::println("%d -  %s", rc, message.cstr());
    return errorText(message.cstr());
}

DataBase::Unit::~Unit() {
    if (began_ && !ended_) {
        ZTString message;
        db_.endWork(wasAutocommit_, SQLITE_ABORT, "RELEASE orva_unit;",
                    {"ROLLBACK TO orva_unit;", "RELEASE orva_unit;"}, &message);
    }
    db_.unlock();
}

bool DataBase::transaction(bool begin) {
    lock();
    bool ok = true;
    if (countTransaction.load() == 1) {
        // Ends the open transaction (an inner begin commits the outer work).
        ZTString message;
        ZTPrintStream::printlnText(ZTString("COMMIT;"));
        const int rc = endWork(true, SQLITE_OK, "COMMIT;", {"ROLLBACK;"}, &message);
        countTransaction.store(0);
        if (rc != SQLITE_OK) {
            ZTPrintStream::println("%d -  %s", rc, message.cstr());
            ok = false;
        }
    }
    if (begin) {
        ZTString message;
        ZTPrintStream::printlnText(ZTString("BEGIN TRANSACTION;"));
        const int rc = execBound(ZTString("BEGIN TRANSACTION;"), Params{}, &message);
        if (rc == SQLITE_OK) {
            countTransaction.store(1);
        } else {
            ZTPrintStream::println("%d -  %s", rc, message.cstr());
            ok = false;
        }
    }
    unlock();
    return ok;
}

int DataBase::getBlob(ZTString sql, ByteArray* out) {
    lock();
    int rc = SQLITE_MISUSE;
    for (int attempt = 0; db && attempt < kMaxSchemaRetries; ++attempt) {
        sqlite3_stmt* st = nullptr;
        // The legacy prepare: a schema change between prepare and step shows
        // up as SQLITE_SCHEMA from finalize, and the whole step is repeated.
        rc = sqlite3_prepare(db, sql.cstr(), sql.length(), &st, nullptr);
        if (rc != SQLITE_OK) break;
        if (st && sqlite3_step(st) == SQLITE_ROW && out) {
            const int n = sqlite3_column_bytes(st, 0);
            const void* bytes = sqlite3_column_blob(st, 0);
            out->setLength(n);
            if (n > 0 && bytes) out->setBytes(static_cast<const char*>(bytes), 0, 0, n);
        }
        rc = sqlite3_finalize(st);
        if (rc != SQLITE_SCHEMA) break;
    }
    unlock();
    return rc;
}

int DataBase::insertBlob(ZTString sql, ByteArray* data) {
    lock();
    endReadSpan();
    int rc = SQLITE_MISUSE;
    for (int attempt = 0; db && attempt < kMaxSchemaRetries; ++attempt) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare(db, sql.cstr(), sql.length(), &st, nullptr);
        if (rc != SQLITE_OK) break;
        if (!st) break;  // an empty statement text: nothing to store
        if (data && data->getArray())
            sqlite3_bind_blob(st, 1, data->getArray(), data->getLength(), SQLITE_STATIC);
        else
            sqlite3_bind_zeroblob(st, 1, 0);
        if (sqlite3_step(st) == SQLITE_ROW) {
            // A query is no blob statement.
            sqlite3_finalize(st);
            rc = SQLITE_MISUSE;
            break;
        }
        rc = sqlite3_finalize(st);
        if (rc != SQLITE_SCHEMA) break;
    }
    unlock();
    return rc;
}

void DataBase::freeBlob(unsigned char* buffer) { std::free(buffer); }

int DataBase::getLastInsertRow(ZTString table, ZTString query, ResultStruct* out) {
    const int64_t rowId = db ? sqlite3_last_insert_rowid(db) : 0;
    std::string sql;
    if (query.length() > 0) {
        if (!fillRowTemplate(query.str(), rowId, &sql)) {
            ZTPrintStream::println("getLastInsertRow: refused row query template");
            *out = ResultStruct();
            out->result = makeErrorTable("row query must hold exactly one integer conversion");
            if (out->result) {
                out->nRow = 1;
                out->nColumn = 2;
            }
            countNew.fetch_add(1);
            return SQLITE_ERROR;
        }
    } else {
        // A table name that is not a plain identifier is quoted, so it can
        // never carry SQL of its own.
        std::string name = table.str();
        if (!plainIdentifier(name)) name = orva::quoteIdentifier(name);
        sql = "SELECT * FROM " + name + " WHERE rowid=" + std::to_string(rowId) + ";";
    }
    return getTable(ZTString(sql), out);
}

void DataBase::insertReaction(int64_t eventId, reactionEvent* reaction) {
    if (!reaction) return;
    const std::string sql = "INSERT INTO Reakcje VALUES ('" + std::to_string(eventId) + "', ?, ?, '" +
                            std::to_string(reaction->getType()) + "', ?, ?, '" +
                            std::to_string(reaction->getNumber()) + "');";
    // The texts go in as they stand; an empty text is stored as '' (not NULL).
    auto text = [](const ZTString& t) { return t.isNull() ? ZTString("") : t; };
    lock();
    insertSQL(ZTString(sql), Params{text(reaction->getWhen().toString(Date::YYYY_MM_DD_hh_mm_ss)),
                                    text(reaction->getWho()), text(reaction->getDesc()),
                                    text(reaction->getDescEx())});
    unlock();
}

ZTString DataBase::getVersion() {
    ResultStruct r;
    getTable("SELECT version FROM config WHERE name='version';", &r);
    ZTString v;
    if (isErrorResult(r))
        v = "";
    else if (r.nRow == 0 || !r.result)
        v = "-";
    else
        v = r.result[r.nColumn] ? ZTString(r.result[r.nColumn]) : ZTString("");
    FreeTable(r.result);
    return v;
}

bool DataBase::testDB() {
    ResultStruct r;
    getTable("SELECT * FROM zdarzenie LIMIT 1;", &r);
    const bool ok = !isErrorResult(r);
    FreeTable(r.result);
    return ok;
}

int DataBase::dump(ZTString name) {
    if (!db) return orva::kDumpCannotOpen;
    return orva::dumpToFile(db, name.str(), installer ? stdout : nullptr);
}

int DataBase::shellExe(int argc, char** argv) { return orva::executeMain(argc, argv); }
