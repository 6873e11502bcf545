/*
 * Writes a printer's text to the console and appends raw serial traffic and trace lines to the
 * file named by the printer. print and println format through one shared buffer and are gated by
 * the CONSOLE bit of config. printArray and trace open, write and close the file on every call, so
 * no descriptor is held between calls. Past kMaxTrafficLogBytes, printArray empties the file,
 * while trace renames the printer to a fresh time-stamped file. trafficLogPath builds the file
 * name used for a port's traffic log.
 */
#include "IO/PrintStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Util/ByteArray.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace {

// The shared printf-style rule of the printers: one 1024-byte buffer.
std::string formatText(const char* format, va_list ap) {
    char buffer[1024];
    // vsnprintf stops at 1023 characters plus the terminator, so longer output is cut, not grown;
    // a null format prints nothing.
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", ap);
    if (n < 0) return std::string();
    return std::string(buffer);
}

void toConsole(const char* data, size_t n) { orva::consoleWrite(orva::ConsoleStream::Out, std::string_view(data, n)); }

// Opens for appending (created owner-only); a file larger than the limit
// is emptied first. Returns -1 when it cannot be opened: nothing is
// reported, as a missing log directory is a normal configuration.
int openForAppend(const char* path, bool* grewTooLarge) {
    if (!path || !*path) return -1;
    // O_NOFOLLOW refuses a symbolic link at the path, and 0600 applies only when the file is
    // created.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    bool tooLarge = ::fstat(fd, &st) == 0 && st.st_size > PrintStream::kMaxTrafficLogBytes;
    // With an out-parameter the caller decides what to do with an oversized file, so nothing is
    // truncated here.
    if (grewTooLarge) {
        *grewTooLarge = tooLarge;
        return fd;
    }
    if (tooLarge && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Local wall time as "YYYY-MM-DD HH:MM:SS", used as the suffix of a new trace file.
std::string nowLayout0() {
    time_t t = static_cast<time_t>(orva::Clock::wallSec());
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

}  // namespace

PrintStream::PrintStream(ZTString name_) : name(name_) {}

PrintStream::~PrintStream() = default;

void PrintStream::print(const char* format, ...) {
    if ((config & CONSOLE) != CONSOLE) return;
    va_list ap;
    va_start(ap, format);
    std::string text = formatText(format, ap);
    va_end(ap);
    toConsole(text.data(), text.size());
}

void PrintStream::println(const char* format, ...) {
    if ((config & CONSOLE) != CONSOLE) return;
    va_list ap;
    va_start(ap, format);
    std::string text = formatText(format, ap);
    va_end(ap);
    text += '\n';
    toConsole(text.data(), text.size());
}

void PrintStream::printArray(const ByteArray& bytes) {
    const int n = bytes.getLength();
    const char* data = n > 0 ? bytes.getArray(0) : nullptr;
    // The console copy ignores the CONSOLE bit; only the trailing print at the end is gated.
    if (n > 0) toConsole(data, static_cast<size_t>(n));

    // The original files were written in text mode: every LF, those inside
    // the data included, is stored as CR LF.
    std::string out;
    // Room for some inserted CRs plus the final line end; more CRs simply grow the string.
    // Example: "a\nb" (3 bytes) is stored as "a\r\nb\r\n" (6 bytes).
    out.reserve(static_cast<size_t>(n) + static_cast<size_t>(n) / 8 + 2);
    for (int i = 0; i < n; ++i) {
        if (data[i] == '\n') out += '\r';
        out += data[i];
    }
    out += "\r\n";
    int fd = openForAppend(name.c_str(), nullptr);
    if (fd >= 0) {
        orva::writeAll(fd, out.data(), out.size());
        ::close(fd);
    }

    print("\n");
}

void PrintStream::trace(const char* file, const char* function) {
    std::string line = std::string(file ? file : "") + ": " + (function ? function : "") + "()\r\n";
    toConsole(line.data(), line.size());
    // The file copy ends "\r\n\n", one LF more than the console copy.
    line += '\n';

    bool tooLarge = false;
    int fd = openForAppend(name.c_str(), &tooLarge);
    if (fd < 0) return;
    if (tooLarge) {
        ::close(fd);
        // The new name appends "_" and the time to the current name and sticks for later calls;
        // O_TRUNC starts that file empty.
        std::string moved = std::string(name.c_str() ? name.c_str() : "") + "_" + nowLayout0();
        name = ZTString(moved.c_str());
        fd = ::open(moved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
    }
    orva::writeAll(fd, line.data(), line.size());
    ::close(fd);
}

long long PrintStream::sizeFile(const char* path) {
    struct stat st {};
    // A null path or any stat failure yields 0, so a missing file looks empty.
    if (!path || ::stat(path, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

ZTString PrintStream::trafficLogPath(const ZTString& portName) {
    std::string port = portName.c_str() ? portName.c_str() : "";
    for (char& c : port) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        // Example: "/dev/ttyS0" becomes "_dev_ttyS0", giving "<logdir>/logRS__dev_ttyS0.txt".
        if (!keep) c = '_';
    }
    std::string path = orva::Settings::get().logDirPath() + "/logRS_" + port + ".txt";
    return ZTString(path.c_str());
}
