#include "Card/Card.h"

#include "IO/ZTPrintStream.h"

ByteArray Card::getCommand(int address, const ByteArray& payload) {
    ZTPrintStream::println("CARD::getCommand %X", address);
    payload.printf();
    ByteArray message(payload.getLength() + 1);
    message.setByte(static_cast<unsigned char>(address & 0xFF), 0);
    if (payload.getLength() > 0) message.setBytes(payload.getArray(), 0, 1, payload.getLength());
    message.printf();
    return message;
}

ByteArray Card::getCommand(int address, const ZTString& payload) {
    ByteArray bytes(payload.length());
    if (payload.length() > 0) bytes.setBytes(payload.c_str(), 0, 0, payload.length());
    return getCommand(address, bytes);
}

ZTString Card::getSettingRing(int ring) {
    const char c = ring >= 1 && ring <= 9 ? static_cast<char>('A' + ring) : '1';
    return ZTString::format("SR%c", c);
}
