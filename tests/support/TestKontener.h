#pragma once
// A container assembled from parts, without the start-up, for every test of
// the container and the event road: the given database, a register, the
// three lists, the partition and test supervision, the reminders, a
// receiver registry the test hands over, and workstation connections made
// without sockets. It records every call of the SMS sender with what the
// event was at that moment (and then lets the real sender run), and reads
// back what each connection was sent.
//
// ContainerTest is the matching test fixture: the small language table of the
// event tests (text N reads "L<N>", the start-up check's texts included), a
// fresh database from the installation scripts opened as the server opens it,
// the container around it, and the program clock at 2024-05-06 07:08:09.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Card/OrvaSystem.h"
#include "Event/EventTestSupport.h"
#include "TCP/CClient.h"
#include "app/CKontener.h"
#include "support/ScopedTiming.h"

class DataBase;
class Event;

namespace orva::test {

class TestKontener : public CKontener {
public:
    explicit TestKontener(DataBase* db);
    ~TestKontener() override;

    // A listed connection: logged in as `login` (none when empty), with the
    // rights word given.
    CClient* addClient(const std::string& login, int rights = 2);
    // Takes a connection off the list and frees it, as its session ends.
    void removeClient(CClient* client);

    struct SmsCall {
        int64_t id;
        int kind, obsl;
    };
    std::vector<SmsCall> smsCalls();
    void sendSMS(Event* e) override;
    // Texts sent to one connection (search progress) are recorded, not sent;
    // onSendToClient, when set, runs first (it may raise what a lost
    // connection raises, and then the text is not recorded).
    int sendToClient(CClient* client, const std::string& text, int64_t deadlineMs) override;
    std::function<void(CClient*, const std::string&)> onSendToClient;
    std::vector<std::string> clientTexts(CClient* client);

    // One notice as a connection takes it.
    struct Notice {
        std::string name, kind, text;
        int64_t eventId() const;  // the first field of an event text, -1 without one
        int obsl() const;         // the eighth field of an event text, -1 without one
    };
    // Takes and frees every notice queued for the connection, oldest first.
    static std::vector<Notice> drain(CClient* client);

    // A new, empty register in place of the old one (freed with its clones).
    void resetRegister();
    // The receiver registry becomes `registry` (owned; none allowed), the old
    // one is freed.
    void setOrvaSystem(OrvaSystem* registry);
    // A new register of n alarms with ids 1 to n (not stored); their
    // workstation texts without the closing "$$", in list order.
    std::vector<std::string> fillRegister(int n);

    // The container's test seams, each run when set (set them before the
    // threads that reach them start).
    std::function<void()> onSynopticBuilt;
    std::function<void()> onRegisterWanted;

protected:
    void synopticBuilt() override {
        if (onSynopticBuilt) onSynopticBuilt();
    }
    void registerWanted() override {
        if (onRegisterWanted) onRegisterWanted();
    }

private:
    std::mutex smsGuard;
    std::vector<SmsCall> sms;
    std::vector<std::pair<CClient*, std::string>> sentTexts;
    std::vector<CClient*> clients;
};

// A registry without lines whose SMS sender the test switches.
class TestRegistry : public OrvaSystem {
public:
    explicit TestRegistry(CKontener* k, bool sender = true) : OrvaSystem(k) { setSender(sender); }
    void setSender(bool on) { senderSMS.store(on); }
};

inline std::map<int, std::string> containerTexts() {
    std::map<int, std::string> t = evtest::smallTexts();
    t[504] = "L504";
    t[506] = "L506";
    t[507] = "L507";
    return t;
}

class ContainerTest : public evtest::EventDbTest {
protected:
    static void SetUpTestSuite() { evtest::loadLanguage(containerTexts()); }

    void SetUp() override {
        EventDbTest::SetUp();
        kontener = std::make_unique<TestKontener>(&db);
    }
    void TearDown() override {
        kontener.reset();
        EventDbTest::TearDown();
    }

    // A subscriber with a name and an address; returns its abonent_id.
    int addSubscriber(const std::string& name, const std::string& address) {
        tdb->exec("INSERT INTO Abonent (imie, adres) VALUES (?, ?)", {name, address});
        return std::stoi(tdb->scalar("SELECT max(abonent_id) FROM Abonent"));
    }

    std::unique_ptr<TestKontener> kontener;
};

}  // namespace orva::test
