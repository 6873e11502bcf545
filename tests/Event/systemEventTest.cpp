/*
 * Checks systemEvent, the server's own event for startups, logins, subscriber edits, receiver
 * cards, lines, GSM and modems. Each setter fills a fixed set of kind, obsl, format, partition,
 * code, group and text, using the constructor's line where the text needs it. Further tests cover
 * the dates and fields some setters add, the stored logout reaction, escaping of separators, and
 * the check that decides whether a device text may serve as a format. The last tests cover pairing
 * failures with restores, the restore UPDATE, and which events query a station.
 */
#include "Event/systemEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Event/EventTestSupport.h"

namespace {

using evtest::L;

class SystemEvent : public evtest::EventDbTest {};

// The moment a session began, passed to setters that record it.
const Date kLoginTime(2024, 5, 6, 6, 0, 0);

TEST_F(SystemEvent, EverySetterSetsItsCatalogueRow) {
    struct Case {
        const char* name;
        int line;
        std::function<void(systemEvent&)> apply;
        // cid is compared with getFormat.
        int kind, obsl, cid;
        const char* SS;
        const char* XYZ;
        const char* grupa;
        std::string text;
        int ident;
    } cases[] = {
        {"setStart", 255, [](systemEvent& e) { e.setStart(); }, 8, 18, 10, "", "", "00", L(50), 0},
        {"setIllegalClose", 255, [](systemEvent& e) { e.setIllegalClose(kLoginTime); }, 8, 18, 10, "", "", "00",
         L(48), 0},
        {"setClose", 255, [](systemEvent& e) { e.setClose("SYSTEM"); }, 8, 18, 10, "", "", "00", L(49) + ": SYSTEM",
         0},
        {"setImportErrors", 255, [](systemEvent& e) { e.setImportErrors(5, 2); }, 7, 18, 10, "", "", "00",
         "Import data: 5  Import errors: 2", 0},
        {"setChangedSystemTime", 255,
         [](systemEvent& e) { e.setChangedSystemTime(Date(2024, 5, 6, 7, 8, 9), Date(2024, 5, 6, 7, 7, 50), 1400); },
         7, 18, 10, "", "", "00", L(56) + " : 2024-05-06 07:07:50 (1400)", 0},
        {"setLogin", 255, [](systemEvent& e) { e.setLogin("ola"); }, 20, 18, 10, "", "", "00", L(3) + ": ola", 0},
        {"setBadLogin", 255, [](systemEvent& e) { e.setBadLogin("ola"); }, 8, 18, 10, "", "", "00", L(4) + ": ola",
         0},
        {"setBreakConnect", 255, [](systemEvent& e) { e.setBreakConnect("ola", kLoginTime); }, 21, 18, 10, "", "",
         "00", L(5) + ": ola", 0},
        {"setLogout", 255, [](systemEvent& e) { e.setLogout("ola", kLoginTime); }, 21, 18, 10, "", "", "00",
         L(6) + ": ola", 0},
        {"setNewSub", 255, [](systemEvent& e) { e.setNewSub(42, "Kowalski", "ola"); }, 8, 18, 10, "", "", "00",
         L(60) + ": 000000042 - Kowalski", 0},
        {"setEditSub", 255, [](systemEvent& e) { e.setEditSub(42, "Kowalski", "ola"); }, 8, 18, 10, "", "", "00",
         L(61) + ": 000000042 - Kowalski", 0},
        {"setDeleteSub", 255, [](systemEvent& e) { e.setDeleteSub(42, "Kowalski", "ola"); }, 8, 18, 10, "", "",
         "00", L(62) + ": 000000042 - Kowalski", 0},
        {"setFailedOpenPort", 255, [](systemEvent& e) { e.setFailedOpenPort("COM3"); }, 4, 16, 13, "05", "", "00",
         L(55) + " COM3", 0},
        {"setNoCards", 255, [](systemEvent& e) { e.setNoCards("COM3"); }, 7, 18, 10, "", "", "00", L(54) + " COM3",
         0},
        // The address argument, not the line, and in hexadecimal.
        {"setNotAvailableCard", 3, [](systemEvent& e) { e.setNotAvailableCard(10); }, 4, 16, 13, "04", "", "00",
         L(53) + " A", 0},
        {"setFailureLine", 3, [](systemEvent& e) { e.setFailureLine(); }, 4, 0, 13, "01", "001", "00", L(37) + " 3",
         0},
        {"setOKLine", 12, [](systemEvent& e) { e.setOKLine(); }, 5, 18, 10, "01", "002", "001", L(38) + " C", 0},
        {"setNoneEvent", 12, [](systemEvent& e) { e.setNoneEvent(); }, 4, 16, 13, "02", "005", "00", L(39) + " C",
         0},
        {"setMonitoringFailed", 12, [](systemEvent& e) { e.setMonitoringFailed("1A2F"); }, 4, 16, 13, "03", "004",
         "00", L(40), 0x1A2F},
        // A letter beyond F: no station, but the failure itself stands.
        {"setMonitoringFailed bad", 12, [](systemEvent& e) { e.setMonitoringFailed("1G2F"); }, 4, 16, 13, "03",
         "004", "00", L(40), 0},
        {"setIncorrectClock", 12,
         [](systemEvent& e) {
             // SS is set to "07" first, to show that setIncorrectClock clears it to "".
             e.setSS("07");
             e.setIncorrectClock();
         },
         7, 18, 10, "", "003", "00", L(32) + " C", 0},
        {"setRestartCard", 12, [](systemEvent& e) { e.setRestartCard(); }, 7, 18, 10, "", "", "00", L(52) + " C", 0},
        {"setNoCoverage", 12, [](systemEvent& e) { e.setNoCoverage(); }, 4, 18, 10, "", "", "00", L(76), 0},
        {"setRestoreCoverage", 12, [](systemEvent& e) { e.setRestoreCoverage(); }, 5, 18, 10, "", "", "00", L(77),
         0},
        {"setFailureGSM", 12, [](systemEvent& e) { e.setFailureGSM(); }, 4, 16, 13, "", "", "00", L(78), 0},
        {"setRestoreFailureGSM", 12, [](systemEvent& e) { e.setRestoreFailureGSM(); }, 5, 18, 10, "", "", "00",
         L(79), 0},
        {"setBadPasswordGSM", 12, [](systemEvent& e) { e.setBadPasswordGSM(); }, 7, 18, 10, "", "", "00", L(82), 0},
        {"setFailureDevice", 12, [](systemEvent& e) { e.setFailureDevice(); }, 4, 0, 13, "04", "006", "00",
         "L57 line C", 0},
        {"setRestoreDevice", 12, [](systemEvent& e) { e.setRestoreDevice(); }, 5, 18, 10, "04", "007", "006",
         "L58 line C", 0},
        {"setFailureModem", 7, [](systemEvent& e) { e.setFailureModem(); }, 4, 16, 13, "", "", "00", L(88), 0},
        {"setRestoreFailureModem", 7, [](systemEvent& e) { e.setRestoreFailureModem(); }, 5, 18, 10, "", "", "00",
         L(89), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        systemEvent e(c.line);
        c.apply(e);
        EXPECT_EQ(e.getLine(), c.line);
        EXPECT_EQ(e.getKind(), c.kind);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(e.getFormat(), c.cid);
        EXPECT_EQ(e.getSS().str(), c.SS);
        EXPECT_EQ(e.getXYZ().str(), c.XYZ);
        EXPECT_EQ(e.getDecode().str(), c.grupa);
        EXPECT_EQ(e.getText().str(), c.text);
        EXPECT_EQ(e.getIdent(), c.ident);
        // For every setter, Q and CCC stay empty, the CCC type is 5 and the id is -1.
        EXPECT_EQ(e.getQ().str(), "");
        EXPECT_EQ(e.getCCC().str(), "");
        EXPECT_EQ(e.getTypeCCC(), 5);
        EXPECT_EQ(e.getId(), -1);
    }
}

TEST_F(SystemEvent, ConstructorDatesBothTimesNow) {
    systemEvent e(7);
    EXPECT_EQ(e.getWhen().getTime(), evtest::kNowSec());
    EXPECT_EQ(e.getSystemTime().getTime(), evtest::kNowSec());
    EXPECT_EQ(e.getFormat(), 10);
    EXPECT_EQ(systemEvent().getLine(), 255);
}

TEST_F(SystemEvent, FieldsBeyondTheCodes) {
    systemEvent illegal(255);
    illegal.setIllegalClose(kLoginTime);
    // setIllegalClose dates the event at the login time rather than now.
    EXPECT_EQ(illegal.getWhen().getTime(), kLoginTime.getTime());

    systemEvent sub(255);
    sub.setNewSub(42, "Kowalski", "ola");
    EXPECT_EQ(sub.getSubId(), 42);
    EXPECT_EQ(sub.getWhoReceive().str(), "ola");

    systemEvent logout(255);
    logout.setLogout("ola", kLoginTime);
    EXPECT_EQ(logout.getWhoReceive().str(), "ola");
    EXPECT_EQ(logout.getWhenReceive().getTime(), kLoginTime.getTime());
    // The logout reaction is type 5 by the user with L(46), the same type and text as
    // reactionEvent::setTimeConnect.
    const reactionEvent r = logout.getReaction();
    EXPECT_EQ(r.getType(), 5);
    EXPECT_EQ(r.getWho().str(), "ola");
    EXPECT_EQ(r.getDesc().str(), L(46));
    // Stored with its connection-time reaction, both rows or neither.
    logout.setId(900);
    // One insertSQL call stores both the Zdarzenie row and its Reakcje row under id 900; an empty
    // string means success.
    ASSERT_EQ(db.insertSQL(logout.getSQL_Insert()).str(), "");
    EXPECT_EQ(tdb->scalar("SELECT typ || ' ' || kto FROM Reakcje WHERE id=900"), "5 ola");
    EXPECT_EQ(tdb->scalar("SELECT kto FROM Zdarzenie WHERE id=900"), "ola");
}

TEST_F(SystemEvent, ChangedSystemTimeMilliseconds) {
    const Date now(2024, 5, 6, 7, 8, 9);
    const Date previous(2024, 5, 6, 7, 7, 50);
    struct Case {
        unsigned long ms;
        std::string text;
    } cases[] = {
        {1000, L(56) + " : 2024-05-06 07:07:50"},
        {1400, L(56) + " : 2024-05-06 07:07:50 (1400)"},
        {0, L(56) + " : 2024-05-06 07:07:50 (0)"},
        // Wider than an int: printed whole, not wrapped or misread.
        {5000000000UL, L(56) + " : 2024-05-06 07:07:50 (5000000000)"},
    };
    // Exactly 1000 ms is left out of the text, while 0, 1400 and larger values are printed in
    // parentheses.
    for (const Case& c : cases) {
        systemEvent e(255);
        e.setChangedSystemTime(now, previous, c.ms);
        EXPECT_EQ(e.getText().str(), c.text);
        EXPECT_EQ(e.getWhen().getTime(), now.getTime());
    }
}

TEST_F(SystemEvent, LoginsAndNamesCannotFakeSeparators) {
    systemEvent bad(255);
    // The text and whoReceive both show "x||##1$$" escaped as "x|/#/1$/".
    bad.setBadLogin("x||##1$$");
    EXPECT_EQ(bad.getText().str(), L(4) + ": x|/#/1$/");
    EXPECT_EQ(bad.getWhoReceive().str(), "x|/#/1$/");

    systemEvent lost(255);
    lost.setBreakConnect("a||b", kLoginTime);
    // whoReceive and the reaction's author are escaped alike.
    EXPECT_EQ(lost.getWhoReceive().str(), "a|/b");
    EXPECT_EQ(lost.getReaction().getWho().str(), "a|/b");

    systemEvent sub(255);
    // Subscriber names are escaped too; the id is printed as nine digits, 1 as 000000001.
    sub.setNewSub(1, "Firma ||X||", "ola");
    EXPECT_EQ(sub.getText().str(), L(60) + ": 000000001 - Firma |/X|/");
}

TEST_F(SystemEvent, DeviceTextsAreFormatsOnlyWhenSafe) {
    struct Case {
        const char* format;
        bool safe;
    } cases[] = {
        {"%X", true},         {"Awaria %d", true},   {"%02X linia", true}, {"100%% %d", true},
        {"%-5i", true},       {"%.3u", true},        {"%#o", true},        {"%d %d", false},
        {"%s", false},        {"%n", false},         {"%ld", false},       {"%lX", false},
        {"%*d", false},       {"%.*d", false},       {"%c", false},        {"trailing %", false},
        {"%d%", false},       {"100% %d", false},    {"50%!", false},
        // No conversion at all: the text as it reads, "%%" as "%".
        {"no conversion", true}, {"%%", true},        {"", true},           {"100%%", true},
        // A field as wide as the file likes would make a text of any size.
        {"%99d", true},       {"%08.12X", true},     {"%100d", false},     {"%.100d", false},
        {"%999999999d", false}, {"%.999999999X", false},
    };
    // The cases accept at most one integer conversion (d, i, u, o, x, X) with flags and a width or
    // precision of at most two digits, plus any "%%". A second conversion, s, n or c, a length
    // modifier, a star, a stray or trailing %, or a three-digit field is refused.
    for (const Case& c : cases) EXPECT_EQ(systemEvent::isLineFormat(c.format), c.safe) << c.format;

    // An unsafe text is not used as a format; lineText prints it as it reads and appends the line
    // in hexadecimal.
    EXPECT_EQ(systemEvent::lineText("Awaria %999999999d", 12).str(), "Awaria %999999999d C");

    // What the device events of card 12 show; a text without a conversion
    // prints as it reads.
    auto texts = evtest::smallTexts();
    struct Shown {
        const char* text57;
        const char* text58;
        const char* failure;
        const char* restore;
    } shown[] = {
        {"Awaria %03d", "%s%s%s%n koniec", "Awaria 012", "%s%s%s%n koniec C"},
        {"Device failure", "100%%", "Device failure", "100%"},
        {"Awaria %X (100%%)", "Koniec 50%% %d", "Awaria C (100%)", "Koniec 50% 12"},
        {"50%!", "%d%%%", "50%! C", "%d%%% C"},
    };
    for (const Shown& c : shown) {
        SCOPED_TRACE(c.text57);
        texts[57] = c.text57;
        texts[58] = c.text58;
        evtest::loadLanguage(texts);
        systemEvent f(12);
        f.setFailureDevice();
        systemEvent r(12);
        r.setRestoreDevice();
        evtest::loadLanguage(evtest::smallTexts());
        EXPECT_EQ(f.getText().str(), c.failure);
        EXPECT_EQ(r.getText().str(), c.restore);
    }
}

TEST_F(SystemEvent, PairTest) {
    // Registered and received events are numbered: distinct ids.
    int nextId = 1;
    // make gives each event a distinct id and an optional ident, so only events given id 77 on
    // purpose share one.
    auto make = [&nextId](int line, void (systemEvent::*set)(), int ident = 0) {
        systemEvent e(line);
        (e.*set)();
        e.setIdent(ident);
        e.setId(nextId++);
        return e;
    };
    systemEvent failLine3 = make(3, &systemEvent::setFailureLine);
    systemEvent failDevice3 = make(3, &systemEvent::setFailureDevice);
    systemEvent failModem3 = make(3, &systemEvent::setFailureModem);
    systemEvent okLine3 = make(3, &systemEvent::setOKLine);
    systemEvent okLine4 = make(4, &systemEvent::setOKLine);
    systemEvent okLine3Station = make(3, &systemEvent::setOKLine, 5);
    systemEvent restoreDevice3 = make(3, &systemEvent::setRestoreDevice);
    systemEvent otherModem3 = make(3, &systemEvent::setFailureModem);
    systemEvent otherModem4 = make(4, &systemEvent::setFailureModem);
    systemEvent emptyGrupa3 = make(3, &systemEvent::setFailureModem);
    emptyGrupa3.setDecode("");
    systemEvent grupa00line3 = make(3, &systemEvent::setRestartCard);
    systemEvent grupa00line4 = make(4, &systemEvent::setRestartCard);
    systemEvent xyz00line3 = make(3, &systemEvent::setFailureGSM);
    xyz00line3.setXYZ("00");
    systemEvent sameId4 = make(4, &systemEvent::setNoCoverage);
    // The shared id 77 exercises the same-id rule across different lines.
    failDevice3.setId(77);
    sameId4.setId(77);

    struct Case {
        const char* name;
        systemEvent* registered;
        systemEvent* reference;
        bool off, on;
    } cases[] = {
        {"line restore, same line", &failLine3, &okLine3, true, true},
        {"line restore, other line", &failLine3, &okLine4, false, false},
        {"device restore does not end a line failure", &failLine3, &restoreDevice3, false, false},
        {"device restore ends the device failure", &failDevice3, &restoreDevice3, true, true},
        {"other station", &failLine3, &okLine3Station, false, false},
        {"same code, same line (both XYZ empty)", &failModem3, &otherModem3, false, true},
        {"same code, other line", &failModem3, &otherModem4, false, false},
        {"empty grupa never restores", &failModem3, &emptyGrupa3, false, true},
        {"grupa 00 restores XYZ 00 on its line", &xyz00line3, &grupa00line3, true, true},
        {"grupa 00, other line", &xyz00line3, &grupa00line4, false, false},
        {"same id, other line", &failDevice3, &sameId4, false, true},
    };
    // Without sameCode, a reference ends a failure only when its group equals the failure's XYZ on
    // the same line and ident. With sameCode, an equal XYZ on the same line or an equal id also
    // matches. An empty group does not match an empty XYZ.
    for (const Case& c : cases) {
        EXPECT_EQ(c.registered->isDecodeFailure(c.reference, false), c.off) << c.name;
        EXPECT_EQ(c.registered->isDecodeFailure(c.reference, true), c.on) << c.name;
    }
    // A null reference never counts as a restore.
    EXPECT_FALSE(failLine3.isDecodeFailure(nullptr, true));
}

TEST_F(SystemEvent, UpdateDecodeFailureMarksTheLinesFailuresRestored) {
    // id, linia, XYZ, obsl
    tdb->exec(
        "INSERT INTO Zdarzenie (id, linia, XYZ, obsl) VALUES (101, 3, '001', 0), (102, 3, '001', 2), "
        "(103, 4, '001', 0), (104, 3, '006', 0), (105, 3, '001', 16), (106, 3, '001', 18)");
    systemEvent restore(3);
    restore.setOKLine();
    // For systemEvent, the UPDATE matches on linia instead of ident.
    const SQLStatement st = restore.getSQL_UpdateDecodeFailure();
    EXPECT_EQ(st.render().str(),
              "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE linia='3' AND XYZ='001' AND obsl=(obsl&15);");
    ASSERT_EQ(db.insertSQL(st).str(), "");
    const auto rows = tdb->query("SELECT id, obsl FROM Zdarzenie WHERE id BETWEEN 101 AND 106 ORDER BY id");
    const std::vector<std::vector<std::string>> expected = {
        {"101", "16"}, {"102", "18"}, {"103", "0"}, {"104", "0"}, {"105", "16"}, {"106", "18"}};
    EXPECT_EQ(rows, expected);
}

TEST_F(SystemEvent, DecodesOnlyEventsThatNameAStation) {
    // No station named: no query at all (a closed database would fail it).
    DataBase closed;
    systemEvent server(255);
    server.setStart();
    // setStart names no station, so onDecode succeeds on the closed database and subId stays 0.
    EXPECT_TRUE(server.onDecode(&closed));
    EXPECT_EQ(server.getSubId(), 0);

    // addStation returns the subscriber id that decoding must find.
    const int sub = addStation(0x1A2F, 1, true);
    systemEvent known(3);
    known.setMonitoringFailed("1A2F");
    EXPECT_TRUE(known.onDecode(&db));
    EXPECT_EQ(known.getSubId(), sub);
    EXPECT_EQ(known.getServe(), 16);

    addStation(0x0B0B, 1, false);
    systemEvent inactive(3);
    inactive.setMonitoringFailed("0B0B");
    // An inactive subscriber makes onDecode return false and raises obsl from 16 to 18.
    EXPECT_FALSE(inactive.onDecode(&db));
    EXPECT_EQ(inactive.getServe(), 18);

    systemEvent missing(3);
    missing.setMonitoringFailed("0C0C");
    // Station "0C0C" does not exist, yet decoding succeeds, turning the event into a kind-7
    // warning with subId -1.
    EXPECT_TRUE(missing.onDecode(&db));
    EXPECT_EQ(missing.getSubId(), -1);
    EXPECT_EQ(missing.getKind(), 7);
    EXPECT_EQ(missing.getServe(), 18);
    EXPECT_EQ(missing.getText().str(), L(11));

    // A failed lookup is never taken for "no station".
    systemEvent failing(3);
    failing.setMonitoringFailed("1A2F");
    // With a station named, a closed database makes the lookup throw.
    EXPECT_THROW(failing.onDecode(&closed), CException);
}

TEST_F(SystemEvent, CloneKeepsTheClass) {
    systemEvent e(3);
    e.setFailureLine();
    std::unique_ptr<Event> copy(e.clone());
    ASSERT_NE(dynamic_cast<systemEvent*>(copy.get()), nullptr);
    // The clone's send text equals the original's.
    EXPECT_EQ(copy->getToSendText(true).str(), e.getToSendText(true).str());
}

}  // namespace
