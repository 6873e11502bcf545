#include "platform/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace orva {

namespace {

// Queued text is kept in chunks of about this size, so the writer hands
// the stream whole pieces rather than one line at a time.
constexpr size_t kChunkBytes = 16384;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int index(ConsoleStream s) { return s == ConsoleStream::Out ? 0 : 1; }

// The text written at once, as stdio always wrote the console.
void writeAtOnce(ConsoleStream stream, std::string_view text) {
    FILE* f = stream == ConsoleStream::Out ? stdout : stderr;
    flockfile(f);
    fwrite_unlocked(text.data(), 1, text.size(), f);
    fflush_unlocked(f);
    funlockfile(f);
}

ConsoleWriter& processConsole() {
    // Never destroyed: any thread may write to the console while the process ends.
    static ConsoleWriter* const console = new ConsoleWriter(STDOUT_FILENO, STDERR_FILENO);
    return *console;
}

}  // namespace

std::string consoleDroppedLine(uint64_t bytes) {
    return "Console: " + std::to_string(bytes) + " bytes of output dropped\n";
}

void consoleWrite(ConsoleStream stream, std::string_view text) {
    if (text.empty()) return;
    if (!processConsole().write(stream, text)) writeAtOnce(stream, text);
}

void consolePrintf(ConsoleStream stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
#pragma GCC diagnostic pop
    va_end(again);
    va_end(ap);
    consoleWrite(stream, text);
}

bool startConsole(size_t capacityBytes) {
    // What stdio still holds goes out before the writer's first text.
    std::fflush(stdout);
    std::fflush(stderr);
    return processConsole().start(capacityBytes);
}

void setConsoleCapacity(size_t capacityBytes) { processConsole().setCapacity(capacityBytes); }

bool drainConsole(int64_t ms) { return processConsole().drain(ms); }

ConsoleWriter::ConsoleWriter(int outFd, int errFd) {
    streams_[0].given = outFd;
    streams_[1].given = errFd;
}

ConsoleWriter::~ConsoleWriter() { stop(0); }

void ConsoleWriter::openOwn(Stream& s) {
    s.fd = s.given;
    s.owned = false;
    s.socket = false;
    s.failed = false;
    struct stat st {};
    if (s.given < 0 || ::fstat(s.given, &st) != 0) {
        s.failed = true;  // closed: nothing can be written there
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        s.socket = true;
        return;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A description of its own, so O_NONBLOCK stays the writer's.
        const std::string path = "/proc/self/fd/" + std::to_string(s.given);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            s.fd = own;
            s.owned = true;
        }
    }
}

void ConsoleWriter::closeOwn() {
    for (Stream& s : streams_) {
        if (s.owned) ::close(s.fd);
        s.owned = false;
        s.fd = -1;
    }
}

bool ConsoleWriter::start(size_t capacityBytes) {
    std::lock_guard<std::mutex> g(mutex_);
    if (running_ || thread_.joinable()) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    for (Stream& s : streams_) {
        openOwn(s);
        s.chunks.clear();
        s.queued = 0;
        s.gap = 0;
        s.accepted = s.done = 0;
    }
    capacity_ = capacityBytes;
    stopping_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        closeOwn();
        ::close(wakeFd_);
        wakeFd_ = -1;
        return false;
    }
    running_ = true;
    return true;
}

void ConsoleWriter::setCapacity(size_t capacityBytes) {
    std::lock_guard<std::mutex> g(mutex_);
    capacity_ = capacityBytes;
}

void ConsoleWriter::wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void ConsoleWriter::append(Stream& s, std::string_view text) {
    if (!s.chunks.empty() && s.chunks.back().size() + text.size() <= kChunkBytes)
        s.chunks.back().append(text);
    else
        s.chunks.emplace_back(text);
    s.queued += text.size();
    s.accepted += text.size();
}

bool ConsoleWriter::write(ConsoleStream stream, std::string_view text) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!running_) return false;
    Stream& s = streams_[index(stream)];
    if (s.failed) return true;
    if (s.queued + text.size() > capacity_) {
        s.gap += text.size();
        dropped_ += text.size();
        return true;
    }
    const bool wasIdle = s.chunks.empty();
    if (s.gap > 0) {
        // Its line stands where the text went missing; it is not held
        // to the capacity, or it could never be written.
        append(s, consoleDroppedLine(s.gap));
        s.gap = 0;
    }
    append(s, text);
    // A stream with text queued is already watched by the writer. The
    // wake is written under the lock, so stop() cannot close its
    // descriptor in between; an eventfd write never blocks.
    if (wasIdle) wake();
    return true;
}

void ConsoleWriter::writeFront(Stream& s) {
    std::string chunk;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (s.chunks.empty() || s.failed) return;
        chunk = std::move(s.chunks.front());
        s.chunks.pop_front();
    }
    ssize_t n;
    do {
        n = s.socket ? ::send(s.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(s.fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (n < 0 && !wouldBlock) {
            // The reader is gone for good (EPIPE and the like): this stream
            // drops all it has and all that comes.
            s.failed = true;
            dropped_ += s.queued;  // the chunk in hand is counted there too
            s.done = s.accepted;
            s.queued = 0;
            s.chunks.clear();
        } else {
            const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
            if (written == 0)
                s.chunks.push_front(std::move(chunk));
            else if (written < chunk.size())
                s.chunks.push_front(chunk.substr(written));
            s.queued -= written;
            s.done += written;
        }
    }
    progress_.notify_all();
}

void ConsoleWriter::run() {
    // A reader that went away must not end the process: the write says
    // EPIPE, and the signal stays pending on this thread, which blocks it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        pollfd fds[3];
        Stream* polled[2] = {nullptr, nullptr};
        int count = 0;
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> g(mutex_);
            bool pending = false;
            for (Stream& s : streams_) {
                if (s.failed) continue;
                if (s.chunks.empty() && s.gap > 0) {
                    // Everything before the gap is out and nothing has come
                    // since: the output moves again, so its line is owed now.
                    append(s, consoleDroppedLine(s.gap));
                    s.gap = 0;
                }
                if (s.chunks.empty()) continue;
                pending = true;
                polled[count] = &s;
                fds[count++] = pollfd{s.fd, POLLOUT, 0};
            }
            if (stopping_) {
                const int64_t left = stopDeadlineMs_ - steadyMs();
                if (!pending || left <= 0) break;
                timeoutMs = static_cast<int>(left);
            }
        }
        const int streamsPolled = count;
        fds[count++] = pollfd{wakeFd_, POLLIN, 0};
        const int r = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (fds[streamsPolled].revents & POLLIN) {
            uint64_t n;
            ssize_t ignored = ::read(wakeFd_, &n, sizeof n);
            (void)ignored;
        }
        for (int i = 0; i < streamsPolled; ++i) {
            if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) writeFront(*polled[i]);
        }
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (Stream& s : streams_) {
            dropped_ += s.queued;
            s.done = s.accepted;
            s.queued = 0;
            s.chunks.clear();
        }
    }
    progress_.notify_all();
}

bool ConsoleWriter::drain(int64_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!running_) return true;
    const uint64_t mark[2] = {streams_[0].accepted, streams_[1].accepted};
    return progress_.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] {
        return streams_[0].done >= mark[0] && streams_[1].done >= mark[1];
    });
}

void ConsoleWriter::stop(int64_t ms) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!thread_.joinable()) return;
        // New text is written at once from here on; the queue gets `ms`.
        running_ = false;
        stopping_ = true;
        stopDeadlineMs_ = steadyMs() + (ms < 0 ? 0 : ms);
    }
    wake();
    thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    closeOwn();
    ::close(wakeFd_);
    wakeFd_ = -1;
    stopping_ = false;
}

uint64_t ConsoleWriter::dropped() const {
    std::lock_guard<std::mutex> g(mutex_);
    return dropped_;
}

}  // namespace orva
