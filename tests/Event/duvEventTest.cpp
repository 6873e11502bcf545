/*
 * Exercises duvEvent, an event raised by a device input and decoded through the station the device
 * belongs to. The fixture adds DUV_index rows mapping a device id to a station ident, and DUV_def
 * rows holding each input's Q, XYZ, SS and CCC codes and active flag. Tests follow onDecode from
 * the device to the station, then to the input's codes decoded by the station's format. They also
 * check pairing with Contact ID events, cloning and update from a cidEvent.
 */
#include "Event/duvEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Event/EventTestSupport.h"
#include "Event/cidEvent.h"

namespace {

using evtest::L;

// Fixed event time handed to every duvEvent; decoding keeps it as when.
const Date kWhen(2024, 5, 6, 7, 0, 0);

class DuvEvent : public evtest::EventDbTest {
protected:
    // Maps a device id to a station ident in DUV_index.
    void addDevice(const std::string& id, int ident) {
        tdb->exec("INSERT INTO DUV_index (duv_id, ident) VALUES (?, ?)", {id, std::to_string(ident)});
    }
    // Defines one input of a device in DUV_def; the active flag is stored as the text true or
    // false.
    void addInput(const std::string& id, int input, const std::string& q, const std::string& xyz,
                  const std::string& ss, const std::string& ccc, bool active) {
        tdb->exec("INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {id, std::to_string(input), q, xyz, ss, ccc, active ? "true" : "false"});
    }
    // A Contact ID station 0x4A23 with camera "cam1": input 3 burglary in
    // partition 01 zone 005, input 4 the same but switched off.
    int contactIdStation() {
        // A format 1, Contact ID, station.
        const int sub = addStation(0x4A23, 1);
        addDevice("cam1", 0x4A23);
        addInput("cam1", 3, "1", "130", "01", "005", true);
        addInput("cam1", 4, "1", "130", "01", "005", false);
        return sub;
    }
};

// Before decoding, when is the constructor's time, while the system time is the test clock's now.
TEST_F(DuvEvent, BeforeDecoding) {
    duvEvent e(kWhen, "cam1", 3);
    EXPECT_EQ(e.getLine(), 200);
    EXPECT_EQ(e.getFormat(), 20);
    EXPECT_EQ(e.getKind(), 22);
    EXPECT_EQ(e.getWhen().getTime(), kWhen.getTime());
    EXPECT_EQ(e.getSystemTime().getTime(), evtest::kNowSec());
    EXPECT_EQ(e.getServe(), 18);
}

TEST_F(DuvEvent, UnknownDeviceStopsBeforeTheInputQuery) {
    // The input row exists but the device has no DUV_index row, so decoding stops at the device;
    // the || in the id is shown as |/ in the text.
    addInput("cam||x", 3, "1", "130", "01", "005", true);
    duvEvent e(kWhen, "cam||x", 3);
    EXPECT_TRUE(e.onDecode(&db));
    EXPECT_EQ(e.getText().str(), L(84) + " (cam|/x)");
    EXPECT_EQ(e.getIdent(), 0);
    EXPECT_EQ(e.getSubId(), -1);
    EXPECT_EQ(e.getKind(), 7);
    EXPECT_EQ(e.getFormat(), 20);
    EXPECT_EQ(e.getServe(), 18);
    EXPECT_EQ(e.getXYZ().str(), "");  // the input's codes were never read
}

TEST_F(DuvEvent, ContactIdStationDecodesTheInputsCodes) {
    const int sub = contactIdStation();
    // Names partition 01 of the station so descSS becomes Biuro.
    tdb->exec("INSERT INTO tableZone (ident, SS, desc) VALUES (?, '01', 'Biuro')", {std::to_string(0x4A23)});
    struct Case {
        int input;
        int obsl;
    } cases[] = {{3, 16}, {4, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        duvEvent e(kWhen, "cam1", c.input);
        reactionEvent connect;
        // A connect reaction set before decoding is reported as type 10 afterwards.
        connect.setDUVConnect("cam1", kWhen, 7);
        e.setReaction(connect);
        EXPECT_TRUE(e.onDecode(&db));
        EXPECT_EQ(e.getFormat(), 1);
        EXPECT_EQ(e.getLine(), 200);
        EXPECT_EQ(e.getIdent(), 0x4A23);
        EXPECT_EQ(e.getSubId(), sub);
        EXPECT_EQ(e.getQ().str(), "1");
        EXPECT_EQ(e.getXYZ().str(), "130");
        EXPECT_EQ(e.getSS().str(), "01");
        EXPECT_EQ(e.getCCC().str(), "005");
        EXPECT_EQ(e.getKind(), 1);
        EXPECT_EQ(e.getServe(), c.obsl);
        EXPECT_EQ(e.getDescSS().str(), "Biuro");
        EXPECT_EQ(e.getWhen().getTime(), kWhen.getTime());
        EXPECT_EQ(e.getReaction().getType(), 10);
    }
}

TEST_F(DuvEvent, InputWithoutDefinitionNeedsNothing) {
    contactIdStation();
    // Input 10 has no DUV_def row, yet decoding succeeds with XYZ 00A and serve 18.
    duvEvent e(kWhen, "cam1", 10);
    EXPECT_TRUE(e.onDecode(&db));
    EXPECT_EQ(e.getXYZ().str(), "00A");
    EXPECT_EQ(e.getServe(), 18);
    EXPECT_EQ(e.getFormat(), 1);
}

TEST_F(DuvEvent, TwoCharacterStationDecodesThroughItsDefinitions) {
    // A format 0 station whose Def row maps code 1A, decode 00, partition 00 to kind 4 and the
    // name Sabotaz.
    const int sub = addStation(0x0123, 0);
    addDevice("o'cam", 0x0123);  // a quote in the id is only a character
    addInput("o'cam", 1, "0", "1A", "00", "000", true);
    tdb->exec("INSERT INTO Def (ident, typ, kod, dekod, SS, nazwa) VALUES (?, 4, '1A', '00', '00', 'Sabotaz')",
              {std::to_string(0x0123)});
    duvEvent e(kWhen, "o'cam", 1);
    EXPECT_TRUE(e.onDecode(&db));
    EXPECT_EQ(e.getFormat(), 0);
    EXPECT_EQ(e.getSubId(), sub);
    EXPECT_EQ(e.getXYZ().str(), "1A");
    EXPECT_EQ(e.getKind(), 4);
    EXPECT_EQ(e.getServe(), 0);
    EXPECT_EQ(e.getText().str(), "Sabotaz");
}

TEST_F(DuvEvent, ReservedStationKeepsTheCodesUndecoded) {
    // A format 2 station: the input's codes are copied in but not decoded, so kind and serve keep
    // their pre-decode 22 and 18.
    addStation(0x0777, 2);
    addDevice("cam7", 0x0777);
    addInput("cam7", 2, "1", "130", "02", "003", true);
    duvEvent e(kWhen, "cam7", 2);
    EXPECT_TRUE(e.onDecode(&db));
    EXPECT_EQ(e.getFormat(), 2);
    EXPECT_EQ(e.getIdent(), 0x0777);
    EXPECT_EQ(e.getXYZ().str(), "130");
    EXPECT_EQ(e.getSS().str(), "02");
    EXPECT_EQ(e.getKind(), 22);
    EXPECT_EQ(e.getServe(), 18);
    EXPECT_EQ(e.getSubId(), 0);
}

TEST_F(DuvEvent, PairTestThroughTheStationsFormat) {
    contactIdStation();
    // Decoded with the station's format 1 and then cloned; the clone keeps the duvEvent type.
    duvEvent decoded(kWhen, "cam1", 3);
    ASSERT_TRUE(decoded.onDecode(&db));
    decoded.setId(50);
    std::unique_ptr<Event> registered(decoded.clone());
    ASSERT_NE(dynamic_cast<duvEvent*>(registered.get()), nullptr);

    // A Contact ID reference with id 60 and the codes of input 3.
    auto reference = [](int ident, const char* q) {
        cidEvent r(1);
        r.setId(60);
        r.setIdent(ident);
        r.setQ(q);
        r.setXYZ("130");
        r.setSS("01");
        r.setCCC("005");
        return r;
    };
    cidEvent restore = reference(0x4A23, "3");
    cidEvent otherAccount = reference(0x4A24, "3");
    // A restore (Q 3) of the same account pairs with flag false; another account pairs under
    // neither flag.
    EXPECT_TRUE(registered->isDecodeFailure(&restore, false));
    EXPECT_FALSE(registered->isDecodeFailure(&otherAccount, false));
    EXPECT_FALSE(registered->isDecodeFailure(&otherAccount, true));
    // The test leaves the registered event as it was.
    EXPECT_EQ(registered->getToSendText(true).str(), decoded.getToSendText(true).str());

    // An event left in format 2 or 20 does not pair, even with flag true.
    for (int format : {2, 20}) {
        duvEvent undecoded(kWhen, "cam1", 3);
        undecoded.setIdent(0x4A23);
        undecoded.setQ("1");
        undecoded.setXYZ("130");
        undecoded.setSS("01");
        undecoded.setCCC("005");
        undecoded.setFormat(format);
        EXPECT_FALSE(undecoded.isDecodeFailure(&restore, true)) << format;
    }
}

// update copies a cidEvent's fields except the format, which stays 20. Once it is set to 1 the
// send texts match, and the special flag and the same-zone reaction type 9 have come across.
TEST_F(DuvEvent, UpdateCopiesEverythingButTheFormat) {
    cidEvent source(9);
    source.setId(5);
    source.setIdent(77);
    source.setSubId(8);
    source.setKind(1);
    source.setText("t");
    source.setServe(16);
    source.setWhoReceive("ola");
    source.setWhenReceive(kWhen);
    source.setQ("1");
    source.setXYZ("130");
    source.setSS("01");
    source.setCCC("005");
    source.setDecode("E1");
    source.setTypeCCC(1);
    source.setDescSS("s");
    source.setDescCCC("w");
    source.setSpecial(true);
    reactionEvent r;
    r.setSameZone();
    source.setReaction(r);

    duvEvent target(kWhen, "cam1", 3);
    target.update(source);
    EXPECT_EQ(target.getFormat(), 20);
    target.setFormat(1);
    EXPECT_EQ(target.getToSendText(true).str(), source.getToSendText(true).str());
    EXPECT_TRUE(target.isSpecial());
    EXPECT_EQ(target.getReaction().getType(), 9);
}

}  // namespace
