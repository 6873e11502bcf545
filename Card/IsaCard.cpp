/*
 * Builds a base card at the address and port, marked ISA kind.
 */
#include "Card/IsaCard.h"

IsaCard::IsaCard(int address, ZTString port) : BaseCard(address, port) { setKind(CARD_ISA); }

IsaCard::~IsaCard() = default;
