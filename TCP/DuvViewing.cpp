/*
 * Shares the container's list of picture records between device sessions, which add records and
 * queue pictures, and workstation sessions, which claim records and take pictures out. Whenever a
 * step holds both locks, the list's lock is taken before a record's lock. Records leave the list
 * in deviceEnded, check and releaseClaims, and each is deleted only after the list lock is
 * released, once no other thread can find it. A picture handed out by check belongs to the Check
 * until putBack returns it to its queue or frees it.
 */
#include "TCP/DuvViewing.h"

#include <cstdint>
#include <mutex>

#include "TCP/pictureDUV.h"
#include "TCP/rt_duv.h"
#include "Util/ArrayList.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

void DuvViewing::addRecord(CKontener* kontener, rt_duv* record) {
    ArrayList* list = kontener->getArrayDUVObject();
    std::lock_guard<ArrayList> hold(*list);
    list->add(record);
}

void DuvViewing::deviceEnded(CKontener* kontener, rt_duv* record) {
    ArrayList* list = kontener->getArrayDUVObject();
    bool release = false;
    {
        std::lock_guard<ArrayList> hold(*list);
        {
            std::lock_guard<rt_duv> own(*record);
            record->setDuvConnected(false);
            // Only a record no login has claimed is released here; a claimed one stays listed,
            // disconnected, for its watcher's next check or releaseClaims.
            release = record->getEmployee().length() == 0;
        }
        if (release) list->remove(static_cast<void*>(record));
    }
    // The record is already out of the list, so no other thread can reach it while it is deleted
    // outside the lock.
    if (release) delete record;
}

int DuvViewing::queuePicture(CKontener* kontener, rt_duv* record, pictureDUV* picture) {
    int dropped;
    {
        std::lock_guard<rt_duv> own(*record);
        dropped = record->addPicture(picture);
    }
    const int64_t cap = orva::Settings::get().limit("duv_total_queue_bytes");
    // Below the total cap the list lock is never taken, so a device queuing a picture does not
    // wait on watchers.
    if (rt_duv::allQueuedBytes() <= cap) return dropped;
    ArrayList* list = kontener->getArrayDUVObject();
    std::lock_guard<ArrayList> hold(*list);
    // Each pass drops one picture, from the record whose oldest queued picture arrived first, and
    // stops once the total is under the cap.
    while (rt_duv::allQueuedBytes() > cap) {
        rt_duv* oldest = nullptr;
        uint64_t arrival = UINT64_MAX;
        for (int i = 0; i < list->size(); ++i) {
            rt_duv* r = static_cast<rt_duv*>(list->get(i));
            std::lock_guard<rt_duv> own(*r);
            if (r->getArrayPicture()->size() == 0) continue;
            // A record whose front picture is the one just queued is passed over, so this call
            // never drops that picture.
            if (r->getArrayPicture()->get(0) == static_cast<void*>(picture)) continue;  // the newest stays
            if (r->oldestArrival() < arrival) {
                arrival = r->oldestArrival();
                oldest = r;
            }
        }
        // No record has a picture left to drop, so the total may stay above the cap.
        if (!oldest) break;
        std::lock_guard<rt_duv> own(*oldest);
        oldest->dropOldest();
        ++dropped;
    }
    return dropped;
}

int DuvViewing::continueCamera(rt_duv* record) {
    std::lock_guard<rt_duv> own(*record);
    return record->getContinueCamera();
}

DuvViewing::Check DuvViewing::check(CKontener* kontener, const ZTString& duvId, int camera, int mode,
                                    const ZTString& login) {
    Check result;
    ArrayList* list = kontener->getArrayDUVObject();
    rt_duv* gone = nullptr;
    {
        std::lock_guard<ArrayList> hold(*list);
        rt_duv* record = nullptr;
        // The first record with the id is used, and its camera and mode are set even when the
        // answer turns out Busy.
        for (int i = 0; i < list->size() && !record; ++i) {
            rt_duv* r = static_cast<rt_duv*>(list->get(i));
            std::lock_guard<rt_duv> own(*r);
            if (!r->getDUVId().equals(duvId)) continue;
            r->setContinueCamera(camera);
            r->setMode(mode);
            record = r;
        }
        if (!record) return result;  // Failed
        std::lock_guard<rt_duv> own(*record);
        const ZTString employee = record->getEmployee();
        // The login that already holds the record may check again; any other login gets Busy.
        if (employee.length() > 0 && !employee.equals(login)) {
            result.answer = Answer::Busy;
            return result;
        }
        record->setEmployee(login);
        // Claimed and its device gone: it leaves the list here and is deleted after both locks are
        // released.
        if (!record->isDuvConnected()) {
            list->remove(static_cast<void*>(record));
            gone = record;
            result.answer = Answer::End;
        } else if (pictureDUV* first = record->takePicture()) {
            result.answer = Answer::Picture;
            result.record = record;
            result.picture.reset(first);
            first->serialize(&result.serialized);
            result.queued = record->getArrayPicture()->size();
        } else {
            result.answer = Answer::Empty;
        }
    }
    delete gone;  // out of the list: nobody else reaches it any more
    return result;
}

void DuvViewing::putBack(CKontener* kontener, Check& taken) {
    if (!taken.picture) return;
    ArrayList* list = kontener->getArrayDUVObject();
    std::lock_guard<ArrayList> hold(*list);
    for (int i = 0; i < list->size(); ++i) {
        // The record is matched by pointer only, so one that has already left the list, and may be
        // freed, is never dereferenced.
        if (list->get(i) != static_cast<void*>(taken.record)) continue;
        std::lock_guard<rt_duv> own(*taken.record);
        taken.record->putBackPicture(taken.picture.release());
        return;
    }
    // The record is no longer listed, so the picture has no queue to return to and is freed.
    taken.picture.reset();
}

void DuvViewing::releaseClaims(CKontener* kontener, const ZTString& login) {
    // An empty login would match every unclaimed record, since an empty employee means unclaimed.
    if (login.length() == 0) return;
    ArrayList* list = kontener->getArrayDUVObject();
    std::vector<rt_duv*> gone;
    {
        std::lock_guard<ArrayList> hold(*list);
        // Walking backwards lets remove(i) drop an entry without shifting the entries still to be
        // visited.
        for (int i = list->size() - 1; i >= 0; --i) {
            rt_duv* r = static_cast<rt_duv*>(list->get(i));
            std::lock_guard<rt_duv> own(*r);
            if (!r->getEmployee().equals(login)) continue;
            if (r->isDuvConnected()) {
                r->setEmployee(ZTString(""));
            } else {
                list->remove(i);
                gone.push_back(r);
            }
        }
    }
    for (rt_duv* r : gone) delete r;
}
