#pragma once
// The installer library's exported entry points, as the setup program (and
// the orva-installer command standing in for it) calls them. Texts are
// 8-bit, NUL-terminated; a text argument marked "unused" may be null.
//
// The database key of the creating, importing and operator exports is
// [keys] database of the installation's settings file: $ORVA2_CONFIG, else
// "orva2.conf" beside the database file.
#include <cstdio>

extern "C" {

// Creating exports: 0 done, 2 not built. createDataBase and createDataBase2
// build list kind 0, createDataBase3 list kind 1; createDataBase0 the kind it
// is given. `sqlDir` is a path holding "%s" once, where a script name goes.
int createDataBase(char* sqlDir, char* dbFile, char* unused);
int createDataBase2(char* sqlDir, char* dbFile, char* unused);
int createDataBase3(char* sqlDir, char* dbFile, char* unused);
int createDataBase0(int unused, int kind, char* sqlDir, char* dbFile, char* unused2);

// Importing exports: 0 done, 2 not built or not opened, 11 the script is
// missing or empty.
int importData(char* script, char* dbFile);
int importData2(char* script, char* dbFile, char* unused);

// The upgrade chain of "<serverDir>/ORVA.db": 0 done (or nothing to do),
// 1 no version row, 2 the database did not open or an upgrade failed. A null
// key stands for the installation's own: [keys] database of $ORVA2_CONFIG,
// else of "<serverDir>/orva2.conf".
int patcher(char* serverDir, char* workDir, char* key);

// Writes the backup archive of "<serverDir>/icon.dll" and "<serverDir>/ORVA.db"
// to `outFile`: 1 written, 0 not. The database is copied by SQLite's online
// backup and checked, so the archive is one consistent state or none; a
// database that a running server keeps changing is refused (orvactl backup
// archives a running installation). The installation's own files are never
// the output.
int archives(char* serverDir, char* outFile);

// Adds the first operator (every rights bit but the sign) to the database:
// 0 done, 2 refused (empty login, password not 1 to 15 characters) or the
// database did not open or take the row.
int createOperator(char* dbFile, char* login, char* password);

// The dump and restore engine's command line (DataBase/DumpEngine.h).
int executeMain(int argc, char** argv);
// One scrambled dump record of `text`; returns the number of text bytes written.
int fprintfx(FILE* out, const char* text);

}  // extern "C"
