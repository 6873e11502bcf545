/*
 * Manages an owned heap buffer and its length; an empty array has a null buffer and length 0.
 * Copies and setArray take a private copy, and setLength discards the content and zero-fills.
 * setByte and setBytes do no bounds checks, so callers size the array first. The number and text
 * reads check their range and throw StringIndexOutOfBoundsException.
 */
#include "Util/ByteArray.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/ZTString.h"

ByteArray::ByteArray() = default;

ByteArray::ByteArray(int n) { setLength(n); }

ByteArray::ByteArray(const char* s) {
    if (s == nullptr) return;
    const size_t n = std::strlen(s);
    // A null or empty C string leaves the array empty; the terminator is never stored.
    if (n == 0) return;
    data = new char[n];
    length = static_cast<int>(n);
    std::memcpy(data, s, n);
}

ByteArray::ByteArray(const ByteArray& other) { setArray(&other); }

ByteArray& ByteArray::operator=(const ByteArray& other) {
    if (this != &other) setArray(&other);
    return *this;
}

ByteArray::~ByteArray() { delete[] data; }

// The offset is not checked; an empty array gives null for any offset.
char* ByteArray::getArray(int offset) const { return data ? data + offset : nullptr; }

int ByteArray::setByte(unsigned char b, int i) {
    data[i] = static_cast<char>(b);
    return i;
}

void ByteArray::setBytes(const char* src, int start, int pos, int count) {
    if (count <= 0) return;
    // memmove, so a source that overlaps this same buffer is copied correctly.
    std::memmove(data + pos, src + start, static_cast<size_t>(count));
}

void ByteArray::setLength(int n) {
    delete[] data;
    data = nullptr;
    length = 0;
    if (n <= 0) return;
    // The () zero-fills the new bytes.
    data = new char[n]();
    length = n;
}

void ByteArray::setArray(const ByteArray* other) {
    if (other == this) return;
    // Copy first, so that a failed allocation leaves this array as it was.
    char* copy = nullptr;
    if (other != nullptr && other->length > 0) {
        copy = new char[other->length];
        std::memcpy(copy, other->data, static_cast<size_t>(other->length));
    }
    delete[] data;
    data = copy;
    // The length is taken from the source only when a copy was made; a null or empty source
    // empties this array.
    length = copy ? other->length : 0;
}

bool ByteArray::equals(const ByteArray& other) const { return equals(&other); }

bool ByteArray::equals(const ByteArray* other) const {
    if (other == nullptr) return false;
    if (length != other->length) return false;
    // Two empty arrays are equal without touching their buffers.
    return length == 0 || std::memcmp(data, other->data, static_cast<size_t>(length)) == 0;
}

namespace {

// The range checks of the number and text reads, in the order of substring:
// a negative start, an end past the array, then an end before the start.
void checkRange(int from, int to, int length) {
    if (from < 0) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, from);
    if (to > length) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, to);
    if (from > to) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, to - from);
}

}  // namespace

int ByteArray::getInteger(int from, int to) const {
    // An empty range has no number in it.
    if (from == to) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, from);
    checkRange(from, to, length);
    uint32_t v = 0;
    for (int k = 0; from + k < to; k++) {
        // Little-endian: byte k is shifted by 8k mod 32, so 01 02 reads as 513, and a fifth byte
        // is added onto the lowest bits.
        v += static_cast<uint32_t>(static_cast<unsigned char>(data[from + k])) << ((8 * k) % 32);
    }
    return static_cast<int>(v);
}

int ByteArray::getInteger() const { return getInteger(0, length); }

void ByteArray::setInteger(int v, int a, int b) {
    const int lo = a < b ? a : b;
    const int hi = a < b ? b : a;
    // The range is inclusive of hi and may be given in either order. The highest byte goes to lo,
    // so 513 written into 0..1 becomes 02 01.
    checkRange(lo, hi + 1, length);
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = hi; i >= lo; i--) {
        data[i] = static_cast<char>(u & 0xFF);
        u >>= 8;
    }
}

ZTString ByteArray::getString(int from, int to) const {
    checkRange(from, to, length);
    if (from == to) return ZTString("");
    const char* start = data + from;
    // The text ends at the first zero byte in the range, or at the range's end.
    const void* zero = std::memchr(start, 0, static_cast<size_t>(to - from));
    const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - start)
                          : static_cast<size_t>(to - from);
    return ZTString(std::string(start, n));
}

ZTString ByteArray::getString() const { return getString(0, length); }

void ByteArray::printf() const {
    std::string text = "\n";
    char group[8];
    for (int i = 0; i < length; i++) {
        // Each byte prints as 0xNN, with a space before every one after the first.
        std::snprintf(group, sizeof group, i == 0 ? "0x%.02X" : " 0x%.02X", static_cast<unsigned char>(data[i]));
        text += group;
    }
    if (length > 0) text += "\n";
    // The dump is text, never a format.
    ZTPrintStream::printText(ZTString(text));
}
