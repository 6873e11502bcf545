#include "Card/QelmCard.h"

QelmCard::QelmCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_QELM);
}

QelmCard::~QelmCard() = default;
