#pragma once
// Shared fixture of the container tests: the small language table of the
// event tests (text N reads "L<N>", the start-up check's texts included), a
// fresh database from the installation scripts opened as the server opens
// it, a container assembled around it without the start-up, and the program
// clock standing at 2024-05-06 07:08:09.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Card/OrvaSystem.h"
#include "DataBase/DataBase.h"
#include "Event/EventTestSupport.h"
#include "Util/ArrayList.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "support/TestDatabase.h"

namespace apptest {

inline std::map<int, std::string> containerTexts() {
    std::map<int, std::string> t = evtest::smallTexts();
    t[504] = "L504";
    t[506] = "L506";
    t[507] = "L507";
    return t;
}

// A container made of a database and empty lists, without the start-up.
class TestKontener : public CKontener {
public:
    explicit TestKontener(DataBase* db) {
        baza = db;
        arrayClient = new ArrayList();
        arrayDUVClient = new ArrayList();
        arrayDUVObject = new ArrayList();
    }
    ~TestKontener() override {
        delete orvaSystem.exchange(nullptr);
        delete arrayClient;
        delete arrayDUVClient;
        delete arrayDUVObject;
        arrayClient = arrayDUVClient = arrayDUVObject = nullptr;
        baza = nullptr;
    }
    void setOrvaSystem(OrvaSystem* registry) { delete orvaSystem.exchange(registry); }
};

// A registry without lines whose SMS sender can be switched by the test.
class TestRegistry : public OrvaSystem {
public:
    explicit TestRegistry(CKontener* k, bool sender = true) : OrvaSystem(k) { setSender(sender); }
    void setSender(bool on) { senderSMS.store(on); }
};

class ContainerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { evtest::loadLanguage(containerTexts()); }
    static void TearDownTestSuite() { CFile::clearTable(); }

    void SetUp() override {
        orva::Clock::setManual(evtest::kNowSec() * 1000);
        tdb = std::make_unique<orva::test::TestDatabase>();
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
        kontener = std::make_unique<TestKontener>(&db);
    }
    void TearDown() override {
        kontener.reset();
        db.Close();
        tdb.reset();
        orva::Clock::setReal();
    }

    // A subscriber with a name and an address; returns its abonent_id.
    int addSubscriber(const std::string& name, const std::string& address) {
        tdb->exec("INSERT INTO Abonent (imie, adres) VALUES (?, ?)", {name, address});
        return std::stoi(tdb->scalar("SELECT max(abonent_id) FROM Abonent"));
    }

    std::unique_ptr<orva::test::TestDatabase> tdb;
    DataBase db;
    std::unique_ptr<TestKontener> kontener;
};

}  // namespace apptest
