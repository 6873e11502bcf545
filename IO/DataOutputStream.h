#pragma once
// A sequential writer into a ByteArray that its caller has sized and owns:
// bytes, little-endian integers, texts (their bytes alone, no length, no
// terminator) and arrays. It never grows the array: bytes that do not fit
// are dropped, and the position advances only by the bytes stored.
#include <cstdint>

#include "Util/ZTString.h"

class ByteArray;

class DataOutputStream {
public:
    DataOutputStream();
    explicit DataOutputStream(ByteArray* array);
    virtual ~DataOutputStream();

    ByteArray* getArray() const { return array; }
    int getPosition() const { return position; }

    void writeByte(char b);
    void writeInt(int32_t v);
    void writeString(const ZTString& text);
    void writeByteArray(const ByteArray* bytes);
    void writeByteArray(const ByteArray& bytes) { writeByteArray(&bytes); }

protected:
    ByteArray* array = nullptr;
    int position = 0;

private:
    void put(const char* data, int n);
};
