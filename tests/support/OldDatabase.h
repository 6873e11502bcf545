#pragma once
// Databases of the older schema versions "1.0c", "1.0b" and "1.0a", made by
// running the upgrade chain backwards over a database from the project's own
// scripts, so that no old database file has to be kept with the tests:
//   3^-1 ("1.0c"): table ArchiveEvent and its indexes dropped;
//   2^-1 ("1.0b"): every text of every table (the scripts' own included)
//        re-encoded from UTF-8 to code page 852;
//   1^-1 ("1.0a"): manipulatorAccess, abonent_number and tableZone_index
//        dropped, Def rebuilt without its id (the layout of upgrade 1's
//        defTemp, rows in id order) and QELM without ip.
// Each step sets the version row to its version.
#include <string>

#include "support/TestDatabase.h"

namespace orva::test {

// Takes the database (at "1.0d") down to `version`: "1.0c", "1.0b" or "1.0a".
// Throws std::runtime_error for another version or when a step fails.
void downgradeDatabase(TestDatabase& db, const std::string& version);

// A UTF-8 text in code page 852; throws when a character has no form there.
std::string toCp852(const std::string& utf8);

}  // namespace orva::test
