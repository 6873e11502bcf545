#pragma once
// ModemCard: the answering modem, alone on a line of its own. So far a
// base card of its own kind; the modem's own reading comes with its protocol.
#include "Card/BaseCard.h"

class ModemCard : public BaseCard {
public:
    ModemCard(int address, ZTString port);
    ~ModemCard() override;
};
