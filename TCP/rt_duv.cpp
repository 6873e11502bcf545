#include "TCP/rt_duv.h"

#include "TCP/pictureDUV.h"
#include "platform/Settings.h"

namespace {

constexpr int64_t kDefaultQueueBytes = 64LL * 1024 * 1024;

int64_t queueLimit() { return orva::Settings::get().limit("duv_queue_bytes", kDefaultQueueBytes); }

int64_t sizeOf(pictureDUV* p) { return p->getPicture()->getLength(); }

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
    bytes = 0;
}

void rt_duv::setArrayPicture(ArrayList* list) {
    if (list == pictures) return;
    freePictures();
    delete pictures;
    pictures = list;
    if (!pictures) return;
    pictures->setName(ZTString("mutex arrayPicture::rt_duv"));
    for (int i = 0; i < pictures->size(); ++i) bytes += sizeOf(static_cast<pictureDUV*>(pictures->get(i)));
}

int rt_duv::addPicture(pictureDUV* picture) {
    pictures->add(picture);
    bytes += sizeOf(picture);
    const int64_t limit = queueLimit();
    int dropped = 0;
    while (bytes > limit && pictures->size() > 1) {
        pictureDUV* oldest = static_cast<pictureDUV*>(pictures->get(0));
        pictures->remove(0);
        bytes -= sizeOf(oldest);
        delete oldest;
        ++dropped;
    }
    return dropped;
}

pictureDUV* rt_duv::takePicture() {
    if (pictures->size() == 0) return nullptr;
    pictureDUV* first = static_cast<pictureDUV*>(pictures->get(0));
    pictures->remove(0);
    bytes -= sizeOf(first);
    return first;
}

void rt_duv::putBackPicture(pictureDUV* picture) {
    pictures->add(picture, 0);
    bytes += sizeOf(picture);
}
