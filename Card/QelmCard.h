#pragma once
// QelmCard: the QELM Ethernet module on a card chain. So far a card-bus card
// of its own kind; its module tables, upload and status come with the module's
// own protocol.
#include "Card/BaseCard.h"

class QelmCard : public BaseCard {
public:
    QelmCard(int address, ZTString port);
    ~QelmCard() override;
};
