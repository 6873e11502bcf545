#pragma once
// The SQL function orva_local_day(minute, days [, minuteOfDay]): calendar
// arithmetic for the statements that work on recurring times of day (test
// windows, reminders). It gives, in minutes since the epoch, the wall-clock
// time minuteOfDay (0 when left out: the local midnight) on the local day
// `days` calendar days after the day of `minute`, as orva::localDayMinute
// computes it; NULL when an argument is NULL. With it those statements stay
// set-wise and still keep wall-clock times across midnight and
// daylight-saving changes.
#include <sqlite3.h>

// Registers the function on a connection; SQLite's code.
int registerLocalDayFunction(sqlite3* db);
