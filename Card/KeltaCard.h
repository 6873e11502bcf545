#pragma once
// KeltaCard: the KELTA receiver, alone on a line of its own. So far a base
// card of its own kind; its own reading comes with its line.
#include "Card/BaseCard.h"

class KeltaCard : public BaseCard {
public:
    KeltaCard(int address, ZTString port);
    ~KeltaCard() override;
};
