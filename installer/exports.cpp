// The installer library's exported entry points (C linkage), called by the
// setup program. Each entry is added here as its subsystem is built.
#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))
