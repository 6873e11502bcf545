#include "Card/KeltaCard.h"

KeltaCard::KeltaCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_KELTA);
}

KeltaCard::~KeltaCard() = default;
