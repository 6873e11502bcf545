/*
 * Reads a borrowed ByteArray front to back through one cursor. Every typed read goes through
 * next(), which checks the bound and advances, so a read that runs out partway raises after
 * consuming the bytes before it. Integers are assembled little-endian one byte at a time.
 */
#include "IO/DataInputStream.h"

#include <string>

#include "Util/ByteArray.h"
#include "Util/CException.h"

namespace {

[[noreturn]] void noData(int index) {
    ZTString message = ZTString::format("no data available index=%d", index);
    throw ArrayListException("../IO/DataInputStream", 47, message.cstr());
}

}  // namespace

DataInputStream::DataInputStream() = default;

DataInputStream::DataInputStream(ByteArray* array_) : array(array_) {}

DataInputStream::~DataInputStream() = default;

void DataInputStream::setArray(ByteArray* array_) {
    array = array_;
    position = 0;
}

int DataInputStream::length() const { return array ? array->getLength() : 0; }

bool DataInputStream::isAvailable() const { return position < length(); }

bool DataInputStream::isAvailable(int n) const {
    // Widened to 64 bits so a position plus a large n cannot overflow int; for example, position
    // 6, n 4 and length 10 gives true.
    return static_cast<int64_t>(position) + n <= static_cast<int64_t>(length());
}

unsigned char DataInputStream::next() {
    if (position >= length()) noData(position);
    return static_cast<unsigned char>(array->getByte(position++));
}

ZTString DataInputStream::readLine() {
    const int start = position;
    while (position < length()) {
        const int at = position;
        const unsigned char b = next();
        if (b == '\n') {
            // at is the position of the LF, so the text runs from start up to but not including
            // it.
            return ZTString(std::string(array->getArray(start), static_cast<size_t>(at - start)));
        }
        if (b == '\r') {
            // The byte after a CR is consumed whether or not it is an LF, and a CR as the very
            // last byte makes next() raise.
            const unsigned char after = next();
            if (after == '\n') {
                return ZTString(std::string(array->getArray(start), static_cast<size_t>(at - start)));
            }
        }
    }
    // The position is already at the end here, so a second call also returns the empty text.
    return ZTString("");
}

void DataInputStream::readBytes(char* target, int n) {
    for (int i = 0; i < n; ++i) target[i] = static_cast<char>(next());
}

ZTString DataInputStream::readString(int n) {
    std::string bytes;
    if (n > 0) bytes.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(next());
    return ZTString(bytes);  // cut at the first zero byte
}

int32_t DataInputStream::readInt() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(next()) << (8 * i);
    return static_cast<int32_t>(v);
}

int64_t DataInputStream::readLong() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(next()) << (8 * i);
    return static_cast<int64_t>(v);
}

void DataInputStream::incCount(int n) { position += n; }
