#pragma once
// The dump and restore engine: a small SQL command-line engine, callable as a
// function, that runs SQL scripts into a scrambled database and writes a
// database out as SQL text, plain or as scrambled records.
//
// Command line: PROGRAM [OPTIONS] [DATABASE [COMMAND]]
//   -key K        database key for the keyed open (never printed)
//   -read F       open DATABASE (created when missing), run ".read F", close,
//                 and return 0 whatever the statements met; 1 when a
//                 scrambled input broke off inside a record. A transaction
//                 the script left open is rolled back, and said so
//   -dump F       ".output F", ".dump", ".output stdout", then go on with
//                 COMMAND or standard input
//   -dumpx F      the same with ".dumpx"
//   -init F       run the script F after opening (no other start-up file is
//                 ever read)
//   -separator S, -nullvalue T, -bail, -echo, -help
// Dot-commands: .read, .dump, .dumpx, .output, .bail, .echo, .quit, .exit,
// .help; a line that is not a dot-command is SQL, whose rows are printed in
// list form. Extension loading is never available.
//
// Every input (".read" files, the init file, standard input) goes through one
// reader that recognises a UTF-8 mark (skipped), UTF-16 marks (the input is
// refused) and the scrambled dump mark FD FF, after which the input is a
// sequence of records: a 4-byte big-endian length and that many scrambled
// bytes, each record taken as one line. Records that break off (inside a
// length, inside a record, or none after the mark) are an error that names
// the place and rolls back the transaction the input began.
#include <cstdio>
#include <string>

namespace orva {

// What a run met, for a caller that must say more than the result: the
// result of "-read" stays 0 whatever the statements met.
struct EngineReport {
    // Statements that failed (and statements a script left incomplete).
    int failedStatements = 0;
    // The first of them, as the error output showed it.
    std::string firstFailure;
    // A script ended inside a transaction it began: its work was rolled back.
    bool rolledBack = false;
    // The first ".read" file that could not be opened, or is a folder;
    // empty when none. Each such ".read" counts as a failed statement.
    std::string missingRead;
    // A ".read" nested past the limit: nothing of the run was run (the
    // ".read" files are walked before the first statement); it counts as a
    // failed statement.
    bool tooDeep = false;
};

// The engine's streams: standard input, output and error of the process by
// default; tests and callers that capture output pass their own. `report`,
// when given, receives what the run met.
struct EngineStreams {
    FILE* in = nullptr;
    FILE* out = nullptr;
    FILE* err = nullptr;
    EngineReport* report = nullptr;
};

// Runs the engine once. argv[0] is a program name used only in messages.
// Returns 0, the number of errors met, or 1 for an unknown option or a
// database that cannot be opened.
int executeMain(int argc, char** argv);
int executeMain(int argc, char** argv, const EngineStreams& streams);

// Writes `text` as one scrambled dump record to `out` and returns the number
// of text bytes written (-1 when the write failed).
int fprintfx(FILE* out, const char* text);

}  // namespace orva
