#pragma once
// A container assembled from parts for tests of the event road and the
// container's event services: the given database, a register, the three
// lists, the partition and test supervision, and workstation connections made
// without sockets. It records every call of the SMS sender with what the
// event was at that moment, and reads back what each connection was sent.
#include <mutex>
#include <string>
#include <vector>

#include "TCP/CClient.h"
#include "app/CKontener.h"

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
        int id, kind, obsl;
    };
    std::vector<SmsCall> smsCalls();
    void sendSMS(Event* e) override;

    // One notice as a connection takes it.
    struct Notice {
        std::string name, kind, text;
        int eventId() const;  // the first field of an event text, -1 without one
        int obsl() const;     // the eighth field of an event text, -1 without one
    };
    // Takes and frees every notice queued for the connection, oldest first.
    static std::vector<Notice> drain(CClient* client);

    // A new, empty register in place of the old one (freed with its clones).
    void resetRegister();
    // A new register of n alarms with ids 1 to n (not stored); their
    // workstation texts without the closing "$$", in list order.
    std::vector<std::string> fillRegister(int n);

    using CKontener::queueEvent;

private:
    std::mutex smsGuard;
    std::vector<SmsCall> sms;
    std::vector<CClient*> clients;
};

// Sets one [limits] or [timing] value for a scope and puts back the old one
// (the code's default when there was none: a setting cannot be unset).
class ScopedLimit {
public:
    ScopedLimit(const std::string& name, int64_t value, int64_t defaultValue);
    ~ScopedLimit();

private:
    std::string name_;
    int64_t old_;
};

class ScopedTiming {
public:
    ScopedTiming(const std::string& name, int64_t ms, int64_t defaultMs);
    ~ScopedTiming();

private:
    std::string name_;
    int64_t old_;
};

}  // namespace orva::test
