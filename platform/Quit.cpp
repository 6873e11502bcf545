/*
 * Keeps one process-wide quit request behind a single mutex. postQuit records an exit code only
 * when it is called on the recorded main thread. quitRequested reads the pending request and
 * clearQuit forgets it. After each request that counts, the listener set by setQuitListener is
 * called.
 */
#include "platform/Quit.h"

#include <mutex>
#include <thread>

namespace orva {
namespace {

std::mutex g_mutex;
// This is set during static initialisation, so the thread that runs it is taken as the main thread
// until setMainThread is called.
std::thread::id g_mainThread = std::this_thread::get_id();
bool g_requested = false;
int g_exitCode = 0;
std::function<void(int)> g_listener;

}  // namespace

void setMainThread() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_mainThread = std::this_thread::get_id();
}

bool onMainThread() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_mainThread == std::this_thread::get_id();
}

bool postQuit(int exitCode) {
    std::function<void(int)> listener;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_mainThread != std::this_thread::get_id()) return false;
        g_requested = true;
        g_exitCode = exitCode;
        // The listener is copied under the lock and called only after the lock is released. A
        // listener may therefore call quitRequested or clearQuit without locking the non-recursive
        // mutex a second time on the same thread.
        listener = g_listener;
    }
    if (listener) listener(exitCode);
    return true;
}

bool quitRequested(int* exitCode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_requested && exitCode) *exitCode = g_exitCode;
    return g_requested;
}

void clearQuit() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requested = false;
    g_exitCode = 0;
}

void setQuitListener(std::function<void(int)> listener) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listener = std::move(listener);
}

}  // namespace orva
