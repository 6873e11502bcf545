#pragma once
// The one generator of SQL text dumps of a database.
//
// A dump is a script that rebuilds the database when it is read back:
//   BEGIN TRANSACTION;
//   <CREATE statement of each table>;   (or a replacement line, see below)
//   INSERT INTO "T" VALUES(<quote() of each column>, ...);   one per row
//   <CREATE statement of each index, trigger and view>;
//   COMMIT;
// Every piece ends in a line feed. An infinite real is written 1e999 or
// -1e999, and a statement whose text ends in a "--" comment gets its ";" on a
// line of its own, so that every value and the rest of the script read back. `sqlite_sequence` is written as
// "DELETE FROM sqlite_sequence;" followed by its rows. A query that SQLite
// reports as corrupt is run once more in reverse rowid order, so that rows
// behind a damaged page are still recovered.
//
// The text goes to a DumpSink one piece at a time, so the same generator
// writes the plain dump file of DataBase::dump, the engine's ".dump" and the
// scrambled records of ".dumpx" (one record per piece).
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

// Receives the dump, one piece (one statement with its line feed) per call.
class DumpSink {
public:
    virtual ~DumpSink() = default;
    // False when the piece could not be written.
    virtual bool write(std::string_view piece) = 0;
};

// Writes the pieces as they are to a stdio file.
class PlainFileSink : public DumpSink {
public:
    explicit PlainFileSink(FILE* out) : out_(out) {}
    bool write(std::string_view piece) override;

private:
    FILE* out_;
};

// Writes each piece as one scrambled record (see writeDumpRecord).
class RecordFileSink : public DumpSink {
public:
    explicit RecordFileSink(FILE* out) : out_(out) {}
    bool write(std::string_view piece) override;

private:
    FILE* out_;
};

// Collects the pieces in memory (tests, small tools).
class StringSink : public DumpSink {
public:
    bool write(std::string_view piece) override {
        pieces.emplace_back(piece);
        return true;
    }
    std::string text() const;
    std::vector<std::string> pieces;
};

struct DumpOptions {
    // The engine's rules for SQLite's own tables and virtual tables:
    // "sqlite_stat1" becomes "ANALYZE sqlite_master;" (its rows follow), other
    // "sqlite_" tables except "sqlite_sequence" are left out, and a virtual
    // table is written as an insert into sqlite_master under
    // "PRAGMA writable_schema=ON;" (switched OFF again before COMMIT) without
    // rows. Without them (DataBase::dump) every table is written alike.
    bool shellRules = false;
    // Only the tables whose names match one of these LIKE patterns, with the
    // indexes, triggers and views that belong to them; empty: everything.
    std::vector<std::string> tablePatterns;
    // When set, each generated row query is printed here (followed by a blank
    // and a line feed) before it runs.
    FILE* echoRowQueries = nullptr;
};

struct DumpReport {
    int failedQueries = 0;     // queries that still failed after the retry
    bool writeFailed = false;  // the sink refused a piece
    std::string firstError;    // SQLite's message of the first failure
    bool ok() const { return failedQueries == 0 && !writeFailed; }
};

// Writes the whole dump, from "BEGIN TRANSACTION;" to "COMMIT;", to `sink`.
// A failed query does not stop the rest of the dump, but the report says so:
// a partial dump must never pass for a complete one.
DumpReport writeDump(sqlite3* db, DumpSink& sink, const DumpOptions& options = {});

// Result codes of dumpToFile.
enum DumpFileResult {
    kDumpOk = 0,
    kDumpCannotOpen = 1,   // nothing written
    kDumpQueryFailed = 2,  // file written, but some table or schema query failed
    kDumpWriteFailed = 3,  // a write, the flush or the close failed
};

// The plain dump of the whole database into `fileName` (created or emptied,
// no line-end translation). Returns a DumpFileResult: 0 only when every query
// succeeded and the file was written and closed.
int dumpToFile(sqlite3* db, const std::string& fileName, FILE* echoRowQueries = nullptr);

// Writes one scrambled dump record: the 4-byte big-endian length of the text,
// then the text passed through `xorcode` from key position 0 (the process key
// of the scrambled storage). Returns the number of text bytes written, or -1
// when the write failed.
int writeDumpRecord(FILE* out, const char* text, size_t length);

// The three bytes that open a scrambled dump file.
inline constexpr unsigned char kDumpRecordsMark[3] = {0xFD, 0xFF, 0x0A};

// A name as an SQL identifier between double quotes (inner quotes doubled).
std::string quoteIdentifier(std::string_view name);

}  // namespace orva
