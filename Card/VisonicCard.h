#pragma once
// VisonicCard: the Visonic receiver, alone on a line of its own. So far a
// base card of its own kind; its own reading comes with its line.
#include "Card/BaseCard.h"

class VisonicCard : public BaseCard {
public:
    VisonicCard(int address, ZTString port);
    ~VisonicCard() override;
};
