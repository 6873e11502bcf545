/*
 * Checks the notice classes built on rt_object: the text for each kind code, that copy() gives an
 * object of the same class with its own name, kind and text that outlives the source, and that
 * rt_sub logs its text once. It also checks the texts and SQL that rt_ident builds for stations.
 * The last test fills Abonent, Stacje and Tel through the EventDbTest fixture and reads the
 * station records back from them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include "Event/EventTestSupport.h"
#include "TCP/rt_notices.h"
#include "support/ProgramLog.h"

namespace {

// Kinds 1 to 4 have names; 0, 5 and -1 all give "#ER".
TEST(Notices, KindTexts) {
    const struct {
        int kind;
        const char* text;
    } cases[] = {{1, "NEW"}, {2, "DELETE"}, {3, "UPDATE"}, {4, "COORDINATES"}, {0, "#ER"}, {5, "#ER"}, {-1, "#ER"}};
    for (const auto& c : cases) EXPECT_EQ(rt_baseObject(ZTString("X"), c.kind, ZTString("")).getTextKind().str(), c.text);
}

// Builds one notice of each class with kind and text; its class's name.
struct Named {
    const char* name;
    std::function<rt_object*(int, ZTString)> make;
};

TEST(Notices, CopiesKeepNameKindAndTextAndOutliveTheirSource) {
    const std::vector<Named> classes = {
        {"CARD", [](int k, ZTString t) { return new rt_card(k, t); }},
        {"EVENT", [](int k, ZTString t) { return new rt_event(k, t); }},
        {"IDENT", [](int k, ZTString t) { return new rt_ident(k, t); }},
        {"NOTE", [](int k, ZTString t) { return new rt_note(k, t); }},
        {"SUB", [](int k, ZTString t) { return new rt_sub(k, t); }},
        {"TEST", [](int k, ZTString t) { return new rt_test(k, t); }},
        {"ZONE", [](int k, ZTString t) { return new rt_zone(k, t); }},
        // A workstation's own notice keeps the name it gave.
        {"my own||name", [](int k, ZTString t) { return new rt_baseObject(ZTString("my own||name"), k, t); }},
    };
    for (const Named& c : classes) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<rt_object> source(c.make(3, ZTString("##12||x||$$")));
        EXPECT_EQ(source->getName().str(), c.name);
        std::unique_ptr<rt_object> copy(source->copy());
        // typeid on the dereferenced pointers compares dynamic types, so a copy that came out as a
        // base-class object fails here.
        EXPECT_EQ(typeid(*copy), typeid(*source));
        // Freeing the source first shows that the copy holds no reference into it.
        source.reset();
        EXPECT_EQ(copy->getName().str(), c.name);
        EXPECT_EQ(copy->getKind(), 3);
        EXPECT_EQ(copy->getTextKind().str(), "UPDATE");
        EXPECT_EQ(copy->getText().str(), "##12||x||$$");
    }
}

// Copies share their texts until one is changed: the change is that notice's
// own, and the weight of each is the length of its name and text.
TEST(Notices, ChangingOneCopyLeavesTheOthersAsTheyWere) {
    rt_baseObject source(ZTString("NAME"), 1, ZTString("##1||$$"));
    std::unique_ptr<rt_object> copy(source.copy());
    source.setText(ZTString("##22||$$"));
    source.setName(ZTString("OTHER"));
    source.setKind(2);
    EXPECT_EQ(copy->getName().str(), "NAME");
    EXPECT_EQ(copy->getText().str(), "##1||$$");
    EXPECT_EQ(copy->getKind(), 1);
    // For the copy this is 4 + 7 = 11; for the source, after its changes, it is 5 + 8 = 13.
    EXPECT_EQ(copy->textBytes(), 4 + 7);
    EXPECT_EQ(source.getName().str(), "OTHER");
    EXPECT_EQ(source.getText().str(), "##22||$$");
    EXPECT_EQ(source.textBytes(), 5 + 8);
    // The same holds for a subclass with a fixed name: emptying the event's text leaves its copy's
    // text unchanged.
    rt_event event(RT_NEW, ZTString("##5||$$"));
    std::unique_ptr<rt_object> eventCopy(event.copy());
    event.setText(ZTString(""));
    EXPECT_EQ(eventCopy->getText().str(), "##5||$$");
    EXPECT_EQ(eventCopy->getName().str(), "EVENT");
}

TEST(Notices, SubLogsItsTextAsAnArgument) {
    orva::test::ProgramLogCapture log;
    // The text holds printf directives, and the expected line shows them written literally, so the
    // text reaches the log as an argument, not as a format.
    rt_sub made(4, ZTString("##%s%n%d||$$"));
    std::unique_ptr<rt_object> copy(made.copy());  // a copy logs nothing
    int lines = 0;
    for (const std::string& line : log.records())
        if (line.find("rt_sub():: ") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find("rt_sub():: 4 , ##%s%n%d||$$"), std::string::npos) << line;
        }
    // Only the constructor logs, so exactly one line matches.
    EXPECT_EQ(lines, 1);
}

TEST(Notices, StationTexts) {
    EXPECT_EQ(rt_ident::getTextDeleteIdent(1234).str(), "##1234||$$");
    // The update text joins its four numbers with "||" inside the same "##" and "||$$" frame as
    // the delete text.
    EXPECT_EQ(rt_ident::getTextUpdateIdent(1234, 1240, 1, 0).str(), "##1234||1240||1||0||$$");
    const int idents[] = {12, 15};
    // Each requested ident adds one OR'd condition, and the result is sorted by abonent_id, then
    // ident.
    EXPECT_EQ(rt_ident::getSQL_NewIdent(idents, 2).render().str(),
              "SELECT Stacje.*, Abonent.number, Abonent.Imie, Abonent.prior, Abonent.easyobsl, Tel.GSM_tel_nr, "
              "Tel.Tel_nr FROM Stacje LEFT JOIN Tel ON (Stacje.ident= Tel.ident) LEFT JOIN Abonent ON "
              "(Stacje.abonent_id = Abonent.abonent_id) WHERE stacje.ident= '12' OR stacje.ident= '15'  ORDER BY "
              "Stacje.abonent_id, Stacje.ident;");
}

// Provides tdb for raw SQL and db for rt_ident, both from EventDbTest.
class StationNotices : public evtest::EventDbTest {};

TEST_F(StationNotices, NewIdentRows) {
    tdb->exec("INSERT INTO Abonent (abonent_id, number, imie, prior, easyObsl) VALUES (7, 700, 'Kowalski', 2, 'true')");
    // Ident 13 is inserted but never requested, so it must not appear in the result.
    tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ, confirm) VALUES (15, 7, 1, 0), (12, 7, 0, 1), (13, 7, 1, 0)");
    tdb->exec("INSERT INTO Tel (ident, GSM_tel_nr, Tel_nr) VALUES (12, '600100200', '221234567')");
    int idents[] = {15, 12};
    // Records come out in ident order, 12 then 15, though they were asked for as 15, 12. Each
    // record is ident, abonent_id, typ, confirm, the subscriber's number, name, prior and
    // easyObsl, then the two phone numbers; these are empty for 15, which has no Tel row.
    EXPECT_EQ(rt_ident::getTextNewIdent(&db, idents, 2).str(),
              "##12||7||0||1||700||Kowalski||2||true||600100200||221234567||"
              "##15||7||1||0||700||Kowalski||2||true||||||$$");
    int none[] = {99, 98};
    // Idents with no rows give "#PUSTO".
    EXPECT_EQ(rt_ident::getTextNewIdent(&db, none, 2).str(), "#PUSTO");
    // No ident, no query.
    EXPECT_EQ(rt_ident::getTextNewIdent(&db, idents, 0).str(), "#PUSTO");
    // A null array gives the same marker, whatever count is passed.
    EXPECT_EQ(rt_ident::getTextNewIdent(&db, nullptr, 3).str(), "#PUSTO");
    // A failed query gives its error record, no exception.
    tdb->exec("DROP TABLE Tel");
    // rfind at position 0 checks only that the text starts with the error prefix.
    EXPECT_EQ(rt_ident::getTextNewIdent(&db, idents, 1).str().rfind("##SQLITE3_ERROR||", 0), 0u);
}

}  // namespace
