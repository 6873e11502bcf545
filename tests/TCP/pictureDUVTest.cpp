/*
 * Checks how a pictureDUV serializes into its byte record and keeps its own copy of the picture.
 * It then checks how rt_duv queues pictures: only one is kept while no employee is set, a byte
 * limit pushes out the oldest once one is set, and queued pictures are freed with the queue. The
 * helper le builds expected four-byte integers, and picture builds heap pictures that addPicture
 * takes over.
 */
#include "TCP/pictureDUV.h"

#include <gtest/gtest.h>

#include <string>

#include "TCP/rt_duv.h"
#include "support/Loopback.h"
#include "support/ScopedTiming.h"

namespace {

using orva::test::bytes;
using orva::test::str;

// Gives the little-endian bytes of v's 32-bit pattern, lowest first: le(14) is 0E 00 00 00 and
// le(-1) is four FF bytes.
std::string le(int v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<unsigned>(v) >> (8 * i)) & 0xFF);
    return s;
}

TEST(PictureDUV, RecordLayout) {
    ByteArray jpeg = bytes("\xFF\xD8\xFF");
    pictureDUV p(ZTString("20240102030405"), 1, CData(2024, 1, 2, 3, 4, 5), 7, &jpeg);
    p.setType(2);
    ByteArray out(5);
    p.serialize(&out);
    // A leading 6 is followed by six fields, each preceded by its length: 4 + (4+14) + (4+4) +
    // (4+4) + (4+19) + (4+4) + (4+3) = 76. The five bytes out held before are therefore replaced,
    // not appended to.
    ASSERT_EQ(out.getLength(), 76);
    const std::string expected = le(6) + le(14) + "20240102030405" + le(4) + le(1) + le(4) + le(2) + le(19) +
                                 "2024-01-02 03:04:05" + le(4) + le(7) + le(3) + "\xFF\xD8\xFF";
    EXPECT_EQ(str(out), expected);
    EXPECT_EQ(str(out).substr(0, 8), std::string("\x06\x00\x00\x00\x0E\x00\x00\x00", 8));
}

TEST(PictureDUV, DefaultRecord) {
    pictureDUV p;
    ByteArray out;
    p.serialize(&out);
    // Unset integers are -1 and the date prints as zeros. The name and picture are empty: each has
    // a length of 0 and no bytes.
    const std::string expected = le(6) + le(0) + le(4) + le(-1) + le(4) + le(-1) + le(19) + "0000-00-00 00:00:00" +
                                 le(4) + le(-1) + le(0);
    EXPECT_EQ(str(out), expected);
    EXPECT_EQ(out.getLength(), 40 + 19);
}

TEST(PictureDUV, PictureBytesAreCopied) {
    ByteArray jpeg = bytes("abc");
    pictureDUV p(ZTString("c"), 0, CData(), 0, &jpeg);
    jpeg.setByte('x', 0);
    EXPECT_EQ(str(*p.getPicture()), "abc");
}

// Builds a picture of size zero-filled bytes; the caller owns it until addPicture takes it.
pictureDUV* picture(int index, int size) {
    ByteArray data(size);
    pictureDUV* p = new pictureDUV(ZTString("c"), 0, CData(), index, &data);
    return p;
}

TEST(RtDuv, FreesItsQueuedPictures) {
    // Leaks show under the address sanitizer.
    rt_duv* r = new rt_duv();
    r->setEmployee(ZTString("oper1"));
    for (int i = 0; i < 3; ++i) r->addPicture(picture(i, 10));
    EXPECT_EQ(r->getArrayPicture()->size(), 3);
    EXPECT_TRUE(r->isDuvConnected());
    delete r;
}

TEST(RtDuv, NobodyWatchingKeepsTheNewestPictureAlone) {
    rt_duv r;
    EXPECT_EQ(r.getEmployee().length(), 0);
    // With no employee, each add keeps only the newest picture and returns how many it dropped: 0,
    // then 1, then 1.
    EXPECT_EQ(r.addPicture(picture(0, 1000)), 0);
    EXPECT_EQ(r.addPicture(picture(1, 10)), 1);
    EXPECT_EQ(r.addPicture(picture(2, 2000)), 1);
    ASSERT_EQ(r.getArrayPicture()->size(), 1);
    EXPECT_EQ(static_cast<pictureDUV*>(r.getArrayPicture()->get(0))->getIndex(), 2);
    EXPECT_EQ(r.queuedBytes(), 2000);
    // Watched, the queue holds up to its limit.
    r.setEmployee(ZTString("oper1"));
    EXPECT_EQ(r.addPicture(picture(3, 10)), 0);
    EXPECT_EQ(r.addPicture(picture(4, 10)), 0);
    EXPECT_EQ(r.getArrayPicture()->size(), 3);
}

TEST(RtDuv, QueueLimitPushesOutTheOldest) {
    // Limits the queue to 2500 bytes for the length of this test.
    orva::test::ScopedLimit cap("duv_queue_bytes", 2500, 64 << 20);
    rt_duv r;
    r.setEmployee(ZTString("oper1"));
    EXPECT_EQ(r.addPicture(picture(0, 1000)), 0);
    EXPECT_EQ(r.addPicture(picture(1, 1000)), 0);
    // Adding this picture would make 3000 bytes, over 2500, so the oldest (index 0) goes and 1 is
    // returned.
    EXPECT_EQ(r.addPicture(picture(2, 1000)), 1);
    ASSERT_EQ(r.getArrayPicture()->size(), 2);
    EXPECT_EQ(r.queuedBytes(), 2000);
    // takePicture hands out the oldest picture, and putBackPicture returns it to the front.
    pictureDUV* first = r.takePicture();
    EXPECT_EQ(first->getIndex(), 1);
    r.putBackPicture(first);
    EXPECT_EQ(static_cast<pictureDUV*>(r.getArrayPicture()->get(0))->getIndex(), 1);
    // A picture larger than the whole limit still stays, alone.
    EXPECT_EQ(r.addPicture(picture(3, 4000)), 2);
    EXPECT_EQ(r.getArrayPicture()->size(), 1);
}

}  // namespace
