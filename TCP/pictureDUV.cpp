/*
 * Writes a pictureDUV as its picture record. serializedLength sizes the output once, then a
 * RecordWriter fills it front to back. Each number goes in as four little-endian bytes, and each
 * text and the picture go in as raw bytes with no terminator.
 */
#include "TCP/pictureDUV.h"

#include <cstdint>
#include <cstring>

namespace {

// The fields of the record, each its length followed by its value.
constexpr int kFieldCount = 6;
constexpr int kNumberLength = 4;

class RecordWriter {
public:
    explicit RecordWriter(ByteArray* out) : out_(out) {}
    void number(int v) {
        const uint32_t u = static_cast<uint32_t>(v);
        // Byte i takes bits 8i to 8i+7, lowest first, so 6 becomes 06 00 00 00. Through the
        // unsigned cast, -1 becomes FF FF FF FF.
        for (int i = 0; i < 4; ++i) out_->setByte(static_cast<unsigned char>(u >> (8 * i)), at_ + i);
        at_ += 4;
    }
    void bytes(const char* p, int n) {
        // A length of zero writes nothing and leaves the position where it was, so an empty id or
        // picture adds only its length number.
        if (n > 0) out_->setBytes(p, 0, at_, n);
        at_ += n;
    }

private:
    ByteArray* out_;
    // The next write position. The writer never grows the array, so the output must already be
    // sized (serialize calls setLength first).
    int at_ = 0;
};

}  // namespace

pictureDUV::pictureDUV() : connectId("") {}

pictureDUV::pictureDUV(ZTString id, int cam, CData d, int idx, ByteArray* bytes)
    : connectId(id), camera(cam), date(d), index(idx) {
    setPicture(bytes);
}

void pictureDUV::setPicture(ByteArray* bytes) {
    if (bytes)
        picture.setArray(bytes);
    else
        picture.setLength(0);
}

int pictureDUV::serializedLength() const {
    // The 40 bytes are ten four-byte numbers: the field count, the six lengths, and camera, type
    // and index.
    return 40 + connectId.length() + date.toString(0).length() + picture.getLength();
}

void pictureDUV::serialize(ByteArray* out) const {
    const ZTString dateText = date.toString(0);
    // Drops the old content and zero-fills exactly the record's length before any positioned
    // write.
    out->setLength(serializedLength());
    RecordWriter w(out);
    w.number(kFieldCount);
    w.number(connectId.length());
    w.bytes(connectId.cstr(), connectId.length());
    w.number(kNumberLength);
    w.number(camera);
    w.number(kNumberLength);
    w.number(type);
    w.number(dateText.length());
    w.bytes(dateText.cstr(), dateText.length());
    w.number(kNumberLength);
    w.number(index);
    w.number(picture.getLength());
    w.bytes(picture.getArray(0), picture.getLength());
}
