// The QELM module's tables, their upload to a scripted module on a
// pseudo-terminal, and what the module reports.
#include "Card/QelmCard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CardDbTest.h"
#include "IO/SerialTestUtil.h"
#include "IO/StreamDataComm.h"
#include "PacedClock.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "support/EveryByte.h"
#include "support/FakeSerialDevice.h"
#include "support/ScopedTiming.h"

using orva::test::bytesOf;
using orva::test::failureOf;
using orva::test::FakeSerialDevice;

namespace {

// A result table as the database hands it out: the column names, then the rows.
class Rows {
public:
    // Builds the table in one vector of cells, the column names first and then each row's cells in
    // order, and points a char* at each cell; the ResultStruct it hands out points into this
    // object, so it is read only while the Rows lives, as with the temporaries the tests pass
    // within one statement.
    Rows(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows)
        : cells_(columns) {
        // Rows are flattened row by row after the names: with the three MAC columns and three
        // rows, 12 cells, and the first row's card_address is cell 3.
        for (const auto& row : rows) cells_.insert(cells_.end(), row.begin(), row.end());
        // Pointers are taken only once cells_ is complete, since inserting later could reallocate
        // the vector and move every string's characters.
        for (std::string& c : cells_) pointers_.push_back(c.data());
        result_.result = pointers_.data();
        // nRow counts the data rows only; the names in front are not a row.
        result_.nColumn = static_cast<int>(columns.size());
        result_.nRow = static_cast<int>(rows.size());
    }
    const DataBase::ResultStruct& result() const { return result_; }

private:
    std::vector<std::string> cells_;
    std::vector<char*> pointers_;
    DataBase::ResultStruct result_;
};

// The order recordRow fills a row in; the MAC rows below follow kMacColumns the same way.
const std::vector<std::string> kQelmColumns = {"card_address", "ident_qelm", "ident", "record_nr", "time", "ntime", "ip"};
const std::vector<std::string> kMacColumns = {"card_address", "record_nr", "mac"};

// A row of card_address 1 with time 5, ntime 2 and a zero IP, so the cases differ only in number,
// ident and module identifier.
std::vector<std::string> recordRow(int number, int ident, const std::string& identQelm) {
    return {"1", identQelm, std::to_string(ident), std::to_string(number), "5", "2", "000.000.000.000"};
}

// Two upper-case hex digits, zero-padded: 11 gives "0B", 255 gives "FF". This is the form of the
// module's record confirmation "+0B".
std::string hex2(int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", n);
    return b;
}

// Every record confirmed, as after a finished upload ("CC" confirms no
// record, so the module's confirmations cannot do it for record 204).
void confirmAllRecords(QelmCard& card) {
    // Each record goes through get, change, set, since the card hands out copies of its records.
    for (int n = 0; n < QelmCard::kRecords; ++n) {
        ConfigQELM record = card.getRecord(n);
        record.setState(QELM_CONFIRMED);
        card.setRecord(record);
    }
}

TEST(QelmCard, TextsAndChecksums) {
    const ZTString ipc = ConfigQELM::blank(5).getIPCText();
    EXPECT_EQ(ipc.str(), "IPC050000202020202020001");
    EXPECT_EQ(QelmCard::getCRC(ipc).str(), "46X");
    const ZTString mac = ConfigMacQELM::blank(7).getMACText();
    EXPECT_EQ(mac.str(), "MAC007000000000000");
    EXPECT_EQ(QelmCard::getCRC(mac).str(), "18X");
    const std::string general = QelmCard::kDefaultGeneralConfig;
    // The default text carries its own checksum at its end: "CFG" plus its first 53 characters
    // checksums to the same "73X" it ends with.
    EXPECT_EQ(QelmCard::getCRC(ZTString("CFG" + general.substr(0, 53))).str(), "73X");
    EXPECT_EQ(general.substr(53), "73X");
    // A plain literal converts to the text getCRC takes, as the status check sums "STT" followed
    // by the report.
    EXPECT_EQ(QelmCard::getCRC("STT").str(), "07X");
    // 255 prints as "FF" and 300 as the three digits "12C", so a field's width follows its value.
    EXPECT_EQ(ConfigQELM(255, 0x1A2B, "AB", 300, 0x1F).getIPCText().str(), "IPCFF1A2B41420000000012C1F")
        << "wider values print wider; characters past the end print 00";
    // 259 prints as the three digits "103" after "MAC".
    EXPECT_EQ(ConfigMacQELM(259, "00A0B1C2D3E4").getMACText().str(), "MAC10300A0B1C2D3E4");
}

// Everything starts pending: both ends of the record range and of the MAC range are blank and to
// send, all three dirty flags are set, and the status shows a zero IP, a zero MAC and counter 0.
TEST(QelmCard, NewCardHoldsBlankTablesToSend) {
    QelmCard card(1, "COM5");
    EXPECT_EQ(card.getKind(), 5);
    for (int n : {0, 255}) {
        const ConfigQELM r = card.getRecord(n);
        EXPECT_EQ(r.getRecord(), n);
        EXPECT_TRUE(r.isBlank());
        EXPECT_EQ(r.getNTime(), 1);
        EXPECT_EQ(r.getState(), QELM_TO_SEND);
    }
    for (int n : {0, 259}) {
        EXPECT_TRUE(card.getMacEntry(n).isBlank());
        EXPECT_EQ(card.getMacEntry(n).getState(), QELM_TO_SEND);
    }
    EXPECT_TRUE(card.isDirtyGeneral() && card.isDirtyArray() && card.isDirtyArrayMac());
    EXPECT_EQ(card.getGeneralConfig().str(), "");
    EXPECT_EQ(card.getStatus().str(), "##000.000.000.000||00:00:00:00:00:00||0||$$");
}

// The merge compares the database rows with the records held: a record whose row brings new data
// gets state 1, one whose row equals it keeps 2, one held with data but given no row gets 3, and
// an untouched blank keeps 2.
TEST(QelmCard, MergesRecordsByNumber) {
    struct Expect {
        int number;
        int ident;  // -1: blank
        int state;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> rows;
        std::vector<Expect> expect;
    } cases[] = {
        {"no rows", {}, {{3, -1, 2}, {7, 77, 3}, {10, -1, 2}}},
        {"rows 3 and 10", {recordRow(3, 33, "AAAAAA"), recordRow(10, 100, "BBBBBB")},
         {{3, 33, 1}, {7, 77, 3}, {10, 100, 1}, {4, -1, 2}}},
        {"rows reversed", {recordRow(10, 100, "BBBBBB"), recordRow(3, 33, "AAAAAA")},
         {{3, 33, 1}, {7, 77, 3}, {10, 100, 1}}},
        {"an equal row keeps state 2", {recordRow(7, 77, "SEVEN ")}, {{7, 77, 2}, {3, -1, 2}}},
        {"a duplicate: the first row wins", {recordRow(3, 33, "AAAAAA"), recordRow(3, 34, "CCCCCC")},
         {{3, 33, 1}, {7, 77, 3}}},
        {"rows 256 and -1 are ignored", {recordRow(256, 1, "XXXXXX"), recordRow(-1, 2, "YYYYYY")},
         {{7, 77, 3}, {255, -1, 2}, {0, -1, 2}}},
    };
    // A fresh card per case: every record confirmed, record 7 holding data, the array flag
    // cleared, so each state checked comes from the merge alone.
    for (const Case& c : cases) {
        QelmCard card(1, "COM5");
        confirmAllRecords(card);
        ConfigQELM seven(7, 77, "SEVEN ", 5, 2);
        seven.setState(QELM_CONFIRMED);
        card.setRecord(seven);
        card.setDirtyArray(false);

        card.setSQL_ArrayConfig(Rows(kQelmColumns, c.rows).result());
        // The array flag is set after every merge, even when no record changes.
        EXPECT_TRUE(card.isDirtyArray()) << c.name;
        for (const Expect& e : c.expect) {
            const ConfigQELM r = card.getRecord(e.number);
            EXPECT_EQ(r.getRecord(), e.number) << c.name;
            if (e.ident < 0) {
                EXPECT_TRUE(r.isBlank()) << c.name << " " << e.number;
            } else {
                EXPECT_EQ(r.getIdent(), e.ident) << c.name << " " << e.number;
            }
            EXPECT_EQ(r.getState(), e.state) << c.name << " " << e.number;
        }
    }
}

// Rows come in the order 5, 2, 260: each lands under its own number, 260 is outside the range and
// leaves 259 blank, and entry 9, held with no row, is marked to clear.
TEST(QelmCard, MergesMacEntriesInAnyOrder) {
    QelmCard card(1, "COM5");
    card.setMacEntry(ConfigMacQELM(9, "AAAAAAAAAAAA"));
    card.setSQL_ArrayMacConfig(
        Rows(kMacColumns, {{"1", "5", "00A0B1C2D3E4"}, {"1", "2", "0011223344FF"}, {"1", "260", "FFFFFFFFFFFF"}})
            .result());
    EXPECT_EQ(card.getMacEntry(2).getMac().str(), "0011223344FF");
    EXPECT_EQ(card.getMacEntry(5).getMac().str(), "00A0B1C2D3E4");
    EXPECT_EQ(card.getMacEntry(9).getState(), QELM_TO_CLEAR);
    EXPECT_TRUE(card.getMacEntry(259).isBlank());
}

// The bad time cell is in the second row, after a good first row for record 3.
TEST(QelmCard, BadCellChangesNothing) {
    QelmCard card(1, "COM5");
    card.setRecord(ConfigQELM(7, 77, "SEVEN ", 5, 2));
    std::vector<std::string> bad = recordRow(9, 1, "NINE  ");
    bad[4] = "x";
    // The whole merge fails before changing anything: record 3 stays blank and record 7, which has
    // no row, is not marked to clear.
    EXPECT_THROW(card.setSQL_ArrayConfig(Rows(kQelmColumns, {recordRow(3, 1, "THREE "), bad}).result()),
                 NumberFormatException);
    EXPECT_TRUE(card.getRecord(3).isBlank());
    EXPECT_EQ(card.getRecord(7).getState(), QELM_TO_SEND);
}

// No row falls back to the default text; loading the text already held leaves the flag clear; a
// row's value replaces it and sets the flag.
TEST(QelmCard, GeneralConfigMerge) {
    QelmCard card(1, "COM5");
    card.setSQL_GeneralConfig(Rows({"value"}, {}).result());
    EXPECT_EQ(card.getGeneralConfig().str(), QelmCard::kDefaultGeneralConfig);
    card.setDirtyGeneral(false);
    card.setSQL_GeneralConfig(Rows({"value"}, {}).result());
    EXPECT_FALSE(card.isDirtyGeneral()) << "the text already held";
    card.setSQL_GeneralConfig(Rows({"value"}, {{"1234XX"}}).result());
    EXPECT_EQ(card.getGeneralConfig().str(), "1234XX");
    EXPECT_TRUE(card.isDirtyGeneral());
}

// Record 7 is marked to clear by a merge with no rows, and record 3 is confirmed through the
// module's confirmation "03".
TEST(QelmCard, ResendKeepsEntriesToClear) {
    QelmCard card(1, "COM5");
    card.setRecord(ConfigQELM(7, 77, "SEVEN ", 5, 2));
    card.setSQL_ArrayConfig(Rows(kQelmColumns, {}).result());
    ASSERT_EQ(card.getRecord(7).getState(), QELM_TO_CLEAR);
    card.setConfirm("03");
    card.setDirtyGeneral(false);
    card.setDirtyArray(false);
    card.setDirtyArrayMac(false);

    // Marking the whole configuration dirty sets all three flags and puts confirmed records back
    // to send, while a record to clear keeps that state.
    card.setDirtyConfig(true);
    EXPECT_TRUE(card.isDirtyGeneral() && card.isDirtyArray() && card.isDirtyArrayMac());
    EXPECT_EQ(card.getRecord(3).getState(), QELM_TO_SEND);
    EXPECT_EQ(card.getRecord(7).getState(), QELM_TO_CLEAR) << "still goes out blank, not with the data it lost";
    card.setDirtyConfig(false);
    EXPECT_FALSE(card.isDirtyConfig());
}

// The fixture supplies tdb for writing test rows and db for the card to read.
class QelmDb : public CardDbTest {};

TEST_F(QelmDb, SetConfigLoadsTheTables) {
    // The card's own config row, which carries its ring 2.
    tdb.exec("INSERT INTO config (name, value, kind, serial, ring) VALUES ('card', '1', 5, 'COM5', '2');");
    tdb.exec("INSERT INTO config (name, value, kind, serial) VALUES ('QUVER', 'CFGTEXT1', 1, 'COM5');");
    // A general text for another serial port, which the card on COM5 must not take.
    tdb.exec("INSERT INTO config (name, value, kind, serial) VALUES ('QUVER', 'OTHER', 1, 'COM6');");
    tdb.exec("INSERT INTO QELM (card_address, ident_qelm, ident, record_nr, time, ntime) VALUES "
             "(1, 'MOD010', 4660, 10, 3, 4), (1, 'MOD003', 13, 3, 0, 1), (2, 'MOD099', 99, 4, 0, 1);");
    tdb.exec("INSERT INTO tableMac (card_address, record_nr, mac) VALUES (1, 7, '00A0B1C2D3E4'), (1, 2, '001122334455');");
    QelmCard card(1, "COM5");
    // The flags are cleared first, so the check below shows setConfig setting them.
    card.setDirtyGeneral(false);
    card.setDirtyArray(false);
    card.setConfig(&db);
    EXPECT_EQ(card.getRing(), 2);
    EXPECT_EQ(card.getGeneralConfig().str(), "CFGTEXT1");
    // Record 10 prints as "0A" and ident 4660 as "1234", which is 0x1234, followed by the module
    // identifier and the row's time and ntime.
    EXPECT_EQ(card.getRecord(10).getIPCText().str(), "IPC0A12344D4F4430313003" "4");
    EXPECT_EQ(card.getRecord(3).getIdentQelm().str(), "MOD003");
    EXPECT_TRUE(card.getRecord(4).isBlank()) << "another module's row";
    EXPECT_EQ(card.getMacEntry(2).getMac().str(), "001122334455");
    EXPECT_EQ(card.getMacEntry(7).getMac().str(), "00A0B1C2D3E4");
    EXPECT_TRUE(card.isDirtyGeneral() && card.isDirtyArray() && card.isDirtyArrayMac());

    // A second load with the general text and record 3's row gone: the default text comes back and
    // record 3, held with data, is marked to clear.
    tdb.exec("DELETE FROM config WHERE name = 'QUVER';");
    tdb.exec("DELETE FROM QELM WHERE record_nr = 3;");
    card.setConfig(&db);
    EXPECT_EQ(card.getGeneralConfig().str(), QelmCard::kDefaultGeneralConfig);
    EXPECT_EQ(card.getRecord(3).getState(), QELM_TO_CLEAR);
}

TEST(QelmCard, StatusAndLinkReports) {
    QelmCard card(1, "COM5");
    // The report is MAC, IP, counter and checksum: C0 and A8 give 192 and 168, and the counter 01F
    // gives 31.
    card.setStatus(bytesOf("00A0B1C2D3E4C0A8000101F6CX"));
    EXPECT_EQ(card.getCardMac().str(), "00:A0:B1:C2:D3:E4");
    EXPECT_EQ(card.getCardIp().str(), "192.168.000.001");
    EXPECT_EQ(card.getCounterEvent(), 31);
    EXPECT_EQ(card.getStatus().str(), "##192.168.000.001||00:A0:B1:C2:D3:E4||31||$$");

    // A 'G' in place of the counter's first digit; its checksum is computed for it, so only the
    // hex check can reject the report.
    const std::string notHex = "00A0B1C2D3E4C0A80001G1F";
    const std::string ignored[] = {
        "00A0B1C2D3E4C0A80001FFF6CX",                                        // wrong checksum
        notHex + QelmCard::getCRC(ZTString("STT" + notHex)).str(),           // right checksum, not hex
        "00A0B1C2D3E4C0A8000101F6C",                                         // short
    };
    // Each rejected report leaves the status of the last good one.
    for (const std::string& s : ignored) {
        card.setStatus(bytesOf(s));
        EXPECT_EQ(card.getStatus().str(), "##192.168.000.001||00:A0:B1:C2:D3:E4||31||$$") << s;
    }

    // After the leading "0A1B", hex pairs become characters, 41 being 'A'; fewer than six pairs
    // are filled with dashes, more than six or an odd digit count throw, and so does a non-hex
    // digit.
    card.setLastIdent("0A1B414243444546");
    EXPECT_EQ(card.getLastIdent().str(), "0A1BABCDEF");
    card.setLastIdent("0A1B4142");
    EXPECT_EQ(card.getLastIdent().str(), "0A1BAB----");
    EXPECT_THROW(card.setLastIdent("0A1B41424344454647"), StringIndexOutOfBoundsException);
    EXPECT_THROW(card.setLastIdent("0A1B414"), StringIndexOutOfBoundsException);
    EXPECT_THROW(card.setLastIdent("0A1B4G"), NumberFormatException);
    EXPECT_EQ(card.getLastIdent().str(), "0A1BAB----") << "kept after each failure";
}

// Only upper-case "XX" confirms the general text; any other two hex digits, in either case,
// confirm that record, so "cc" confirms 204 while "CC" confirms nothing; other lengths and non-hex
// text confirm nothing.
TEST(QelmCard, Confirmations) {
    struct Case {
        const char* confirm;
        bool generalConfirmed;
        int recordConfirmed;  // -1: none
    } cases[] = {
        {"XX", true, -1},   {"xx", false, -1}, {"CC", false, -1}, {"cc", false, 204}, {"0a", false, 10},
        {"0A", false, 10},  {"zz", false, -1}, {"1", false, -1},  {"123", false, -1}, {"", false, -1},
        {"-1", false, -1},  {" a", false, -1},
    };
    for (const Case& c : cases) {
        QelmCard card(1, "COM5");
        card.setConfirm(c.confirm);
        EXPECT_EQ(!card.isDirtyGeneral(), c.generalConfirmed) << c.confirm;
        for (int n : {10, 204, 255}) {
            EXPECT_EQ(card.getRecord(n).getState(), n == c.recordConfirmed ? QELM_CONFIRMED : QELM_TO_SEND)
                << c.confirm << " record " << n;
        }
    }
}

// The module's reports are printable hex: every other byte, raw nibbles
// included, makes a report unreadable.
TEST(QelmCard, ReportsTakeOnlyPrintableHexDigits) {
    // Called once per byte with whether it is a hex digit; each byte gets a fresh card.
    orva::test::forEveryTextByte([](char c, bool digit) {
        QelmCard card(1, "COM5");

        // A known identifier first, so a rejected one shows by the text staying as it was.
        card.setLastIdent("0A1B414243444546");
        bool read = true;
        try {
            card.setLastIdent(ZTString(std::string("0A1B4") + c + "42434445"));
        } catch (NumberFormatException&) {
            read = false;
        }
        EXPECT_EQ(read, digit);
        EXPECT_EQ(card.getLastIdent().str() != "0A1BABCDEF", digit);

        // The status with that byte in the counter and its right checksum.
        const std::string digits = std::string("00A0B1C2D3E4C0A800010") + c + "F";
        // With the byte in the counter's middle the accepted counter is at least 00F, which is 15,
        // so a nonzero counter means the report was read; a rejected report leaves the fresh
        // card's 0.
        card.setStatus(bytesOf(digits + QelmCard::getCRC(ZTString("STT" + digits)).str()));
        EXPECT_EQ(card.getCounterEvent() != 0, digit);

        // "0" followed by the byte names a record from 0 to 15 when the byte is a hex digit, so
        // the loop covers every record it could confirm.
        card.setConfirm(ZTString(std::string("0") + c));
        const int record = digit ? Integer::hexdecimal(c) : -1;
        for (int n = 0; n < 16; ++n)
            EXPECT_EQ(card.getRecord(n).getState(), n == record ? QELM_CONFIRMED : QELM_TO_SEND) << n;
    });
}

// --- upload against a scripted module ---

class QelmUploadThreaded : public ::testing::Test {
protected:
    void SetUp() override {
        // Links the fake device and the port under COM5 in the CARDS mode; the test stops here if
        // that fails.
        ASSERT_TRUE(orva::test::openOn(dev, port, "COM5", CRS::CARDS));
        // Only what a test marks is pending.
        confirmAllRecords(card);
        card.setDirtyGeneral(false);
        card.setDirtyArray(false);
        card.setDirtyArrayMac(false);
    }
    // Restores the real clock, which a test may have changed.
    void TearDown() override { orva::Clock::setReal(); }

    // The message of a record as the module receives it.
    std::string recordMessage(int n) {
        // The bytes the scripted module expects for record n: 0x01, the IPC text, then its
        // checksum.
        const ZTString text = card.getRecord(n).getIPCText();
        return "\x01" + text.str() + QelmCard::getCRC(text).str();
    }
    // A record with data, as the tests expect it to be pending.
    void pend(int n, int ident) { card.setRecord(ConfigQELM(n, ident, "ABCDEF", 0, 1)); }

    FakeSerialDevice dev;
    StreamDataComm port;
    QelmCard card{1, "COM5"};
};

TEST_F(QelmUploadThreaded, NothingPendingSendsNothing) {
    // With every flag clear the upload succeeds without writing: nothing arrives within 30 ms.
    EXPECT_TRUE(card.onConfig(&port));
    EXPECT_EQ(dev.readFor(30), "");
}

TEST_F(QelmUploadThreaded, GeneralConfigurationAfterTheSuspendPause) {
    card.setGeneralConfig(QelmCard::kDefaultGeneralConfig);
    const std::string cfg = std::string("\x01" "CFG") + QelmCard::kDefaultGeneralConfig;
    for (const char* confirmation : {"+xx", "+XX"}) {
        // A separate module and line on COM6 for each confirmation, so the two runs share no
        // received bytes.
        FakeSerialDevice module;
        StreamDataComm line;
        ASSERT_TRUE(orva::test::openOn(module, line, "COM6", CRS::CARDS));
        module.reply(cfg, std::string("\x01") + confirmation).start();
        card.setDirtyGeneral(true);
        std::string beforeTheEnd;
        {
            // The clock calls this before the 2000 ms pause passes, so the upload cannot have sent
            // CFG yet; it waits up to two real seconds for SUS to arrive and keeps what had
            // arrived by then.
            PacedClock clock([&](int64_t) {
                // What had arrived when the pause began.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (module.received().find("\x01SUS") == std::string::npos && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                beforeTheEnd = module.received();
            });
            EXPECT_TRUE(card.onConfig(&line)) << confirmation;
            // The suspend pause is the only long wait, of 2000 ms.
            EXPECT_EQ(clock.longWaits(), (std::vector<int64_t>{2000})) << confirmation;
        }
        EXPECT_EQ(module.finish(), "");
        EXPECT_EQ(beforeTheEnd, "\x01SUS") << confirmation << ": nothing but SUS before the pause ends";
        EXPECT_EQ(module.received(), "\x01SUS" + cfg) << confirmation;
        EXPECT_FALSE(card.isDirtyGeneral()) << confirmation;
    }
}

TEST_F(QelmUploadThreaded, WrongConfirmationKeepsTheGeneralConfigurationPending) {
    card.setGeneralConfig("CFGX");
    // The module answers the general text with "+01", which the upload rejects.
    dev.reply("\x01" "CFG", "\x01+01").start();
    std::string failure;
    {
        PacedClock clock;
        failure = failureOf<OrvaException>([&] { card.onConfig(&port); });
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(failure, "Niewlasciwe potwierdzenie danych przez urzadzenie RS: ");
    EXPECT_TRUE(card.isDirtyGeneral());
}

TEST_F(QelmUploadThreaded, TwelveRecordsTakeTwoPasses) {
    for (int n = 0; n < 12; ++n) {
        pend(n, 0x100 + n);
        // Each record is scripted with its message and a confirmation of "+" followed by its
        // number as two hex digits.
        dev.reply(recordMessage(n), "\x01+" + hex2(n));
    }
    card.setDirtyArray(true);
    // The module starts only after all twelve replies are scripted.
    dev.start();
    std::string interrupted;
    bool second = false;
    std::vector<int64_t> waits;
    {
        PacedClock clock;
        // The first pass confirms records 0 to 10, then stops with an interruption and leaves
        // record 11 to send and the flag set.
        interrupted = failureOf<OrvaException>([&] { card.onConfig(&port); });
        for (int n = 0; n < 11; ++n) EXPECT_EQ(card.getRecord(n).getState(), QELM_CONFIRMED) << n;
        EXPECT_EQ(card.getRecord(11).getState(), QELM_TO_SEND);
        EXPECT_TRUE(card.isDirtyArray());
        // The second pass sends SUS again and then record 11 alone; each pass has one 300 ms long
        // wait.
        second = card.onConfig(&port);
        waits = clock.longWaits();
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(interrupted, "Przerwanie konfiguracji");
    EXPECT_TRUE(second);
    EXPECT_EQ(waits, (std::vector<int64_t>{300, 300}));
    EXPECT_EQ(card.getRecord(11).getState(), QELM_CONFIRMED);
    EXPECT_FALSE(card.isDirtyArray()) << "the last record needed nothing";
    std::string expected = "\x01SUS";
    for (int n = 0; n < 11; ++n) expected += recordMessage(n);
    expected += "\x01SUS" + recordMessage(11);
    EXPECT_EQ(dev.received(), expected);
}

TEST_F(QelmUploadThreaded, ClearedRecordGoesOutBlankUnderItsNumber) {
    // Record 7 is held with data and confirmed, then a merge with no rows marks it to clear.
    pend(7, 77);
    card.setConfirm("07");
    card.setSQL_ArrayConfig(Rows(kQelmColumns, {}).result());
    ASSERT_EQ(card.getRecord(7).getState(), QELM_TO_CLEAR);
    const ZTString blank = ConfigQELM::blank(7).getIPCText();
    const std::string message = "\x01" + blank.str() + QelmCard::getCRC(blank).str();
    // The module expects the blank record 7's message, not the data the record held.
    dev.reply(message, "\x01+07").start();
    {
        PacedClock clock;
        EXPECT_TRUE(card.onConfig(&port));
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(dev.received(), "\x01SUS" + message);
    // Once confirmed, the cleared record holds the blank and is confirmed.
    EXPECT_TRUE(card.getRecord(7).isBlank());
    EXPECT_EQ(card.getRecord(7).getState(), QELM_CONFIRMED);
    EXPECT_FALSE(card.isDirtyArray());
}

TEST_F(QelmUploadThreaded, LastRecordSentKeepsTheFlagForOneMorePass) {
    pend(255, 1);
    dev.reply(recordMessage(255), "\x01+FF").start();
    card.setDirtyArray(true);
    {
        PacedClock clock;
        // Sending record 255 leaves the flag set; the second pass sends only SUS and then clears
        // it.
        EXPECT_TRUE(card.onConfig(&port));
        EXPECT_TRUE(card.isDirtyArray());
        EXPECT_TRUE(card.onConfig(&port));
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_FALSE(card.isDirtyArray());
    EXPECT_EQ(dev.received(), "\x01SUS" + recordMessage(255) + "\x01SUS");
}

TEST_F(QelmUploadThreaded, MacEntries) {
    // Only entry 4 is pending: every other entry is confirmed by an earlier pass.
    for (int n = 0; n < QelmCard::kMacEntries; ++n) {
        ConfigMacQELM e = ConfigMacQELM::blank(n);
        e.setState(QELM_CONFIRMED);
        card.setMacEntry(e);
    }
    card.setMacEntry(ConfigMacQELM(4, "00A0B1C2D3E4"));
    const ZTString text = card.getMacEntry(4).getMACText();
    // The module confirms a MAC entry with "mac" and its number in three digits.
    dev.reply("\x01" + text.str() + QelmCard::getCRC(text).str(), "\x01mac004").start();
    card.setDirtyArrayMac(true);
    {
        PacedClock clock;
        EXPECT_TRUE(card.onConfig(&port));
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(card.getMacEntry(4).getState(), QELM_CONFIRMED);
    EXPECT_FALSE(card.isDirtyArrayMac());
}

TEST_F(QelmUploadThreaded, MissingAnswerKeepsTheRecordToSend) {
    pend(3, 3);
    pend(5, 5);
    dev.reply(recordMessage(3), "\x01+03").start();
    card.setDirtyArray(true);
    // Sets CRS::kAckStepSetting for this test's scope, so the missing answer to record 5 ends the
    // wait.
    orva::test::ScopedTiming ackStep(CRS::kAckStepSetting, 1, 5);
    std::string failure;
    {
        PacedClock clock;
        failure = failureOf<OrvaException>([&] { card.onConfig(&port); });
    }
    EXPECT_EQ(dev.finish(), "");
    EXPECT_EQ(failure, "Comm timeout");
    // Record 3, answered before the timeout, stays confirmed; record 5 stays to send and the flag
    // stays set for a later pass.
    EXPECT_EQ(card.getRecord(3).getState(), QELM_CONFIRMED);
    EXPECT_EQ(card.getRecord(5).getState(), QELM_TO_SEND);
    EXPECT_TRUE(card.isDirtyArray());
}

TEST(QelmCardThreaded, StatusIsNeverReadHalfWritten) {
    QelmCard card(1, "COM5");
    const ByteArray first = bytesOf("00A0B1C2D3E4C0A8000101F6CX");
    const std::string digits = "FFFFFFFFFFFF0A000002FFF";
    const ByteArray second = bytesOf(digits + QelmCard::getCRC(ZTString("STT" + digits)).str());
    card.setStatus(first);
    const std::string a = card.getStatus().str();
    card.setStatus(second);
    const std::string b = card.getStatus().str();
    // The two texts must differ, or a read mixing them could not be told from either.
    ASSERT_NE(a, b);

    std::thread line([&] {
        // Writes the two reports alternately, 300 times in all, while the main thread reads the
        // status 300 times.
        for (int i = 0; i < 300; ++i) card.setStatus(i % 2 ? first : second);
    });
    int mixed = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string s = card.getStatus().str();
        // A read equal to neither full text would be parts of both.
        if (s != a && s != b) ++mixed;
    }
    line.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
