/*
 * Checks a server database in two stages: each name in kTables must appear as a table in
 * sqlite_master, probed one at a time in list order, and then config must hold exactly one version
 * row equal to kSchemaVersion. The first failure ends the check. Its code goes back to the caller,
 * along with the shown query text or the value found through the out-parameters.
 * describeStartCheck turns a code and that value into a phrase, and requiredTables hands out the
 * same list.
 */
#include "DataBase/StartCheck.h"

#include <cstring>

#include "DataBase/DataBase.h"

namespace orva {

namespace {

// The order matters: checkDatabase reports the first missing table in this order, and
// requiredTables gives callers the same order.
const char* const kTables[] = {
    "synoptic",  "IPAccept", "config", "Reakcje",  "SMS",         "Tel",     "action",  "tableZone", "tableTime",
    "tableTimeEx", "Maps",   "Def",    "KodyCID",  "UserCodeCID", "tableTest", "Stacje", "Abonent",  "Zdarzenie",
    "Notatka",   "Pracownik", "DUV_index", "DUV_jpg", "DUV_def",  "QELM",    "tableMac", "table_int", "ArchiveEvent",
};

}  // namespace

const char* const* requiredTables(int* count) {
    *count = static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
    return kTables;
}

int checkDatabase(DataBase& db, std::string* failedQuery, std::string* found) {
    for (const char* table : kTables) {
        // The table names are the server's own; the text is also what the
        // warning shows, so it is built here and the name bound alike.
        std::string query = std::string("SELECT name FROM sqlite_master WHERE type='table' AND name='") + table + "';";
        DataBase::ResultStruct r;
        db.getTable(ZTString("SELECT name FROM sqlite_master WHERE type='table' AND name=?;"), {table}, &r);
        int code = StartCheckPass;
        // A query error is tested before the row count, so a database that cannot be read reports
        // code 1 and never a missing table.
        if (DataBase::isErrorResult(r)) code = StartCheckQueryError;
        else if (r.nRow < 1) code = StartCheckMissingTable;
        // The result is freed before the early return, so each probe's table is released whatever
        // code the check ends with.
        db.FreeTable(r.result);
        if (code != StartCheckPass) {
            if (failedQuery) *failedQuery = query;
            if (found && code == StartCheckMissingTable) *found = table;
            return code;
        }
    }
    DataBase::ResultStruct r;
    db.getTable(ZTString("SELECT version FROM config WHERE name='version';"), &r);
    int code;
    // Here an error result gives code 4, not 1, the same as zero rows or two rows.
    if (DataBase::isErrorResult(r)) code = StartCheckVersionRows;
    else if (r.nRow != 1) code = StartCheckVersionRows;
    else {
        const char* v = r.result[r.nColumn];
        code = (v && std::strcmp(v, kSchemaVersion) == 0) ? StartCheckPass : StartCheckOtherVersion;
        // *found is copied while r still holds v, before FreeTable at the end releases it. A null
        // version cell reads as "NULL".
        if (found && code == StartCheckOtherVersion) *found = v ? v : "NULL";
    }
    db.FreeTable(r.result);
    return code;
}

std::string describeStartCheck(int code, const std::string& found) {
    switch (code) {
        case StartCheckPass: return "passes the start check";
        case StartCheckQueryError: return "cannot be read";
        case StartCheckMissingTable: return "has no table " + found;
        case StartCheckOtherVersion:
            return "is of version " + found + ", where this server reads " + kSchemaVersion;
        case StartCheckVersionRows: return "has not exactly one version row";
    }
    // A code outside the enum, such as 7, gives "fails the start check (7)".
    return "fails the start check (" + std::to_string(code) + ")";
}

}  // namespace orva
