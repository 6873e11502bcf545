#pragma once
// IsaCard: the ISA receiver card on a card chain. It reads the card bus as every
// card-bus card does and differs from a base card only by its kind.
#include "Card/BaseCard.h"

class IsaCard : public BaseCard {
public:
    IsaCard(int address, ZTString port);
    ~IsaCard() override;
};
