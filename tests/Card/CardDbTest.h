#pragma once
// Fixture of the card tests that read configuration rows: a fresh database
// from the installation scripts, opened as the server opens it.
#include <gtest/gtest.h>

#include "DataBase/DataBase.h"
#include "support/TestDatabase.h"

class CardDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.Open(tdb.path().c_str(), orva::test::TestDatabase::key().c_str()));
    }
    void TearDown() override { db.Close(); }

    orva::test::TestDatabase tdb;
    DataBase db;
};
