#include "platform/Exit.h"

#include <unistd.h>

#include "platform/Console.h"
#include "platform/Settings.h"

namespace orva {

void exitProcess(int code) {
    // The console's writer gets a bounded time for what is queued; a reader
    // that does not read loses the rest, and nothing here waits in stdio.
    drainConsole(Settings::get().timingMs("exit_console_wait"));
    _exit(code);
}

}  // namespace orva
