#pragma once
// Fixture of the seeded fault storms: the device line fixture, where each
// seed starts on a fresh installation and the server's lines are started
// and ended as the program does it (an orderly end writes what the lines
// left unacknowledged).
#include <memory>
#include <string>

#include "DeviceLineTestSupport.h"
#include "support/TestDatabase.h"

namespace linetest {

class StormServerTest : public DeviceLineTest {
protected:
    void TearDown() override {
        endServer();
        DeviceLineTest::TearDown();
    }

    // A fresh installation: database, container (of the kind given), a
    // workstation client, no lines, the real clock.
    template <typename Kontener = orva::test::TestKontener>
    void freshInstallation() {
        endServer();
        kontener.reset();
        db.Close();
        tdb = std::make_unique<orva::test::TestDatabase>();
        ASSERT_TRUE(db.Open(tdb->path().c_str(), orva::test::TestDatabase::key().c_str()));
        kontener = std::make_unique<Kontener>(&db);
        orva::Clock::setReal();
        client = kontener->addClient("op");
        taken.clear();
    }
    // A start of the process: the run state recorded (a run that did not
    // end with an orderly close, a crash among them, leaves it running),
    // then the lines.
    void startServer() {
        kontener->startProgram();
        kontener->setOrvaSystem(new OrvaSystem(kontener.get()));
    }
    // The orderly end: the lines stop (writing what is left unacknowledged).
    void endServer() {
        if (kontener && registry()) {
            registry()->stopLines();
            kontener->setOrvaSystem(nullptr);
        }
    }
    std::string besideDatabase(const char* name) const { return tdb->dir() + "/" + name; }
};

}  // namespace linetest
