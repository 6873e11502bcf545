/*
 * Tests CEvent as a stored record, using the shared fixture's database and frozen clock. It checks
 * the exact INSERT, UPDATE and workstation texts, the round trip of a row back into an event, ids
 * beyond 32 bits, and a reaction stored together with its event or not at all. It also covers the
 * serve nibble setters, station and partition lookups, and error-shaped results. The static
 * helpers breakSeparators and recordTime are checked, and SQLStatement's split into placeholder
 * SQL and bound parameters comes last.
 */
#include "Event/CEvent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "EventTestSupport.h"
#include "Util/CException.h"

namespace {

using evtest::L;

class CEventRecord : public evtest::EventDbTest {
protected:
    // Runs count(*) on the raw test connection and converts the text answer to int.
    int count(const char* table) { return std::stoi(tdb->scalar(std::string("SELECT count(*) FROM ") + table)); }
};

// The insert of a default-constructed event. Its id of -1 is written as NULL, and the last column
// is the frozen clock's time.
const char* kDefaultInsert =
    "INSERT INTO Zdarzenie VALUES (NULL, 0, '0000-00-00 00:00:00', '0', '0', '2', '', '18', '0000-00-00 00:00:00', "
    "'', 2, '', '', '', '', '00', '5', '', '', '2024-05-06 07:08:09');";
// The same default event as workstation text: "##", then every field followed by "||", with the id
// -1 written as it is.
const char* kDefaultText =
    "##-1||0||0000-00-00 00:00:00||0||0||2||||18||0000-00-00 00:00:00||||2||||||||||00||5||||||2024-05-06 07:08:09||";

TEST_F(CEventRecord, DefaultEventStatementsAndTextsByteForByte) {
    CEvent e;
    EXPECT_EQ(e.getSQL_Insert().render().str(), kDefaultInsert);
    EXPECT_EQ(e.getToSendText(false).str(), kDefaultText);
    EXPECT_EQ(e.getToSendText(true).str(), std::string(kDefaultText) + "$$");
    // Only negative ids become NULL.
    e.setId(0);
    // Thirty-four characters reach the second column, which shows that id 0 is written as 0 and
    // not as NULL.
    EXPECT_EQ(e.getSQL_Insert().render().str().substr(0, 34), "INSERT INTO Zdarzenie VALUES (0, 0");
    e.setId(7);
    e.setServe(17);
    // The apostrophe must come out doubled in the UPDATE, as SQL string literals require.
    e.setWhoReceive("o'k");
    EXPECT_EQ(e.getSQL_Update().render().str(),
              "UPDATE Zdarzenie SET obsl='17', kto='o''k', kiedyobsl='0000-00-00 00:00:00' WHERE id='7';");
}

TEST_F(CEventRecord, QuotedTextSurvivesInsertSelectAndRowConstructor) {
    CEvent e;
    // The text holds a quote, all three separators, and a sequence that would close the statement
    // if it were not quoted.
    e.setText("O'Brien || ## $$ '); DROP TABLE Zdarzenie; --");
    e.setQ("1");
    e.setXYZ("130");
    e.setIdent(161);
    e.setWhen(Date(2024, 5, 6, 7, 0, 0));
    // In the rendered insert the quotes are doubled, so the whole text stays one literal.
    EXPECT_NE(e.getSQL_Insert().render().str().find("'O''Brien || ## $$ ''); DROP TABLE"), std::string::npos);
    // insertSQL returns an empty string on success and error text otherwise, as the failure case
    // below shows.
    ASSERT_EQ(db.insertSQL(e.getSQL_Insert()).str(), "");

    DataBase::ResultStruct r;
    ASSERT_EQ(db.getTable(ZTString("SELECT * FROM Zdarzenie WHERE ident=161;"), &r), SQLITE_OK);
    ASSERT_EQ(r.nRow, 1);
    // Both starting positions, 0 and nColumn, must produce the same event from the single data
    // row.
    CEvent byZero(r, 0), byColumn(r, r.nColumn);
    db.FreeTable(r.result);
    EXPECT_EQ(byZero.getText(), e.getText());
    EXPECT_GT(byZero.getId(), 0);
    // The row comes back as the event that was stored, apart from its number.
    e.setId(byZero.getId());
    EXPECT_EQ(byZero.getToSendText(true), e.getToSendText(true));
    EXPECT_EQ(byColumn.getToSendText(true), e.getToSendText(true));
}

// An id is written in full wherever it goes and read back in full.
TEST_F(CEventRecord, IdsPastThe32BitRangeInStatementsTextsAndRows) {
    // 2^31 is the first value past the int32 range, 2^40 is well beyond it, and INT64_MAX is the
    // top of the range.
    for (const int64_t id : {int64_t{2147483648}, int64_t{1} << 40, INT64_MAX}) {
        const std::string text = std::to_string(id);
        SCOPED_TRACE(text);
        CEvent e;
        e.setId(id);
        e.setIdent(162);
        reactionEvent r;
        r.setDecode();
        // Attaching a decode reaction makes the event insert also write a Reakcje row with the
        // same id.
        e.setReaction(r);
        const std::string insert = e.getSQL_Insert().render().str();
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(insert.rfind("INSERT INTO Zdarzenie VALUES (" + text + ", 0, ", 0), 0u) << insert;
        EXPECT_NE(insert.find("INSERT INTO Reakcje VALUES ('" + text + "', "), std::string::npos) << insert;
        EXPECT_EQ(e.getToSendText(true).str().rfind("##" + text + "||", 0), 0u);
        const std::string update = e.getSQL_Update().render().str();
        // The last text.size() + 6 characters are id=' (four characters), then the digits, then
        // "'; (two characters).
        EXPECT_EQ(update.substr(update.size() - text.size() - 6), "id='" + text + "';");
        EXPECT_EQ(r.getInsertSQL(id).str().rfind("INSERT INTO Reakcje VALUES ('" + text + "', ", 0), 0u);

        tdb->exec("DELETE FROM Zdarzenie WHERE ident=162");
        tdb->exec("DELETE FROM Reakcje");
        ASSERT_EQ(db.insertSQL(e.getSQL_Insert()).str(), "");
        EXPECT_EQ(tdb->scalar("SELECT id FROM Reakcje"), text);
        // A direct insert of the reaction adds a second row with the same id, so the count, bound
        // as text, is 2.
        db.insertReaction(id, &r);
        EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje WHERE id=?", {text}), "2");
        DataBase::ResultStruct rows;
        ASSERT_EQ(db.getTable(ZTString("SELECT * FROM Zdarzenie WHERE ident=162;"), &rows), SQLITE_OK);
        ASSERT_EQ(rows.nRow, 1);
        CEvent back(rows, 0);
        db.FreeTable(rows.result);
        // The id read back from the row must match in full, without truncation.
        EXPECT_EQ(back.getId(), id);
    }
}

TEST_F(CEventRecord, ReactionIsAppendedAndStoredWithTheEventOrNotAtAll) {
    CEvent e;
    e.setId(41);
    reactionEvent r;
    r.setSameZone();
    e.setReaction(r);
    const SQLStatement st = e.getSQL_Insert();
    // The statement has two pieces: the event insert and the reaction insert.
    ASSERT_EQ(st.size(), 2u);
    CEvent plain;
    plain.setId(41);
    // Rendered, the statement is the plain event insert followed directly by the reaction insert
    // for the same id.
    EXPECT_EQ(st.render().str(), plain.getSQL_Insert().render().str() + r.getInsertSQL(41).str());

    const int events = count("Zdarzenie");
    ASSERT_EQ(db.insertSQL(st).str(), "");
    EXPECT_EQ(count("Zdarzenie"), events + 1);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Reakcje WHERE 1=1"), "1");

    // A reaction row that cannot be stored takes its event row with it, so
    // the resend of an unacknowledged report cannot store the event twice.
    tdb->exec("DROP TABLE Reakcje;");
    // With Reakcje gone, the second piece of this pair must fail.
    e.setId(42);
    const ZTString err = db.insertSQL(e.getSQL_Insert());
    EXPECT_EQ(err.str().rfind("##SQLITE3_ERROR||", 0), 0u) << err.str();
    // The event count is unchanged, so the event row of the failed pair was not kept.
    EXPECT_EQ(count("Zdarzenie"), events + 1);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Zdarzenie WHERE id=42"), "0");
}

TEST_F(CEventRecord, ServeNibbles) {
    // Traced expectations: 16 is 0x10, and a low value of 2 gives 0x12 = 18. The high value is
    // given already in place (16 = 0x10) and keeps the low 2. From 0x1F2, setting the low nibble
    // to 1 gives 0xF1, because the bits above the low byte are dropped.
    struct Case {
        int start;
        bool low;
        int v;
        int expect;
    } cases[] = {{16, true, 2, 18}, {2, false, 16, 18}, {18, true, 1, 17}, {0x1F2, true, 1, 0x1F1 & 0xF1}};
    for (const Case& c : cases) {
        CEvent e;
        e.setServe(c.start);
        if (c.low)
            e.setServeL(c.v);
        else
            e.setServeH(c.v);
        EXPECT_EQ(e.getServe(), c.expect) << c.start << " " << c.v;
    }
}

TEST_F(CEventRecord, EqualsCodeAndLogLine) {
    CEvent a, b;
    for (CEvent* e : {&a, &b}) {
        e->setIdent(4660);
        e->setQ("1");
        e->setXYZ("130");
        e->setSS("01");
        e->setCCC("005");
        e->setKind(1);
    }
    a.setText("Fire");
    b.setText("other");
    b.setLine(9);
    b.setWhen(Date(2020, 1, 1, 0, 0, 0));
    // The events differ in text, line and time, yet still match, so equalsCode ignores those
    // fields.
    EXPECT_TRUE(a.equalsCode(&b));
    // The ident is shown in hexadecimal (4660 is 0x1234), followed by Q-XYZ-SS-CCC and the text.
    EXPECT_EQ(a.toString().str(), "1234 : 1-130-01-005 : Fire");
    b.setCCC("006");
    EXPECT_FALSE(a.equalsCode(&b));
    b.setCCC(ZTString());  // a null text equals nothing
    EXPECT_FALSE(a.equalsCode(&b));
}

TEST_F(CEventRecord, StationAndPartitionLookups) {
    const int active = addStation(0x100, 1, true);
    const int inactive = addStation(0x101, 1, false);
    // The active subscriber's flag is rewritten with a capital T, and the lookup must still count
    // it as active.
    tdb->exec("UPDATE Abonent SET active='True' WHERE abonent_id=?", {std::to_string(active)});
    tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (256, '01', 'Hall')");
    // Expected effects per ident. The active station sets its subscriber and leaves kind, serve
    // and text alone. The inactive station returns false and sets serve to 18. An ident with no
    // station gets subscriber -1, kind 7, serve 18 and language text 11.
    struct Case {
        int ident;
        int sub, kind, obsl;
        const char* text;
        bool answer;
    } cases[] = {
        {0x100, active, 1, 16, "x", true},
        {0x101, inactive, 1, 18, "x", false},
        {0x999, -1, 7, 18, "L11", true},
    };
    for (const Case& c : cases) {
        CEvent e;
        e.setIdent(c.ident);
        e.setKind(1);
        e.setServe(16);
        e.setText("x");
        // Lookup runs the query from getSQL_SubId and holds its result for setSQL_SubId.
        CEvent::Lookup station(&db, e.getSQL_SubId());
        EXPECT_EQ(e.setSQL_SubId(station.result()), c.answer) << c.ident;
        EXPECT_EQ(e.getSubId(), c.sub);
        EXPECT_EQ(e.getKind(), c.kind);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(e.getText().str(), c.text);
    }
    CEvent e;
    e.setIdent(256);
    // Partition 01 has a tableZone row and takes its description. Partition 03 has none and falls
    // back to language text 33 followed by the SS.
    for (auto [ss, name] : {std::pair{"01", "Hall"}, std::pair{"03", "L33 03"}}) {
        e.setSS(ss);
        CEvent::Lookup zone(&db, e.getSQL_DescSS());
        e.setSQL_DescSS(zone.result());
        EXPECT_EQ(e.getDescSS().str(), name);
    }
}

TEST_F(CEventRecord, ErrorShapedResultIsNeverReadAsData) {
    // Without Stacje, the station query fails.
    tdb->exec("DROP TABLE Stacje;");
    CEvent e;
    e.setIdent(5);
    // The Lookup constructor itself throws when the query fails.
    EXPECT_THROW(CEvent::Lookup(&db, e.getSQL_SubId()), OrvaException);
    EXPECT_EQ(db.getCountNew(), 0);  // the failed result was released
    // Even handed over directly, the error shape raises instead of passing
    // for a station.
    DataBase::ResultStruct r;
    // The return code is ignored on purpose, so r holds the error-shaped result.
    db.getTable(e.getSQL_SubId(), &r);
    EXPECT_THROW(e.setSQL_SubId(r), OrvaException);
    EXPECT_THROW(e.setSQL_DescSS(r), OrvaException);
    db.FreeTable(r.result);
    // After the throws, the sub id is still the default 0.
    EXPECT_EQ(e.getSubId(), 0);
}

TEST(CEventSeparators, BreakSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"}, {"a||b", "a|/b"},   {"a|||b", "a|/|b"}, {"a||||b", "a|/|/b"},
        {"##x$$", "#/x$/"},           {"a|b#c$d", "a|b#c$d"}, {"|start", "/start"}, {"end|", "end/"},
        {"|", "/"},                   {"||", "//"},       {"", ""},           {"a#|#b", "a#|#b"},
    };
    // The traced rule: a '|', '#' or '$' directly after the same character becomes '/', so 'a|||b'
    // gives 'a|/|b'. A '|' at either end also becomes '/', because it would form a run with the
    // field separator next to it.
    for (const Case& c : cases) EXPECT_EQ(CEvent::breakSeparators(c.in).str(), c.out) << c.in;
    // A null input stays null instead of becoming an empty text.
    EXPECT_TRUE(CEvent::breakSeparators(ZTString()).isNull());
    // Whatever it is given, the result holds no separator of the workstation text.
    for (const char* s : {"|||||", "#####", "$$$$$", "|#|$|"}) {
        const std::string out = CEvent::breakSeparators(s).str();
        EXPECT_EQ(out.find("||"), std::string::npos);
        EXPECT_EQ(out.find("##"), std::string::npos);
        EXPECT_EQ(out.find("$$"), std::string::npos);
    }
}

TEST_F(CEventRecord, RecordTimeOutOfRangeTakesTheReceiptTime) {
    const Date now(ZTString("now"));  // 2024-05-06 07:08:09
    // The day, month, hour and minute come from the record; the year and seconds come from now. 29
    // February is valid in 2024. Day 32, day 00, month 13, month 00, hour 24, minute 60 and 31
    // April are all out of range and fall back to now.
    struct Case {
        const char* ddmmhhmm;
        const char* expect;
    } cases[] = {
        {"15032215", "2024-03-15 22:15:09"}, {"29020000", "2024-02-29 00:00:09"},
        {"32012215", "2024-05-06 07:08:09"}, {"00012215", "2024-05-06 07:08:09"},
        {"15132215", "2024-05-06 07:08:09"}, {"15002215", "2024-05-06 07:08:09"},
        {"15032415", "2024-05-06 07:08:09"}, {"15032260", "2024-05-06 07:08:09"},
        {"31042215", "2024-05-06 07:08:09"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CEvent::recordTime(c.ddmmhhmm, now).toString(Date::YYYY_MM_DD_hh_mm_ss).str(), c.expect)
            << c.ddmmhhmm;
    // A non-digit raises a format error instead of being treated as an out-of-range date.
    EXPECT_THROW(CEvent::recordTime("15x32215", now), NumberFormatException);
}

TEST(SQLStatementForm, BindsWhatItRendersAndRefusesMismatches) {
    // '%s' and '%d', quotes included, become a bare ?, and so does an unquoted %d. The literal
    // '00' is left as it is.
    SQLStatement st("SELECT id FROM t WHERE a='%s' AND b='%d' AND c=%d AND d='00';", {ZTString(), 5, -3});
    EXPECT_EQ(st.sql().str(), "SELECT id FROM t WHERE a=? AND b=? AND c=? AND d='00';");
    // render puts the values back in: a null text as '', and integers with the quoting the format
    // gave them.
    EXPECT_EQ(st.render().str(), "SELECT id FROM t WHERE a='' AND b='5' AND c=-3 AND d='00';");
    EXPECT_EQ(st.params()[0].kind(), DataBase::Param::Text);  // a null text binds as ''
    EXPECT_EQ(st.params()[1].kind(), DataBase::Param::Integer);
    // Every mismatch throws: wrong type, too few or too many values, and a bare ? written in the
    // format.
    EXPECT_THROW(SQLStatement("a='%s'", {1}), OrvaException);
    EXPECT_THROW(SQLStatement("a=%d", {"x"}), OrvaException);
    EXPECT_THROW(SQLStatement("a=%d", {}), OrvaException);
    EXPECT_THROW(SQLStatement("a=%d", {1, 2}), OrvaException);
    EXPECT_THROW(SQLStatement("a=?", {}), OrvaException);
    // A default-constructed statement renders as empty text.
    EXPECT_TRUE(SQLStatement().render().str().empty());
}

}  // namespace
