#include "IO/ZTPrintStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "IO/MyRijndael.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

constexpr size_t kTextBuffer = 1024;     // formatted text incl. terminator
constexpr long kMaxLogSize = 1999999;    // above this the file is emptied first
constexpr size_t kMaxPending = 1000;     // records kept while the key is unknown

struct PendingRecord {
    std::string text;
    bool newline;
};

struct LogState {
    std::mutex mutex;  // innermost lock of the program
    std::string keyText;
    std::unique_ptr<MyRijndael> enigma;
    std::deque<PendingRecord> pending;
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may log during exit
    return *s;
}

void writeConsole(const char* text, size_t n, bool newline) {
    std::string line(text, n);
    if (newline) line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// One record into the file; called with the lock held and a key known.
void appendRecord(LogState& s, const std::string& path, const char* text, bool newline) {
    unsigned char buf[kTextBuffer + 20];
    size_t n = std::strlen(text);
    if (n > kTextBuffer - 1) n = kTextBuffer - 1;
    std::memcpy(buf, text, n);
    if (newline && n < kTextBuffer - 1) buf[n++] = '\n';
    s.enigma->encode(buf, 0, static_cast<int>(n));
    std::memset(buf + n, 0, 18);
    buf[n + 18] = '\r';
    buf[n + 19] = '\n';

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // e.g. no "files" folder: dropped without a report
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxLogSize) {
        ::close(fd);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
    }
    const unsigned char* p = buf;
    size_t left = n + 20;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    ::close(fd);
}

void noticeSink(const std::string& line) { ZTPrintStream::toLogFile(ZTString(line), true); }

// Notices (the program's message boxes) go into the log as soon as it is linked in.
const bool g_sinkRegistered = (orva::setNoticeLogSink(&noticeSink), true);

}  // namespace

ZTPrintStream::ZTPrintStream(ZTString text) { printlnText(text); }

ZTPrintStream::~ZTPrintStream() = default;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void ZTPrintStream::vprintln(const char* fmt, va_list ap) {
    char buf[kTextBuffer];
    buf[0] = '\0';
    if (fmt) std::vsnprintf(buf, sizeof buf, fmt, ap);
    writeConsole(buf, std::strlen(buf), true);
    toLogFile(ZTString(buf), true);
}

void ZTPrintStream::vprint(const char* fmt, va_list ap) {
    char buf[kTextBuffer];
    buf[0] = '\0';
    if (fmt) std::vsnprintf(buf, sizeof buf, fmt, ap);
    writeConsole(buf, std::strlen(buf), false);
    toLogFile(ZTString(buf), false);
}
#pragma GCC diagnostic pop

void ZTPrintStream::println(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintln(fmt, ap);
    va_end(ap);
}

void ZTPrintStream::print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

void ZTPrintStream::printlnImpl(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintln(fmt, ap);
    va_end(ap);
}

void ZTPrintStream::printImpl(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

void ZTPrintStream::printlnText(const ZTString& text) {
    size_t n = std::strlen(text.cstr());
    if (n > kTextBuffer - 1) n = kTextBuffer - 1;
    writeConsole(text.cstr(), n, true);
    toLogFile(text, true);
}

void ZTPrintStream::printText(const ZTString& text) {
    size_t n = std::strlen(text.cstr());
    if (n > kTextBuffer - 1) n = kTextBuffer - 1;
    writeConsole(text.cstr(), n, false);
    toLogFile(text, false);
}

void ZTPrintStream::trace(const ZTString& file, const ZTString& function) {
    std::string text = std::string(file.cstr()) + ": " + function.cstr() + "()\r\n";
    if (text.size() > kTextBuffer - 1) text.resize(kTextBuffer - 1);
    writeConsole(text.data(), text.size(), false);
    toLogFile(ZTString(text), true);
}

std::string ZTPrintStream::logFilePath() { return orva::Settings::get().baseDir + "/files/log.dat"; }

void ZTPrintStream::toLogFile(const ZTString& text, bool newline) {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    const std::string& key = orva::Settings::get().keyLog;
    if (key.empty()) {
        if (s.pending.size() < kMaxPending) s.pending.push_back({text.cstr(), newline});
        return;
    }
    if (!s.enigma || key != s.keyText) {
        s.enigma = std::make_unique<MyRijndael>(ZTString(key), Rijndael::Key32Bytes);
        s.keyText = key;
    }
    std::string path = logFilePath();
    while (!s.pending.empty()) {
        appendRecord(s, path, s.pending.front().text.c_str(), s.pending.front().newline);
        s.pending.pop_front();
    }
    appendRecord(s, path, text.cstr(), newline);
}

long ZTPrintStream::sizeFile(const ZTString& path) {
    struct stat st;
    if (::stat(path.cstr(), &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

size_t ZTPrintStream::pendingRecords() {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.pending.size();
}

void ZTPrintStream::discardPending() {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.pending.clear();
}
