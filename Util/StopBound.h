#pragma once
// The bound on the end of the process. Every wait of the end (for the
// receiver lines, the picture-device connections, the scheduler, the
// listeners) is bounded: once the end has begun (arm), each such wait runs
// inside a Wait naming what it waits for, and a watch thread ends the
// process when one of them passes `[timing] exit_thread_wait`: the log names
// what did not end, and the process ends at once (orva::exitProcess: nothing
// freed, no last write) with the exit code it would have had.
//
// Before the end has begun a Wait does nothing: a line stopped by a reload,
// a connection's destructor, any threadStop elsewhere goes on waiting until
// its thread has ended, since an object is never freed under its thread.
#include <cstdint>
#include <string>

class StopBound {
public:
    // The end of the process has begun and will end with `code`: from now on
    // each Wait is bounded by `[timing] exit_thread_wait`. A later call
    // changes nothing. Returns the code the end has: the first call's.
    static int arm(int code);
    static bool armed();

    // One wait of the end, for as long as the object lives.
    class Wait {
    public:
        explicit Wait(std::string what);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        uint64_t id_ = 0;  // 0: not watched (the end had not begun)
    };
};
