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
#include <mutex>
#include <optional>
#include <string>

#include "Card/Card.h"
#include "Card/Orva.h"
#include "Card/OrvaSystem.h"
#include "Card/QelmCard.h"
#include "Function/FunctionTimer.h"
#include "IO/CTCP.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ClientArgs.h"
#include "TCP/rt_notices.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "app/CKontener.h"

namespace {

constexpr const char* kPortFree = "##OK||$$";
constexpr const char* kPortTaken = "##ER||$$";
// The port name of a closed line.
constexpr const char* kClosedPort = "---";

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

// Whether the card-bus command reaches a card: one byte on the bus, so any
// other number would reach the card whose address is its low byte.
bool isCardAddress(int address) { return address >= 0 && address <= 255; }

// "ODB" or "BRK" to the card on the port's line: left on the line, which
// writes it at the start of its next pass. Nothing here waits for a port
// under the registry's locks (a line may hold its port for long: a modem
// call, a GSM restart); without a line on the port nothing is written.
void writeCardCommand(OrvaSystem* registry, int address, const ZTString& port, const std::string& operation) {
    if (!isCardAddress(address)) {
        ZTPrintStream::println("ORVA CARD %s: %d is no card address; nothing written", operation.c_str(), address);
        return;
    }
    const ByteArray message = Card::getCommand(address, ZTString(operation.c_str()));
    std::lock_guard<OrvaSystem> held(*registry);
    std::lock_guard<ArrayList> listed(*registry->getArrayOrva());
    Orva* line = port.length() > 0 && port.str() != kClosedPort ? registry->getOrva(port) : nullptr;
    if (!line) {
        ZTPrintStream::println("ORVA CARD %s: no line on the port; nothing written", operation.c_str());
        return;
    }
    line->writeAtNextPass(message);
}

// Runs `each` on every line in list order, under the registry's and the
// line list's locks.
template <typename Each>
void forEachLine(OrvaSystem* registry, Each each) {
    std::lock_guard<OrvaSystem> held(*registry);
    ArrayList* lines = registry->getArrayOrva();
    std::lock_guard<ArrayList> listed(*lines);
    for (int i = 0; i < lines->size(); ++i) each(static_cast<Orva*>(lines->get(i)));
}

// A card operation; the caller answers "#OK" after it.
void orvaCard(CClient& client, int address, const ZTString& port, const std::string& operation) {
    CKontener* kontener = client.getKontener();
    OrvaSystem* registry = kontener->getOrvaSystem();
    if (!registry) return;
    if (operation == "ODB" || operation == "BRK") {
        writeCardCommand(registry, address, port, operation);
    } else if (operation == "STATE") {
        forEachLine(registry, [&](Orva* line) {
            const ZTString text = line->getTextStateCard();
            ZTPrintStream::println("Text stateCard: %s", text.cstr());
            rt_card notice(RT_UPDATE, text);
            kontener->sendToAll(&notice);
        });
    } else if (operation == "STATEEX") {
        // A later line's module replaces an earlier one's.
        ZTString status("");
        forEachLine(registry, [&](Orva* line) {
            Card* card = line->getCard(address);
            if (card && card->getKind() == CARD_QELM) status = static_cast<QelmCard*>(card)->getStatus();
        });
        client.sendData(status.str(), false);
    } else if (operation == "CONFIG") {
        forEachLine(registry, [&](Orva* line) { line->setConfigCard(address); });
    }
}

// A search on the port: its line is replaced by a new one of the mode,
// whose search reports its progress to the asking workstation. The
// registry serialises it with other rebuilds and holds none of the locks
// the lines, the commands on them or the scheduler take while it searches.
void orvaTest(CClient& client, const ZTString& port, int mode, int address) {
    if (OrvaSystem* registry = client.getKontener()->getOrvaSystem()) registry->createOrva(mode, port, address, &client);
    client.sendData(std::string("#RESTART"), false);
}

}  // namespace

void CClient::ORVA() {
    sendData(std::string("ORVA"), false);
    const ClientArgs args(*this);
    const std::string sub = args.word();

    if (sub == "TEST" && args.has(4)) {
        const int mode = args.number(2), address = args.number(3);
        orvaTest(*this, args.text(1), mode, address);
    } else if (sub == "REST") {
        kontener->onInitOrva(this);
        sendData(std::string("#RESTART"), false);
    } else if (sub == "INFO") {
        sendData(kontener->getInfoOrva().str(), false);
    } else if (sub == "USER") {
        sendData(kontener->getUserOrva().str(), false);
    } else if (sub == "PORT" && args.has(3)) {
        if (args.text(1).str() != "TEST") return;
        const int port = args.number(2);
        // A port outside 1-65535, or one in use (the server's own
        // listeners included), is only an answer; nothing else is touched.
        const bool free = CTCP::probePort(port);
        sendData(std::string(free ? kPortFree : kPortTaken), false);
    } else if (sub == "CARD" && args.has(4)) {
        orvaCard(*this, args.number(1), args.text(2), args.text(3).str());
        sendData(std::string("#OK"), false);
    } else if (sub == "COMM") {
        sendPacked(kontener->getAllSerialComm().str());
    } else if (sub == "SYNOPTIC") {
        kontener->onInitTableSynoptic();
    } else if (sub == "CLOSEDOWN") {
        ZTPrintStream::println("ORVA CLOSEDOWN by %s", getLogin().cstr());
        kontener->closeProgram(getLogin());
    } else if (sub == "GENERATOR" && args.has(3)) {
        FunctionTimer::INTERWAL_GENERATOR.store(args.number(1));
    } else if (sub == "SETTIME" && args.has(2)) {
        const std::optional<Date> when = parseSetTime(args.text(1).str());
        if (!when) {
            ZTPrintStream::println("ORVA SETTIME by %s refused: not a local time \"YYYY-MM-DD hh:mm:ss\"",
                                   getLogin().cstr());
            return;
        }
        // Refused and logged there unless [system] allow_set_time is on.
        if (when->setSystemTime()) ZTPrintStream::println("ORVA SETTIME by %s: the clock is set", getLogin().cstr());
    }
}
