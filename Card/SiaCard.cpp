/*
 * Builds a base card on the address and port, marked CARD_SIA.
 */
#include "Card/SiaCard.h"

SiaCard::SiaCard(int address, ZTString port) : BaseCard(address, port) { setKind(CARD_SIA); }

SiaCard::~SiaCard() = default;
