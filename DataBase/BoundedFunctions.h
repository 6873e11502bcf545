#pragma once
// Replacements for SQLite's built-in text functions whose one call can run
// for seconds: instr, like, glob, replace, trim, ltrim and rtrim. On operands
// of a few megabytes their work grows with the product of the two lengths,
// and SQLite looks at its interrupt flag and its progress handler only
// between the steps of a statement, never inside one function call. These
// give exactly the results (and errors) of the built-ins, but look at a
// deadline inside their loops and stop the statement with SQLITE_INTERRUPT
// once it has passed.
//
// The deadline is the connection's: whoever runs a statement that must not
// outlast a time limit sets it before and clears it (0) after. With no
// deadline set the functions never read the clock.
//
// They are registered once, when the connection opens: registering a
// function later expires every prepared statement and fails while one runs.
// PRAGMA case_sensitive_like would register the built-in like again.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>

// Registers the replacements on a connection; `deadline` (orva::Clock
// ticks, 0 for none) must outlive the connection. SQLite's code.
int registerBoundedFunctions(sqlite3* db, const std::atomic<int64_t>* deadline);
