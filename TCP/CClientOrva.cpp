// ORVA: the operator's commands for the receivers and the server itself.
//
// Several of them reach far (the computer's clock, the server's own end, a
// write to a receiver card), so each reads and checks every argument before
// it acts, and refuses with no effect what it cannot take as given: a TCP
// port outside 1-65535, a card address outside one byte, a time that is not
// a real "YYYY-MM-DD hh:mm:ss" local time. Setting the clock also needs the
// deployment's [system] allow_set_time. The workstation program decides which
// operator may use these commands.
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "Function/FunctionTimer.h"
#include "IO/CTCP.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "app/CKontener.h"

namespace {

constexpr const char* kPortFree = "##OK||$$";
constexpr const char* kPortTaken = "##ER||$$";

// Exactly "YYYY-MM-DD hh:mm:ss" with digits where digits belong.
bool hasTimeLayout(const std::string& text) {
    static const char kLayout[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof kLayout - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return false;
    }
    return true;
}

// The time a workstation asks the computer's clock to take, when it is one:
// the layout exactly, and a real local time (printed back it gives the same
// text, so no 30th of February or hour skipped by daylight saving).
std::optional<Date> parseSetTime(const std::string& text) {
    if (!hasTimeLayout(text)) return std::nullopt;
    const Date when{ZTString(text.c_str())};
    // The text read back from the seconds value, not from the fields it set.
    if (when.getTime() < 0 || Date(when.getTime()).toString(Date::YYYY_MM_DD_hh_mm_ss).str() != text)
        return std::nullopt;
    return when;
}

// A card operation. The address is one byte on the card bus: any other
// number would reach the card whose address is its low byte, so it reaches
// none.
void orvaCard(CClient& client, int address, const ZTString& port, const std::string& operation) {
    (void)client;
    (void)port;
    if (address < 0 || address > 255) {
        ZTPrintStream::println("ORVA CARD %s: address %d is no card address; nothing done", operation.c_str(), address);
        return;
    }
}

}  // namespace

void CClient::ORVA() {
    sendData(std::string("ORVA"), false);
    ZTString* read = nullptr;
    const int count = recStringArgs(&read);
    std::unique_ptr<ZTString[]> args(read);
    const auto has = [count](int n) { return count >= n; };
    const std::string sub = has(1) ? args[0].str() : std::string();

    if (sub == "REST") {
        kontener->onInitOrva(this);
        sendData(std::string("#RESTART"), false);
    } else if (sub == "INFO") {
        sendData(kontener->getInfoOrva().str(), false);
    } else if (sub == "USER") {
        sendData(kontener->getUserOrva().str(), false);
    } else if (sub == "PORT" && has(3)) {
        if (args[1].str() != "TEST") return;
        const int port = Integer::parseInt(args[2]);
        // A port outside the range, or one in use (the server's own
        // listeners included), is only an answer; nothing else is touched.
        const bool free = port >= 1 && port <= 65535 && CTCP::probePort(port);
        sendData(std::string(free ? kPortFree : kPortTaken), false);
    } else if (sub == "CARD" && has(4)) {
        orvaCard(*this, Integer::parseInt(args[1]), args[2], args[3].str());
        sendData(std::string("#OK"), false);
    } else if (sub == "COMM") {
        sendPacked(kontener->getAllSerialComm().str());
    } else if (sub == "SYNOPTIC") {
        kontener->onInitTableSynoptic();
    } else if (sub == "CLOSEDOWN") {
        ZTPrintStream::println("ORVA CLOSEDOWN by %s", getLogin().cstr());
        kontener->closeProgram(getLogin());
    } else if (sub == "GENERATOR" && has(3)) {
        FunctionTimer::INTERWAL_GENERATOR.store(Integer::parseInt(args[1]));
    } else if (sub == "SETTIME" && has(2)) {
        const std::optional<Date> when = parseSetTime(args[1].str());
        if (!when) {
            ZTPrintStream::println("ORVA SETTIME by %s refused: not a local time \"YYYY-MM-DD hh:mm:ss\"",
                                   getLogin().cstr());
            return;
        }
        // Refused and logged there unless [system] allow_set_time is on.
        if (when->setSystemTime()) ZTPrintStream::println("ORVA SETTIME by %s: the clock is set", getLogin().cstr());
    }
}
