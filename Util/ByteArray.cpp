#include "Util/ByteArray.h"

#include <cstring>

ByteArray::ByteArray() = default;

ByteArray::ByteArray(int n) { setLength(n); }

ByteArray::ByteArray(const char* s) {
    if (s == nullptr) return;
    const size_t n = std::strlen(s);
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

char* ByteArray::getArray(int offset) const { return data ? data + offset : nullptr; }

int ByteArray::setByte(unsigned char b, int i) {
    data[i] = static_cast<char>(b);
    return i;
}

void ByteArray::setBytes(const char* src, int start, int pos, int count) {
    if (count <= 0) return;
    std::memmove(data + pos, src + start, static_cast<size_t>(count));
}

void ByteArray::setLength(int n) {
    delete[] data;
    data = nullptr;
    length = 0;
    if (n <= 0) return;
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
    length = copy ? other->length : 0;
}

bool ByteArray::equals(const ByteArray& other) const { return equals(&other); }

bool ByteArray::equals(const ByteArray* other) const {
    if (other == nullptr) return false;
    if (length != other->length) return false;
    return length == 0 || std::memcmp(data, other->data, static_cast<size_t>(length)) == 0;
}
