#pragma once
// SMS-DELIVER PDUs as a GSM module hands them over (hex text), built for the
// tests of the GSM card and of the module's line: 7-bit packing, a user-data
// header, a sender's number as its address field.
#include <cstdio>
#include <string>
#include <vector>

namespace gsmtest {

inline std::string hexOf(const std::vector<int>& octets) {
    std::string out;
    char b[4];
    for (int o : octets) {
        std::snprintf(b, sizeof b, "%02X", o);
        out += b;
    }
    return out;
}

// The septet where 7-bit text starts after a user-data header of that many
// octets (fill bits up to the boundary).
inline size_t septetsOfHeader(const std::vector<int>& header) { return (header.size() * 8 + 6) / 7; }

// A user-data header, then septets packed into octets from the next septet
// boundary on (3GPP TS 23.038), as hex.
inline std::string pack7(const std::vector<int>& septets, const std::vector<int>& header = {}) {
    const size_t start = septetsOfHeader(header);
    std::vector<int> octets(((start + septets.size()) * 7 + 7) / 8, 0);
    for (size_t i = 0; i < header.size(); ++i) octets[i] = header[i];
    for (size_t i = 0; i < septets.size(); ++i) {
        for (size_t bit = 0; bit < 7; ++bit) {
            const size_t at = 7 * (start + i) + bit;
            if (septets[i] >> bit & 1) octets[at / 8] |= 1 << (at % 8);
        }
    }
    return hexOf(octets);
}

// Letters, digits and most punctuation have their ASCII codes in the GSM alphabet.
inline std::vector<int> septetsOf(const std::string& text) { return std::vector<int>(text.begin(), text.end()); }

// The address field of an international number: its digit count, type 91
// and the digits in semi-octet order, padded with F.
inline std::string senderOf(const std::string& digits) {
    std::string padded = digits;
    if (padded.size() % 2) padded += 'F';
    std::string field = hexOf({static_cast<int>(digits.size()), 0x91});
    for (size_t i = 0; i < padded.size(); i += 2) {
        field += padded[i + 1];
        field += padded[i];
    }
    return field;
}

struct Pdu {
    std::string smsc = "00";
    std::string first = "04";  // 44: with a user-data header
    std::string sender = "0B918421436587F9";  // digits, type, field: 48123456789
    std::string dcs = "00";
    std::string time = "70201112000000";      // 2007-02-11 21:00:00
    int udl = 4;
    std::string userData = pack7(septetsOf("Test"));

    // A 7-bit SMS from the number.
    static Pdu from(const std::string& number, const std::string& text) {
        Pdu p;
        p.sender = senderOf(number);
        p.udl = static_cast<int>(text.size());
        p.userData = pack7(septetsOf(text));
        return p;
    }

    std::string text() const {
        char udlHex[4];
        std::snprintf(udlHex, sizeof udlHex, "%02X", udl);
        return smsc + first + sender + "00" + dcs + time + udlHex + userData;
    }
};

}  // namespace gsmtest
