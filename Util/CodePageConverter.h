#pragma once
// Converts byte texts from one code page to another (glibc iconv names:
// "CP852", "UTF-8", ...), strictly: a byte sequence the source code page does
// not define, or a character the target lacks, fails the conversion instead
// of being replaced, so that no text is changed without notice. One object
// converts any number of pieces; it is not shared between threads.
#include <cstddef>
#include <string>

class CodePageConverter {
public:
    CodePageConverter(const char* fromCode, const char* toCode);
    ~CodePageConverter();
    CodePageConverter(const CodePageConverter&) = delete;
    CodePageConverter& operator=(const CodePageConverter&) = delete;

    // False when the system knows no such conversion.
    bool ok() const { return cd_ != reinterpret_cast<void*>(-1); }

    // Converts the n bytes at `in` and appends the result to *out. A piece
    // must end on a character boundary of the source code page. False, with
    // *out holding what was converted before the fault, on a sequence that
    // cannot be converted.
    bool convert(const char* in, size_t n, std::string* out);

private:
    void* cd_;
};
