#pragma once
// The program log. Every call prints one text on the console (standard
// output, through platform/Console: once the server has started the
// console's writer, printing only queues the text) and appends it, enciphered with the log key, as one record to
// "files/log.dat" under the base directory:
//   enciphered text (+ LF for println/trace) | 18 zero bytes | CR LF
// A file larger than 1999999 bytes is emptied before the next record.
//
// The file stays open between records; it is opened again when the path no
// longer names the file held open (emptied by someone else is fine, removed
// or replaced is seen), and after a failed write. When it cannot be opened
// (e.g. no "files" folder: nothing here creates folders) the records are
// dropped, the console still gets them, and standard error says so once,
// until a record has been written again.
//
// A thread may gather its output during one pass of work (Pass): its console
// text is printed and its records appended, each with one write, when the
// pass ends. Records stay whole and in the thread's order; a crash loses at
// most that pass's output.
//
// Records written before the log key is known (empty setting [keys] log) are
// kept in memory (up to a bound) and written, in order, with the first record
// after the key has become known.
//
// The log's lock is the innermost lock of the program: any lock may be held
// while logging, and nothing else is taken while the log lock is held but
// the console's own, a leaf that guards only its queue.
//
// Outside text must never be a format: use printlnText / printText, or pass it
// as the argument of "%s".
#include <cstdarg>
#include <string>
#include <type_traits>
#include <utility>

#include "Util/ZTString.h"

class ZTPrintStream {
public:
    // Logs text as one line (as printlnText).
    explicit ZTPrintStream(ZTString text);
    virtual ~ZTPrintStream();

    // printf-style, cut to 1023 characters; console line + record with LF.
    static void println(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // printf-style, cut to 1023 characters; console without line end, record without LF.
    static void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void vprintln(const char* fmt, va_list ap);
    static void vprint(const char* fmt, va_list ap);

    // The same with a ZTString format; texts as arguments must be .cstr().
    // A ZTString given alone is a text, not a format: it is written as it stands
    // (a '%' in outside text can then never be taken as a conversion).
    template <typename F, typename... A>
        requires std::is_same_v<std::remove_cvref_t<F>, ZTString>
    static void println(F&& fmt, A... args) {
        static_assert((std::is_trivially_copyable_v<A> && ...),
                      "pass texts to ZTPrintStream as C strings (.cstr())");
        if constexpr (sizeof...(A) == 0) printlnText(fmt);
        else printlnImpl(fmt.cstr(), args...);
    }
    template <typename F, typename... A>
        requires std::is_same_v<std::remove_cvref_t<F>, ZTString>
    static void print(F&& fmt, A... args) {
        static_assert((std::is_trivially_copyable_v<A> && ...),
                      "pass texts to ZTPrintStream as C strings (.cstr())");
        if constexpr (sizeof...(A) == 0) printText(fmt);
        else printImpl(fmt.cstr(), args...);
    }

    // Plain-text entry points: the text is written as it stands, never formatted.
    static void printlnText(const ZTString& text);
    static void printText(const ZTString& text);

    // Logs "<file>: <function>()\r\n".
    static void trace(const ZTString& file, const ZTString& function);

    // Appends one record (the text, + LF when newline), console untouched.
    static void toLogFile(const ZTString& text, bool newline);

    // While alive, this thread's console text and records are gathered and
    // written when the outermost Pass ends (or early, once they fill 64 KB).
    class Pass {
    public:
        Pass();
        ~Pass();
        // Prints the console text this thread has gathered so far, before it
        // waits on something slow (a card's acknowledgement): what was done
        // up to then is on the console without delay. Records stay gathered.
        static void showConsole();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    // Size of a file in bytes, 0 when its status cannot be read.
    static long sizeFile(const ZTString& path);

    // "<base directory>/files/log.dat".
    static std::string logFilePath();

    // Records waiting for the log key (for tests and start-up diagnostics).
    static size_t pendingRecords();
    // Drops records waiting for the log key.
    static void discardPending();

private:
    static void printlnImpl(const char* fmt, ...);
    static void printImpl(const char* fmt, ...);
};
