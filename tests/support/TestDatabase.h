#pragma once
// A fresh, scrambled database made from the installation's own SQL scripts
// (sql/start.sql and the scripts it reads), so that every test runs against
// the one real schema. The file is "ORVA.db" in a directory of its own (or in
// a directory the test names) and is opened with the test database key, as
// the server opens its database. A test then adds the rows it needs.
#include <memory>
#include <string>
#include <vector>

#include "support/TestEnv.h"

struct sqlite3;

namespace orva::test {

class TestDatabase {
public:
    struct Options {
        // Also run the variant's extra script, as the installer's list kind 1 does.
        bool military = false;
        // Add the first event row that the installer writes into a new database.
        bool firstRow = true;
        // Directory for "ORVA.db"; empty: a temporary directory owned by this object.
        std::string dir;
        // Work on the "ORVA.db" already in `dir` (made by the real installation
        // tools) instead of building one.
        bool existing = false;
    };

    TestDatabase();
    explicit TestDatabase(const Options& options);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& dir() const { return dir_; }
    // The database file, "<dir>/ORVA.db".
    const std::string& path() const { return path_; }
    // The key the file is scrambled with (the test database key).
    static std::string key();

    // Runs one or more statements; throws std::runtime_error with SQLite's
    // message when one fails.
    void exec(const std::string& sql);
    // Runs one or more statements on a connection; throws std::runtime_error
    // naming `what` (or the statement) with SQLite's message when one fails.
    static void execOn(sqlite3* db, const std::string& sql, const std::string& what = "");
    // Runs one statement with the texts bound in order to its parameters.
    void exec(const std::string& sql, const std::vector<std::string>& params);
    // The rows of one query, each cell as text ("" for NULL).
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::vector<std::string>& params = {});
    // The first cell of the first row, "" when there is none.
    std::string scalar(const std::string& sql, const std::vector<std::string>& params = {});

    // Inserts a row (`insertSql`) that the index `index` leaves out, as a
    // copy torn between two commits may have it: SQLite's quick check still
    // passes, its integrity check does not.
    void insertUnindexedRow(const std::string& index, const std::string& insertSql);

    // The directory of the installation's SQL scripts in the source tree.
    static std::string sqlDir();
    // The scripts "start.sql" reads, in order, as paths under sqlDir();
    // with `military` the variant's script is added at the end.
    static std::vector<std::string> scripts(bool military = false);

    // A connection of its own to the database, opened with the test key
    // (the caller closes it with sqlite3_close). Throws when it cannot open.
    sqlite3* openConnection() const;

private:
    void build(const Options& options);

    std::unique_ptr<TempDir> temp_;
    std::string dir_;
    std::string path_;
};

}  // namespace orva::test
