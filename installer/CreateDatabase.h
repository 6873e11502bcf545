#pragma once
// Creating a database from the installation's SQL scripts, and running
// further scripts into one: the work behind the installer library's creating
// and importing exports.
//
// A database is built by the dump and restore engine (DataBase/DumpEngine.h)
// reading one script: for a new database that is the list file "start.sql",
// whose lines read the scripts of the list kind in order. The script paths
// come from a directory template that holds "%s" exactly once where a file
// name goes; the name is put in literally (the template is never a format),
// and a template that cannot be written between double quotes in the list
// file is refused.
//
// A new database of list kinds 0 to 2 must be whole before it counts as
// built: every script there, the first event row stored, and the server's
// start check passed. When it is not, a file the call created is removed
// again. Imports keep the engine's rule: a statement that fails is reported
// on the engine's error output and the run goes on; the import then says how
// many failed, and fails itself only when its work was undone or a script
// it reads is missing.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class DataBase;

namespace orva {

struct EngineReport;

// Result codes of the creating and importing exports.
enum InstallerResult {
    kInstallerDone = 0,
    kInstallerNotBuilt = 2,  // the database was not built or did not open
    kInstallerNoScript = 11,  // the script to import is missing or empty
};

// The scripts of a list kind, in order: 0 and 2 the five common scripts, 1
// those and "military.sql"; any other kind none.
std::vector<std::string> scriptList(int listKind);

// The template with its one "%s" replaced by `name`. False when the template
// does not hold "%s" exactly once, or holds '"', CR or LF.
bool fillDirectoryTemplate(const std::string& sqlDir, const std::string& name, std::string* path);

// The text of the list file: per script '.read "<path>" ' and CR LF, every
// '\' then turned into '/'. False for a refused template.
bool readListText(int listKind, const std::string& sqlDir, std::string* text);

// Writes the list file "start.sql" for the list kind and gives its path as
// the template made it. False, with the reason in *error, when the template
// is refused, a script of the list cannot be read, or the file cannot be
// written; then nothing is written.
bool createReadFile_(int listKind, const std::string& sqlDir, std::string* listPath, std::string* error);

// The first row's statement for list kinds 0 to 2 (DataBase/NewDatabase.h),
// empty for the others.
std::string getSQL_(int listKind);

// What createDB_ requires beyond the engine's own result.
struct BuildChecks {
    // The first rows must succeed.
    bool firstRowsMustSucceed = false;
    // Run on the open database after the first rows; false fails the build.
    std::function<bool(DataBase&)> verify;
    // The engine's error output; null: standard error.
    FILE* engineErrors = nullptr;
    // Receives what the engine's run met; null: not asked.
    EngineReport* report = nullptr;
};

// Has the engine run `script` into `dbFile` (created when missing) with the
// key, then opens it, runs `firstRows` (when not empty) and the checks.
// True when the engine returned 0, the database opened and the checks held.
bool createDB_(const std::string& dbFile, const std::string& script, const std::string& key,
               const std::string& firstRows, const BuildChecks& checks = {});

// Removes a database file with its rollback journal.
void removeDatabaseFile(const std::string& path);

// A creating export's work: list file, build, first row. An InstallerResult.
int createDataBase_(int listKind, const std::string& sqlDir, const std::string& dbFile, const std::string& key);

// An importing export's work. An InstallerResult. Statements that fail
// (a dump run into a database that already has its tables) leave the result
// at done; their count and the first of them are printed on standard error.
// Work that was rolled back (the script ended inside a transaction) or a
// ".read" file that could not be opened gives kInstallerNotBuilt: then the
// script did not run whole.
int importData_(const std::string& script, const std::string& dbFile, const std::string& key);

}  // namespace orva
