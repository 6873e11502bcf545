/*
 * Builds a scrambled SQLite database for a test from the installation's SQL scripts, and runs
 * statements and queries against it. readList reads the script names out of start.sql, scripts
 * turns them into paths, and runScripts executes them on a template file. That template is built
 * at most once per script list under g_templateMutex and cached in g_templates; build then copies
 * it into the test's own directory. Every exec, query and scalar opens its own connection through
 * openConnection and closes it through Connection, so no connection outlives a call.
 */
#include "support/TestDatabase.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "DataBase/NewDatabase.h"
#include "DataBase/ScrambleVfs.h"

namespace orva::test {

namespace {

// Closes a connection when leaving the scope.
struct Connection {
    // May be null; the destructor also runs when an exception leaves the scope, so a handle whose
    // open failed is still closed.
    sqlite3* db;
    ~Connection() { sqlite3_close(db); }
};

// With no handle there is no SQLite message to read, so the text "no connection" stands in its
// place.
std::runtime_error sqlError(sqlite3* db, const std::string& what) {
    return std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

// Prepares one statement and binds the texts in order.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw sqlError(db, "prepare \"" + sql + "\"");
    // SQLite numbers parameters from 1, so params[0] binds to the first "?". SQLITE_TRANSIENT
    // makes SQLite copy each text, so the strings need not outlive the statement.
    for (size_t i = 0; i < params.size(); ++i) {
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    return st;
}

// The lines '.read "name" ' of start.sql give the script names.
std::vector<std::string> readList(const std::string& dir) {
    std::string text = readFile(dir + "/start.sql");
    // readFile gives "" for a missing file, so an empty start.sql is reported as unreadable too.
    if (text.empty()) throw std::runtime_error("cannot read " + dir + "/start.sql");
    std::vector<std::string> names;
    size_t pos = 0;
    // For the text `.read "a.sql"` followed by `.read "b.sql"`, each pass takes the text between
    // the first two quotes after ".read", giving "a.sql" and then "b.sql". Scanning resumes after
    // the closing quote. A ".read" with no pair of quotes after it throws.
    while ((pos = text.find(".read", pos)) != std::string::npos) {
        size_t open = text.find('"', pos);
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos) throw std::runtime_error("malformed start.sql");
        names.push_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return names;
}

// Running the scripts takes a while; each test program runs them once per
// script list and copies the finished file (its scrambling depends only on
// the key and the byte positions, so a copy opens with the same key).
std::mutex g_templateMutex;
// Maps the military flag to the path of its finished template; an entry is added only after all of
// that list's scripts have run.
std::map<bool, std::string> g_templates;

TempDir& templateDir() {
    // A function-local static, so the template directory and its files stay until the program
    // exits, when TempDir removes them.
    static TempDir dir;
    return dir;
}

void runScripts(sqlite3* db, bool military) {
    // Only the finished file matters; skip the disk syncs while building.
    sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    // Scripts run in list order, with military.sql last when asked for; the first failing script
    // throws and stops the build.
    for (const std::string& script : TestDatabase::scripts(military)) {
        TestDatabase::execOn(db, readFile(script), "script " + script);
    }
}

}  // namespace

TestDatabase::TestDatabase() { build(Options{}); }

TestDatabase::TestDatabase(const Options& options) { build(options); }

TestDatabase::~TestDatabase() = default;

std::string TestDatabase::key() { return kTestDatabaseKey; }

// The compile-time definition wins; otherwise the environment variable is used, and with neither
// the result is "./sql" relative to the working directory.
std::string TestDatabase::sqlDir() {
#ifdef ORVA_SOURCE_DIR
    return std::string(ORVA_SOURCE_DIR) + "/sql";
#else
    const char* env = std::getenv("ORVA_SOURCE_DIR");
    return std::string(env ? env : ".") + "/sql";
#endif
}

// Throws through readList when start.sql cannot be read or is malformed.
std::vector<std::string> TestDatabase::scripts(bool military) {
    const std::string dir = sqlDir();
    std::vector<std::string> paths;
    for (const std::string& name : readList(dir)) paths.push_back(dir + "/" + name);
    if (military) paths.push_back(dir + "/military.sql");
    return paths;
}

sqlite3* TestDatabase::openConnection() const {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_CREATE makes a missing file a new, empty database.
    int rc = orva_sqlite3_open_key(path_.c_str(), &db, kTestDatabaseKey,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc != SQLITE_OK) {
        // The error is built before closing, because its message is read from the handle that is
        // about to be closed.
        std::runtime_error e = sqlError(db, "open " + path_);
        sqlite3_close(db);
        throw e;
    }
    // Tests may read and write from several connections at once.
    sqlite3_busy_timeout(db, 5000);
    // The helper's own writes need no disk syncs.
    sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    return db;
}

void TestDatabase::build(const Options& options) {
    if (options.dir.empty()) {
        temp_ = std::make_unique<TempDir>();
        dir_ = temp_->path();
    } else {
        dir_ = options.dir;
    }
    path_ = dir_ + "/ORVA.db";
    // An existing file is used as it stands: no template, no copy, no first row.
    if (options.existing) return;
    {
        // Building and copying both happen under one lock, so two first builds of the same list
        // run the scripts only once, and no test copies a half-built template.
        std::lock_guard<std::mutex> g(g_templateMutex);
        auto it = g_templates.find(options.military);
        if (it == g_templates.end()) {
            const std::string tpl = templateDir().file(options.military ? "variant.db" : "common.db");
            sqlite3* db = nullptr;
            int rc = orva_sqlite3_open_key(tpl.c_str(), &db, kTestDatabaseKey,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            // The template connection closes at the end of this block, before the file is copied.
            Connection t{db};
            if (rc != SQLITE_OK) throw sqlError(db, "open " + tpl);
            runScripts(db, options.military);
            it = g_templates.emplace(options.military, tpl).first;
        }
        // overwrite_existing replaces any ORVA.db already in a directory that the test named.
        std::filesystem::copy_file(it->second, path_, std::filesystem::copy_options::overwrite_existing);
    }
    // Opening the copy also checks that it opens with the key, even when no first row is written.
    Connection c{openConnection()};
    if (options.firstRow) {
        // The row the installer adds to every new database.
        execOn(c.db, orva::firstRowStatement(), "first row");
    }
}

void TestDatabase::execOn(sqlite3* db, const std::string& sql, const std::string& what) {
    char* err = nullptr;
    // sqlite3_exec runs the statements one after another and stops at the first failure; the
    // earlier statements stay applied. SQLite allocates the error text, so it is freed before the
    // throw.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error((what.empty() ? "exec \"" + sql + "\"" : what) + ": " + msg);
    }
}

void TestDatabase::exec(const std::string& sql) {
    Connection c{openConnection()};
    execOn(c.db, sql);
}

void TestDatabase::insertUnindexedRow(const std::string& index, const std::string& insertSql) {
    // An automatic index stores NULL as its text, which reads as "", so it is reported as "no
    // index" as well.
    const std::string full = scalar("SELECT sql FROM sqlite_master WHERE type='index' AND name=?", {index});
    if (full.empty()) throw std::runtime_error("no index " + index);
    // The index becomes one that takes no row, only in its stored text: each
    // statement below runs on a new connection, which reads the text anew.
    auto setIndexText = [&](const std::string& text) {
        Connection c{openConnection()};
        // writable_schema lets sqlite_master be updated directly.
        execOn(c.db, "PRAGMA writable_schema=ON;");
        sqlite3_stmt* st = prepare(c.db, "UPDATE sqlite_master SET sql=? WHERE type='index' AND name=?;",
                                   {text, index});
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw sqlError(c.db, "index text of " + index);
        execOn(c.db, "PRAGMA writable_schema=OFF;");
    };
    // For example, "CREATE INDEX i ON t(a)" becomes "CREATE INDEX i ON t(a) WHERE 0", a partial
    // index whose condition is never true, so the insert adds no entry to it. Restoring the text
    // then makes the index claim to cover that row.
    setIndexText(full + " WHERE 0");
    // exec opens a fresh connection, which parses the altered index text.
    exec(insertSql);
    setIndexText(full);
}

void TestDatabase::exec(const std::string& sql, const std::vector<std::string>& params) {
    Connection c{openConnection()};
    sqlite3_stmt* st = prepare(c.db, sql, params);
    int rc;
    // Any rows are stepped through and dropped, so a statement that returns rows also runs to
    // completion.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw sqlError(c.db, "exec \"" + sql + "\"");
}

std::vector<std::vector<std::string>> TestDatabase::query(const std::string& sql,
                                                          const std::vector<std::string>& params) {
    Connection c{openConnection()};
    sqlite3_stmt* st = prepare(c.db, sql, params);
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        // sqlite3_column_text converts numbers to text. The length comes from
        // sqlite3_column_bytes, so embedded zero bytes are kept, and NULL becomes "" with length
        // 0.
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* v = sqlite3_column_text(st, i);
            row.emplace_back(v ? reinterpret_cast<const char*>(v) : "",
                             static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw sqlError(c.db, "query \"" + sql + "\"");
    return rows;
}

std::string TestDatabase::scalar(const std::string& sql, const std::vector<std::string>& params) {
    auto rows = query(sql, params);
    // A NULL first cell also gives "", so "no row" and "NULL" cannot be told apart here.
    if (rows.empty() || rows[0].empty()) return std::string();
    return rows[0][0];
}

}  // namespace orva::test
