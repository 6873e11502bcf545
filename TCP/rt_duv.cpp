/*
 * Keeps one device's picture queue together with a byte tally. Every add, take, put-back and free
 * goes through count, which updates both the record's bytes and a process-wide total. Arrival
 * numbers come from one global counter, so oldestArrival compares queues across records.
 * addPicture trims the front of the queue and always keeps the newest picture.
 */
#include "TCP/rt_duv.h"

#include <atomic>
#include <cstdint>

#include "TCP/pictureDUV.h"
#include "platform/Settings.h"

namespace {

int64_t queueLimit() { return orva::Settings::get().limit("duv_queue_bytes"); }

int64_t sizeOf(pictureDUV* p) { return p->getPicture()->getLength(); }

// Atomic, because each record updates it while holding only its own lock.
std::atomic<int64_t> g_allBytes{0};
std::atomic<uint64_t> g_arrivals{0};

}  // namespace

rt_duv::rt_duv() : employee(""), duvId(""), critical(ZTString("mutex rt_duv")) { setArrayPicture(new ArrayList()); }

rt_duv::~rt_duv() {
    freePictures();
    delete pictures;
}

void rt_duv::freePictures() {
    if (!pictures) return;
    for (int i = 0; i < pictures->size(); ++i) delete static_cast<pictureDUV*>(pictures->get(i));
    pictures->clear();
    // Brings this record's tally to zero and takes exactly its share out of the total.
    count(-bytes);
}

void rt_duv::count(int64_t delta) {
    bytes += delta;
    g_allBytes.fetch_add(delta);
}

int64_t rt_duv::allQueuedBytes() { return g_allBytes.load(); }

uint64_t rt_duv::oldestArrival() const {
    // UINT64_MAX means an empty queue never counts as the oldest.
    if (pictures->size() == 0) return UINT64_MAX;
    return static_cast<pictureDUV*>(pictures->get(0))->getArrival();
}

int64_t rt_duv::dropOldest() {
    pictureDUV* oldest = takePicture();
    if (!oldest) return 0;
    // The size is read before the picture is deleted.
    const int64_t n = sizeOf(oldest);
    delete oldest;
    return n;
}

void rt_duv::setArrayPicture(ArrayList* list) {
    if (list == pictures) return;
    freePictures();
    delete pictures;
    pictures = list;
    if (!pictures) return;
    pictures->setName(ZTString("mutex arrayPicture::rt_duv"));
    // Pictures already in a list that is handed in are counted into both tallies.
    for (int i = 0; i < pictures->size(); ++i) count(sizeOf(static_cast<pictureDUV*>(pictures->get(i))));
}

int rt_duv::addPicture(pictureDUV* picture) {
    // Each picture gets the next number, starting from 1, so a smaller number always means an
    // earlier arrival.
    picture->setArrival(++g_arrivals);
    pictures->add(picture);
    count(sizeOf(picture));
    // Nobody waits for the pictures of a device that nobody watches: the
    // newest is all a viewer who comes later is shown first.
    const int64_t limit = employee.length() == 0 ? 0 : queueLimit();
    int dropped = 0;
    while (bytes > limit && pictures->size() > 1) {
        dropOldest();
        ++dropped;
    }
    return dropped;
}

pictureDUV* rt_duv::takePicture() {
    if (pictures->size() == 0) return nullptr;
    pictureDUV* first = static_cast<pictureDUV*>(pictures->get(0));
    pictures->remove(0);
    count(-sizeOf(first));
    return first;
}

void rt_duv::putBackPicture(pictureDUV* picture) {
    pictures->add(picture, 0);
    count(sizeOf(picture));
}
