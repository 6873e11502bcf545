#pragma once
// pictureDUV: one picture a picture device uploaded, with the id of the
// device connection that sent it, its camera, the date the device gave it,
// its index within the connection and its type. It writes itself as the
// picture record a watching workstation downloads:
//
//   6 | c, connection id | 4, camera | 4, type | d, date text | 4, index | p, picture
//
// every number a signed 32-bit little-endian integer, texts without a
// terminator: 40 + c + d + p bytes. The date text is "YYYY-MM-DD hh:mm:ss",
// or "0000-00-00 00:00:00" for a date of year 0.
#include <cstdint>

#include "Util/ByteArray.h"
#include "Util/CData.h"
#include "Util/ZTString.h"

class pictureDUV {
public:
    // Empty connection id, camera, index and type -1, an empty date and picture.
    pictureDUV();
    // The picture's bytes are copied; type -1.
    pictureDUV(ZTString connectId, int camera, CData date, int index, ByteArray* picture);
    virtual ~pictureDUV() = default;
    pictureDUV(const pictureDUV&) = delete;
    pictureDUV& operator=(const pictureDUV&) = delete;

    void setConnectId(ZTString id) { connectId = id; }
    void setCamera(int c) { camera = c; }
    void setDate(CData d) { date = d; }
    void setIndex(int i) { index = i; }
    void setType(int t) { type = t; }
    // Copies the bytes into the record's own buffer.
    void setPicture(ByteArray* bytes);

    ZTString getConnectId() const { return connectId; }
    int getCamera() const { return camera; }
    CData getDate() const { return date; }
    int getIndex() const { return index; }
    int getType() const { return type; }
    // The record's own buffer, not a copy.
    ByteArray* getPicture() { return &picture; }

    // `out` becomes exactly the picture record (its old content dropped).
    void serialize(ByteArray* out) const;
    // The length serialize gives.
    int serializedLength() const;

    // The order in which pictures were queued for the workstations (not part
    // of the record): the picture queues of all devices drop the oldest first.
    uint64_t getArrival() const { return arrival; }
    void setArrival(uint64_t n) { arrival = n; }

private:
    ZTString connectId;
    int camera = -1;
    CData date;
    int index = -1;
    int type = -1;
    ByteArray picture;
    uint64_t arrival = 0;
};
