/*
 * Checks qelmEvent, whose five report setters take a message whose first four characters are the
 * station account in hexadecimal; the rest is echoed in parentheses after the message text. Each
 * setter looks the station up in the database it is given. A known station yields format 11 with
 * the operation's kind and codes, and an unknown one yields format 10 and a kind-7 warning. Later
 * tests cover onDecode against the subscriber, pairing failures with restores through
 * isDecodeFailure, and the rendered SQL.
 */
#include "Event/qelmEvent.h"

#include <gtest/gtest.h>

#include <string>

#include "Event/EventTestSupport.h"

namespace {

using evtest::L;

class QelmEvent : public evtest::EventDbTest {};

using Operation = void (qelmEvent::*)(DataBase*, ZTString);

TEST_F(QelmEvent, FiveReportsWithAndWithoutStation) {
    struct Case {
        const char* name;
        Operation op;
        int kind, obsl;
        const char* XYZ;
        const char* grupa;
        int knownText, unknownText;
    } cases[] = {
        {"fail to module", &qelmEvent::setFailConnectToQELM, 4, 0, "006", "00", 66, 65},
        {"restore to module", &qelmEvent::setRestoreConnectToQELM, 5, 18, "007", "006", 68, 67},
        {"fail module to centre", &qelmEvent::setFailConnectQELMToCentral, 4, 0, "008", "00", 70, 69},
        {"restore module to centre", &qelmEvent::setRestoreConnectQELMToCentral, 5, 18, "009", "008", 72, 71},
        {"attempt", &qelmEvent::setTryConnectQELMToORVA, 7, 18, "00A", "00", 74, 73},
    };
    addStation(0x1A2F, 1);
    // Each operation has two texts, the higher number for a known station (66 over 65, 68 over 67,
    // and so on). The restores carry the failure code they end as their group: 007 restores 006
    // and 009 restores 008.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "1A2F05" yields ident 0x1A2F (6703), and the "05" after the account appears in the text
        // as " (05)".
        qelmEvent known(9);
        (known.*c.op)(&db, "1A2F05");
        EXPECT_EQ(known.getIdent(), 0x1A2F);
        EXPECT_EQ(known.getLine(), 9);
        EXPECT_EQ(known.getFormat(), 11);
        EXPECT_EQ(known.getKind(), c.kind);
        EXPECT_EQ(known.getServe(), c.obsl);
        EXPECT_EQ(known.getXYZ().str(), c.XYZ);
        EXPECT_EQ(known.getDecode().str(), c.grupa);
        EXPECT_EQ(known.getText().str(), L(c.knownText) + " (05)");

        qelmEvent unknown(9);
        (unknown.*c.op)(&db, "0B0B05");
        EXPECT_EQ(unknown.getIdent(), 0x0B0B);
        // Without a station, every operation gives format 10, kind 7, obsl 18 and an empty XYZ.
        EXPECT_EQ(unknown.getFormat(), 10);
        EXPECT_EQ(unknown.getKind(), 7);
        EXPECT_EQ(unknown.getServe(), 18);
        EXPECT_EQ(unknown.getXYZ().str(), "");
        EXPECT_EQ(unknown.getDecode().str(), "00");
        EXPECT_EQ(unknown.getText().str(), L(c.unknownText) + " (05)");
    }
}

TEST_F(QelmEvent, MessageShapes) {
    // Exactly four characters: empty parentheses.
    qelmEvent four(1);
    // A four-character message carries no detail, so the parentheses stay empty.
    four.setFailConnectToQELM(&db, "0B0B");
    EXPECT_EQ(four.getText().str(), L(65) + " ()");

    // The module's detail must not fake the workstation separators.
    qelmEvent sneaky(1);
    sneaky.setFailConnectToQELM(&db, "0B0Bx||y##$$");
    // Each doubled separator keeps its first character and turns the second into a slash: "||" to
    // "|/", "##" to "#/", "$$" to "$/".
    EXPECT_EQ(sneaky.getText().str(), L(65) + " (x|/y#/$/)");

    // The attempt keeps an unreadable message whole and checks account 0.
    addStation(0, 1);
    for (const char* message : {"XY", "WXYZ"}) {
        qelmEvent attempt(1);
        attempt.setTryConnectQELMToORVA(&db, message);
        EXPECT_EQ(attempt.getIdent(), 0) << message;
        EXPECT_EQ(attempt.getFormat(), 11) << message;
        EXPECT_EQ(attempt.getText().str(), L(74) + " (" + message + ")");
    }

    // The other four let a short or unreadable account leave the operation,
    // the event keeping its constructor values.
    qelmEvent shortMessage(1);
    // "1A2" is too short for an account and "WXYZ" is not hexadecimal.
    EXPECT_THROW(shortMessage.setFailConnectQELMToCentral(&db, "1A2"), StringIndexOutOfBoundsException);
    qelmEvent notHex(1);
    EXPECT_THROW(notHex.setRestoreConnectToQELM(&db, "WXYZ05"), NumberFormatException);
    for (qelmEvent* e : {&shortMessage, &notHex}) {
        EXPECT_EQ(e->getFormat(), 2);
        EXPECT_EQ(e->getKind(), 2);
        EXPECT_EQ(e->getIdent(), 0);
        EXPECT_EQ(e->getText().str(), "");
    }
}

TEST_F(QelmEvent, FailedStationCheckIsNotTakenForAKnownStation) {
    // A default-constructed DataBase is never opened, so its query fails; the setter must throw
    // rather than pick format 10 or 11.
    DataBase closed;
    qelmEvent e(1);
    EXPECT_THROW(e.setFailConnectToQELM(&closed, "1A2F05"), CException);
    EXPECT_EQ(e.getFormat(), 2);
    EXPECT_EQ(e.getKind(), 2);
}

TEST_F(QelmEvent, Decoding) {
    // Without a station: no query at all.
    DataBase closed;
    qelmEvent unknown(1);
    unknown.setFailConnectToQELM(&db, "0B0B05");
    // Succeeding on the closed database shows that decoding an event without a station runs no
    // query.
    EXPECT_TRUE(unknown.onDecode(&closed));
    EXPECT_EQ(unknown.getSubId(), -1);

    const int sub = addStation(0x1A2F, 1);
    qelmEvent known(1);
    known.setFailConnectToQELM(&db, "1A2F05");
    EXPECT_TRUE(known.onDecode(&db));
    EXPECT_EQ(known.getSubId(), sub);
    EXPECT_EQ(known.getServe(), 0);

    addStation(0x2B2B, 1, false);
    qelmEvent inactive(1);
    inactive.setFailConnectToQELM(&db, "2B2B05");
    // An inactive subscriber makes onDecode return false and raises obsl from 0 to 18, while the
    // kind stays 4.
    EXPECT_FALSE(inactive.onDecode(&db));
    EXPECT_EQ(inactive.getServe(), 18);
    EXPECT_EQ(inactive.getKind(), 4);

    // A station whose subscriber row is gone: a warning that needs nothing.
    tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (3333, 999, 1)");
    qelmEvent orphan(1);
    orphan.setFailConnectToQELM(&db, "0D0505");
    EXPECT_TRUE(orphan.onDecode(&db));
    EXPECT_EQ(orphan.getKind(), 7);
    EXPECT_EQ(orphan.getServe(), 18);
    EXPECT_EQ(orphan.getText().str(), L(11));
}

TEST_F(QelmEvent, PairTest) {
    addStation(0x1A2F, 1);
    addStation(0x0C0C, 1);
    int nextId = 1;
    // make numbers the events 1, 2, 3 and so on, so no two share an id and only code and account
    // decide the pairing.
    auto make = [&](Operation op, const char* message) {
        qelmEvent e(1);
        (e.*op)(&db, message);
        e.setId(nextId++);
        return e;
    };
    qelmEvent failCentral = make(&qelmEvent::setFailConnectQELMToCentral, "1A2F");
    qelmEvent restoreCentral = make(&qelmEvent::setRestoreConnectQELMToCentral, "1A2F");
    qelmEvent restoreModule = make(&qelmEvent::setRestoreConnectToQELM, "1A2F");
    qelmEvent restoreOther = make(&qelmEvent::setRestoreConnectQELMToCentral, "0C0C");
    qelmEvent failCentralAgain = make(&qelmEvent::setFailConnectQELMToCentral, "1A2F");
    qelmEvent failModule = make(&qelmEvent::setFailConnectToQELM, "1A2F");
    struct Case {
        const char* name;
        qelmEvent* registered;
        qelmEvent* reference;
        bool off, on;
    } cases[] = {
        {"its restore", &failCentral, &restoreCentral, true, true},
        {"the other restore", &failCentral, &restoreModule, false, false},
        {"another account", &failCentral, &restoreOther, false, false},
        {"the same failure again", &failCentral, &failCentralAgain, false, true},
        {"module restore ends module failure", &failModule, &restoreModule, true, true},
    };
    for (const Case& c : cases) {
        // A restore ends only the failure that its group names on the same account. With sameCode
        // on, an identical failure also matches.
        EXPECT_EQ(c.registered->isDecodeFailure(c.reference, false), c.off) << c.name;
        EXPECT_EQ(c.registered->isDecodeFailure(c.reference, true), c.on) << c.name;
    }
}

TEST_F(QelmEvent, UpdateDecodeFailureAndDefinitionQuery) {
    addStation(0x1A2F, 1);
    qelmEvent restore(1);
    restore.setRestoreConnectToQELM(&db, "1A2F05");
    // ident '6703' is 0x1A2F, and XYZ '006' is the restore's group, the failure code it ends.
    EXPECT_EQ(restore.getSQL_UpdateDecodeFailure().render().str(),
              "UPDATE Zdarzenie SET obsl=(obsl&15)|16 WHERE ident='6703' AND XYZ='006' AND obsl=(obsl&15);");

    qelmEvent probe(1);
    probe.setIdent(0x1A2F);
    DataBase::ResultStruct r;
    // Each getTable result is handed to setDefSQL and then released with FreeTable. With a station
    // for 0x1A2F, setDefSQL returns false and sets format 11; ident 5 has none, so it returns true
    // and leaves format 2.
    db.getTable(probe.getDefSQL(), &r);
    EXPECT_FALSE(probe.setDefSQL(r));
    db.FreeTable(r.result);
    EXPECT_EQ(probe.getFormat(), 11);

    probe.setIdent(5);
    probe.setFormat(2);
    db.getTable(probe.getDefSQL(), &r);
    EXPECT_TRUE(probe.setDefSQL(r));
    db.FreeTable(r.result);
    EXPECT_EQ(probe.getFormat(), 2);
}

}  // namespace
