#pragma once
// Starting an outside program (the GSM module's restart helper) and waiting
// for it to end.
#include <string>
#include <utility>
#include <vector>

#include "Util/ZTString.h"

class ZTSystem {
public:
    virtual ~ZTSystem() = default;

    // Starts `program` (a path, run directly: no shell and no PATH search)
    // with `args` as its one argument; an empty `args` passes no argument.
    // Blanks and quotes inside `args` stay part of that one argument. The
    // child gets standard input from /dev/null, none of our other
    // descriptors beyond standard output and error, our environment and our
    // current directory. The wait is bounded by the timing setting
    // "process_wait"; a child (and its process group) that outlives it is
    // killed and reaped. Run on a Thread, the wait also ends when that
    // thread is being stopped: the child is then killed the same way.
    // True when the program ran and ended in time; false when it could not
    // be started or had to be killed (both are logged).
    static bool runAndWait(const ZTString& program, const ZTString& args);
    // The same with variables added to the child's environment (a name
    // already there takes the given value).
    using Environment = std::vector<std::pair<std::string, std::string>>;
    static bool runAndWait(const ZTString& program, const ZTString& args, const Environment& extra);

    // Heap usage for diagnostic lines; not measured on this platform.
    static int HeapUsage() { return 0; }
};
