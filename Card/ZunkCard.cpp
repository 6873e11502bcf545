/*
 * Constructs a base card at the given address and port, setting its kind to CARD_ZUNK.
 */
#include "Card/ZunkCard.h"

ZunkCard::ZunkCard(int address, ZTString port) : BaseCard(address, port) { setKind(CARD_ZUNK); }

ZunkCard::~ZunkCard() = default;
