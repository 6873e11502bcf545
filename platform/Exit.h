#pragma once
// The stand-in for ExitProcess: ends the process at once with the exit code,
// after the console's writer had `[timing] exit_console_wait` (1000 ms) for
// the text still queued (platform/Console.h). No destructor and no exit
// handler runs, so no other thread's object is torn down under it; callers
// close the database themselves first when they hold it.
namespace orva {

[[noreturn]] void exitProcess(int code);

}  // namespace orva
