#include "DataBase/NewDatabase.h"

#include "DataBase/DataBase.h"
#include "Util/Date.h"
#include "platform/Clock.h"

namespace orva {

namespace {

size_t utf8Characters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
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
    const size_t n = utf8Characters(password);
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
    if (result.length() == 0) return true;
    *error = result.str();
    return false;
}

}  // namespace orva
