/*
 * Implements orva_local_day on top of orva::localDayMinute. The function is registered once for
 * each arity, so SQLite accepts both the two- and the three-argument call.
 */
#include "DataBase/LocalDayFunction.h"

#include "Util/LocalDay.h"

namespace {

void localDay(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // A NULL in any argument makes the whole result NULL before any value is read.
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
            sqlite3_result_null(context);
            return;
        }
    }
    const int64_t minuteOfDay = argc > 2 ? sqlite3_value_int64(argv[2]) : 0;
    sqlite3_result_int64(context,
                         orva::localDayMinute(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), minuteOfDay));
}

}  // namespace

int registerLocalDayFunction(sqlite3* db) {
    // Not deterministic: the answer follows the time zone of the process.
    const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_function_v2(db, "orva_local_day", 2, flags, nullptr, localDay, nullptr, nullptr, nullptr);
    // The three-argument form is registered only when the first registration succeeded, so the
    // returned code is that of the first failure.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "orva_local_day", 3, flags, nullptr, localDay, nullptr, nullptr, nullptr);
    return rc;
}
