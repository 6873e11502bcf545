#pragma once
// Shared fixture of the event kind tests: a small language table whose text
// N reads "L<N>" (texts 57 and 58 are the device formats with the line), a
// fresh database from the installation scripts opened as the server opens
// it, and the program clock standing at 2024-05-06 07:08:09.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "DataBase/DataBase.h"
#include "Event/Event.h"
#include "IO/CFile.h"
#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/TestDatabase.h"
#include "support/TestEnv.h"

namespace evtest {

inline std::map<int, std::string> smallTexts() {
    std::map<int, std::string> t;
    for (int n = 1; n <= 93; ++n) t[n] = std::string("L").append(std::to_string(n));
    t[57] = "L57 line %X";
    t[58] = "L58 line %X";
    return t;
}

// Writes data.dat into the base directory from `texts` and loads it.
inline void loadLanguage(const std::map<int, std::string>& texts) {
    std::string source = "header;\n";
    for (const auto& [n, text] : texts) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        source += std::string(number) + ";" + text + ";\n";
    }
    const orva::Settings& s = orva::Settings::get();
    const ByteArray bytes = CFile::encodeLanguageText(source, s.keyLanguage.c_str());
    orva::test::writeFile(s.baseDir + "/data.dat",
                          std::string(bytes.getArray(), static_cast<size_t>(bytes.getLength())));
    CFile::decodeFile();
}

inline std::string L(int n) { return std::string("L").append(std::to_string(n)); }

inline int64_t kNowSec() { return Date(2024, 5, 6, 7, 8, 9).getTime(); }

class EventDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadLanguage(smallTexts()); }
    static void TearDownTestSuite() { CFile::clearTable(); }

    void SetUp() override {
        orva::Clock::setManual(kNowSec() * 1000);
        tdb = std::make_unique<orva::test::TestDatabase>();
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
    }
    void TearDown() override {
        db.Close();
        tdb.reset();
        orva::Clock::setReal();
    }

    // A subscriber and its station; returns the subscriber's abonent_id.
    int addStation(int ident, int typ, bool active = true) {
        tdb->exec("INSERT INTO Abonent (number, active, imie) VALUES (?, ?, 'sub')",
                  {std::to_string(ident), active ? "true" : "false"});
        const int sub = std::stoi(tdb->scalar("SELECT max(abonent_id) FROM Abonent"));
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, ?, ?)",
                  {std::to_string(ident), std::to_string(sub), std::to_string(typ)});
        return sub;
    }

    std::unique_ptr<orva::test::TestDatabase> tdb;
    DataBase db;
};

}  // namespace evtest
