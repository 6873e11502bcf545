/*
 * Wraps one iconv descriptor, kept as a void pointer so that the header needs no iconv include.
 * convert resets the state, converts through a 4096-byte buffer that is emptied into *out after
 * each pass, and then flushes any shift state.
 */
#include "Util/CodePageConverter.h"

#include <iconv.h>

#include <cerrno>

CodePageConverter::CodePageConverter(const char* fromCode, const char* toCode)
    : cd_(reinterpret_cast<void*>(iconv_open(toCode, fromCode))) {}

CodePageConverter::~CodePageConverter() {
    if (ok()) iconv_close(static_cast<iconv_t>(cd_));
}

bool CodePageConverter::convert(const char* in, size_t n, std::string* out) {
    if (!ok()) return false;
    iconv_t cd = static_cast<iconv_t>(cd_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each piece starts in the initial state
    char* src = const_cast<char*>(in);
    size_t srcLeft = n;
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        // E2BIG only means the buffer filled: the output is appended and the loop goes on. Any
        // other failure, such as an invalid or incomplete sequence, returns false after the
        // partial output has been kept.
        const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out->append(buf, sizeof buf - dstLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    // Flush a shift state, if the target code page has one.
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
    out->append(buf, sizeof buf - dstLeft);
    return true;
}
