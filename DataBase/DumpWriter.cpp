#include "DataBase/DumpWriter.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "DataBase/ScrambleVfs.h"

namespace orva {

namespace {

bool isCorrupt(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT; }

// A text as an SQL string literal's contents (single quotes doubled).
std::string escapeLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

// The literal of one column in a row query: quote(), except that an infinite
// real becomes 1e999 or -1e999, which read back as the same infinities
// (quote() writes Inf, which reads back as a column name), and that a text
// holding a NUL, which quote() would cut there, is written as its bytes,
// CAST(X'..' AS TEXT): it reads back whole, byte for byte (a conversion of
// the dump's code page passes it by, as it passes by a blob).
std::string valueLiteral(const std::string& column) {
    const std::string c = quoteIdentifier(column);
    return "CASE WHEN typeof(" + c + ") = 'text' AND instr(" + c + ", char(0)) > 0 THEN 'CAST(X''' || hex(" + c +
           ") || ''' AS TEXT)' WHEN typeof(" + c + ") != 'real' OR abs(" + c + ") < 9e999 THEN quote(" + c +
           ") WHEN " + c + " > 0 THEN '1e999' ELSE '-1e999' END ";
}

// True when the statement text ends inside a "--" comment, which would take
// in a ";" written after it.
bool endsInLineComment(const std::string& sql) {
    return !sqlite3_complete((sql + ";").c_str()) && sqlite3_complete((sql + "\n;").c_str());
}

const char* columnText(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : nullptr;
}

// Called for each row of a query; false stops the query and counts as a failure.
using RowFn = std::function<bool(sqlite3_stmt*)>;

enum class QueryOutcome { Done, Failed, Aborted };

// Runs `sql` once, `pattern` (when given) bound to its one parameter.
QueryOutcome runOnce(sqlite3* db, const std::string& sql, const std::string* pattern, const RowFn& onRow,
                     int* rc, std::string* error) {
    sqlite3_stmt* st = nullptr;
    *rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (*rc != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return QueryOutcome::Failed;
    }
    if (pattern) sqlite3_bind_text(st, 1, pattern->c_str(), -1, SQLITE_TRANSIENT);
    QueryOutcome outcome = QueryOutcome::Done;
    for (;;) {
        int s = sqlite3_step(st);
        if (s == SQLITE_ROW) {
            if (!onRow(st)) {
                outcome = QueryOutcome::Aborted;
                break;
            }
            continue;
        }
        if (s != SQLITE_DONE) {
            *rc = s;
            *error = sqlite3_errmsg(db);
            outcome = QueryOutcome::Failed;
        }
        break;
    }
    sqlite3_finalize(st);
    return outcome;
}

class Generator {
public:
    Generator(sqlite3* db, DumpSink& sink, const DumpOptions& options)
        : db_(db), sink_(sink), options_(options) {}

    DumpReport run() {
        put("BEGIN TRANSACTION;\n");
        if (options_.tablePatterns.empty()) {
            query("SELECT name, type, sql FROM sqlite_master WHERE sql NOT NULL AND type=='table'", nullptr,
                  [this](sqlite3_stmt* st) { return schemaRow(st); });
            query("SELECT name, type, sql FROM sqlite_master WHERE sql NOT NULL AND type!='table' AND type!='meta'",
                  nullptr, [this](sqlite3_stmt* st) { return schemaRow(st); });
        } else {
            for (const std::string& pattern : options_.tablePatterns) {
                query("SELECT name, type, sql FROM sqlite_master WHERE tbl_name LIKE ?1 AND type=='table' AND sql "
                      "NOT NULL",
                      &pattern, [this](sqlite3_stmt* st) { return schemaRow(st); });
                query("SELECT name, type, sql FROM sqlite_master WHERE sql NOT NULL AND type!='table' AND "
                      "type!='meta' AND tbl_name LIKE ?1",
                      &pattern, [this](sqlite3_stmt* st) { return schemaRow(st); });
            }
        }
        if (writableSchema_) put("PRAGMA writable_schema=OFF;\n");
        put("COMMIT;\n");
        return report_;
    }

private:
    void put(std::string_view piece) {
        if (!sink_.write(piece)) report_.writeFailed = true;
    }

    void fail(const std::string& error) {
        if (report_.failedQueries++ == 0) report_.firstError = error;
    }

    // Runs a query over its rows; once more in reverse rowid order when
    // SQLite finds the database corrupt. A failure that remains is reported.
    void query(const std::string& sql, const std::string* pattern, const RowFn& onRow) {
        int rc = SQLITE_OK;
        std::string error;
        QueryOutcome outcome = runOnce(db_, sql, pattern, onRow, &rc, &error);
        if (outcome == QueryOutcome::Failed && isCorrupt(rc)) {
            outcome = runOnce(db_, sql + " ORDER BY rowid DESC", pattern, onRow, &rc, &error);
        }
        // An aborted query has been reported by the row handler that stopped it.
        if (outcome == QueryOutcome::Failed) fail(error);
    }

    // One row (name, type, sql) of sqlite_master.
    bool schemaRow(sqlite3_stmt* st) {
        if (sqlite3_column_count(st) != 3) {
            fail("schema query gave an unexpected number of columns");
            return false;
        }
        const char* name = columnText(st, 0);
        const char* type = columnText(st, 1);
        const char* sql = columnText(st, 2);
        if (!name || !type || !sql) return true;
        std::string table = name;

        if (table == "sqlite_sequence") {
            put("DELETE FROM sqlite_sequence;\n");
        } else if (options_.shellRules && table == "sqlite_stat1") {
            put("ANALYZE sqlite_master;\n");
        } else if (options_.shellRules && table.rfind("sqlite_", 0) == 0) {
            return true;
        } else if (options_.shellRules && std::strncmp(sql, "CREATE VIRTUAL TABLE", 20) == 0) {
            if (!writableSchema_) {
                put("PRAGMA writable_schema=ON;\n");
                writableSchema_ = true;
            }
            char* ins = sqlite3_mprintf(
                "INSERT INTO sqlite_master(type,name,tbl_name,rootpage,sql)VALUES('table','%q','%q',0,'%q');", name,
                name, sql);
            if (!ins) {
                fail("out of memory");
                return false;
            }
            std::string line = ins;
            sqlite3_free(ins);
            line.push_back('\n');
            put(line);
            return true;
        } else {
            std::string stmt = sql;
            stmt += endsInLineComment(stmt) ? "\n;\n" : ";\n";
            put(stmt);
        }

        if (std::strcmp(type, "table") != 0) return true;
        return tableRows(table);
    }

    // Writes one INSERT per row of `table`. False when its columns cannot be
    // read: then the rest of the schema query is not visited.
    bool tableRows(const std::string& table) {
        std::vector<std::string> columns;
        std::string pragma = "PRAGMA table_info(" + quoteIdentifier(table) + ");";
        int rc = SQLITE_OK;
        std::string error;
        QueryOutcome outcome = runOnce(
            db_, pragma, nullptr,
            [&columns](sqlite3_stmt* st) {
                const char* col = columnText(st, 1);
                columns.emplace_back(col ? col : "");
                return true;
            },
            &rc, &error);
        if (outcome != QueryOutcome::Done || columns.empty()) {
            fail(error.empty() ? "no columns for table " + table : error);
            return false;
        }

        std::string q = "SELECT 'INSERT INTO ' || '" + escapeLiteral(quoteIdentifier(table)) + "' || ' VALUES(' || ";
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i) q += "|| ', ' || ";
            q += valueLiteral(columns[i]);
        }
        q += "|| ')' FROM  " + quoteIdentifier(table);

        if (options_.echoRowQueries) std::fprintf(options_.echoRowQueries, "%s \n", q.c_str());
        query(q, nullptr, [this](sqlite3_stmt* st) {
            const char* text = columnText(st, 0);
            std::string line = text ? text : "";
            line += ";\n";
            put(line);
            return true;
        });
        return true;
    }

    sqlite3* db_;
    DumpSink& sink_;
    const DumpOptions& options_;
    DumpReport report_;
    bool writableSchema_ = false;
};

}  // namespace

bool PlainFileSink::write(std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out_) == piece.size();
}

bool RecordFileSink::write(std::string_view piece) {
    return writeDumpRecord(out_, piece.data(), piece.size()) >= 0;
}

std::string StringSink::text() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

int writeDumpRecord(FILE* out, const char* text, size_t length) {
    if (length > 0x7FFFFFFFu) return -1;
    const uint32_t n = static_cast<uint32_t>(length);
    const unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (std::fwrite(head, 1, 4, out) != 4) return -1;
    if (length == 0) return 0;
    std::vector<char> buf(text, text + length);
    xorcode(buf.data(), static_cast<int>(length), buf.data());
    if (std::fwrite(buf.data(), 1, length, out) != length) return -1;
    return static_cast<int>(length);
}

DumpReport writeDump(sqlite3* db, DumpSink& sink, const DumpOptions& options) {
    Generator g(db, sink, options);
    return g.run();
}

int dumpToFile(sqlite3* db, const std::string& fileName, FILE* echoRowQueries) {
    FILE* f = std::fopen(fileName.c_str(), "wb");
    if (!f) return kDumpCannotOpen;
    PlainFileSink sink(f);
    DumpOptions options;
    options.echoRowQueries = echoRowQueries;
    DumpReport report = writeDump(db, sink, options);
    bool closed = std::fflush(f) == 0;
    closed = std::fclose(f) == 0 && closed;
    if (report.writeFailed || !closed) return kDumpWriteFailed;
    if (report.failedQueries) return kDumpQueryFailed;
    return kDumpOk;
}

}  // namespace orva
