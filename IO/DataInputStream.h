#pragma once
// A sequential reader over a ByteArray it does not own: lines, raw bytes,
// little-endian integers and fixed-length texts. A read that finds fewer
// bytes than it needs raises ArrayListException "no data available
// index=<position>"; what it read before that point stays consumed.
//
// No lock: one reader is used by one thread at a time (many readers may
// share one unchanging array).
#include <cstdint>

#include "Util/ZTString.h"

class ByteArray;

class DataInputStream {
public:
    DataInputStream();
    explicit DataInputStream(ByteArray* array);
    virtual ~DataInputStream();

    void setArray(ByteArray* array);
    ByteArray* getArray() const { return array; }
    int getPosition() const { return position; }

    bool isAvailable() const;
    bool isAvailable(int n) const;

    // The next line without its end (LF or CR LF). A CR not followed by LF
    // stays in the line; data ending in CR raises. The last line of data
    // without a line end is consumed and returned as the empty text.
    ZTString readLine();
    // Copies the next n bytes into target.
    void readBytes(char* target, int n);
    // The next n bytes as a text cut at the first zero byte; all n consumed.
    ZTString readString(int n);
    int32_t readInt();
    int64_t readLong();
    // Advances the position without reading.
    void incCount(int n);

protected:
    ByteArray* array = nullptr;
    int position = 0;

private:
    int length() const;
    // The next byte; raises when there is none.
    unsigned char next();
};
