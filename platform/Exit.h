#pragma once
// The stand-in for ExitProcess: ends the process at once with the exit code,
// after the console and error streams are flushed. No destructor and no
// exit handler runs, so no other thread's object is torn down under it;
// callers close the database themselves first when they hold it.
namespace orva {

[[noreturn]] void exitProcess(int code);

}  // namespace orva
