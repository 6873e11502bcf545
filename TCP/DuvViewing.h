#pragma once
// DuvViewing: what the device connections and the watching workstations do
// to the container's list of picture records (CKontener::getArrayDUVObject),
// each step under the list's lock and then the record's lock, and never
// while anything is sent: the workstation side takes what it needs here and
// sends after the locks are released, so one slow workstation holds up no
// device and no other workstation. The list of device connections is not
// taken here.
//
// Ownership: a record belongs to the list. The device connection frees its
// record when it ends unwatched; a watched record stays until its watcher
// learns the end ("END") or its watcher's connection ends.
#include <memory>

#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class CKontener;
class pictureDUV;
class rt_duv;

class DuvViewing {
public:
    // Lists a new record for a device that has logged in.
    static void addRecord(CKontener* kontener, rt_duv* record);
    // The device's connection ended: the record is marked disconnected; an
    // unwatched one leaves the list and is freed with its pictures.
    static void deviceEnded(CKontener* kontener, rt_duv* record);
    // Queues a picture (the record owns it from now on); the number of the
    // oldest pictures the limits pushed out: the record's own queue limit,
    // then [limits] duv_total_queue_bytes (256 MiB) over the queues of all
    // records, which drops the oldest pictures of any device first (they
    // stay stored in DUV_jpg). The newest picture always stays.
    static int queuePicture(CKontener* kontener, rt_duv* record, pictureDUV* picture);
    // The camera a watching operator last asked for.
    static int continueCamera(rt_duv* record);

    // The answer to one REAL_TIME_DUV CHECK.
    enum class Answer { Failed, Busy, End, Empty, Picture };
    struct Check {
        Answer answer = Answer::Failed;
        rt_duv* record = nullptr;              // the record a picture came from
        std::unique_ptr<pictureDUV> picture;   // the picture taken out of the queue
        ByteArray serialized;                  // its picture record
        int queued = 0;                        // pictures left queued
    };
    // Finds the record of `duvId` and sets its camera and mode; claims it
    // for `login` unless another login holds it (Busy). A claimed record
    // whose device is gone leaves the list and is freed (End); otherwise the
    // oldest queued picture is taken out and serialised (Picture) or the
    // queue is empty (Empty).
    static Check check(CKontener* kontener, const ZTString& duvId, int camera, int mode, const ZTString& login);
    // A taken picture whose sending failed goes back to the front of its
    // record's queue (freed when the record is no longer listed).
    static void putBack(CKontener* kontener, Check& taken);
    // The end of the watcher `login`'s connection: its records whose device
    // is gone are freed, the others are no longer claimed.
    static void releaseClaims(CKontener* kontener, const ZTString& login);
};
