#pragma once
// PciCard: the PCI receiver card on a card chain. It reads the card bus as every
// card-bus card does and differs from a base card only by its kind.
#include "Card/BaseCard.h"

class PciCard : public BaseCard {
public:
    PciCard(int address, ZTString port);
    ~PciCard() override;
};
