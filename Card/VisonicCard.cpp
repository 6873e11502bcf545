#include "Card/VisonicCard.h"

VisonicCard::VisonicCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_VISONIC);
}

VisonicCard::~VisonicCard() = default;
