#pragma once
// Shared fixture of the scheduler, test supervision and reminder tests: the
// project's own language texts, a database from the installation scripts, a
// container assembled from parts with one logged-in workstation "op", and
// the program clock set by hand (tests run in UTC).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "IO/CFile.h"
#include "Util/Date.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "support/InstallationTexts.h"
#include "support/TestDatabase.h"
#include "support/TestKontener.h"

namespace suptest {

// Minutes since the epoch of a local time, as the supervision tables keep it.
inline int64_t minuteOf(int y, int mo, int d, int h, int mi) { return Date(y, mo, d, h, mi, 0).getTime() / 60; }

inline void setNow(int y, int mo, int d, int h, int mi, int s) {
    orva::Clock::setManual(Date(y, mo, d, h, mi, s).getTime() * 1000);
}

class SupervisionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { orva::test::loadInstallationTexts(); }
    static void TearDownTestSuite() { CFile::clearTable(); }

    void SetUp() override {
        setNow(2024, 5, 6, 10, 0, 0);
        tdb = std::make_unique<orva::test::TestDatabase>();
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
        k = std::make_unique<orva::test::TestKontener>(&db);
        ws = k->addClient("op", 2);
        firstId = tdb->scalar("SELECT ifnull(max(id), 0) FROM Zdarzenie");
    }
    void TearDown() override {
        k.reset();
        db.Close();
        tdb.reset();
        orva::Clock::setReal();
    }

    static std::string text(int n) { return CFile::getText(n).str(); }

    // The notices the workstation was sent since the last call, as
    // "NAME kind text".
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& n : orva::test::TestKontener::drain(ws)) out.push_back(n.name + " " + n.kind + " " + n.text);
        return out;
    }
    // A Contact ID station of its own active subscriber.
    void addStation(int ident) {
        tdb->exec("INSERT INTO Abonent (number, active, imie) VALUES (?, 'true', 'sub')", {std::to_string(ident)});
        tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, (SELECT max(abonent_id) FROM Abonent), 1)",
                  {std::to_string(ident)});
    }
    // The events of the server's own line stored since SetUp: ident, kind,
    // obsl, text and format of each, in id order.
    std::vector<std::vector<std::string>> storedEvents() {
        return tdb->query("SELECT ident, kind, obsl, text, cid FROM Zdarzenie WHERE id>? ORDER BY id", {firstId});
    }

    std::unique_ptr<orva::test::TestDatabase> tdb;
    DataBase db;
    std::unique_ptr<orva::test::TestKontener> k;
    CClient* ws = nullptr;
    std::string firstId;
};

}  // namespace suptest
