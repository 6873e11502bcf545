/*
 * Implements the test container declared with ContainerTest. The constructor creates the register,
 * the lists and the function parts around the given database. Clients made by addClient are kept
 * in `clients` so that the destructor or removeClient frees them. sendSMS and sendToClient record
 * what they receive under smsGuard before the caller reads it back. drain and the Notice accessors
 * take queued notices apart, using `field` to split event texts.
 */
#include "support/TestKontener.h"

#include <algorithm>
#include <sstream>

#include "Event/Event.h"
#include "Event/cidEvent.h"
#include "Function/FunctionNote.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionZone.h"
#include "Function/TableEvent.h"
#include "TCP/rt_object.h"

namespace orva::test {

TestKontener::TestKontener(DataBase* db) {
    baza = db;
    tableEvent = new TableEvent();
    arrayClient = new ArrayList();
    arrayClient->setName(ZTString("arrayClient::CKontener"));
    arrayDUVClient = new ArrayList();
    arrayDUVObject = new ArrayList();
    // Each part receives this container and the database.
    functionZone = new FunctionZone(this, db);
    functionTest = new FunctionTest(this, db);
    functionNote = new FunctionNote(this, db);
}

TestKontener::~TestKontener() {
    // exchange leaves the member null as the registry is freed.
    delete orvaSystem.exchange(nullptr);
    for (CClient* c : clients) delete c;
    delete functionZone;
    delete functionTest;
    delete functionNote;
}

CClient* TestKontener::addClient(const std::string& login, int rights) {
    CClient* c = new CClient(this);
    c->setBaza(baza);
    c->setLogin(ZTString(login.c_str()));
    c->setUprawnienia(rights);
    clients.push_back(c);
    arrayClient->add(c);
    return c;
}

void TestKontener::removeClient(CClient* client) {
    arrayClient->remove(client);
    // The client leaves both lists before it is freed, so neither keeps a dangling pointer.
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    delete client;
}

void TestKontener::resetRegister() {
    delete tableEvent;
    tableEvent = new TableEvent();
}

std::vector<std::string> TestKontener::fillRegister(int n) {
    resetRegister();
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
        cidEvent e(ZTString("0Ad21503221500A1113001005"), false);
        // Ids count from 1, so fillRegister(3) gives alarms 1, 2 and 3, all built from the same
        // event text.
        e.setId(i + 1);
        tableEvent->addEvent(&e);
        texts.push_back(e.getToSendText(false).str());
    }
    return texts;
}

std::vector<TestKontener::SmsCall> TestKontener::smsCalls() {
    std::lock_guard<std::mutex> hold(smsGuard);
    // Returns a copy taken under the lock, so threads can keep appending while the test reads it.
    return sms;
}

int TestKontener::sendToClient(CClient* client, const std::string& text, int64_t) {
    // The hook runs outside the lock and before recording, so a hook that throws leaves the text
    // unrecorded. The deadline is ignored and the result is always 1.
    if (onSendToClient) onSendToClient(client, text);
    std::lock_guard<std::mutex> hold(smsGuard);
    sentTexts.emplace_back(client, text);
    return 1;
}

std::vector<std::string> TestKontener::clientTexts(CClient* client) {
    std::lock_guard<std::mutex> hold(smsGuard);
    std::vector<std::string> out;
    for (const auto& [to, text] : sentTexts)
        if (to == client) out.push_back(text);
    return out;
}

// The new registry is swapped in atomically and the old one is freed; null is allowed.
void TestKontener::setOrvaSystem(OrvaSystem* registry) { delete orvaSystem.exchange(registry); }

void TestKontener::sendSMS(Event* e) {
    if (e) {
        std::lock_guard<std::mutex> hold(smsGuard);
        // Id, kind and serve state are captured before the real sender runs, so later changes do
        // not show in the record. A null event is not recorded, but it is still passed on.
        sms.push_back({e->getId(), e->getKind(), e->getServe()});
    }
    CKontener::sendSMS(e);
}

namespace {

// Field n (from 0) of a record text "##v0||v1||...", -1 when it is no number.
int64_t field(const std::string& text, int n) {
    // Example: for "##42||a||b", field 0 starts at index 2 and ends at the first "||", giving 42.
    // Field 1 is "a", which stoll rejects, giving -1. The last field runs to the end of the text.
    if (text.rfind("##", 0) != 0) return -1;
    size_t at = 2;
    for (int i = 0; i < n; ++i) {
        at = text.find("||", at);
        if (at == std::string::npos) return -1;
        at += 2;
    }
    try {
        return std::stoll(text.substr(at, text.find("||", at) - at));
    } catch (...) {
        return -1;
    }
}

}  // namespace

int64_t TestKontener::Notice::eventId() const { return field(text, 0); }

int TestKontener::Notice::obsl() const { return static_cast<int>(field(text, 7)); }

std::vector<TestKontener::Notice> TestKontener::drain(CClient* client) {
    std::vector<Notice> out;
    // takeNotice returns null once the queue is empty; each notice is copied and then freed.
    while (rt_object* n = client->takeNotice()) {
        out.push_back({n->getName().str(), n->getTextKind().str(), n->getText().str()});
        delete n;
    }
    return out;
}

}  // namespace orva::test
