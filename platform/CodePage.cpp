#include "platform/CodePage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orva {

namespace {

// The character set a locale name gives after its dot ("pl_PL.ISO-8859-2@euro"),
// for a locale the system has not installed; empty when it names none.
std::string charsetOfName(const char* name) {
    if (!name) return std::string();
    const std::string n = name;
    const size_t dot = n.find('.');
    if (dot == std::string::npos) return std::string();
    return n.substr(dot + 1, n.find('@', dot) - dot - 1);
}

bool isPlainAscii(const std::string& charset) {
    return charset.empty() || strcasecmp(charset.c_str(), "ANSI_X3.4-1968") == 0 ||
           strcasecmp(charset.c_str(), "ASCII") == 0 || strcasecmp(charset.c_str(), "US-ASCII") == 0;
}

}  // namespace

std::string localeCharset() {
    std::string charset;
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        charset = nl_langinfo_l(CODESET, loc);
        freelocale(loc);
    } else {
        // Not installed here: the name still says what the terminal sends.
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(var);
            if (value && *value) {
                charset = charsetOfName(value);
                break;
            }
        }
    }
    return isPlainAscii(charset) ? "UTF-8" : charset;
}

bool convertText(const std::string& in, const std::string& from, const std::string& to, std::string* out) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Eight bytes a character are more than any character set needs.
    std::vector<char> buffer(in.size() * 8 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    // A character `to` lacks is an error (EILSEQ) or, for some converters, a
    // count of irreversible conversions: either way not this text.
    bool whole = iconv(cd, &src, &srcLeft, &dst, &dstLeft) == 0 && srcLeft == 0 &&
                 iconv(cd, nullptr, nullptr, &dst, &dstLeft) == 0;
    iconv_close(cd);
    if (whole) out->assign(buffer.data(), buffer.size() - dstLeft);
    explicit_bzero(buffer.data(), buffer.size());
    return whole;
}

}  // namespace orva
