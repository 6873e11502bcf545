#pragma once
// The console: the program's standard output and standard error.
//
// Until startConsole runs (and in programs that never run it: the installer,
// the tools, most tests) a text is written at once through stdio, as it
// always was. The server runs it first thing, before it writes anything
// (its settings' warnings included): from then on a text only goes into a
// bounded queue of its stream, which one writer thread drains, so a thread
// that logs never waits for a terminal, a pager or a log collector that has
// stopped reading.
//
// The writer writes through descriptors of its own that never block: a pipe
// or a terminal is opened again through its /proc name with O_NONBLOCK, a
// socket is sent to without waiting; a regular file (which never waits for
// a reader) is written as it is. The descriptors the process was given keep
// their flags, which they share with whoever else holds them. Its waits end
// on stop, so it is always joined.
//
// A stream's queue holds at most its capacity. A text that does not fit is
// dropped whole and counted; once that stream takes output again, one line
// "Console: N bytes of output dropped" stands where the text went missing.
// A stream that fails for good (its reader gone) drops all further text.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orva {

enum class ConsoleStream { Out, Err };

// The process's console: queued once startConsole has run, else at once.
// The text is written as it stands, never taken as a format.
void consoleWrite(ConsoleStream stream, std::string_view text);
// printf-style; the format is a literal of the caller's.
void consolePrintf(ConsoleStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the writer of standard output and error, each stream's queue
// holding at most `capacityBytes`. False when it runs already or cannot start.
bool startConsole(size_t capacityBytes);
// A new bound for each stream's queue (the server starts its writer before
// it has read its settings); what is queued already stays.
void setConsoleCapacity(size_t capacityBytes);
// Waits at most `ms` until what was queued before the call is written
// (or dropped, its stream having failed): true then, and at once when no
// writer runs. Never waits longer, however stuck a stream is.
bool drainConsole(int64_t ms);

// The "Console: N bytes of output dropped" line, with its line end.
std::string consoleDroppedLine(uint64_t bytes);

// The queue and its writer thread over two given descriptors (the process's
// console uses 1 and 2; tests use pipes). The descriptors stay the caller's.
class ConsoleWriter {
public:
    ConsoleWriter(int outFd, int errFd);
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    bool start(size_t capacityBytes);
    void setCapacity(size_t capacityBytes);
    // Queues the text, or drops it when its queue is full. False when the
    // writer does not run: the caller writes the text itself.
    bool write(ConsoleStream stream, std::string_view text);
    bool drain(int64_t ms);
    void stop(int64_t ms);
    uint64_t dropped() const;

private:
    struct Stream {
        int given = -1;       // the descriptor handed in
        int fd = -1;          // the writer's own
        bool owned = false;   // fd was opened here
        bool socket = false;  // written with send(), not waiting
        bool failed = false;
        std::deque<std::string> chunks;
        size_t queued = 0;     // bytes in chunks and in the writer's hands
        uint64_t gap = 0;      // dropped since the last text taken: its line is owed
        uint64_t accepted = 0; // bytes ever queued (drain's mark)
        uint64_t done = 0;     // bytes ever written or given up
    };

    void run();
    void wake();
    // Writes the front chunk of a stream that poll found ready.
    void writeFront(Stream& s);
    // Appends to the queue under the lock.
    static void append(Stream& s, std::string_view text);
    static void openOwn(Stream& s);
    void closeOwn();

    mutable std::mutex mutex_;
    std::condition_variable progress_;
    Stream streams_[2];
    size_t capacity_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    int64_t stopDeadlineMs_ = 0;  // steady clock, while stopping
    uint64_t dropped_ = 0;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace orva
