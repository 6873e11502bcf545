#include "IO/ZTPrintStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IO/MyRijndael.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

namespace {

constexpr size_t kTextBuffer = 1024;     // formatted text incl. terminator
constexpr long kMaxLogSize = 1999999;    // above this the file is emptied first
constexpr size_t kMaxPending = 1000;     // records kept while the key is unknown
constexpr size_t kMaxGathered = 65536;   // a pass's records written early past this

struct LogState {
    std::mutex mutex;  // innermost lock of the program
    std::string keyText;
    std::unique_ptr<MyRijndael> enigma;
    std::deque<std::string> pending;  // plain records
    // The log file, kept open between records: the path it was opened by and
    // the file it named then, so an emptied, removed or replaced file is seen.
    int fd = -1;
    std::string openPath;
    dev_t dev = 0;
    ino_t ino = 0;
    bool unwritableReported = false;
    std::string out;  // the enciphered records of one write, reused
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may log during exit
    return *s;
}

// What one thread gathers during a pass (ZTPrintStream::Pass): its console
// text, and its records' plain texts back to back with each one's length.
struct Gathered {
    int depth = 0;
    std::string console;
    std::string texts;
    std::vector<uint32_t> lengths;
};
thread_local Gathered t_gathered;

// One call's console text, with its line end, as one write of the console.
void printConsole(const char* text, size_t n, bool newline) {
    if (!newline) return orva::consoleWrite(orva::ConsoleStream::Out, std::string_view(text, n));
    std::string line;
    line.reserve(n + 1);
    line.append(text, n);
    line.push_back('\n');
    orva::consoleWrite(orva::ConsoleStream::Out, line);
}

// The console text of one call: printed at once, or at the end of the pass.
void writeConsole(const char* text, size_t n, bool newline) {
    Gathered& g = t_gathered;
    if (g.depth == 0) return printConsole(text, n, newline);
    g.console.append(text, n);
    if (newline) g.console.push_back('\n');
}

// The plain bytes of one record: the text cut to 1023 characters, then LF
// when newline is set and there is room for it.
size_t plainRecord(const char* text, size_t n, bool newline, std::string* to) {
    if (n > kTextBuffer - 1) n = kTextBuffer - 1;
    to->append(text, n);
    if (newline && n < kTextBuffer - 1) {
        to->push_back('\n');
        ++n;
    }
    return n;
}

// Says once on standard error that the log cannot be written, until a record
// has been written again. Never through the notices: they log themselves.
void reportUnwritable(LogState& s, const std::string& path, int error) {
    if (s.unwritableReported) return;
    s.unwritableReported = true;
    orva::consolePrintf(orva::ConsoleStream::Err, "program log: cannot write %s (%s); its records are dropped\n",
                        path.c_str(), std::strerror(error));
}

void closeLog(LogState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

// The open log file for path, reopened when the file that path names is no
// longer the one held open; its current size into *size. False when it cannot
// be opened (e.g. no "files" folder).
bool openLog(LogState& s, const std::string& path, off_t* size) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (s.fd >= 0 && exists && path == s.openPath && st.st_dev == s.dev && st.st_ino == s.ino) {
        *size = st.st_size;
        return true;
    }
    closeLog(s);
    s.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (s.fd < 0 || ::fstat(s.fd, &st) != 0) {
        reportUnwritable(s, path, errno);
        closeLog(s);
        return false;
    }
    s.openPath = path;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    *size = st.st_size;
    return true;
}

// Appends records (plain texts back to back, with their lengths) with one
// write; called with the lock held and a key known. Each record is checked
// against the size rule as if it were written alone: before a record, a file
// larger than 1999999 bytes is emptied.
void appendRecords(LogState& s, const std::string& path, const char* texts, const uint32_t* lengths, size_t count) {
    off_t size = 0;
    if (!openLog(s, path, &size)) return;  // dropped; reported once
    s.out.clear();
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        if (size > kMaxLogSize) {
            ok = orva::writeAll(s.fd, s.out.data(), s.out.size()) && ::ftruncate(s.fd, 0) == 0;
            s.out.clear();
            size = 0;
        }
        const size_t at = s.out.size();
        s.out.append(texts, lengths[i]);
        s.enigma->encode(s.out.data() + at, 0, static_cast<int>(lengths[i]));
        s.out.append(18, '\0');
        s.out.append("\r\n", 2);
        size += static_cast<off_t>(lengths[i] + 20);
        texts += lengths[i];
    }
    if (ok) ok = orva::writeAll(s.fd, s.out.data(), s.out.size());
    if (!ok) {
        // Reopened with the next record; the records of this write are lost.
        reportUnwritable(s, path, errno);
        closeLog(s);
        return;
    }
    s.unwritableReported = false;
}

// Writes plain records under the log lock: kept while the key is unknown,
// else appended after any that were kept.
void writeRecords(const char* texts, const uint32_t* lengths, size_t count) {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    const std::string& key = orva::Settings::get().keyLog;
    if (key.empty()) {
        for (size_t i = 0; i < count; ++i) {
            if (s.pending.size() < kMaxPending) s.pending.emplace_back(texts, lengths[i]);
            texts += lengths[i];
        }
        return;
    }
    if (!s.enigma || key != s.keyText) {
        s.enigma = std::make_unique<MyRijndael>(ZTString(key), Rijndael::Key32Bytes);
        s.keyText = key;
    }
    const std::string path = ZTPrintStream::logFilePath();
    if (!s.pending.empty()) {
        std::string early;
        std::vector<uint32_t> earlyLengths;
        for (const std::string& r : s.pending) {
            early += r;
            earlyLengths.push_back(static_cast<uint32_t>(r.size()));
        }
        s.pending.clear();
        appendRecords(s, path, early.data(), earlyLengths.data(), earlyLengths.size());
    }
    appendRecords(s, path, texts, lengths, count);
}

// Prints the console text a pass has gathered so far.
void showGatheredConsole(Gathered& g) {
    if (g.console.empty()) return;
    printConsole(g.console.data(), g.console.size(), false);
    g.console.clear();
}

void flushGathered(Gathered& g) {
    showGatheredConsole(g);
    if (g.lengths.empty()) return;
    writeRecords(g.texts.data(), g.lengths.data(), g.lengths.size());
    g.texts.clear();
    g.lengths.clear();
}

// One record of n bytes of text: into the thread's pass when it gathers,
// else written at once.
void logRecord(const char* text, size_t n, bool newline) {
    Gathered& g = t_gathered;
    if (g.depth > 0) {
        g.lengths.push_back(static_cast<uint32_t>(plainRecord(text, n, newline, &g.texts)));
        if (g.texts.size() + g.console.size() >= kMaxGathered) flushGathered(g);
        return;
    }
    // Not through the thread's gathered texts: this path also serves what is
    // printed while threads and the process end.
    std::string record;
    const uint32_t length = static_cast<uint32_t>(plainRecord(text, n, newline, &record));
    writeRecords(record.data(), &length, 1);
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
    const size_t n = std::strlen(buf);
    writeConsole(buf, n, true);
    logRecord(buf, n, true);
}

void ZTPrintStream::vprint(const char* fmt, va_list ap) {
    char buf[kTextBuffer];
    buf[0] = '\0';
    if (fmt) std::vsnprintf(buf, sizeof buf, fmt, ap);
    const size_t n = std::strlen(buf);
    writeConsole(buf, n, false);
    logRecord(buf, n, false);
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
    logRecord(text.cstr(), n, true);
}

void ZTPrintStream::printText(const ZTString& text) {
    size_t n = std::strlen(text.cstr());
    if (n > kTextBuffer - 1) n = kTextBuffer - 1;
    writeConsole(text.cstr(), n, false);
    logRecord(text.cstr(), n, false);
}

void ZTPrintStream::trace(const ZTString& file, const ZTString& function) {
    std::string text = std::string(file.cstr()) + ": " + function.cstr() + "()\r\n";
    if (text.size() > kTextBuffer - 1) text.resize(kTextBuffer - 1);
    writeConsole(text.data(), text.size(), false);
    logRecord(text.data(), text.size(), true);
}

std::string ZTPrintStream::logFilePath() { return orva::Settings::get().baseDir + "/files/log.dat"; }

void ZTPrintStream::toLogFile(const ZTString& text, bool newline) {
    logRecord(text.cstr(), std::strlen(text.cstr()), newline);
}

ZTPrintStream::Pass::Pass() { ++t_gathered.depth; }

void ZTPrintStream::Pass::showConsole() { showGatheredConsole(t_gathered); }

ZTPrintStream::Pass::~Pass() {
    Gathered& g = t_gathered;
    if (--g.depth > 0) return;
    try {
        flushGathered(g);
    } catch (...) {
        // Out of memory: the pass's diagnostics are lost, never the caller.
        g.console.clear();
        g.texts.clear();
        g.lengths.clear();
    }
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
