/*
 * Brings the server's database forward one schema version at a time, from the version string in
 * its config table: 1.0a to 1.0b, 1.0b to 1.0c, and 1.0c to 1.0d. Upgrades 1 and 3 each change the
 * open database inside one transaction and end by writing their new version. Upgrade 2 dumps the
 * database to text, converts it from code page 852 to UTF-8 and rebuilds a new file from it
 * through createDB_. It then checks that every table kept its row count and renames the new file
 * over the old one. patcher_ picks the first upgrade from the stored version and runs each later
 * one in order. Because upgrade 2 closes and replaces the file, upgrade 3 always runs on a fresh
 * open.
 */
#include "installer/SchemaUpgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "DataBase/DumpWriter.h"
#include "Util/CodePageConverter.h"
#include "Util/Date.h"
#include "installer/CreateDatabase.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Notice.h"

namespace orva {

namespace {

// These are labels shown with a failing step's error to tell which step stopped; they are never
// run as SQL.
const char* const kUpdate1Batch = "Update 1: 0x01";
const char* const kUpdate1Numbers = "Update 1: 0x03";
const char* const kUpdate1Renumber = "Update 1: 0x10";
const char* const kUpdate1Partitions = "Update 1: 0x05";
const char* const kUpdate2Files = "Update 2: 0x01";
const char* const kUpdate2Replace = "Update 2: 0x02";
const char* const kUpdate2Rebuild = "Update 2: 0x03";
const char* const kUpdate3Table = "Update 3: 0x01";
const char* const kUpdate3Version = "Update 3: 0x02";

// Upgrade 2 reads the dump in pieces of at most this many bytes.
constexpr size_t kPieceSize = 1500;

// Every upgrade ends with this statement, so the stored version is what patcher_ reads on a later
// run to skip finished upgrades.
std::string versionStatement(const char* version) {
    return std::string("UPDATE config set value='2007-01-26 12:00:00', version='") + version +
           "' WHERE name='version';\n";
}

// Today's local midnight in minutes since the epoch.
long long todayMidnightMinutes() {
    // Rebuilding the Date from year, month and day alone drops the time of day. Example: a
    // makeTime of 172800 seconds gives 2880 minutes.
    const Date now(Clock::wallSec());
    return static_cast<long long>(Date(now.getYear(), now.getMonth(), now.getDay(), 0, 0, 0).makeTime() / 60);
}

// The first batch of upgrade 1, without a transaction of its own: the
// upgrade as a whole is one.
std::string upgrade1Batch() {
    // 160 bytes hold the format's fixed text plus the widest long long, so the statement is never
    // cut short.
    char counters[160];
    std::snprintf(counters, sizeof counters,
                  "UPDATE tableTest SET counter='%lld', stateTest='4', state=0, rt='' WHERE type=2;\n",
                  todayMidnightMinutes());
    // Adds 1440 to each counterDef below 1440, so 60 becomes 1500. The def table is rebuilt
    // through defTemp to gain an id AUTOINCREMENT column: its rows are copied out, the table is
    // dropped and recreated, and the seven old columns are copied back so that id is numbered
    // afresh.
    return std::string("UPDATE tableTest SET counterDef=counterDef+1440 WHERE type=2 AND counterDef<1440;\n") +
           counters +
           "ALTER TABLE qelm ADD COLUMN ip varchar(14) NOT NULL default '000.000.000.000';\n"
           "CREATE TABLE manipulatorAccess( ident int(5) NOT NULL default '0',name varchar(40) NOT NULL default '');"
           "CREATE Table defTemp(ident tinyint(5) NOT NULL default '0',typ tinyint(1) NOT NULL default '0',kod "
           "char(2) NOT NULL default '00',dekod char(2) NOT NULL default '00',SS char(2) NOT NULL default '00',CCC "
           "char (3) NOT NULL default '000',nazwa char (256) NOT NULL default '');"
           "INSERT INTO defTemp SELECT * FROM def;"
           "DROP TABLE def;"
           "CREATE TABLE Def (id INTEGER PRIMARY KEY AUTOINCREMENT,ident tinyint(5) NOT NULL default '0',typ "
           "tinyint(1) NOT NULL default '0',kod char(2) NOT NULL default '00',dekod char(2) NOT NULL default "
           "'00',SS char(2) NOT NULL default '00',CCC char (3) NOT NULL default '000',nazwa char (256) NOT NULL "
           "default '');"
           "CREATE INDEX def_id on Def(id);"
           " CREATE INDEX def_ident on Def (ident);"
           "INSERT INTO def ('ident', 'typ', 'kod', 'dekod', 'SS', 'CCC', 'nazwa') SELECT * FROM defTemp;"
           "DROP TABLE defTemp;";
}

// Of each repeated subscriber number the lowest id keeps it.
const char* const kNumberRepair =
    "CREATE TABLE AbonentTemp (abonent_id INTEGER PRIMARY KEY AUTOINCREMENT,number tinyint(4) NOT NULL default "
    "'0',easyObsl Boolean,activateDT datetime NOT NULL default '0000-00-00 00:00:00',active Boolean,imie "
    "varchar(40) NOT NULL default '',adres varchar(60) NOT NULL default '',tel varchar(30) NOT NULL default "
    "'',prior tinyint(3) NOT NULL default '0',info text NOT NULL,Bypass tinyint(3) NOT NULL default "
    "'0',BypassTime tinyint(3) NOT NULL default '0',instalator varchar(27) NOT NULL default '');"
    "INSERT INTO AbonentTemp SELECT * FROM abonent;"
    "DELETE FROM Abonent;"
    "CREATE UNIQUE INDEX abonent_number on Abonent(number);"
    "INSERT OR IGNORE INTO abonent SELECT * FROM AbonentTemp;";

// Of each repeated partition key the first row stays.
const char* const kPartitionRepair =
    "CREATE TABLE tableZoneTemp(ident tinyint(5) NOT NULL default '0',SS char(2) NOT NULL default '00',desc char "
    "(256) NOT NULL default '',stateZone tinyint(5)  NOT NULL default '0',stateZoneDef tinyint(5)  NOT NULL "
    "default '0',state tinyint(5) NOT NULL default '0', rt varchar(500) NOT NULL default '');"
    "INSERT INTO tableZoneTemp SELECT * FROM tableZone;"
    "DELETE FROM tableZone;"
    "CREATE UNIQUE INDEX tableZone_index on tableZone(ident, SS);"
    "INSERT OR IGNORE INTO tableZone SELECT * FROM tableZoneTemp;"
    "DROP TABLE tableZoneTemp";

// Creates the archive table with indexes on id, on kiedy with ident, and on obsl; only upgrade 3
// runs it.
const char* const kArchiveTable =
    "CREATE TABLE ArchiveEvent ( id INTEGER, linia tinyint(3) NOT NULL default '0', kiedy datetime NOT NULL "
    "default '0000-00-00 00:00:00', ident int(5) NOT NULL default '0', abonent_id decimal(15,0) NOT NULL default "
    "'0', kind int NOT NULL default '0', text varchar(46) NOT NULL default '', obsl int(1) NOT NULL "
    "default'-1', kiedyobsl datetime NOT NULL default '0000-00-00 00:00:00', kto varchar(40) NOT NULL default "
    "'', cid tinyint(3) NOT NULL default '0', Q tinyint(3) NOT NULL default '0', XYZ varchar(3) NOT NULL "
    "default '0', SS varchar(2) NOT NULL default '0', CCC varchar(3) NOT NULL default '0', grupa varchar(40) "
    "NOT NULL default '', ccctype char NOT NULL default '0', strefa varchar(256) NOT NULL default '',  wejscie "
    "varchar(256) NOT NULL default '', systemTime datetime NOT NULL default '0000-00-00 00:00:00' ); CREATE "
    "INDEX ID_arch on ArchiveEvent (ID); CREATE INDEX ident_arch on ArchiveEvent (kiedy, ident); CREATE INDEX "
    "obsl_arch on ArchiveEvent (obsl); ";

// The database layer reports success as an empty result text, and any other text is the error.
// That text is shown only when showError is set.
bool reportStep(const ZTString& result, const std::string& label, bool showError) {
    if (result.length() == 0) return true;
    if (showError) notice("Error", label + "\n " + result.str() + "\n");
    return false;
}

// Works like insertSQL, but the values are bound to the statement's ? marks instead of being
// pasted into its text.
bool insertBound(DataBase& db, const std::string& sql, const DataBase::Params& params, const std::string& label) {
    return reportStep(db.insertSQL(ZTString(sql.c_str()), params), label, true);
}

// The rows of a one-column query as texts; false when the query failed
// (the database layer has shown why).
bool queryColumn(DataBase& db, const std::string& sql, std::vector<std::string>* values) {
    DataBase::ResultStruct r;
    db.getTable(ZTString(sql.c_str()), &r);
    const bool ok = !DataBase::isErrorResult(r);
    values->clear();
    if (ok) {
        // Row 0 of the result holds the column names, so data row i starts at index i * nColumn.
        // With one column and nRow 3, the cells read are 1, 2 and 3. A NULL cell becomes an empty
        // text, and FreeTable runs on both outcomes.
        for (int i = 1; i <= r.nRow; ++i) {
            const char* cell = r.result[i * r.nColumn];
            values->push_back(cell ? cell : "");
        }
    }
    db.FreeTable(r.result);
    return ok;
}

// Runs `steps` inside one transaction: all of it is kept, or none.
template <typename Steps>
bool inOneTransaction(DataBase& db, const std::string& label, const std::string& commitLabel, Steps steps) {
    // When BEGIN fails nothing was started, so nothing is rolled back. label names the BEGIN step
    // in notices and commitLabel names the COMMIT step.
    if (!insertSQL(db, "BEGIN TRANSACTION;", label, true)) return false;
    if (steps() && insertSQL(db, "COMMIT;", commitLabel, true)) return true;
    // A trigger's RAISE(ROLLBACK) may have ended the transaction already.
    db.insertSQL(ZTString("ROLLBACK;"));
    return false;
}

// Gives the subscribers that lost a repeated number the next free numbers.
bool repairSubscriberNumbers(DataBase& db) {
    // kNumberRepair empties abonent, adds the unique index and copies the rows back. Rows whose
    // number is already taken are skipped and stay only in abonentTemp.
    if (!insertSQL(db, kNumberRepair, kUpdate1Numbers, true)) return false;
    std::vector<std::string> values;
    if (!queryColumn(db, "SELECT number FROM abonent ORDER BY number DESC LIMIT 1;", &values)) return false;
    // next starts at the highest number kept, or 1 for an empty table, and each skipped row gets
    // the number after it. Example: a highest number of 40 with two skipped rows gives 41 and 42.
    long long next = values.empty() ? 1 : std::strtoll(values[0].c_str(), nullptr, 10);
    if (!queryColumn(db,
                     "SELECT abonent_id FROM abonentTemp WHERE abonent_id NOT IN (SELECT abonent_id FROM abonent);",
                     &values))
        return false;
    for (const std::string& id : values) {
        ++next;
        if (!insertBound(db,
                         "INSERT INTO abonent SELECT abonent_id, ?, easyObsl, activateDT, active, imie, adres, tel, "
                         "prior, info, Bypass, BypassTime,instalator FROM abonentTemp WHERE abonent_id = ?;",
                         {next, std::strtoll(id.c_str(), nullptr, 10)}, kUpdate1Renumber))
            return false;
    }
    // abonentTemp is dropped only after every skipped row is back in abonent; if any step fails,
    // the surrounding transaction's rollback removes it.
    return insertSQL(db, "DROP TABLE abonentTemp", kUpdate1Numbers, true);
}

// Creates an empty owner-only file, replacing a leftover of an earlier run.
bool createPrivateFile(const std::string& path, std::string* error) {
    ::unlink(path.c_str());
    // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse anything still at the path, a
    // symbolic link included. Mode 0600 limits the file to its owner. The descriptor is closed at
    // once, because only the file is wanted, for the dump and the conversion to write into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// The names of the tables, or false when they cannot be read.
bool tableNames(DataBase& db, std::vector<std::string>* names) {
    // sqlite_master lists SQLite's own tables too. Ordering by name lets two lists be compared
    // directly as vectors.
    return queryColumn(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", names);
}

// True when `rebuilt` has the same tables as `old` with as many rows each.
bool sameRowCounts(DataBase& old, DataBase& rebuilt) {
    std::vector<std::string> oldNames, newNames;
    if (!tableNames(old, &oldNames) || !tableNames(rebuilt, &newNames)) return false;
    if (oldNames != newNames) {
        notice("Error", "Update 2: the rebuilt database has other tables");
        return false;
    }
    for (const std::string& name : oldNames) {
        const std::string count = "SELECT count(*) FROM " + quoteIdentifier(name) + ";";
        std::vector<std::string> a, b;
        if (!queryColumn(old, count, &a) || !queryColumn(rebuilt, count, &b)) return false;
        // Counts are compared as the texts of one-row results. A mismatch such as 12 rows against
        // 11 stops at the first table that differs.
        if (a != b) {
            notice("Error", "Update 2: table " + name + " has " + (b.empty() ? "?" : b[0]) + " rows, not " +
                                (a.empty() ? "?" : a[0]));
            return false;
        }
    }
    return true;
}

// The whole content of a stdio file, from its start.
std::string readBack(FILE* f) {
    std::string text;
    // The engine's writes leave the position at the end, so the file is rewound before reading.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

// Upgrade 2's work files: the dump and the converted dump.
std::vector<std::string> upgradeWorkFiles(const std::string& workDir) {
    // The converted dump's name is the dump's name with 8 appended. patcher_ uses this same list
    // to remove leftovers of a killed run.
    const std::string dump = workDir + "/dx200";
    return {dump, dump + "8"};
}

// Removes the work files of upgrade 2 on every way out.
struct WorkFiles {
    std::vector<std::string> paths;
    // Runs on every return from updateDB_2, success included, so neither text copy of the database
    // stays on disk.
    ~WorkFiles() {
        for (const std::string& p : paths) ::unlink(p.c_str());
    }
};

}  // namespace

bool insertSQL(DataBase& db, const std::string& sql, const std::string& label, bool showError) {
    // The public form of the step runner: true when the statement produced no error text.
    return reportStep(db.insertSQL(ZTString(sql.c_str())), label, showError);
}

bool updateDB_1(DataBase& db) {
    // BEGIN failures are shown under the batch label and COMMIT failures under the partitions
    // label. A failing step undoes all of upgrade 1.
    return inOneTransaction(db, kUpdate1Batch, kUpdate1Partitions, [&db] {
        if (!insertSQL(db, upgrade1Batch(), kUpdate1Batch, true)) return false;
        // The unique indexes fail where values repeat; the repairs follow.
        if (!insertSQL(db, "CREATE UNIQUE INDEX abonent_number on Abonent(number);", "", false) &&
            !repairSubscriberNumbers(db))
            return false;
        // The same pattern applies to partitions: a failed index creation leads to
        // kPartitionRepair, which dedupes the rows and then adds the index.
        if (!insertSQL(db, "CREATE UNIQUE INDEX tableZone_index on tableZone(ident, SS);", "", false) &&
            !insertSQL(db, kPartitionRepair, kUpdate1Partitions, true))
            return false;
        // The version is written inside the transaction, so it changes to 1.0b only when all of
        // upgrade 1 commits.
        return insertSQL(db, versionStatement("1.0b"), kUpdate1Partitions, true);
    });
}

bool convertCp852File(const std::string& from, const std::string& to, std::string* error) {
    // Fails early when a converter for this pair of encodings cannot be set up.
    CodePageConverter cp852("CP852", "UTF-8");
    if (!cp852.ok()) {
        *error = "no conversion from code page 852 to UTF-8";
        return false;
    }
    // unique_ptr closes the input on every return. The output is closed by hand at the end, which
    // is also where a failed close is caught.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(from.c_str(), "rb"), std::fclose);
    if (!in) {
        *error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        *error = "cannot open " + to + ": " + std::strerror(errno);
        return false;
    }
    char piece[kPieceSize];
    std::string converted;
    bool ok = true;
    size_t n;
    // Code page 852 uses one byte per character, so cutting the input every 1500 bytes never
    // splits a character. converted is cleared for each piece so only that piece's output is
    // written.
    while (ok && (n = std::fread(piece, 1, sizeof piece, in.get())) > 0) {
        converted.clear();
        if (!cp852.convert(piece, n, &converted)) {
            *error = "cannot convert " + from;
            ok = false;
        } else if (std::fwrite(converted.data(), 1, converted.size(), out) != converted.size()) {
            *error = "cannot write " + to;
            ok = false;
        }
    }
    // ferror tells a read error apart from the end of the file, since both stop fread.
    if (ok && std::ferror(in.get())) {
        *error = "cannot read " + from;
        ok = false;
    }
    // The output is closed on every path past its open. A close error is recorded only when
    // nothing failed before, so the first error message is kept.
    if (std::fclose(out) != 0 && ok) {
        *error = "cannot write " + to;
        ok = false;
    }
    return ok;
}

bool updateDB_2(DataBase& db, const std::string& workDir) {
    // The path and key are taken while the database is still open; it is closed later, and the
    // rebuild needs both.
    const std::string dbPath = db.getFileName().str();
    const std::string key = db.getKey().str();
    const std::string newPath = directoryOf(dbPath) + "/ORVA.new.db";
    WorkFiles work{upgradeWorkFiles(workDir)};
    const std::string& dumpPath = work.paths[0];
    const std::string& convertedPath = work.paths[1];
    // Every failure closes the old database and removes the half-built new file, and WorkFiles'
    // destructor removes the work files. The old file itself is never changed here, so it still
    // holds 1.0b.
    auto fail = [&](const char* label, const std::string& why) {
        if (!why.empty()) notice("Error", why);
        notice("Error", label);
        db.Close();
        removeDatabaseFile(newPath);
        return false;
    };

    // The database as SQL text, then converted.
    std::string error;
    // Both files exist owner-only before anything is written into them.
    if (!createPrivateFile(dumpPath, &error) || !createPrivateFile(convertedPath, &error))
        return fail(kUpdate2Files, error);
    if (db.dump(ZTString(dumpPath.c_str())) != kDumpOk) return fail(kUpdate2Files, "cannot dump the database");
    if (!convertCp852File(dumpPath, convertedPath, &error)) return fail(kUpdate2Files, error);

    // The rebuild goes beside the old file (its name must end in ".db" to be
    // scrambled) and counts only when nothing was lost on the way.
    removeDatabaseFile(newPath);
    // The engine's error output goes to a temporary file, so that statements it reported but ran
    // past can be checked afterwards.
    std::unique_ptr<FILE, int (*)(FILE*)> engineErrors(std::tmpfile(), std::fclose);
    if (!engineErrors) return fail(kUpdate2Rebuild, "cannot capture the engine's errors");
    BuildChecks checks;
    checks.firstRowsMustSucceed = true;
    checks.engineErrors = engineErrors.get();
    // The check runs after the version statement, so the rebuilt file must also read 1.0c. The row
    // counts are unaffected, because that statement updates an existing row.
    checks.verify = [&db](DataBase& rebuilt) {
        return sameRowCounts(db, rebuilt) && rebuilt.getVersion().str() == "1.0c";
    };
    const bool built = createDB_(newPath, convertedPath, key, versionStatement("1.0c"), checks);
    const std::string errors = readBack(engineErrors.get());
    // Any captured engine error fails the upgrade even when createDB_ returned true, since the
    // engine keeps going after a failed statement.
    if (!errors.empty()) return fail(kUpdate2Rebuild, errors);
    if (!built) return fail(kUpdate2Rebuild, "");

    // Only now does the old file go: closed without a journal left behind,
    // which SQLite would otherwise play into the new file.
    db.Close();
    // When a journal is still there, the old file is kept and fail removes the new one.
    if (pathExists(dbPath + "-journal")) return fail(kUpdate2Replace, dbPath + "-journal is left");
    // After the rename the old DataBase object stays closed, so patcher_ must open the file again.
    if (!renameDurably(newPath, dbPath, &error)) return fail(kUpdate2Replace, error);
    return true;
}

bool updateDB_3(DataBase& db) {
    const bool done = inOneTransaction(db, kUpdate3Table, kUpdate3Version, [&db] {
        return insertSQL(db, kArchiveTable, kUpdate3Table, true) &&
               insertSQL(db, versionStatement("1.0d"), kUpdate3Version, true);
    });
    // The notice appears only after the commit has succeeded.
    if (done) notice("OK", "UPDATE 1.0d");
    return done;
}

int patcher_(const std::string& serverDir, const std::string& workDir, const std::string& key) {
    const std::string dbPath = serverDir + "/ORVA.db";
    // A killed run's work files hold the whole database as text.
    for (const std::string& leftover : upgradeWorkFiles(workDir)) ::unlink(leftover.c_str());
    removeLeftoverFiles(serverDir);
    {
        // This block's DataBase is destroyed before the file is opened again below, whether or not
        // upgrade 2 closed it.
        DataBase db;
        db.setInstallerBuild(true);
        if (!db.Open(ZTString(dbPath.c_str()), ZTString(key.c_str()))) return kPatchFailed;
        std::vector<std::string> versions;
        // A failed query gives kPatchFailed, while a missing version row gives kPatchNoVersion.
        if (!queryColumn(db, "SELECT version FROM config WHERE name='version';", &versions)) return kPatchFailed;
        if (versions.empty()) return kPatchNoVersion;
        const std::string& v = versions[0];
        // Example: 1.0b gives 2, so upgrade 1 is skipped and upgrades 2 and 3 run. Any text not
        // listed, 1.0d included, gives 0 and leaves the database as it is.
        const int first = v == "1.0a" ? 1 : v == "1.0b" ? 2 : v == "1.0c" ? 3 : 0;
        if (first == 0) return kPatchDone;
        // Each later upgrade runs only when the earlier ones succeeded, and the first failure
        // returns at once.
        if (first <= 1 && !updateDB_1(db)) return kPatchFailed;
        if (first <= 2 && !updateDB_2(db, workDir)) {
            notice("OK", "Update 2: 0x03x");
            return kPatchFailed;
        }
    }
    // Upgrade 2 replaced the file: upgrade 3 opens it anew.
    DataBase db;
    db.setInstallerBuild(true);
    // Reached only for 1.0a, 1.0b and 1.0c; for 1.0c the block above did nothing but read the
    // version.
    if (!db.Open(ZTString(dbPath.c_str()), ZTString(key.c_str()))) return kPatchFailed;
    return updateDB_3(db) ? kPatchDone : kPatchFailed;
}

}  // namespace orva
