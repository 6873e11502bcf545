/*
 * Finds the operator row for a login and password in the code page, or else for their UTF-8 forms.
 * A row found only in UTF-8 is rewritten into the code-page form and logged. Both passes use the
 * one bound query in lookUp. Wiped zeroes the UTF-8 password copy when it leaves scope.
 */
#include "app/OperatorRow.h"

#include <cstring>

#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "IO/ZTPrintStream.h"
#include "platform/CodePage.h"
#include "platform/Settings.h"

namespace orva {

namespace {

constexpr const char* kLookUp = "SELECT upr, status FROM Pracownik WHERE imie=? AND password=?;";

// False when no row matches. A rights or status cell that does not read as an integer becomes 0,
// so a found row always yields both values.
bool lookUp(DataBase* db, const std::string& login, const std::string& password, int* rights, int* status) {
    QueryRows rows(db, kLookUp, {login.c_str(), password.c_str()});
    if (rows.size() < 1) return false;
    if (!rows.integer(0, 0, rights)) *rights = 0;
    if (!rows.integer(0, 1, status)) *status = 0;
    return true;
}

// Wipes a copy of a password when it goes.
struct Wiped {
    std::string text;
    ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

bool toCodePage(const std::string& utf8, std::string* out) {
    return convertText(utf8, "UTF-8", Settings::get().codepageAnsi, out);
}

bool operatorRow(DataBase* db, const std::string& login, const std::string& password, int* rights, int* status) {
    if (lookUp(db, login, password, rights, status)) return true;
    // A row an older orva-installer stored in UTF-8: looked for only when
    // the UTF-8 form differs, that is when national letters are in it.
    const std::string& codePage = Settings::get().codepageAnsi;
    std::string login8;
    Wiped password8;
    // Gives up when either conversion fails, or when both forms equal the given bytes (the second
    // query would only repeat the first), or when no UTF-8 row exists.
    if (!convertText(login, codePage, "UTF-8", &login8) || !convertText(password, codePage, "UTF-8", &password8.text) ||
        (login8 == login && password8.text == password) || !lookUp(db, login8, password8.text, rights, status))
        return false;
    // An empty result text counts as success. All four values are bound.
    const ZTString failed = db->insertSQL(ZTString("UPDATE Pracownik SET imie=?, password=? WHERE imie=? AND password=?;"),
                                          {login.c_str(), password.c_str(), login8.c_str(), password8.text.c_str()});
    if (failed.length() == 0)
        ZTPrintStream::println("Operator %s: login and password stored in UTF-8, converted to %s", login8.c_str(),
                               codePage.c_str());
    else
        ZTPrintStream::println("Operator %s: login and password stored in UTF-8, not converted to %s: %s",
                               login8.c_str(), codePage.c_str(), failed.cstr());
    // The row was found, so the login succeeds even when the rewrite failed.
    return true;
}

}  // namespace orva
