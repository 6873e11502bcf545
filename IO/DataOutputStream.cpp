/*
 * Writes into a fixed-size borrowed ByteArray through one cursor. Every write goes through put(),
 * which clamps the count to the room left, so the array never grows and a value that does not fit
 * is stored only in part.
 */
#include "IO/DataOutputStream.h"

#include <algorithm>

#include "Util/ByteArray.h"

DataOutputStream::DataOutputStream() = default;

DataOutputStream::DataOutputStream(ByteArray* array_) : array(array_) {}

DataOutputStream::~DataOutputStream() = default;

void DataOutputStream::put(const char* data, int n) {
    if (!array || n <= 0 || position < 0) return;
    const int room = array->getLength() - position;
    // For example, with length 10 and position 8, writeInt stores its two low bytes and moves the
    // position to 10; later writes store nothing.
    const int count = std::min(n, room);
    if (count <= 0) return;
    array->setBytes(data, 0, position, count);
    position += count;
}

void DataOutputStream::writeByte(char b) { put(&b, 1); }

void DataOutputStream::writeInt(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    put(bytes, 4);
}

void DataOutputStream::writeString(const ZTString& text) { put(text.c_str(), text.length()); }

void DataOutputStream::writeByteArray(const ByteArray* bytes) {
    if (!bytes) return;
    put(bytes->getArray(0), bytes->getLength());
}
