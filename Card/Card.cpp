/*
 * Forms card-bus messages from an address and a payload. The getCommand overloads wrap addressed
 * with log dumps, and the text overloads go through ByteArray.
 */
#include "Card/Card.h"

#include "IO/ZTPrintStream.h"

ByteArray Card::addressed(int address, const ByteArray& payload) {
    ByteArray message(payload.getLength() + 1);
    message.setByte(static_cast<unsigned char>(address & 0xFF), 0);
    // An empty payload is skipped, so the message is the address byte alone.
    if (payload.getLength() > 0) message.setBytes(payload.getArray(), 0, 1, payload.getLength());
    return message;
}

ByteArray Card::addressed(int address, const ZTString& payload) {
    return addressed(address, ByteArray(payload.c_str()));
}

ByteArray Card::getCommand(int address, const ByteArray& payload) {
    ZTPrintStream::println("CARD::getCommand %X", address);
    payload.printf();
    const ByteArray message = addressed(address, payload);
    message.printf();
    return message;
}

ByteArray Card::getCommand(int address, const ZTString& payload) {
    return getCommand(address, ByteArray(payload.c_str()));
}

ZTString Card::getSettingRing(int ring) {
    // Ring 3 gives 'A'+3, so "SRD"; 0 or 10 give "SR1".
    const char c = ring >= 1 && ring <= 9 ? static_cast<char>('A' + ring) : '1';
    return ZTString::format("SR%c", c);
}
