/*
 * Turns a test database back into the shape of an older version. downgradeDatabase opens its own
 * connection and, in one transaction, steps down in order. For 1.0c the archive table goes; for
 * 1.0b every text value is also recoded to code page 852; for 1.0a the older schema changes follow
 * as well. Each step writes its version into config. The recoding uses a cp852 SQL function,
 * registered on that connection, which calls toCp852.
 */
#include "support/OldDatabase.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "DataBase/DumpWriter.h"
#include "Util/CodePageConverter.h"

namespace orva::test {

namespace {

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// The first column of every row of a query.
std::vector<std::string> column(sqlite3* db, const std::string& sql, int index = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare \"" + sql + "\": " + sqlite3_errmsg(db));
    std::vector<std::string> values;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, index);
        values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
    }
    sqlite3_finalize(st);
    return values;
}

void cp852Function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    try {
        // The byte count from sqlite3_value_bytes keeps the whole value, embedded NUL bytes
        // included. SQLITE_TRANSIENT makes SQLite copy `out` before it goes out of scope.
        const std::string out = toCp852(std::string(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
        sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
    } catch (const std::exception& e) {
        // A text with no CP852 form becomes an SQL error, which fails the UPDATE that is running
        // it.
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

void setVersion(sqlite3* db, const std::string& version) {
    // The version text is placed into the SQL as it is, inside quotes.
    TestDatabase::execOn(db, "UPDATE config SET version='" + version + "' WHERE name='version';");
}

// 3^-1: the archive table goes (its indexes with it).
void withoutArchive(sqlite3* db) {
    TestDatabase::execOn(db, "DROP TABLE ArchiveEvent;");
    setVersion(db, "1.0c");
}

// 2^-1: every stored text in code page 852.
void inCodePage852(sqlite3* db) {
    // The function is registered on this connection only, so the UPDATEs below must run on it.
    sqlite3_create_function(db, "cp852", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, cp852Function, nullptr,
                            nullptr);
    for (const std::string& table : column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                               "'sqlite_%' ORDER BY name;")) {
        const std::string t = quoteIdentifier(table);
        for (const std::string& col : column(db, "PRAGMA table_info(" + t + ");", 1)) {
            const std::string c = quoteIdentifier(col);
            // Only values stored as text change; numbers, blobs and NULLs keep their bytes.
            TestDatabase::execOn(db, "UPDATE " + t + " SET " + c + " = cp852(" + c + ") WHERE typeof(" + c +
                                         ")='text';");
        }
    }
    setVersion(db, "1.0b");
}

// 1^-1: the schema before upgrade 1.
void beforeUpgrade1(sqlite3* db) {
    // Def is rebuilt without its id column: the rows are copied into defOld in id order, Def is
    // dropped, and the copy is renamed to Def.
    TestDatabase::execOn(
        db,
        "DROP TABLE manipulatorAccess;"
        "DROP INDEX abonent_number;"
        "DROP INDEX tableZone_index;"
        "CREATE TABLE defOld(ident tinyint(5) NOT NULL default '0',typ tinyint(1) NOT NULL default '0',kod char(2) "
        "NOT NULL default '00',dekod char(2) NOT NULL default '00',SS char(2) NOT NULL default '00',CCC char (3) "
        "NOT NULL default '000',nazwa char (256) NOT NULL default '');"
        "INSERT INTO defOld SELECT ident, typ, kod, dekod, SS, CCC, nazwa FROM Def ORDER BY id;"
        "DROP TABLE Def;"
        "ALTER TABLE defOld RENAME TO Def;"
        "ALTER TABLE QELM DROP COLUMN ip;");
    setVersion(db, "1.0a");
}

}  // namespace

std::string toCp852(const std::string& utf8) {
    CodePageConverter converter("UTF-8", "CP852");
    std::string out;
    // Text the converter cannot map makes this throw instead of returning a partial result.
    if (!converter.convert(utf8.data(), utf8.size(), &out))
        throw std::runtime_error("no code page 852 form of \"" + utf8 + "\"");
    return out;
}

void downgradeDatabase(TestDatabase& db, const std::string& version) {
    if (version != "1.0c" && version != "1.0b" && version != "1.0a")
        throw std::runtime_error("no way down to version " + version);
    // sqlite3_close runs when c leaves scope. If a step throws, COMMIT is never reached, and
    // closing the connection rolls the open transaction back.
    Connection c(db.openConnection(), sqlite3_close);
    TestDatabase::execOn(c.get(), "BEGIN;");
    // Each lower version includes the steps above it, in this order, so 1.0a gets all three, with
    // the recoding done before the schema change.
    withoutArchive(c.get());
    if (version != "1.0c") inCodePage852(c.get());
    if (version == "1.0a") beforeUpgrade1(c.get());
    TestDatabase::execOn(c.get(), "COMMIT;");
}

}  // namespace orva::test
