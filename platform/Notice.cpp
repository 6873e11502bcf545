/*
 * Each notice becomes one line "[title] text", written to standard error through the console, then
 * passed to the log sink when one is set, then recorded while capture is on.
 */
#include "platform/Notice.h"

#include <atomic>
#include <mutex>

#include "platform/Console.h"

namespace orva {

namespace {
std::atomic<NoticeLogSink> g_sink{nullptr};
std::mutex g_captureMutex;
bool g_capture = false;
std::vector<NoticeRecord> g_captured;
}  // namespace

void notice(const std::string& title, const std::string& text) {
    std::string line = "[" + title + "] " + text;
    consoleWrite(ConsoleStream::Err, line + "\n");
    // The sink pointer is loaded once without the lock, so a sink replaced meanwhile is either
    // called or not.
    NoticeLogSink sink = g_sink.load();
    if (sink) sink(line);
    std::lock_guard<std::mutex> g(g_captureMutex);
    if (g_capture) g_captured.push_back({title, text});
}

void setNoticeLogSink(NoticeLogSink sink) { g_sink.store(sink); }

void captureNotices(bool on) {
    std::lock_guard<std::mutex> g(g_captureMutex);
    g_capture = on;
    // Turning capture off also discards records not yet taken.
    if (!on) g_captured.clear();
}

std::vector<NoticeRecord> takeNotices() {
    std::lock_guard<std::mutex> g(g_captureMutex);
    std::vector<NoticeRecord> out;
    out.swap(g_captured);
    return out;
}

}  // namespace orva
