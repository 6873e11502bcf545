/*
 * Creates card objects in two ways: from a configuration row, with address, kind and port read
 * from its cells, or from a probe's identification answer, whose code picks the kind and whose
 * data gives the version text. makeCard maps a kind to its class. The caller owns the returned
 * pointer, and null stands for an unknown kind or code or a failed build.
 */
#include "Card/BuilderCard.h"

#include <memory>

#include "Card/BaseCard.h"
#include "Card/GsmCard.h"
#include "Card/IsaCard.h"
#include "Card/KeltaCard.h"
#include "Card/ModemCard.h"
#include "Card/PciCard.h"
#include "Card/QelmCard.h"
#include "Card/SiaCard.h"
#include "Card/VisonicCard.h"
#include "Card/ZunkCard.h"
#include "Event/CEvent.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"

namespace {

// GsmCard serves two kinds, which are told apart by the kind passed in. An unknown kind yields
// null.
std::unique_ptr<BaseCard> makeCard(int kind, int address, const ZTString& port) {
    switch (kind) {
        case CARD_BASE: return std::make_unique<BaseCard>(address, port);
        case CARD_ISA: return std::make_unique<IsaCard>(address, port);
        case CARD_PCI: return std::make_unique<PciCard>(address, port);
        case CARD_ZUNK: return std::make_unique<ZunkCard>(address, port);
        case CARD_GSM_BUS: return std::make_unique<GsmCard>(address, port, CARD_GSM_BUS);
        case CARD_QELM: return std::make_unique<QelmCard>(address, port);
        case CARD_MODEM: return std::make_unique<ModemCard>(address, port);
        case CARD_GSM: return std::make_unique<GsmCard>(address, port, CARD_GSM);
        case CARD_SIA: return std::make_unique<SiaCard>(address, port);
        case CARD_VISONIC: return std::make_unique<VisonicCard>(address, port);
        case CARD_KELTA: return std::make_unique<KeltaCard>(address, port);
        default: return nullptr;
    }
}

// "<major>.<minor>" from the data text's first character and the next two.
ZTString release(const ZTString& d, int at) {
    // Example d "105", at 0: "1.05". The "tg" answer also reads a second release at 3.
    return ZTString::format("%s.%s", d.substring(at, at + 1).cstr(), d.substring(at + 1, at + 3).cstr());
}

// The GSM module's identification: four bytes written as eight hex digits.
ZTString gsmModuleVersion(const ZTString& d) {
    // d is hex text. Example "31323334": the pairs parse to four bytes, deviceText gives "1234",
    // which starts with "1", and the longer text adds "s": "VKD-5s v. 1234".
    ByteArray bytes(4);
    for (int i = 0; i < 4; ++i)
        bytes.setByte(static_cast<unsigned char>(Integer::parseInt(d.substring(2 * i, 2 * i + 2), 16)), i);
    const ZTString v = BuilderCard::deviceText(bytes);
    const char* model = v.startWith("1") ? "VKD-5" : v.startWith("2") ? "VKD-6" : v.startWith("4") ? "QLT-7" : "GSM";
    return ZTString::format("%s%s v. %s", model, d.length() > 4 ? "s" : "", v.cstr());
}

}  // namespace

// Bytes outside printable ASCII become '?', e.g. 0x07 becomes '?'.
ZTString BuilderCard::deviceText(const ByteArray& bytes) {
    std::string s;
    for (int i = 0; i < bytes.getLength(); ++i) {
        const int b = bytes.getByte(i);
        s += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
    }
    return ZTString(s);
}

Card* BuilderCard::builder(const DataBase::ResultStruct& rows, int first) {
    if (!BaseCard::hasConfigRow(rows, first)) return nullptr;
    char** row = rows.result + first;
    // A cell that is not a number raises out of this builder; the probe builder instead catches
    // everything.
    const int address = Integer::parseInt(ZTString(row[1]));
    const int kind = Integer::parseInt(ZTString(row[2]));
    // For an unknown kind the card is never made and null is returned; otherwise the same settings
    // are applied as in BaseCard::loadSettings.
    std::unique_ptr<BaseCard> card = makeCard(kind, address, ZTString(row[3]));
    if (!card) return nullptr;
    card->applyConfigRow(row);
    return card.release();
}

Card* BuilderCard::builder(Card* probe, const AnswerCard& answer) {
    ZTPrintStream::println("builder( %s )", answer.toString().cstr());
    try {
        const ZTString code = answer.getCommand().getString();
        const ZTString d = deviceText(answer.getData());
        int kind;
        ZTString version("");
        // The order of tests matters: "vs" is tested before the "v" prefix, so a Visonic answer is
        // not taken for a PCI card.
        if (code.startWith("r")) {
            kind = CARD_ISA;
        } else if (code.startWith("s")) {
            kind = CARD_SIA;
            version = "SIA. " + release(d, 0);
        } else if (code.equals("kelta")) {
            kind = CARD_KELTA;
            version = "KELTA";
        } else if (code.equals("vs")) {
            kind = CARD_VISONIC;
            version = "VISONIC";
        } else if (code.startWith("v")) {
            kind = CARD_PCI;
            version = "TEL. v. " + release(d, 0);
        } else if (code.equals("tv")) {
            kind = CARD_ZUNK;
            version = "ZUNK v. " + release(d, 0);
        } else if (code.equals("tg")) {
            kind = CARD_GSM_BUS;
            version = "ZUNK v. " + release(d, 0) + " GSM v. " + release(d, 3);
        } else if (code.equals("ti")) {
            kind = CARD_QELM;
            version = "TCP/IP v. " + release(d, 0);
        } else if (code.equals("gg")) {
            kind = CARD_GSM;
            version = gsmModuleVersion(d);
        } else if (code.equals("tm")) {
            kind = CARD_MODEM;
            version = "MODEM";
        } else {
            return nullptr;
        }
        // A mismatch raises, and the catch below turns it into null.
        if (probe->getAddress() != answer.getAddress()) throw OrvaException(__FILE__, __LINE__, "Address isn't equals");
        std::unique_ptr<BaseCard> card = makeCard(kind, answer.getAddress(), probe->getSerial());
        // The version is stored in the configuration and shown to workstations.
        card->setVersion(CEvent::breakSeparators(version));
        return card.release();
    } catch (...) {
        ZTPrintStream::println("catch(...)");
        return nullptr;
    }
}
