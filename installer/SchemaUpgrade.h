#pragma once
// The schema upgrade chain: brings an installation's database "ORVA.db" from
// version "1.0a", "1.0b" or "1.0c" up to "1.0d", the version the server
// reads, one version at a time:
//   upgrade 1, "1.0a" -> "1.0b": test counters, the QELM module's IP column,
//     table manipulatorAccess, numbered Def rows, unique subscriber numbers
//     and partition keys (repeated ones repaired);
//   upgrade 2, "1.0b" -> "1.0c": the whole database rebuilt with its texts
//     converted from code page 852 to UTF-8;
//   upgrade 3, "1.0c" -> "1.0d": the archive table ArchiveEvent.
//
// An upgrade either finishes or leaves the database as it found it, since
// the database holds the centre's whole history: upgrades 1 and 3 each run
// as one transaction, and upgrade 2 builds the converted database beside the
// old one ("ORVA.new.db"), checks it, and only then renames it over the old
// file. Its work files (the database as plain SQL text, operators' passwords
// included) are owner-only and removed on every way out.
//
// Failures and the completion of upgrade 3 are shown as notices.
#include <string>

class DataBase;

namespace orva {

// Results of patcher_.
enum PatchResult {
    kPatchDone = 0,       // up to date, upgraded, or a version outside the chain
    kPatchNoVersion = 1,  // the database has no version row
    kPatchFailed = 2,     // the database did not open or an upgrade failed
};

// Upgrades "<serverDir>/ORVA.db", opened with `key`, using `workDir` for
// upgrade 2's work files. A PatchResult.
int patcher_(const std::string& serverDir, const std::string& workDir, const std::string& key);

// The upgrades; true when done. Each expects the database at its starting
// version. updateDB_2 closes `db` on every way out and, when done, leaves the
// rebuilt file in place of the old one.
bool updateDB_1(DataBase& db);
bool updateDB_2(DataBase& db, const std::string& workDir);
bool updateDB_3(DataBase& db);

// Runs `sql` and returns true when it succeeded; on failure, with
// `showError`, shows the notice "<label>\n <error record>\n" titled "Error".
bool insertSQL(DataBase& db, const std::string& sql, const std::string& label, bool showError);

// Converts a file from code page 852 to UTF-8 in pieces of at most 1500
// bytes (one byte is one character there, so no character is split). The
// output file must exist; it is overwritten. False, with the reason in
// *error, on any read, conversion or write failure.
bool convertCp852File(const std::string& from, const std::string& to, std::string* error);

}  // namespace orva
