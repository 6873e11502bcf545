#include "Card/GsmCard.h"

#include <cctype>
#include <memory>

#include "IO/ZTPrintStream.h"
#include "Util/Integer.h"

GsmCard::GsmCard(int address, ZTString port, int kind) {
    setAddress(address);
    setSerial(port);
    setKind(kind);
}

GsmCard::~GsmCard() = default;

ByteArray* GsmCard::getSMSCommand(ZTString number, ZTString text) {
    if (number.startWith("+")) number = number.substring(1);
    bool usable = number.length() <= kSmsNumberLength;
    for (int i = 0; usable && i < number.length(); ++i) usable = std::isxdigit(number.charAt(i)) != 0;
    if (!usable) {
        ZTPrintStream::println("SMS nie wyslany - niepoprawny numer: %s", number.cstr());
        return nullptr;
    }
    while (number.length() < kSmsNumberLength) number += "F";

    // The blanks are added while the text is UTF-8; after the reduction each
    // character is one byte, so the cut below never splits a character.
    ZTString padded = text.isNull() ? ZTString("") : text;
    while (padded.length() < kSmsTextLength) padded += " ";
    const ZTString reduced = padded.changeCharset(CP_UTF8, CP_ACP).getASCII();

    auto record = std::make_unique<ByteArray>(kSmsRecordLength);
    for (int i = 0; i < kSmsNumberLength / 2; ++i) {
        const int value = Integer::parseInt(number.substring(2 * i, 2 * i + 2), 16);
        record->setByte(static_cast<unsigned char>(value), i);
    }
    const int n = reduced.length() < kSmsTextLength ? reduced.length() : kSmsTextLength;
    if (n > 0) record->setBytes(reduced.c_str(), 0, kSmsNumberLength / 2, n);
    return record.release();
}
