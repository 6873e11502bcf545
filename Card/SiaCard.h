#pragma once
// SiaCard: the SIA receiver card on a card chain. It reads the card bus as every
// card-bus card does and differs from a base card only by its kind. It comes
// only from a configuration row: no card-bus answer identifies one.
#include "Card/BaseCard.h"

class SiaCard : public BaseCard {
public:
    SiaCard(int address, ZTString port);
    ~SiaCard() override;
};
