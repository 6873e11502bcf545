#include "Card/ModemCard.h"

ModemCard::ModemCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_MODEM);
}

ModemCard::~ModemCard() = default;
