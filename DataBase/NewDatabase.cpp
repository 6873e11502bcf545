/*
 * Builds the two rows a new installation adds to its database: the first event row as a ready
 * statement text, and the first operator through a bound insert. The login and password are
 * checked before the insert. For the check, both are converted from the installation's code page
 * to UTF-8 only to count their characters. insertFirstOperator always runs the check first, so a
 * refused pair never reaches the table.
 */
#include "DataBase/NewDatabase.h"

#include <cstring>

#include "DataBase/DataBase.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Settings.h"

namespace orva {

namespace {

// The characters of a text in the installation's code page; false when it
// is no text there.
bool codePageCharacters(const std::string& s, size_t* n) {
    std::string utf8;
    if (!convertText(s, Settings::get().codepageAnsi, "UTF-8", &utf8)) return false;
    *n = 0;
    // Each UTF-8 character has exactly one byte that is not a continuation byte (10xxxxxx), so
    // this counts characters: "zaż" is four bytes but three characters.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++*n;
    // The converted copy, which may be the password, is wiped before it is freed.
    explicit_bzero(utf8.data(), utf8.size());
    return true;
}

}  // namespace

std::string firstRowStatement() {
    const std::string now = Date(Clock::wallSec()).toString(Date::YYYY_MM_DD_hh_mm_ss).str();
    return "INSERT INTO 'Zdarzenie' VALUES(NULL, 0, '" + now +
           "', 0, 0, 8, 'ORVA-2', 18, '0000-00-00 00:00:00', '', 2, '', '', '', '', '00', '5', '', '', '" + now +
           "');";
}

bool checkFirstOperator(const std::string& login, const std::string& password, std::string* error) {
    if (login.empty()) {
        *error = "the login is empty";
        return false;
    }
    size_t n = 0;
    // The password's call overwrites n, so the length check below counts the password only; the
    // login just has to be non-empty.
    if (!codePageCharacters(login, &n) || !codePageCharacters(password, &n)) {
        *error = "the login or the password is no text in the code page " + Settings::get().codepageAnsi;
        return false;
    }
    if (n < 1 || n > kMaxOperatorPassword) {
        *error = "the password must have 1 to " + std::to_string(kMaxOperatorPassword) + " characters";
        return false;
    }
    return true;
}

bool insertFirstOperator(DataBase& db, const std::string& login, const std::string& password,
                         std::string* error) {
    if (!checkFirstOperator(login, password, error)) return false;
    const ZTString result = db.insertSQL(ZTString("INSERT INTO Pracownik (imie, upr, password) VALUES (?, ?, ?);"),
                                         DataBase::Params{login.c_str(), kFirstOperatorRights, password.c_str()});
    // insertSQL reports success as an empty text; anything else is its error message.
    if (result.length() == 0) return true;
    *error = result.str();
    return false;
}

}  // namespace orva
