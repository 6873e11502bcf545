#pragma once
// The Visonic and KELTA lines side by side in one table of tests: a receiver
// that sends its reports by itself, again until acknowledged (every second),
// on the fixture's port.
#include <string>

#include "Card/Card.h"
#include "DeviceLineTestSupport.h"
#include "Util/ZTString.h"
#include "support/ReceiverModels.h"

namespace linetest {

// A Visonic report line of the account (code 3C), and a KELTA report.
inline std::string visonicReport(int account) {
    return std::string(26, 'x') + ZTString::format("%04X 3C\r", account).str();
}
inline std::string keltaReport(int account) { return ZTString::format("\n%04d 3A 001 AB 01\r", account).str(); }

struct ReceiverKind {
    const char* name;
    bool kelta;
};

class ReceiverKindTest : public DeviceLineTest, public ::testing::WithParamInterface<ReceiverKind> {
public:
    static std::string nameOf(const ::testing::TestParamInfo<ReceiverKind>& info) { return info.param.name; }

protected:
    bool kelta() const { return GetParam().kelta; }
    int cardKind() const { return kelta() ? CARD_KELTA : CARD_VISONIC; }
    orva::test::ReceiverModel::Kind kind() const {
        return kelta() ? orva::test::ReceiverModel::kelta() : orva::test::ReceiverModel::visonicSendsItself();
    }
    // The report of an account of four digits, which is the station ident
    // 0x<digits> on both lines.
    std::string reportOf(int digits) const { return kelta() ? keltaReport(digits) : visonicReport(hex(digits)); }
    static int hex(int digits) { return std::stoi(std::to_string(digits), nullptr, 16); }
    int stored(int digits) { return count("SELECT count(*) FROM Zdarzenie WHERE ident=" + std::to_string(hex(digits))); }
    // Acknowledgements the receiver got.
    int acks() const { return received(std::string(1, kind().ack)); }
};

}  // namespace linetest
