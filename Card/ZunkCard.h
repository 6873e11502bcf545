#pragma once
// ZunkCard: the ZUNK receiver card on a card chain. It reads the card bus as every
// card-bus card does and differs from a base card only by its kind.
#include "Card/BaseCard.h"

class ZunkCard : public BaseCard {
public:
    ZunkCard(int address, ZTString port);
    ~ZunkCard() override;
};
