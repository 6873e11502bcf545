#pragma once
// The owned byte buffer in which frames, card answers, file contents,
// pictures and cipher blocks travel. It holds exactly `length` bytes: no
// terminator, no spare capacity, and it never grows by itself (a new size
// needs setLength or setArray). Copies are deep.
//
// getByte, operator[], setByte, setBytes and getArray do not check their
// indexes: callers keep them inside the array. The reads that build numbers
// and texts (getInteger, getString) do check and raise
// StringIndexOutOfBoundsException.

class ZTString;

class ByteArray {
public:
    ByteArray();
    explicit ByteArray(int n);  // n bytes, all 0
    // The bytes of a C string without its terminator (a null pointer or an
    // empty string gives an empty array).
    explicit ByteArray(const char* s);
    ByteArray(const ByteArray& other);
    ByteArray& operator=(const ByteArray& other);
    virtual ~ByteArray();

    int getLength() const { return length; }
    // Pointer into the buffer at offset (a null pointer when there is no buffer).
    char* getArray(int offset = 0) const;
    int getByte(int i) const { return static_cast<unsigned char>(data[i]); }
    char operator[](int i) const { return data[i]; }
    int setByte(unsigned char b, int i);
    // Copies count bytes from src + start into the array from pos on.
    void setBytes(const char* src, int start, int pos, int count);
    // Discards the content: n bytes, all 0, or none when n <= 0.
    void setLength(int n);
    // Becomes a copy of the other array.
    void setArray(const ByteArray* other);

    bool equals(const ByteArray& other) const;
    bool equals(const ByteArray* other) const;

    // The bytes [from, to) as an unsigned little-endian number; byte k adds
    // at bit 8*k modulo 32, so a fifth byte adds onto the lowest again.
    int getInteger(int from, int to) const;
    int getInteger() const;
    // Writes v least significant byte first, from the higher of the two
    // indexes down to the lower one (both included).
    void setInteger(int v, int a, int b);

    // The bytes [from, to) as a text, cut at the first zero byte among them.
    ZTString getString(int from, int to) const;
    ZTString getString() const;

    // Logs the bytes as a hex dump: a line break, "0x%.02X" per byte
    // separated by blanks, a line break.
    void printf() const;

private:
    char* data = nullptr;
    int length = 0;
};
