#pragma once
// Runs a piece of the program in a real child process (fork), for the code
// paths that end the process. The child's standard output and error go to
// files that the parent reads back.
//
// Fork only while the test itself has no other threads running: the child
// gets just the calling thread.
#include <functional>
#include <string>

namespace orva::test {

struct ChildResult {
    bool exited = false;  // ended through exit/_exit (not by a signal)
    int code = -1;        // its exit code when exited
    int signal = 0;       // the signal that ended it otherwise
    std::string out;      // what it wrote on standard output
    std::string err;      // what it wrote on standard error
};

// The exit code of a child whose body returned instead of ending the process,
// and of one whose body raised.
inline constexpr int kChildReturned = 77;
inline constexpr int kChildRaised = 78;

// Runs body in a child and waits for it (at most timeoutMs; a child that
// outlives it is killed and reported by its signal).
ChildResult runInChild(const std::function<void()>& body, int timeoutMs = 60000);

}  // namespace orva::test
