#pragma once
// The stand-in for posting a quit message to the window thread's queue.
//
// A quit request counts only when it is made on the main thread, the thread
// that runs the message loop: a request made on any other thread is dropped,
// exactly as a quit message posted to that other thread's own queue would
// never reach the window thread's loop. The main loop asks quitRequested()
// and may register a listener to be woken at once.
#include <functional>

namespace orva {

// Records the calling thread as the main thread. The thread that ran static
// initialisation (the process's first thread) is the main thread until the
// program entry says otherwise.
void setMainThread();
bool onMainThread();

// Posts a quit request with an exit code. True when it counted (main thread).
bool postQuit(int exitCode);

// Whether a counted quit request is pending, and its exit code.
bool quitRequested(int* exitCode = nullptr);
// Forgets a pending request (tests, and a loop that has handled it).
void clearQuit();

// Called (on the main thread) whenever a quit request counts; empty to remove.
void setQuitListener(std::function<void(int exitCode)> listener);

}  // namespace orva
