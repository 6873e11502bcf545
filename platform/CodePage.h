#pragma once
// Texts between character sets, whole or not at all. The installation keeps
// logins and passwords in its ANSI code page ([codepage] ansi), as the
// workstations send them; the tools take them in the user's locale, and the
// control socket carries them in UTF-8. A character the other side lacks is
// never replaced by a look-alike: the conversion fails and the caller says so.
#include <string>

namespace orva {

// The character set of the user's locale (LC_CTYPE from the environment).
// The C and POSIX locales, which name plain ASCII, stand for UTF-8: a
// terminal that sends national letters there sends them in UTF-8.
std::string localeCharset();

// `in`, text in the character set `from`, as text in `to` (names as iconv
// knows them): true with *out when every character converts; false when
// `in` is no valid text in `from` or holds a character `to` lacks.
bool convertText(const std::string& in, const std::string& from, const std::string& to, std::string* out);

}  // namespace orva
