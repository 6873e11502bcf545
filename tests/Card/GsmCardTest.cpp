// The GSM module's frames and the record that asks it to send an SMS.
#include "Card/GsmCard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "IO/SerialTestUtil.h"
#include "support/FakeSerialDevice.h"

using orva::test::bytesOf;
using orva::test::FakeSerialDevice;
using orva::test::textOf;

namespace {

// The padding of an SMS record's text: `n` spaces.
std::string blanks(size_t n) { return std::string(n, ' '); }

// The kind given to the constructor comes back from getKind and the port name is kept as given,
// even for address -1.
TEST(GsmCard, KeepsItsKind) {
    EXPECT_EQ(GsmCard(3, "COM2", CARD_GSM_BUS).getKind(), 4);
    GsmCard module(-1, "COM7", CARD_GSM);
    EXPECT_EQ(module.getKind(), 7);
    EXPECT_EQ(module.getSerial().str(), "COM7");
}

TEST(GsmCard, FramesByteForByte) {
    const ByteArray data0102 = bytesOf("\x01\x02");
    const ByteArray data6012 = bytesOf("\x60\x12");
    struct Case {
        const char* name;
        int address;
        int kind;
        int code;
        // nullptr builds a frame without data.
        const ByteArray* data;
        std::string frame;
    } cases[] = {
        {"poll on the module's port", 0, CARD_GSM, GSM_POLL, nullptr, "$059A\r\n"},
        {"poll at chain address 3", 3, CARD_GSM_BUS, GSM_POLL, nullptr, "\x03$059A\x1D\x1A"},
        {"code 5 with data", 0, CARD_GSM, GSM_POLL, &data0102, "$050102D7\r\n"},
        {"code 8 with data", 0, CARD_GSM, GSM_SEND_SMS, &data6012, "$086012CE\r\n"},
        {"restart", 0, CARD_GSM, GSM_RESTART, nullptr, "$0F0200C7\r\n"},
        {"test", 1, CARD_GSM, GSM_TEST, nullptr, "$009F\r\n"},
        {"logout", 0, CARD_GSM, GSM_LOGOUT, nullptr, "$029D\r\n"},
        {"monitoring on", 0, CARD_GSM, GSM_ORVA_ON, nullptr, "$0C8C\r\n"},
        {"delete", 0, CARD_GSM, GSM_DELETE_SMS, nullptr, "$0798\r\n"},
    };
    // On the module's own port a frame is "$", the code as two hex digits, the data in hex, two
    // checksum characters and CR LF; at a chain address the address byte comes first and two other
    // bytes close it.
    for (const Case& c : cases) {
        // Compared as hex so that a mismatch in control bytes shows in the failure message; the
        // case name tells which row failed.
        EXPECT_EQ(FakeSerialDevice::hex(textOf(GsmCard::getCommand(c.address, c.kind, c.code, c.data))),
                  FakeSerialDevice::hex(c.frame))
            << c.name;
    }
    // The standalone module's test frame carries no address, so address 2 gives the same frame as
    // address 1 above; the bus card probes instead with its address byte followed by "RNG".
    EXPECT_EQ(textOf(GsmCard(2, "COM7", CARD_GSM).getTestCommand()), "$009F\r\n");
    EXPECT_EQ(textOf(GsmCard(2, "COM2", CARD_GSM_BUS).getTestCommand()), "\x02RNG") << "the card-bus probe";
    // The member overload takes the address and kind from the card itself.
    EXPECT_EQ(textOf(GsmCard(3, "COM2", CARD_GSM_BUS).getCommand(GSM_HANG_UP)), "\x03$0996\x1D\x1A");
}

// Only a code-01 frame is masked: each character between "$01" and the line end becomes "*" (eight
// here), and a byte before the "$" is kept.
TEST(GsmCard, MaskLoginHidesDataAndChecksum) {
    EXPECT_EQ(textOf(GsmCard::maskLogin(bytesOf(std::string("\x00", 1) + "$01517A3954\r\n"))),
              std::string("\x00", 1) + "$01********\r\n");
    EXPECT_EQ(textOf(GsmCard::maskLogin(bytesOf("$059A\r\n"))), "$059A\r\n") << "other frames stay";
}

// A record is 72 bytes: the number packed two digits a byte and filled out with F nibbles to 8
// bytes, then 64 text bytes padded with blanks; a number is accepted only as 1 to 16 hex digits
// after at most one leading plus.
TEST(GsmCard, SmsRecords) {
    struct Case {
        const char* name;
        std::string number;
        std::string text;
        std::string numberHex;  // "" : no record
        std::string recordText;  // the 64 text bytes
    } cases[] = {
        {"digits", "123456789", "ABC", "12 34 56 78 9F FF FF FF", "ABC" + blanks(61)},
        {"leading plus dropped", "+48123456789", "x", "48 12 34 56 78 9F FF FF", "x" + blanks(63)},
        {"16 digits", "1234567890123456", "", "12 34 56 78 90 12 34 56", blanks(64)},
        {"hex letters", "12ab", "", "12 AB FF FF FF FF FF FF", blanks(64)},
        {"dash", "48-123", "x", "", ""},
        {"17 digits", "12345678901234567", "x", "", ""},
        {"two pluses", "++48", "x", "", ""},
        {"blank", "48 123", "x", "", ""},
        // No number: an all-FF record the module cannot send would wait at
        // the head of the SMS queue.
        {"empty", "", "x", "", ""},
        {"a lone plus", "+", "x", "", ""},
        {"a raw nibble", "48\x01", "x", "", ""},
        // Two-byte letters shorten the text after the reduction: zero bytes at the end.
        {"four Polish letters", "1", "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "1F FF FF FF FF FF FF FF",
         "Zazolc" + blanks(54) + std::string(4, '\0')},
        {"two Polish letters alone", "1", "\xC4\x85\xC4\x99", "1F FF FF FF FF FF FF FF",
         "ae" + blanks(60) + std::string(2, '\0')},
        {"70 characters", "1", std::string(70, 'x'), "1F FF FF FF FF FF FF FF", std::string(64, 'x')},
        // The 64th byte of the UTF-8 text is the first half of a letter: the
        // cut falls after whole letters.
        {"cut at a character boundary", "1", std::string(63, 'a') + "\xC4\x85" "bc", "1F FF FF FF FF FF FF FF",
         std::string(64, 'a')},
        {"other characters", "1", "\xE2\x82\xAC" "1\xF0\x9F\x98\x80", "1F FF FF FF FF FF FF FF",
         "?1?" + blanks(56) + std::string(5, '\0')},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ByteArray> record(GsmCard::getSMSCommand(ZTString(c.number), ZTString(c.text)));
        if (c.numberHex.empty()) {
            EXPECT_EQ(record, nullptr) << c.name;
            continue;
        }
        // ASSERT ends the whole test on a missing record or a wrong length, so that the
        // dereference and the substr calls below never run past the record.
        ASSERT_NE(record, nullptr) << c.name;
        ASSERT_EQ(record->getLength(), 72) << c.name;
        const std::string bytes = textOf(*record);
        EXPECT_EQ(FakeSerialDevice::hex(bytes.substr(0, 8)), c.numberHex) << c.name;
        EXPECT_EQ(bytes.substr(8), c.recordText) << c.name;
    }
}

}  // namespace
