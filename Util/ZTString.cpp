/*
 * Implements the owned byte-buffer text and its code-page work. assign, AllocToSize and += build
 * the new buffer before freeing the old one, so a source inside the own buffer is read before it
 * goes. Conversions go through iconv: changeCharset and getUTF16 pass through UTF-16LE units.
 * toUpperCase uses a process-wide per-code-page table guarded by its own mutex. Formatting retries
 * vsnprintf with a doubled buffer until the result fits.
 */
#include "Util/ZTString.h"

#include "Util/HexBytes.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Settings.h"

namespace {

// Copies n bytes into a fresh buffer of n+1 and terminates it; n == 0 gives a one-byte "" buffer,
// never null, so an empty source still yields a non-null text.
char* dupBytes(const char* s, int n) {
    char* p = new char[static_cast<size_t>(n) + 1];
    if (n > 0) std::memcpy(p, s, static_cast<size_t>(n));
    p[n] = '\0';
    return p;
}

// Caps a strlen result at the int maximum so m_length, an int32_t, cannot wrap to a negative value
// on a huge C string.
int clampLen(size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

ZTString::ZTString() : m_data(nullptr), m_length(0) {}

ZTString::ZTString(const char* s) : m_data(nullptr), m_length(0) {
    // A null pointer leaves a null text; any other C string, even "", gives a non-null buffer.
    if (s) assign(s, clampLen(std::strlen(s)));
}

ZTString::ZTString(char* s) : ZTString(static_cast<const char*>(s)) {}

ZTString::ZTString(std::nullptr_t) : ZTString() {}

ZTString::ZTString(bool b) : ZTString(b ? "true" : "false") {}

ZTString::ZTString(const std::string& s) : ZTString(s.c_str()) {}

ZTString::ZTString(const ZTString& other) : m_data(nullptr), m_length(0) {
    if (other.m_data) assign(other.m_data, other.m_length);
}

// The source is left a null text, so its destructor frees nothing.
ZTString::ZTString(ZTString&& other) noexcept : m_data(other.m_data), m_length(other.m_length) {
    other.m_data = nullptr;
    other.m_length = 0;
}

ZTString::~ZTString() { delete[] m_data; }

// The copy is made before the old buffer is freed, so s may point into m_data itself.
void ZTString::assign(const char* s, int n) {
    char* p = dupBytes(s, n);
    delete[] m_data;
    m_data = p;
    m_length = n;
}

ZTString& ZTString::operator=(char* s) { return operator=(static_cast<const char*>(s)); }

ZTString& ZTString::operator=(const char* s) {
    // Assigning the own buffer pointer changes nothing; a pointer further inside the buffer still
    // works because assign copies first.
    if (s == m_data) return *this;
    if (!s) {
        delete[] m_data;
        m_data = nullptr;
        m_length = 0;
    } else {
        assign(s, clampLen(std::strlen(s)));
    }
    return *this;
}

ZTString& ZTString::operator=(const ZTString& other) {
    if (&other == this) return *this;
    // A null source turns this into a null text rather than an empty one, keeping the null/empty
    // distinction that equals relies on.
    if (!other.m_data) {
        delete[] m_data;
        m_data = nullptr;
        m_length = 0;
    } else {
        assign(other.m_data, other.m_length);
    }
    return *this;
}

ZTString& ZTString::operator=(ZTString&& other) noexcept {
    // Without this check a self-move would free the buffer and then keep the freed pointer.
    if (&other == this) return *this;
    delete[] m_data;
    m_data = other.m_data;
    m_length = other.m_length;
    other.m_data = nullptr;
    other.m_length = 0;
    return *this;
}

void ZTString::AllocToSize(int n) {
    // Negative sizes become 0; the zero-filled buffer reads as n zero bytes, and cstr() reads as
    // "".
    if (n < 0) n = 0;
    char* p = new char[static_cast<size_t>(n) + 1];
    std::memset(p, 0, static_cast<size_t>(n) + 1);
    delete[] m_data;
    m_data = p;
    m_length = n;
}

// The old bytes are not kept: every byte of the new length is zero.
void ZTString::setLength(int n) { AllocToSize(n); }

bool ZTString::equals(const ZTString& other) const {
    // A null text on either side gives false, so two null texts are unequal while two empty
    // non-null texts are equal.
    if (!m_data || !other.m_data) return false;
    if (m_length != other.m_length) return false;
    return std::memcmp(m_data, other.m_data, static_cast<size_t>(m_length)) == 0;
}

int ZTString::charAt(int i) const {
    // Also covers a null text, whose length is 0.
    if (i < 0 || i >= m_length) return 0;
    return static_cast<unsigned char>(m_data[i]);
}

bool ZTString::startWith(const ZTString& prefix) const { return startWith(prefix, 0); }

bool ZTString::startWith(const ZTString& prefix, int index) const {
    int n = prefix.m_length;
    // Rejects a prefix running past the end: with a text of length 3 and a prefix of length 2,
    // index 2 gives false (2 > 1), while index 1 goes on to compare.
    if (index < 0 || index > m_length - n) return false;
    // The empty prefix returns before memcmp, so memcmp is never handed a null prefix buffer.
    if (n == 0) return true;
    return std::memcmp(m_data + index, prefix.m_data, static_cast<size_t>(n)) == 0;
}

int ZTString::indexOf(const ZTString& str) const { return indexOf(str, 0); }

int ZTString::indexOf(const ZTString& str, int from) const {
    int n = str.m_length;
    // An empty needle at or past the end is found at the text length: "abc" searched for "" from 5
    // gives 3, while "x" from 5 gives -1.
    if (from >= m_length) return n == 0 ? m_length : -1;
    if (from < 0) from = 0;
    if (n == 0) return from;
    // The last start tried is m_length - n, so the compare never reads past the end.
    for (int i = from; i <= m_length - n; ++i) {
        if (std::memcmp(m_data + i, str.m_data, static_cast<size_t>(n)) == 0) return i;
    }
    return -1;
}

bool ZTString::contains(const ZTString& str) const { return indexOf(str) >= 0; }

ZTString ZTString::substring(int begin, int end) const {
    // The checks throw in order: a negative begin reports begin, an end past the length reports
    // end, and a reversed range reports the negative difference.
    if (begin < 0) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, begin);
    if (end > m_length) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, end);
    if (begin > end) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, end - begin);
    ZTString r;
    // "hello".substring(1, 3) copies 2 bytes from offset 1, giving "el"; on a null text only (0,
    // 0) passes, and it yields a non-null empty text.
    r.assign(m_data ? m_data + begin : "", end - begin);
    return r;
}

ZTString ZTString::substring(int begin) const { return substring(begin, m_length); }

ZTString ZTString::operator+(const ZTString& other) const {
    ZTString r;
    int n = m_length + other.m_length;
    // The result always gets a buffer, so joining two null texts gives a non-null empty text.
    char* p = new char[static_cast<size_t>(n) + 1];
    if (m_length) std::memcpy(p, m_data, static_cast<size_t>(m_length));
    if (other.m_length) std::memcpy(p + m_length, other.m_data, static_cast<size_t>(other.m_length));
    p[n] = '\0';
    r.m_data = p;
    r.m_length = n;
    return r;
}

ZTString operator+(const char* left, const ZTString& right) { return ZTString(left) + right; }

ZTString ZTString::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ZTString r = vformat(fmt, ap);
    va_end(ap);
    return r;
}

// The same as format; the template format with a ZTString format reaches it so that its arguments
// pass through C varargs.
ZTString ZTString::formatImpl(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ZTString r = vformat(fmt, ap);
    va_end(ap);
    return r;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
ZTString ZTString::vformat(const char* fmt, va_list ap) {
    if (!fmt) fmt = "";
    // The first pass tries 8192 bytes; each failing pass doubles the size.
    size_t size = 8192;
    std::vector<char> buf;
    for (;;) {
        buf.assign(size, '\0');
        va_list cp;
        va_copy(cp, ap);  // the arguments are read afresh on every pass
        int n = std::vsnprintf(buf.data(), size, fmt, cp);
        va_end(cp);
        // A result shorter than size - 2 is returned. A longer one is logged in its cut form and
        // retried, so a 10000-byte result takes a second pass at 16384.
        if (n >= 0 && static_cast<size_t>(n) < size - 2) return ZTString(buf.data());
        // Forces the terminator at the buffer end before the cut text is logged.
        buf[size - 1] = '\0';
        // The cut text goes to the log as plain text, never as a format.
        ZTPrintStream::printlnText(ZTString(buf.data()));
        if (n < 0) {
            // An encoding error is not a size problem: doubling would never end.
            return ZTString(buf.data());
        }
        size *= 2;
    }
}
#pragma GCC diagnostic pop

// ---- code pages -----------------------------------------------------------

namespace {

// Maps a code page number to an iconv name. CP_ACP reads the ANSI setting on each call, and any
// other unlisted number becomes "CP" plus its digits, so 1250 gives "CP1250".
std::string codePageName(int cp) {
    switch (cp) {
        case CP_ACP: return orva::Settings::get().codepageAnsi;
        case CP_UTF8: return "UTF-8";
        case 1200: return "UTF-16LE";
        default: return "CP" + std::to_string(cp);
    }
}

// Converts a byte string into UTF-16 units (at most maxUnits). Bytes that do not
// decode become U+FFFD, as the Windows converter does without its strict flag.
bool toUtf16(const std::string& fromCode, const char* in, size_t inLen, std::vector<char16_t>& out,
             size_t maxUnits) {
    iconv_t cd = iconv_open("UTF-16LE", fromCode.c_str());
    // False only when iconv cannot open this pair; every later stop still returns true with what
    // was converted so far.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Room for maxUnits UTF-16 units of two bytes each.
    std::vector<char> tmp(maxUnits * 2);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLen;
    char* dst = tmp.data();
    size_t dstLeft = tmp.size();
    while (srcLeft > 0) {
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        // A result other than -1 means the whole input was converted.
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;  // cut to what fits
        if (errno == EILSEQ || errno == EINVAL) {
            if (dstLeft < 2) break;
            *dst++ = static_cast<char>(0xFD);
            *dst++ = static_cast<char>(0xFF);
            dstLeft -= 2;
            // Exactly one input byte is skipped per replacement, so three undecodable bytes yield
            // three replacement units.
            ++src;
            --srcLeft;
            continue;
        }
        break;
    }
    iconv_close(cd);
    // The bytes written, halved, give the unit count, read back as little-endian pairs.
    size_t units = (tmp.size() - dstLeft) / 2;
    out.resize(units);
    for (size_t i = 0; i < units; ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(tmp[2 * i]) |
                                       (static_cast<unsigned char>(tmp[2 * i + 1]) << 8));
    }
    return true;
}

// Converts UTF-16 units into a code page, at most maxBytes bytes; characters the
// code page lacks become '?'.
bool fromUtf16(const std::string& toCode, const std::vector<char16_t>& in, std::string& out, size_t maxBytes) {
    iconv_t cd = iconv_open(toCode.c_str(), "UTF-16LE");
    // False only on open failure; a cut or replaced result still returns true.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> src(in.size() * 2);
    for (size_t i = 0; i < in.size(); ++i) {
        src[2 * i] = static_cast<char>(in[i] & 0xff);
        src[2 * i + 1] = static_cast<char>(in[i] >> 8);
    }
    std::vector<char> tmp(maxBytes);
    char* s = src.data();
    size_t sLeft = src.size();
    char* dst = tmp.data();
    size_t dstLeft = tmp.size();
    while (sLeft > 0) {
        size_t r = iconv(cd, &s, &sLeft, &dst, &dstLeft);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;
        if (errno == EILSEQ || errno == EINVAL) {
            if (dstLeft < 1) break;
            *dst++ = '?';
            --dstLeft;
            // skip one unit, or a whole surrogate pair
            unsigned u = static_cast<unsigned char>(s[0]) | (static_cast<unsigned char>(s[1]) << 8);
            // A high surrogate whose partner is still in the input is skipped together with it for
            // one '?'; any other bad unit skips two bytes.
            size_t skip = (u >= 0xD800 && u < 0xDC00 && sLeft >= 4) ? 4 : 2;
            s += skip;
            sLeft -= skip;
            continue;
        }
        break;
    }
    iconv_close(cd);
    // Only the bytes written are kept, and they may include zero bytes.
    out.assign(tmp.data(), tmp.size() - dstLeft);
    return true;
}

// Caps each conversion step of changeCharset and getUTF16.
constexpr size_t kConvertLimit = 3000;

// Upper-case table of the ANSI code page, built once per code page name.
struct UpperTable {
    // Held by toUpperCase across a rebuild and the whole upper-casing loop, so the table is never
    // read while half built.
    std::mutex mutex;
    std::string codePage;
    unsigned char table[256];
    bool built = false;
};

UpperTable& upperTable() {
    static UpperTable t;
    return t;
}

// Starts from identity with ASCII a..z raised. Each byte 0x80..0xFF is decoded to one UTF-32 code
// point and upper-cased under the C.UTF-8 locale, and the result is kept only when it encodes back
// to a single byte.
void buildUpper(UpperTable& t, const std::string& cp) {
    for (int i = 0; i < 256; ++i) t.table[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) t.table[c] = static_cast<unsigned char>(c - 'a' + 'A');
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    iconv_t dec = iconv_open("UTF-32LE", cp.c_str());
    iconv_t enc = iconv_open(cp.c_str(), "UTF-32LE");
    // When the locale or either converter cannot be opened, only the ASCII mapping is kept. The
    // table is still marked built for this code page, so it is not tried again until the setting
    // changes.
    if (loc && dec != reinterpret_cast<iconv_t>(-1) && enc != reinterpret_cast<iconv_t>(-1)) {
        for (int b = 0x80; b < 256; ++b) {
            char in[1] = {static_cast<char>(b)};
            unsigned char u32[4] = {0, 0, 0, 0};
            char* s = in;
            size_t sl = 1;
            char* d = reinterpret_cast<char*>(u32);
            size_t dl = 4;
            // Resets the converter state so each byte is decoded on its own.
            iconv(dec, nullptr, nullptr, nullptr, nullptr);
            // Skips bytes that fail to decode or do not fill exactly one 4-byte code point.
            if (iconv(dec, &s, &sl, &d, &dl) == static_cast<size_t>(-1) || dl != 0) continue;
            wint_t wc = static_cast<wint_t>(u32[0] | (u32[1] << 8) | (u32[2] << 16) |
                                            (static_cast<unsigned>(u32[3]) << 24));
            wint_t up = towupper_l(wc, loc);
            if (up == wc) continue;
            unsigned char upb[4] = {static_cast<unsigned char>(up & 0xff), static_cast<unsigned char>((up >> 8) & 0xff),
                                    static_cast<unsigned char>((up >> 16) & 0xff),
                                    static_cast<unsigned char>((up >> 24) & 0xff)};
            char out[8];
            s = reinterpret_cast<char*>(upb);
            sl = 4;
            d = out;
            dl = sizeof out;
            iconv(enc, nullptr, nullptr, nullptr, nullptr);
            if (iconv(enc, &s, &sl, &d, &dl) == static_cast<size_t>(-1)) continue;
            // A capital that needs more than one byte in this code page leaves the byte unchanged.
            if (sizeof out - dl == 1) t.table[b] = static_cast<unsigned char>(out[0]);
        }
    }
    if (dec != reinterpret_cast<iconv_t>(-1)) iconv_close(dec);
    if (enc != reinterpret_cast<iconv_t>(-1)) iconv_close(enc);
    if (loc) freelocale(loc);
    t.codePage = cp;
    t.built = true;
}

}  // namespace

// Reads the ANSI setting on each call and rebuilds the shared table when it differs from the one
// the table was built for. Changes this text in place and then returns a copy; a null or empty
// text is left as it is.
ZTString ZTString::toUpperCase() {
    if (m_data && m_length > 0) {
        UpperTable& t = upperTable();
        std::string cp = orva::Settings::get().codepageAnsi;
        std::lock_guard<std::mutex> g(t.mutex);
        if (!t.built || t.codePage != cp) buildUpper(t, cp);
        for (int i = 0; i < m_length; ++i) {
            m_data[i] = static_cast<char>(t.table[static_cast<unsigned char>(m_data[i])]);
        }
    }
    return *this;
}

ZTString ZTString::changeCharset(int from, int to) const {
    std::vector<char16_t> units;
    if (!toUtf16(codePageName(from), cstr(), static_cast<size_t>(m_length), units, kConvertLimit)) {
        // A failure gives a non-null empty text, not a null one.
        return ZTString("");
    }
    std::string out;
    // One byte of the 3000-byte buffer stays the terminator.
    if (!fromUtf16(codePageName(to), units, out, kConvertLimit - 1)) return ZTString("");
    return ZTString(out.c_str());  // up to the first zero byte
}

int ZTString::getUTF16(int codePage, wchar_t* out, int size) const {
    if (!out || size <= 0) return 0;
    std::vector<char16_t> units;
    // At most min(size, 3000) units are written into out. No terminator is added, so the caller
    // relies on the returned count.
    size_t limit = static_cast<size_t>(size) < kConvertLimit ? static_cast<size_t>(size) : kConvertLimit;
    if (!toUtf16(codePageName(codePage), cstr(), static_cast<size_t>(m_length), units, limit)) return 0;
    for (size_t i = 0; i < units.size(); ++i) out[i] = static_cast<wchar_t>(units[i]);
    return static_cast<int>(units.size());
}

ZTString ZTString::getASCII() const {
    ZTString r;
    // The result is zero-filled to the source length and each byte is then overwritten; a null
    // source gives a non-null empty text.
    r.AllocToSize(m_length);
    for (int i = 0; i < m_length; ++i) {
        unsigned char b = static_cast<unsigned char>(m_data[i]);
        char c;
        // Bytes 0x20 to 0x7F are copied as they are; every other byte goes through the switch,
        // which gives '?' by default.
        if (b >= 0x20 && b <= 0x7F) {
            c = static_cast<char>(b);
        } else {
            switch (b) {
                case 0xA5: c = 'A'; break;
                case 0xC6: c = 'C'; break;
                case 0xCA: c = 'E'; break;
                case 0xA3: c = 'L'; break;
                case 0xD1: c = 'N'; break;
                case 0xD3: c = 'O'; break;
                case 0x8C: c = 'S'; break;
                case 0x8F: case 0xAF: c = 'Z'; break;
                case 0xB9: c = 'a'; break;
                case 0xE6: c = 'c'; break;
                case 0xEA: c = 'e'; break;
                case 0xB3: c = 'l'; break;
                case 0xF1: c = 'n'; break;
                case 0xF3: c = 'o'; break;
                case 0x9C: c = 's'; break;
                case 0x9F: case 0xBF: c = 'z'; break;
                default: c = '?'; break;
            }
        }
        r.m_data[i] = c;
    }
    return r;
}

void ZTString::setCharAt(int i, char c) {
    if (i < 0 || i >= m_length) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, i);
    m_data[i] = c;
}

ZTString& ZTString::operator+=(const ZTString& other) {
    if (other.m_length == 0) {
        // Appending to a null text still gives a (non-null) text.
        if (!m_data && other.m_data) assign("", 0);
        return *this;
    }
    int n = m_length + other.m_length;
    char* p = new char[static_cast<size_t>(n) + 1];
    if (m_length) std::memcpy(p, m_data, static_cast<size_t>(m_length));
    std::memcpy(p + m_length, other.m_data, static_cast<size_t>(other.m_length));  // safe for self: old buffer kept
    p[n] = '\0';
    delete[] m_data;
    m_data = p;
    m_length = n;
    return *this;
}

ZTString& ZTString::append(const char* s) {
    if (!s) return *this;
    // The argument may point into our own buffer: copy it first.
    ZTString tmp(s);
    return operator+=(tmp);
}

void ZTString::swap() {
    // Pairs are exchanged from the start: "abcd" becomes "badc".
    for (int i = 0; i < m_length; i += 2) {
        char first = m_data[i];
        m_data[i] = (i + 1 < m_length) ? m_data[i + 1] : '\0';
        if (i + 1 >= m_length) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, i + 1);
        m_data[i + 1] = first;
    }
}

bool ZTString::getBytes(ByteArray* out, int step, int pos) const { return orva::hexToBytes(*this, out, step, pos); }
