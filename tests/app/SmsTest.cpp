// The SMS about a new alarm: the byte budget, the conditions, the outbox
// record and its reaction, the outbox cap, and an alarm that never waits for
// the receiver registry's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Event/CEvent.h"
#include "Event/cidEvent.h"
#include "Function/Decoder.h"
#include "support/TestKontener.h"
#include "app/SmsOutbox.h"
#include "platform/Settings.h"

using orva::test::ContainerTest;
using orva::test::TestRegistry;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// True when s is well-formed UTF-8.
bool validUtf8(const std::string& s) {
    // Walks s one encoded character at a time: the lead byte gives the character's length, and
    // every byte after it in that character must be a continuation byte of the form 10xxxxxx.
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Length from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3, 11110xxx gives 4; a lone continuation byte or any other lead gives 0, which
        // fails.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Also rejects a character cut off by the end of the string, e.g. a lone 0xC4 as the last
        // byte.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string bytesOf(char c, size_t n) { return std::string(n, c); }

// composeSMS joins text, subscriber and address with ';' and keeps the result to at most 64 bytes.
// While it is too long it cuts the text to 15 bytes, then the name to 23, then the address to 24
// (15+1+23+1+24 = 64). A cut never splits a multi-byte character.
TEST(SmsBudget, CutsInOrderOnlyWhileTooLong) {
    const std::string a2 = "\xC4\x85";      // a two-byte letter
    const std::string e3 = "\xE2\x82\xAC";  // a three-byte sign
    struct Case {
        const char* name;
        std::string text, subscriber, address;
        std::string expected;
    };
    // In '63 bytes' the parts total 31+20+12 plus two separators, 65, so the text drops to 15. In
    // 'exactly 62' the total is 64 and nothing changes. In 'short text' cutting the text changes
    // nothing, so the name goes to 23, and 10+1+23+1+20 = 55 fits. A two-byte letter at bytes
    // 15–16 would be split by the 15-byte cut, so only 14 bytes of text stay.
    const std::vector<Case> cases = {
        {"fits: unchanged", bytesOf('t', 20), "abc", bytesOf('d', 10),
         bytesOf('t', 20) + ";abc;" + bytesOf('d', 10)},
        {"long text cut to 15, then it fits", bytesOf('t', 70), "abc", bytesOf('d', 10),
         bytesOf('t', 15) + ";abc;" + bytesOf('d', 10)},
        {"exactly 62 bytes stay", bytesOf('t', 30), bytesOf('n', 20), bytesOf('d', 12),
         bytesOf('t', 30) + ";" + bytesOf('n', 20) + ";" + bytesOf('d', 12)},
        {"63 bytes: the text is cut", bytesOf('t', 31), bytesOf('n', 20), bytesOf('d', 12),
         bytesOf('t', 15) + ";" + bytesOf('n', 20) + ";" + bytesOf('d', 12)},
        {"short text: the name is cut", bytesOf('t', 10), bytesOf('n', 40), bytesOf('d', 20),
         bytesOf('t', 10) + ";" + bytesOf('n', 23) + ";" + bytesOf('d', 20)},
        {"all three cut", bytesOf('t', 90), bytesOf('n', 90), bytesOf('d', 90),
         bytesOf('t', 15) + ";" + bytesOf('n', 23) + ";" + bytesOf('d', 24)},
        {"a letter at bytes 15-16 leaves 14 bytes", bytesOf('t', 14) + a2 + bytesOf('t', 50), "n", "d",
         bytesOf('t', 14) + ";n;d"},
        {"a letter ending at byte 15 stays", bytesOf('t', 13) + a2 + bytesOf('t', 50), "n", "d",
         bytesOf('t', 13) + a2 + ";n;d"},
        {"a sign across byte 23 of the name", bytesOf('t', 10), bytesOf('n', 21) + e3 + bytesOf('n', 40),
         bytesOf('d', 30), bytesOf('t', 10) + ";" + bytesOf('n', 21) + ";" + bytesOf('d', 30)},
        {"a sign across byte 24 of the address", bytesOf('t', 15), bytesOf('n', 23),
         bytesOf('d', 22) + e3 + bytesOf('d', 9), bytesOf('t', 15) + ";" + bytesOf('n', 23) + ";" + bytesOf('d', 22)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is composed afresh. It must equal the expected string, stay valid UTF-8 and
        // fit in 64 bytes.
        const std::string sms = CKontener::composeSMS(ZTString(c.text), ZTString(c.subscriber), ZTString(c.address)).str();
        EXPECT_EQ(sms, c.expected);
        EXPECT_TRUE(validUtf8(sms));
        EXPECT_LE(sms.size(), 64u);
    }
}

// add takes each record by pointer and, at cap 2, refuses a third by returning false. take hands
// records back oldest first and returns null once the outbox is empty.
TEST(SmsOutboxCap, RefusesAtTheCapAndHandsOutOldestFirst) {
    SmsOutbox box(2);
    EXPECT_TRUE(box.add(new ByteArray("a")));
    EXPECT_TRUE(box.add(new ByteArray("b")));
    EXPECT_FALSE(box.add(new ByteArray("c")));  // deleted, not kept
    EXPECT_EQ(box.size(), 2u);
    // Each taken record is owned by the caller from here on, so it is held in a unique_ptr.
    std::unique_ptr<ByteArray> first(box.take());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getString(), ZTString("a"));
    // Taking 'a' freed a slot, so 'd' is accepted and queued behind 'b'.
    EXPECT_TRUE(box.add(new ByteArray("d")));
    std::unique_ptr<ByteArray> second(box.take()), third(box.take());
    EXPECT_EQ(second->getString(), ZTString("b"));
    EXPECT_EQ(third->getString(), ZTString("d"));
    EXPECT_EQ(box.take(), nullptr);
}

// front copies the oldest record into the given ByteArray without removing it, and returns false
// on an empty outbox. popFront drops the oldest and does nothing when the outbox is empty. A
// record therefore stays at the front until the sender drops it.
TEST(SmsOutboxCap, TheSenderSeesTheOldestUntilItDropsIt) {
    SmsOutbox box(3);
    SmsRecordSource* source = &box;
    ByteArray record;
    EXPECT_FALSE(source->front(&record));
    source->popFront();  // nothing to drop
    box.add(new ByteArray("a"));
    box.add(new ByteArray("b"));
    ASSERT_TRUE(source->front(&record));
    EXPECT_EQ(record.getString(), ZTString("a"));
    ASSERT_TRUE(source->front(&record));  // still there: not yet confirmed
    EXPECT_EQ(record.getString(), ZTString("a"));
    EXPECT_EQ(box.size(), 2u);
    source->popFront();
    ASSERT_TRUE(source->front(&record));
    EXPECT_EQ(record.getString(), ZTString("b"));
    EXPECT_EQ(box.size(), 1u);
}

// A default-made outbox reads its cap from the 'sms_outbox' limit when it is constructed. The
// limit is set back to 1000 afterwards, the value the other tests here also restore.
TEST(SmsOutboxCap, CapFromTheSettings) {
    orva::Settings::get().setLimit("sms_outbox", 7);
    EXPECT_EQ(SmsOutbox().capacity(), 7u);
    orva::Settings::get().setLimit("sms_outbox", 1000);
    EXPECT_EQ(SmsOutbox().capacity(), 1000u);
}

class SmsTest : public ContainerTest {
protected:
    // Each test starts with a senderSMS config row whose beeper is 'true' and whose version column
    // holds the recipient number, plus one subscriber and a receiver registry. The conditions test
    // shows that removing any of these stops the SMS.
    void SetUp() override {
        ContainerTest::SetUp();
        tdb->exec("UPDATE config SET beeper='true', version='600100200' WHERE name='senderSMS';");
        sub = addSubscriber("Kowalski", "Polna 1");
        kontener->setOrvaSystem(new TestRegistry(kontener.get()));
    }

    // An alarm for the fixture's subscriber. The default obsl and kind do lead to an SMS; the
    // conditions test varies them.
    std::unique_ptr<CEvent> alarm(int id = 7, int obsl = 0, int kind = 1) {
        auto e = std::make_unique<CEvent>(id, 0x1234, ZTString("01"), kind, obsl, ZTString("Napad"));
        e->setSubId(sub);
        return e;
    }
    // Number of rows in Reakcje, returned as text.
    std::string reactions() { return tdb->scalar("SELECT count(*) FROM Reakcje;"); }

    int sub = 0;
};

TEST_F(SmsTest, QueuedRecordAndReaction) {
    kontener->sendSMS(alarm().get());
    ASSERT_EQ(kontener->getSmsOutbox()->size(), 1u);
    std::unique_ptr<ByteArray> record(kontener->getSmsOutbox()->take());
    // 72 bytes: 8 for the recipient number, then 64 for the text padded with spaces, here 22 text
    // bytes followed by 42 spaces.
    ASSERT_EQ(record->getLength(), 72);
    // The number as packed digits padded with F.
    const unsigned char number[8] = {0x60, 0x01, 0x00, 0x20, 0x0F, 0xFF, 0xFF, 0xFF};
    // Nine digits fill four and a half bytes. The remaining half byte and the three bytes after it
    // are F padding.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(record->getByte(i), number[i]) << i;
    const std::string text = "Napad;Kowalski;Polna 1";
    EXPECT_EQ(std::string(record->getArray(8), text.size()), text);
    EXPECT_EQ(std::string(record->getArray(8 + static_cast<int>(text.size())), 64 - text.size()),
              std::string(64 - text.size(), ' '));
    // Queuing also writes one reaction under the event's id: by SYSTEM, typ 2, 'SMS', with the
    // recipient number as configured.
    EXPECT_EQ(tdb->query("SELECT id, kto, typ, opis, opisEx FROM Reakcje;"),
              (std::vector<std::vector<std::string>>{{"7", "SYSTEM", "2", "SMS", "600100200"}}));
}

TEST_F(SmsTest, NothingQueuedWithoutEveryCondition) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int obsl;
        int kind;
    };
    // Eight cases each break one condition in the database or the registry. The last three send an
    // alarm whose obsl or kind rules it out. Seventeen digits are one more than the 16 that eight
    // packed bytes can hold.
    const std::vector<Case> cases = {
        {"no senderSMS row", [this] { tdb->exec("DELETE FROM config WHERE name='senderSMS';"); }, 0, 1},
        {"beeper not true", [this] { tdb->exec("UPDATE config SET beeper='false' WHERE name='senderSMS';"); },
         0, 1},
        {"empty recipient", [this] { tdb->exec("UPDATE config SET version='' WHERE name='senderSMS';"); }, 0,
         1},
        {"a number the module cannot take",
         [this] { tdb->exec("UPDATE config SET version='600 100 200' WHERE name='senderSMS';"); }, 0, 1},
        {"a number of 17 digits",
         [this] { tdb->exec("UPDATE config SET version='12345678901234567' WHERE name='senderSMS';"); }, 0, 1},
        {"no sender card", [this] { kontener->setOrvaSystem(new TestRegistry(kontener.get(), false)); }, 0,
         1},
        {"no registry", [this] { kontener->setOrvaSystem(nullptr); }, 0, 1},
        {"no subscriber row", [this] { tdb->exec("DELETE FROM Abonent;"); }, 0, 1},
        {"handled alarm", [] {}, 2, 1},
        {"handled and restored alarm", [] {}, 18, 1},
        {"a failure", [] {}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the fixture so that one case's change to the database or registry does not
        // carry into the next case.
        TearDown();
        SetUp();
        c.setUp();
        kontener->sendSMS(alarm(7, c.obsl, c.kind).get());
        EXPECT_EQ(kontener->getSmsOutbox()->size(), 0u);
        EXPECT_EQ(reactions(), "0");
    }
    // A null event must be ignored without queuing anything.
    kontener->sendSMS(nullptr);
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 0u);
}

TEST_F(SmsTest, TheCapRefusesWithoutAReaction) {
    orva::Settings::get().setLimit("sms_outbox", 2);
    // The outbox reads its cap only when it is made, so the limit is 2 while this container is
    // built and is restored at once.
    kontener = std::make_unique<orva::test::TestKontener>(&db);  // the outbox reads its cap when made
    orva::Settings::get().setLimit("sms_outbox", 1000);
    // The new container has no registry yet, so one is set again.
    kontener->setOrvaSystem(new TestRegistry(kontener.get()));
    for (int id = 1; id <= 3; ++id) kontener->sendSMS(alarm(id).get());
    // Alarms 1 and 2 fill the cap of 2. Alarm 3 is refused, and the reaction rows show it leaves
    // no reaction.
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 2u);
    EXPECT_EQ(tdb->query("SELECT id FROM Reakcje ORDER BY id;"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
}

// The module's record carries the text reduced to ASCII; the reaction keeps
// the text as stored, and a number given with "+" is taken without it.
TEST_F(SmsTest, RecordTextInTheModulesCharactersReactionAsStored) {
    // The record's number drops the '+': it starts 48 60 01 00 20, eleven digits, with F padding
    // after them. The reaction's opisEx keeps '+48600100200'.
    tdb->exec("UPDATE config SET version='+48600100200' WHERE name='senderSMS';");
    // The name holds multi-byte letters. The record must carry the ASCII text expected below.
    tdb->exec("UPDATE Abonent SET imie='\xC5\x81\xC3\xB3" "d\xC5\xBA' WHERE abonent_id=?", {std::to_string(sub)});
    kontener->sendSMS(alarm().get());
    std::unique_ptr<ByteArray> record(kontener->getSmsOutbox()->take());
    ASSERT_NE(record, nullptr);
    const unsigned char number[8] = {0x48, 0x60, 0x01, 0x00, 0x20, 0x0F, 0xFF, 0xFF};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(record->getByte(i), number[i]) << i;
    const std::string text = "Napad;Lodz;Polna 1";
    EXPECT_EQ(std::string(record->getArray(8), text.size()), text);
    EXPECT_EQ(tdb->query("SELECT opis, opisEx FROM Reakcje;"), (Rows{{"SMS", "+48600100200"}}));
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje WHERE kto='SYSTEM' AND typ=2;"), "1");
}

// An alarm on the event road completes, SMS queued, while another thread
// holds the receiver registry's lock, as a line's command does while it waits
// for a port the road's own line may hold.
TEST_F(SmsTest, ThreadedAlarmWhileTheRegistryIsLocked) {
    // Adds a station of ident 0x4321 for the fixture's subscriber, for the event the decoder
    // produces.
    tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, ?, 1)", {std::to_string(0x4321), std::to_string(sub)});
    OrvaSystem* registry = kontener->getOrvaSystem();
    std::atomic<bool> held{false}, release{false};
    // The holder thread takes the registry lock and keeps it until release is set. The main thread
    // waits for held, so the lock is taken before the road starts.
    std::thread holder([&] {
        registry->lock();
        held = true;
        while (!release) std::this_thread::yield();
        registry->unlock();
    });
    while (!held) std::this_thread::yield();

    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    int64_t id = 0;
    // The road decodes on its own thread, then sets id and finished under m before notifying, so
    // the wait below sees both.
    std::thread road([&] {
        Decoder decoder(kontener.get());
        cidEvent e(ZTString("0Ad2150322154321113001005"), false);  // burglary: an alarm
        decoder.decode(&e, false);
        std::lock_guard<std::mutex> hold(m);
        id = e.getId();
        finished = true;
        cv.notify_all();
    });
    bool completed;
    {
        std::unique_lock<std::mutex> wait(m);
        // Waits at most 10 s. If decode stays blocked on the registry lock, the predicate stays
        // false and completed is false.
        completed = cv.wait_for(wait, std::chrono::seconds(10), [&] { return finished; });
    }
    EXPECT_TRUE(completed) << "the road waited for the registry lock";
    // Checked while the holder still keeps the lock, so the SMS was queued without taking it.
    EXPECT_EQ(kontener->getSmsOutbox()->size(), 1u);
    // The lock is let go only now, so a road thread that is still blocked can finish and both
    // joins return.
    release = true;
    holder.join();
    road.join();
    // The reaction for the decoded event's id records typ 2 and the recipient number.
    EXPECT_EQ(tdb->query("SELECT typ, opisEx FROM Reakcje WHERE id=? AND typ=2;", {std::to_string(id)}),
              (Rows{{"2", "600100200"}}));
}

}  // namespace
