// The installer library's exported entry points (C linkage), called by the
// setup program. Each entry is added here as its subsystem is built.
#include <cstdio>

#include "DataBase/DumpEngine.h"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

// The dump and restore engine's command line (see DataBase/DumpEngine.h).
ORVA_EXPORT int executeMain(int argc, char** argv) { return orva::executeMain(argc, argv); }

// One scrambled dump record of `text`; returns the number of text bytes written.
ORVA_EXPORT int fprintfx(FILE* out, const char* text) { return orva::fprintfx(out, text); }
