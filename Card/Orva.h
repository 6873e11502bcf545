#pragma once
// Orva: a receiver line, one serial port with its receiver devices.
//
// For now only what the event road asks of a line: the acknowledgement of a
// report it has stored. The line's thread, port and devices come with the
// receiver lines themselves, which derive from this class.
class Orva {
public:
    virtual ~Orva() = default;

    // Acknowledges to the receiver the report whose event carries `line`
    // (for a receiver event the card's address on the line), with the
    // acknowledgement its receiver kind expects. False when the receiver did
    // not take it. Called once the event is stored, without the database lock.
    virtual bool confirmToCard(int line) = 0;
};
