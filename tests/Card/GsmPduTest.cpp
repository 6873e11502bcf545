// SMS-DELIVER PDUs taken apart by the GSM card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Card/GsmCard.h"
#include "GsmPdu.h"
#include "support/EveryByte.h"

namespace {

using gsmtest::hexOf;
using gsmtest::pack7;
using gsmtest::Pdu;
using gsmtest::septetsOf;
using gsmtest::septetsOfHeader;

// Passes the septets to pack7 with no header, so the default first octet "04" stays. The user data
// length is the septet count, which is how a 7-bit PDU counts it.
Pdu with7(const std::vector<int>& septets) {
    Pdu p;
    p.udl = static_cast<int>(septets.size());
    p.userData = pack7(septets);
    return p;
}

// The coding, length and hex user data are set as given and are not checked against each other, so
// a case can announce a length the data does not hold.
Pdu withCoding(const std::string& dcs, int udl, const std::string& userData) {
    Pdu p;
    p.dcs = dcs;
    p.udl = udl;
    p.userData = userData;
    return p;
}

TEST(GsmPdu, Decodes) {
    Pdu alphanumeric;
    // "07D0" gives the sender field's length in semi-octets, then type D0. pack7 of four septets
    // gives 28 bits, rounded up to 4 octets (8 hex digits).
    alphanumeric.sender = "07D0" + pack7(septetsOf("ORVA"));  // 4 septets in 7 semi-octets
    Pdu year50;
    // The time is in semi-octets, so "50" is read as year 05 (2005) and "00" as 2000. The default
    // "70" is read as 2007.
    year50.time = "50101112000000";
    Pdu year00;
    year00.time = "00101112000000";
    Pdu udlPastTheEnd;
    // Only four septets follow a length of 10: the expected text is still "Test", so decoding
    // stops where the data ends.
    udlPastTheEnd.udl = 10;
    Pdu serviceCentre;
    // A service centre field of 7 octets after its length octet. The decoder must skip all of it
    // to reach the first octet; the default "00" announces none.
    serviceCentre.smsc = "07914821000000F0";

    struct Case {
        const char* name;
        std::string pdu;
        std::string number;
        std::string sms;
        int year;
    } cases[] = {
        {"a known message", "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07",
         "31641600986", "How are you?", 2002},
        {"international number without +", Pdu().text(), "48123456789", "Test", 2007},
        {"a service centre", serviceCentre.text(), "48123456789", "Test", 2007},
        {"alphanumeric sender", alphanumeric.text(), "ORVA", "Test", 2007},
        {"DCS 00", withCoding("00", 4, pack7(septetsOf("Test"))).text(), "48123456789", "Test", 2007},
        {"DCS 11", withCoding("11", 4, pack7(septetsOf("Test"))).text(), "48123456789", "Test", 2007},
        {"DCS F0", withCoding("F0", 4, pack7(septetsOf("Test"))).text(), "48123456789", "Test", 2007},
        {"DCS 08, one UCS-2 character", withCoding("08", 2, "0105").text(), "48123456789", "\xC4\x85", 2007},
        {"DCS 04: 8-bit, no text", withCoding("04", 2, "5465").text(), "48123456789", "", 2007},
        {"DCS F4: 8-bit, no text", withCoding("F4", 2, "5465").text(), "48123456789", "", 2007},
        {"quote, apostrophe and percent", with7(septetsOf("a\"b'c%")).text(), "48123456789", "a`b`c$", 2007},
        {"@ $ euro {", with7({0x00, 0x02, 0x1B, 0x65, 0x1B, 0x28}).text(), "48123456789", "@$\xE2\x82\xAC{", 2007},
        {"GSM letters", with7({0x01, 0x5F, 0x7F, 0x10}).text(), "48123456789", "\xC2\xA3\xC2\xA7\xC3\xA0\xCE\x94", 2007},
        {"escape to a character the extension lacks", with7({0x1B, 0x41}).text(), "48123456789", "A", 2007},
        {"seven septets: no padding @", with7(septetsOf("ABCDEFG")).text(), "48123456789", "ABCDEFG", 2007},
        {"year pair 50", year50.text(), "48123456789", "Test", 2005},
        {"year pair 00", year00.text(), "48123456789", "Test", 2000},
        {"user data length past the end", udlPastTheEnd.text(), "48123456789", "Test", 2007},
        {"unpaired surrogate", withCoding("08", 4, "D8000041").text(), "48123456789", "\xEF\xBF\xBD" "A", 2007},
        {"surrogate pair", withCoding("08", 4, "D83DDE00").text(), "48123456789", "\xF0\x9F\x98\x80", 2007},
        {"UCS-2 up to a zero unit", withCoding("08", 6, "004100000042").text(), "48123456789", "A", 2007},
    };
    // Each case gets a fresh card, so nothing from an earlier case is left on it.
    for (const Case& c : cases) {
        GsmCard card(0, "COM7", CARD_GSM);
        // ASSERT stops the test at the first PDU that fails to decode. The name and the PDU are
        // printed with the failure.
        ASSERT_TRUE(card.decodeSMS(ZTString(c.pdu))) << c.name << ": " << c.pdu;
        EXPECT_EQ(card.getNumber().str(), c.number) << c.name;
        EXPECT_EQ(card.getSMS().str(), c.sms) << c.name;
        EXPECT_EQ(card.getWhen().GetYear(), c.year) << c.name;
    }
}

// Every part of a multipart SMS starts its user data with a header: the
// part's own text follows it, in either coding, whatever the header's length.
TEST(GsmPdu, SkipsTheUserDataHeader) {
    // 6 octets are 48 bits, so the text starts at septet (48+6)/7 = 7, bit 49, after one fill bit.
    // The 7-octet header is 56 bits, so its text starts at septet 8 exactly.
    const std::vector<int> six = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};        // 8-bit reference
    const std::vector<int> seven = {0x06, 0x08, 0x04, 0x12, 0x34, 0x02, 0x01};  // 16-bit reference
    auto gsm7 = [](const std::vector<int>& header, const std::string& text) {
        // A 7-bit length counts the header's septets as well. For example, the 6-octet header and
        // "Alarm on, part 2" give 7 + 16 = 23.
        Pdu p = withCoding("00", static_cast<int>(septetsOfHeader(header) + text.size()),
                           pack7(septetsOf(text), header));
        // First octet 0x44 has the 0x40 bit set, which marks the user data as starting with a
        // header.
        p.first = "44";
        return p.text();
    };
    auto ucs2 = [](const std::vector<int>& header, const std::string& unitsHex) {
        // A UCS-2 length counts octets: the header's 6 octets plus 12 octets of units give 18.
        Pdu p = withCoding("08", static_cast<int>(header.size() + unitsHex.size() / 2), hexOf(header) + unitsHex);
        p.first = "44";
        return p.text();
    };
    // Header length octet 0x0A announces 10 octets where only 2 exist. Decoding still succeeds,
    // with empty text.
    Pdu headerPastTheEnd = withCoding("08", 2, "0A00");
    headerPastTheEnd.first = "44";
    struct Case {
        const char* name;
        std::string pdu;
        std::string sms;
    } cases[] = {
        {"GSM 7-bit, 6-octet header (one fill bit)", gsm7(six, "Alarm on, part 2"), "Alarm on, part 2"},
        {"GSM 7-bit, 7-octet header (no fill bit)", gsm7(seven, "Alarm on"), "Alarm on"},
        {"UCS-2, 6-octet header", ucs2(six, "0041006C00610072006D0105"), "Alarm\xC4\x85"},
        {"UCS-2, 7-octet header", ucs2(seven, "0041006C00610072006D0105"), "Alarm\xC4\x85"},
        {"a header longer than the user data", headerPastTheEnd.text(), ""},
    };
    for (const Case& c : cases) {
        GsmCard card(0, "COM7", CARD_GSM);
        ASSERT_TRUE(card.decodeSMS(ZTString(c.pdu))) << c.name << ": " << c.pdu;
        EXPECT_EQ(card.getSMS().str(), c.sms) << c.name;
        EXPECT_EQ(card.getNumber().str(), "48123456789") << c.name;
    }
}

TEST(GsmPdu, KeepsTheServiceCentreTime) {
    GsmCard card(0, "COM7", CARD_GSM);
    // The time semi-octets "20806291731408" swap pairwise to 02 08 26 19 37 41; the last pair,
    // "08", follows the seconds.
    ASSERT_TRUE(card.decodeSMS("07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"));
    EXPECT_EQ(card.getWhen().toString(0).str(), "2002-08-26 19:37:41");
}

TEST(GsmPdu, RefusesWhatCannotBeTakenApart) {
    Pdu senderPastTheEnd;
    // The text becomes "000440910004": 64 digits are 32 octets, far past the end of the PDU.
    senderPastTheEnd.sender = "4091";  // 64 digits announced
    senderPastTheEnd.dcs = senderPastTheEnd.time = senderPastTheEnd.userData = "";
    const std::string cases[] = {
        "FF00000000000000000000000000",                // service centre past the end
        senderPastTheEnd.text(),
        "00040B918421436587F900007020",                 // cut inside the time
        "0004GB918421436587F90000702011120000000400",   // a length that is no number
        "00040B918421436587F900007020X1120000000400",   // a time that is no number
    };
    for (const std::string& pdu : cases) {
        GsmCard card(0, "COM7", CARD_GSM);
        // Values are set first so that a refused PDU can be seen to leave the number and text
        // unchanged.
        card.setNumber("before");
        card.setSMS("before");
        EXPECT_FALSE(card.decodeSMS(ZTString(pdu))) << pdu;
        EXPECT_EQ(card.getNumber().str(), "before") << pdu;
        EXPECT_EQ(card.getSMS().str(), "before") << pdu;
    }
}

// A PDU is printable hex: any other byte, a raw nibble included, is no
// digit, in a header field (the PDU cannot be taken apart) or in the user
// data (the text ends before it).
TEST(GsmPdu, ReadsOnlyPrintableHexDigits) {
    orva::test::forEveryTextByte([](char c, bool digit) {
        GsmCard card(0, "COM7", CARD_GSM);
        // The second UCS-2 unit is "004" plus the byte. With a hex digit it is a nonzero unit, so
        // the text runs past "A"; any other byte ends the text at "A".
        ASSERT_TRUE(card.decodeSMS(ZTString(withCoding("08", 4, std::string("0041004") + c).text())));
        EXPECT_EQ(card.getSMS().str() != "A", digit) << card.getSMS().str();
        Pdu field;
        // The byte also goes into the coding octet, where only a hex digit lets the PDU decode.
        field.dcs = std::string("0") + c;
        EXPECT_EQ(card.decodeSMS(ZTString(field.text())), digit);
    });
}

TEST(GsmPdu, ConvertsIllegalCharacters) {
    // Both quote marks become a backtick and the percent sign becomes "$".
    EXPECT_EQ(GsmCard::convertIllegalCharacters("it's \"100%\"").str(), "it`s `100$`");
}

}  // namespace
