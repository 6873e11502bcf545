/*
 * A card-bus card that differs from BaseCard only by its kind.
 */
#include "Card/PciCard.h"

PciCard::PciCard(int address, ZTString port) : BaseCard(address, port) { setKind(CARD_PCI); }

PciCard::~PciCard() = default;
