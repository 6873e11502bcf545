#pragma once
// The start check of a server database: every required table present (names
// compared exactly as stored, so "tablemac" is not "tableMac") and exactly one
// version row holding the schema version this server reads. The server refuses
// to start on a database that fails it; the installer refuses to hand one over.
#include <string>

class DataBase;

namespace orva {

// The schema version the server reads.
inline constexpr const char* kSchemaVersion = "1.0d";

enum StartCheckResult {
    StartCheckPass = 0,
    StartCheckQueryError = 1,  // a query failed (the database could not be read)
    StartCheckMissingTable = 2,
    StartCheckOtherVersion = 3,
    StartCheckVersionRows = 4,  // not exactly one version row
};

// Runs the check. On codes 1 and 2, *failedQuery (when given) receives the
// table query that failed or found nothing, as the server's warning shows it.
// *found (when given) receives the missing table's name on code 2 and the
// version found on code 3.
int checkDatabase(DataBase& db, std::string* failedQuery = nullptr, std::string* found = nullptr);

// What a failed check found, as one line for a person: "no table Zdarzenie",
// "version 1.0c, where this server reads 1.0d", ...
std::string describeStartCheck(int code, const std::string& found);

// The required tables, in the order they are checked.
const char* const* requiredTables(int* count);

}  // namespace orva
