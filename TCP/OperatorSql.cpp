#include "TCP/OperatorSql.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <utility>

#include "DataBase/DumpWriter.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CText.h"
#include "TCP/ClientLimits.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/Settings.h"

namespace {

// The bytes of every result alive now.
std::atomic<int64_t> resultBytes{0};
// A large result is gone whose free pages have not been given back yet.
std::atomic<bool> releasePending{false};

// Counts `bytes` more against the total: false, counting nothing, when the
// total would pass `limit`.
bool reserveResult(int64_t bytes, int64_t limit) {
    if (resultBytes.fetch_add(bytes) + bytes <= limit) return true;
    resultBytes.fetch_sub(bytes);
    return false;
}
// A block of n bytes from the C allocator: its 8-byte header, rounded up to
// 16 bytes, and never less than 32 (glibc's malloc).
constexpr int64_t heapBlock(int64_t n) { return std::max<int64_t>(32, (n + 8 + 15) / 16 * 16); }
// A result's cells stand in a deque, whose blocks hold 512 bytes of them.
using Cell = std::optional<std::string>;
constexpr int64_t kCellsPerBlock = std::max<int64_t>(1, 512 / static_cast<int64_t>(sizeof(Cell)));
constexpr int64_t kSlotCost =
    (heapBlock(kCellsPerBlock * static_cast<int64_t>(sizeof(Cell))) + kCellsPerBlock - 1) / kCellsPerBlock +
    static_cast<int64_t>(sizeof(char*));
// The longest text a string keeps inside itself.
const size_t kInPlaceBytes = std::string().capacity();

// Room above the upload cap, so that a blob of exactly the cap still fits
// in the statement that stores it.
const int64_t kLengthMargin = 1024 * 1024;
// Virtual machine steps between two looks at the clock.
const int kProgressSteps = 1000;

// Functions that load code or hand out pointers.
const char* const kDeniedFunctions[] = {"load_extension", "fts3_tokenizer"};

const char* const kReadablePragmas[] = {"table_info",   "table_xinfo",    "index_list",
                                        "index_info",   "index_xinfo",    "foreign_key_list"};

// The text after blanks, semicolons and comments.
const char* skipBlank(const char* p, const char* end) {
    while (p < end) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
            while (p < end && *p != '\n') ++p;
        } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
            const char* close = p + 2;
            while (close + 1 < end && !(close[0] == '*' && close[1] == '/')) ++close;
            p = close + 1 < end ? close + 2 : end;
        } else {
            break;
        }
    }
    return p;
}

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the next statement of the text begins with the keyword.
bool startsWithKeyword(const char* p, const char* end, const char* keyword) {
    p = skipBlank(p, end);
    const size_t n = std::strlen(keyword);
    if (static_cast<size_t>(end - p) < n || strncasecmp(p, keyword, n) != 0) return false;
    return p + n == end || !identifierChar(p[n]);
}

bool isSchemaChange(int code) {
    switch (code) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            return true;
        default:
            return false;
    }
}

// The table an authorizer call names, for the audit line; null for none.
const char* tableOf(int code, const char* arg1, const char* arg2) {
    switch (code) {
        case SQLITE_READ:
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_CREATE_TABLE:
        case SQLITE_DROP_TABLE:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
            return arg1;
        case SQLITE_CREATE_INDEX:
        case SQLITE_DROP_INDEX:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_ALTER_TABLE:
            return arg2;
        default:
            return nullptr;
    }
}

// The session this thread serves, if any (OperatorSql::Session).
thread_local const OperatorSql::Session* session = nullptr;

}  // namespace

OperatorSql::Session::Session(OperatorGate::Gone ended) : gone(std::move(ended)), outer_(session) { session = this; }

OperatorSql::Session::~Session() { session = outer_; }

// One command's hold of the database: the lock, the guards on the shared
// connection, the transaction rule and the audit line, from construction to
// destruction.
class OperatorSql::Run {
public:
    Run(DataBase* base, const std::string& login, const char* word, Outcome* out)
        : base_(base), login_(login), word_(word), out_(out) {
        locked_ = base_->lockForOperator(session ? session->gone : OperatorGate::Gone());
        if (!locked_) {
            refuse(kSessionEnded);
            return;
        }
        db_ = base_->handle();
        if (!db_) return;
        deadline_ = orva::Clock::ticksMs() + orva::Settings::get().timingMs("operator_sql_limit");
        maxRows_ = orva::Settings::get().limit("max_select_rows");
        maxBytes_ = orva::Settings::get().limit("max_select_bytes");
        maxTotalBytes_ = orva::Settings::get().limit("max_select_total_bytes");
        const int64_t length = orva::client::maxUploadBytes() + kLengthMargin;
        oldLength_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<int64_t>(length, INT32_MAX)));
        schemaChanges_ = orva::Settings::get().operatorSchemaChanges;
        ownsTransaction_ = sqlite3_get_autocommit(db_) != 0;
        sqlite3_set_authorizer(db_, &Run::authorize, this);
        sqlite3_progress_handler(db_, kProgressSteps, &Run::progress, this);
        base_->setStatementDeadline(std::max<int64_t>(deadline_, 1));
    }

    ~Run() {
        if (db_) {
            base_->setStatementDeadline(0);
            sqlite3_progress_handler(db_, 0, nullptr, nullptr);
            sqlite3_set_authorizer(db_, nullptr, nullptr);
            closeTransaction();
            sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, oldLength_);
        }
        if (locked_) base_->unlock();
        std::string tables;
        for (const std::string& t : tables_) tables += (tables.empty() ? "" : ",") + t;
        std::string verdict = "ok";
        if (out_->status == Status::SqlError) verdict = "sql error";
        if (out_->status == Status::Refused) verdict = "refused: " + out_->message;
        ZTPrintStream::println("Operator SQL %s %s [%s]: %s", login_.c_str(), word_, tables.c_str(), verdict.c_str());
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool connected() {
        if (!locked_) return false;
        if (!db_) return sqlError("no database connection");
        return true;
    }
    sqlite3* db() const { return db_; }

    // What a statement does with its rows.
    enum class Collect { None, Rows, Blob };
    struct Spec {
        bool oneStatement = false;
        bool readOnly = false;
        Collect collect = Collect::None;
        const std::string* blobParam = nullptr;
    };

    // Runs the statements of the text in order, stopping at the first
    // failure; false after a failure (recorded in the outcome).
    bool run(const std::string& sql, const Spec& spec) {
        const char* p = sql.c_str();
        const char* end = p + sql.size();
        while (skipBlank(p, end) < end) {
            // The progress handler only looks at the clock inside a
            // statement: a text of many short ones is cut here.
            if (pastLimit()) return refuse(kInterrupted);
            if (startsWithKeyword(p, end, "VACUUM")) return refuse(kNotAuthorized);
            sqlite3_stmt* st = nullptr;
            const char* tail = nullptr;
            denied_ = false;
            writesEvents_ = false;
            changesSchema_ = false;
            // The length counts the closing zero: without it SQLite copies
            // the rest of the text for every statement.
            int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p) + 1, &st, &tail);
            if (rc != SQLITE_OK) {
                if (denied_ || rc == SQLITE_AUTH) return refuse(kNotAuthorized);
                if (rc == SQLITE_INTERRUPT) return refuse(kInterrupted);
                return sqlError(sqlite3_errmsg(db_));
            }
            if (!tail || tail <= p || tail > end) tail = end;
            if (!st) {
                p = tail;
                continue;
            }
            // A statement that stores or changes events runs inside a
            // savepoint, so that an id past kHighestOperatorEventId is
            // taken back before anything else sees it.
            int64_t highestBefore = 0;
            const bool guarded =
                writesEvents_ && exec("SAVEPOINT orva_event_ids;") && highestEventId(&highestBefore);
            if (writesEvents_ && !guarded) {
                sqlite3_finalize(st);
                if (!sqlite3_get_autocommit(db_))
                    sqlite3_exec(db_, "ROLLBACK TO orva_event_ids; RELEASE orva_event_ids;", nullptr, nullptr, nullptr);
                return false;
            }
            bool ok = step(st, tail, end, spec);
            sqlite3_finalize(st);
            if (guarded) ok = keepEventIds(ok, highestBefore);
            if (!ok) return false;
            if (spec.oneStatement) break;
            p = tail;
        }
        return true;
    }

    // Commits a transaction this command opened and left open; rolls it back
    // when the commit fails, and then the command has failed.
    void closeTransaction() {
        if (!ownsTransaction_ || sqlite3_get_autocommit(db_)) return;
        char* err = nullptr;
        if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string message = err ? err : sqlite3_errmsg(db_);
            sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
            if (out_->status == Status::Ok) sqlError(message);
            // What ran is gone again: the answer is the failure, not a row.
            out_->statementsRan = false;
        }
        sqlite3_free(err);
    }

    // The highest event id stored now (0 with none); false, recorded as
    // an SQL error, when it cannot be read. It reads the schema's own table,
    // never a temporary one of that name.
    bool highestEventId(int64_t* id) {
        sqlite3_stmt* st = nullptr;
        const bool ok = sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM main.Zdarzenie;", -1, &st,
                                           nullptr) == SQLITE_OK &&
                        sqlite3_step(st) == SQLITE_ROW;
        if (ok) *id = sqlite3_column_int64(st, 0);
        else if (out_->status == Status::Ok) sqlError(sqlite3_errmsg(db_));
        sqlite3_finalize(st);
        return ok;
    }

    // Ends the savepoint of a statement that wrote events: kept when the
    // statement succeeded and did not raise the highest event id
    // (`highestBefore` before it) past the operators' bound; otherwise the
    // statement is taken back, and with a refusal for the id so is the
    // transaction this command holds open. An id already past the bound
    // (the event road's own numbering may pass it) does not stop operators
    // changing events, only raising the highest further.
    bool keepEventIds(bool ok, int64_t highestBefore) {
        bool tooHigh = false;
        int64_t highest = 0;
        if (ok) {
            ok = highestEventId(&highest);
            tooHigh = ok && highest > kHighestOperatorEventId && highest > highestBefore;
        }
        if (ok && !tooHigh) return exec("RELEASE orva_event_ids;");
        sqlite3_exec(db_, "ROLLBACK TO orva_event_ids; RELEASE orva_event_ids;", nullptr, nullptr, nullptr);
        if (!tooHigh) return false;
        if (ownsTransaction_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        out_->statementsRan = false;
        return refuse(kEventIdTooHigh);
    }

    // Begins the transaction of a long text.
    bool begin() {
        if (sqlite3_exec(db_, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
            return sqlError(sqlite3_errmsg(db_));
        return true;
    }

    bool exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        return sqlError(sqlite3_errmsg(db_));
    }

    bool refuse(const std::string& reason) {
        out_->status = Status::Refused;
        out_->message = reason;
        return false;
    }
    bool sqlError(const std::string& message) {
        out_->status = Status::SqlError;
        out_->message = message;
        return false;
    }

    // Whether a statement of this command inserts into `table` (any case).
    bool insertedInto(const std::string& table) const {
        return std::any_of(insertedInto_.begin(), insertedInto_.end(),
                           [&](const std::string& t) { return strcasecmp(t.c_str(), table.c_str()) == 0; });
    }

private:
    bool step(sqlite3_stmt* st, const char* tail, const char* end, const Spec& spec) {
        if (spec.oneStatement && skipBlank(tail, end) < end) return refuse(kOneStatement);
        if (spec.readOnly && !sqlite3_stmt_readonly(st)) return refuse(kChangesDatabase);
        if (spec.blobParam) {
            const std::string& data = *spec.blobParam;
            // An empty blob is stored as a blob of no bytes, not as NULL.
            const int rc = data.empty() ? sqlite3_bind_zeroblob(st, 1, 0)
                                        : sqlite3_bind_blob64(st, 1, data.data(), data.size(), SQLITE_STATIC);
            if (rc != SQLITE_OK) return sqlError(sqlite3_errmsg(db_));
        }
        Rows& rows = out_->rows;
        rows.base_ = base_;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (spec.collect == Collect::Blob) {
                const void* bytes = sqlite3_column_blob(st, 0);
                const int n = sqlite3_column_bytes(st, 0);
                out_->blob.assign(bytes ? static_cast<const char*>(bytes) : "", bytes ? static_cast<size_t>(n) : 0);
                return true;
            }
            if (spec.collect != Collect::Rows) continue;
            if (rows.nRow_ >= maxRows_)
                return refuse("more than " + std::to_string(maxRows_) + " rows");
            const int cols = sqlite3_column_count(st);
            if (rows.nRow_ == 0) rows.nColumn_ = cols;
            // The row's cost is counted before any of it is copied: a NULL
            // cell costs as much as its slot, not nothing.
            const int columns = rows.nColumn_;
            int64_t cost = 0;
            texts_.assign(static_cast<size_t>(columns), nullptr);
            for (int i = 0; i < columns; ++i) {
                if (i < cols) texts_[static_cast<size_t>(i)] = sqlite3_column_text(st, i);
                const unsigned char* text = texts_[static_cast<size_t>(i)];
                cost += cellCost(text, text ? static_cast<size_t>(sqlite3_column_bytes(st, i)) : 0);
            }
            if (rows.nRow_ == 0)
                for (int i = 0; i < cols; ++i) {
                    const char* name = sqlite3_column_name(st, i);
                    cost += cellCost("", name ? std::strlen(name) : 0);
                }
            // The page the row falls on is built as one text while the
            // workstation reads it (CText::GetTextFromTable): the largest
            // such text counts against the total with the cells.
            if (rows.nRow_ % CText::kPageRows == 0) pageText_ = 2;  // "$$"
            pageText_ += 2;                                        // "##"
            for (int i = 0; i < columns; ++i) {
                const unsigned char* text = texts_[static_cast<size_t>(i)];
                // A cell's text ends at its first zero byte.
                pageText_ += (text ? ::strnlen(reinterpret_cast<const char*>(text),
                                               static_cast<size_t>(sqlite3_column_bytes(st, i)))
                                   : 0) +
                             2;  // "||"
            }
            const int64_t page = std::max<int64_t>(0, textCost(static_cast<size_t>(pageText_)) - rows.page_);
            if (rows.reserved_ - rows.page_ + cost > maxBytes_ || !reserveResult(cost + page, maxTotalBytes_))
                return refuse("more than " + std::to_string(maxBytes_) + " bytes");
            rows.reserved_ += cost + page;
            rows.page_ += page;
            if (rows.nRow_ == 0)
                for (int i = 0; i < cols; ++i) {
                    const char* name = sqlite3_column_name(st, i);
                    rows.cells_.emplace_back(std::string(name ? name : ""));
                }
            for (int i = 0; i < columns; ++i) {
                const unsigned char* text = texts_[static_cast<size_t>(i)];
                if (text)
                    rows.cells_.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                         static_cast<size_t>(sqlite3_column_bytes(st, i))));
                else
                    rows.cells_.emplace_back(std::nullopt);
            }
            ++rows.nRow_;
        }
        if (rc == SQLITE_DONE) return true;
        if (rc == SQLITE_INTERRUPT) return refuse(kInterrupted);
        if (rc == SQLITE_AUTH) return refuse(kNotAuthorized);
        return sqlError(sqlite3_errmsg(db_));
    }

    static int authorize(void* self, int code, const char* arg1, const char* arg2, const char* database,
                         const char*) {
        Run* run = static_cast<Run*>(self);
        bool allowed = true;
        if (code == SQLITE_ATTACH || code == SQLITE_DETACH) {
            allowed = false;
        } else if (code == SQLITE_FUNCTION) {
            allowed = !arg2 || std::none_of(std::begin(kDeniedFunctions), std::end(kDeniedFunctions),
                                            [&](const char* f) { return strcasecmp(arg2, f) == 0; });
        } else if (code == SQLITE_PRAGMA) {
            allowed = arg1 && std::any_of(std::begin(kReadablePragmas), std::end(kReadablePragmas),
                                          [&](const char* p) { return strcasecmp(arg1, p) == 0; });
        } else if (isSchemaChange(code)) {
            allowed = run->schemaChanges_;
            run->changesSchema_ = true;
        } else if ((code == SQLITE_INSERT || code == SQLITE_UPDATE || code == SQLITE_DELETE) && arg1 &&
                   strcasecmp(arg1, "sqlite_sequence") == 0 && !run->changesSchema_) {
            // The numbering of the tables' new rows (kept by SQLite itself,
            // and by a schema change for its table): set to the largest id,
            // every later insert without an id would fail.
            allowed = false;
        }
        if (const char* table = tableOf(code, arg1, arg2); table && strncasecmp(table, "sqlite_", 7) != 0) {
            if (std::find(run->tables_.begin(), run->tables_.end(), table) == run->tables_.end())
                run->tables_.emplace_back(table);
            if (code == SQLITE_INSERT) run->insertedInto_.emplace_back(table);
            if ((code == SQLITE_INSERT || code == SQLITE_UPDATE) && strcasecmp(table, "Zdarzenie") == 0 &&
                (!database || strcasecmp(database, "main") == 0))
                run->writesEvents_ = true;
        }
        // A delete of every row would otherwise clear the table in one step,
        // inside which the time limit is never looked at; row by row it is
        // cut at the limit like any other statement.
        // (Dropping a table asks for the delete of its row of the schema
        // and then of its rows, and would be skipped by the answer that
        // turns the one step off.)
        if (allowed && code == SQLITE_DELETE && !run->changesSchema_ && arg1 && strncasecmp(arg1, "sqlite_", 7) != 0)
            return SQLITE_IGNORE;
        if (allowed) return SQLITE_OK;
        run->denied_ = true;
        return SQLITE_DENY;
    }

    // Past the time limit, or the orderly end of the process has begun,
    // whose last writes must not wait for the statement.
    bool pastLimit() const { return orva::Clock::ticksMs() > deadline_ || base_->operatorStatementsEnded(); }
    static int progress(void* self) { return static_cast<Run*>(self)->pastLimit() ? 1 : 0; }

    DataBase* base_;
    bool locked_ = false;
    const std::string& login_;
    const char* word_;
    Outcome* out_;
    sqlite3* db_ = nullptr;
    int64_t deadline_ = 0;
    int64_t maxRows_ = 0;
    int64_t maxBytes_ = 0;
    int64_t maxTotalBytes_ = 0;
    std::vector<const unsigned char*> texts_;  // one row's cells, while it is copied
    int64_t pageText_ = 0;                      // the record text of the page being collected
    int oldLength_ = 0;
    bool schemaChanges_ = false;
    bool ownsTransaction_ = false;
    bool denied_ = false;
    bool writesEvents_ = false;  // the statement being prepared inserts into or updates Zdarzenie
    bool changesSchema_ = false;  // the statement being prepared creates, drops or alters
    std::vector<std::string> tables_;
    std::vector<std::string> insertedInto_;
};

OperatorSql::Rows::Rows(Rows&& other)
    : cells_(std::move(other.cells_)),
      pointers_(std::move(other.pointers_)),
      nRow_(std::exchange(other.nRow_, 0)),
      nColumn_(std::exchange(other.nColumn_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      page_(std::exchange(other.page_, 0)),
      base_(other.base_) {}

OperatorSql::Rows& OperatorSql::Rows::operator=(Rows&& other) {
    if (this == &other) return *this;
    resultBytes.fetch_sub(reserved_);
    cells_ = std::move(other.cells_);
    pointers_ = std::move(other.pointers_);
    nRow_ = std::exchange(other.nRow_, 0);
    nColumn_ = std::exchange(other.nColumn_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    page_ = std::exchange(other.page_, 0);
    base_ = other.base_;
    return *this;
}

OperatorSql::Rows::~Rows() {
    resultBytes.fetch_sub(reserved_);
    if (reserved_ >= kReleaseAfterBytes) {
        // The cells go first, so that their pages are among those given back.
        cells_.clear();
        cells_.shrink_to_fit();
        std::vector<char*>().swap(pointers_);
        releasePending.store(true);
    }
    // Giving pages back locks each arena of the allocator in turn: never
    // while a thread holding the database could wait for it.
    if (base_ && releasePending.load() && base_->isIdle() && releasePending.exchange(false))
        orva::releaseFreedMemory();
}

int64_t OperatorSql::resultBytesInUse() { return resultBytes.load(); }

int64_t OperatorSql::cellCost(const void* text, size_t bytes) {
    if (!text || bytes <= kInPlaceBytes) return kSlotCost;
    return kSlotCost + textCost(bytes);
}

int64_t OperatorSql::textCost(size_t bytes) { return heapBlock(static_cast<int64_t>(bytes) + 1); }

const std::optional<std::string>& OperatorSql::Rows::cell(int row, int col) const {
    return cells_.at(static_cast<size_t>((row + 1) * nColumn_ + col));
}

DataBase::ResultStruct OperatorSql::Rows::view() {
    DataBase::ResultStruct r;
    if (nRow_ == 0) return r;
    pointers_.clear();
    pointers_.reserve(cells_.size());
    for (auto& c : cells_) pointers_.push_back(c ? c->data() : nullptr);
    r.result = pointers_.data();
    r.nRow = nRow_;
    r.nColumn = nColumn_;
    return r;
}

std::string OperatorSql::Outcome::errorText() const {
    if (ok()) return "";
    return "##SQLITE3_ERROR||" + message + "||$$";
}

DataBase::ResultStruct OperatorSql::Outcome::table() {
    if (ok()) return rows.view();
    error_ = Rows();
    error_.cells_ = {std::string(), std::string(), std::string("SQLITE3_ERROR"), message};
    error_.nRow_ = 1;
    error_.nColumn_ = 2;
    return error_.view();
}

OperatorSql::OperatorSql(DataBase* db, std::string login) : db_(db), login_(std::move(login)) {}

// Each command runs its body on one Run; the outcome is returned only after
// the Run has ended, since its end (the commit of an open transaction) may
// still turn success into failure.
template <typename Body>
OperatorSql::Outcome OperatorSql::command(const char* word, Body body) {
    Outcome out;
    {
        Run run(db_, login_, word, &out);
        if (run.connected()) body(run, out);
    }
    // A refused or failed result is refused whole.
    if (!out.ok()) {
        out.rows = Rows();
        out.blob.clear();
    }
    return out;
}

OperatorSql::Outcome OperatorSql::select(const std::string& sql) {
    return command("SELECT", [&](Run& run, Outcome& out) {
        out.statementsRan = run.run(sql, {.oneStatement = true, .readOnly = true, .collect = Run::Collect::Rows});
    });
}

OperatorSql::Outcome OperatorSql::execute(const char* word, const std::string& sql, bool longTextTransaction) {
    return command(word, [&](Run& run, Outcome& out) {
        if (longTextTransaction && sql.size() > kLongText && !run.begin()) return;
        out.statementsRan = run.run(sql, {});
    });
}

OperatorSql::Outcome OperatorSql::insertReturning(const char* word, const std::string& sql, const std::string& table,
                                                  const std::string& rowQuery, bool longTextTransaction,
                                                  bool oneStatement) {
    return command(word, [&](Run& run, Outcome& out) {
        sqlite3* h = run.db();
        const sqlite3_int64 before = sqlite3_last_insert_rowid(h);
        if (longTextTransaction && sql.size() > kLongText && !run.begin()) return;
        if (!run.run(sql, {.oneStatement = oneStatement})) return;
        // What ran is kept before the row is read, so the row sent back is
        // one that stays.
        run.closeTransaction();
        if (!out.ok()) return;
        out.statementsRan = true;
        const sqlite3_int64 rowId = sqlite3_last_insert_rowid(h);
        // Nothing inserted: the last row id is another insert's (possibly
        // another thread's), so there is no row of this command to send.
        if (rowId == before) return;

        std::string name;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE;", -1,
                               &st, nullptr) != SQLITE_OK) {
            run.sqlError(sqlite3_errmsg(h));
            return;
        }
        sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (name.empty()) {
            run.sqlError("no such table: " + table);
            return;
        }
        // The new row id is the table's own only when the text inserted into
        // it; an insert into another table would send back an unrelated row.
        if (!run.insertedInto(name)) return;
        std::string query;
        if (rowQuery.empty()) {
            query = "SELECT * FROM " + orva::quoteIdentifier(name) + " WHERE rowid=" + std::to_string(rowId) + ";";
        } else if (!DataBase::fillRowTemplate(rowQuery, rowId, &query)) {
            run.refuse(kRowQuery);
            return;
        }
        run.run(query, {.oneStatement = true, .readOnly = true, .collect = Run::Collect::Rows});
    });
}

OperatorSql::Outcome OperatorSql::selectBlob(const std::string& sql) {
    return command("SELECTFILE", [&](Run& run, Outcome& out) {
        out.statementsRan = run.run(sql, {.oneStatement = true, .readOnly = true, .collect = Run::Collect::Blob});
    });
}

OperatorSql::Outcome OperatorSql::insertBlob(const std::string& sql, const std::string& data) {
    return command("INSERTFILE", [&](Run& run, Outcome& out) {
        out.statementsRan = run.run(sql, {.oneStatement = true, .blobParam = &data});
    });
}
