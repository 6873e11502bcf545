#pragma once
// rt_duv: the live state of one logged-in picture device, shared by the
// device's connection (ThreadDuv) and at most one watching workstation
// (REAL_TIME_DUV): the pictures not yet fetched, oldest first; the login of
// the operator who watches (empty while nobody does); the camera and viewing
// mode he last asked for; and whether the device is still connected.
//
// The record owns the queued pictures. While an operator watches, the
// queue holds at most [limits] duv_queue_bytes of picture bytes (64 MiB): a
// new picture pushes out the oldest ones (they stay stored in DUV_jpg), the
// newest always stays. While nobody watches, the queue holds the newest
// picture alone, so a device nobody looks at costs one picture however long
// it sends. The queues of all records together are capped as well
// (DuvViewing).
//
// The getters and setters take no lock: callers hold the record's lock
// (lock/unlock). The container's list of records (getArrayDUVObject) is
// locked before a record's lock. DuvViewing.h holds the operations on the
// list.
#include <cstdint>

#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class pictureDUV;

class rt_duv {
public:
    // Empty employee and device id, connected, mode and camera 0, no pictures.
    rt_duv();
    // Frees the queue and every picture still in it.
    virtual ~rt_duv();
    rt_duv(const rt_duv&) = delete;
    rt_duv& operator=(const rt_duv&) = delete;

    void setDUVId(ZTString id) { duvId = id; }
    ZTString getDUVId() const { return duvId; }
    void setEmployee(ZTString login) { employee = login; }
    ZTString getEmployee() const { return employee; }
    void setDuvConnected(bool on) { duvConnected = on; }
    bool isDuvConnected() const { return duvConnected; }
    void setMode(int m) { mode = m; }
    int getMode() const { return mode; }
    void setContinueCamera(int c) { continueCamera = c; }
    int getContinueCamera() const { return continueCamera; }

    // The queue itself (pictureDUV pointers, oldest first).
    ArrayList* getArrayPicture() { return pictures; }
    // Names the list "mutex arrayPicture::rt_duv" and makes it the queue; the
    // old queue and its pictures are freed.
    void setArrayPicture(ArrayList* list);

    // Appends a picture (the record owns it from now on), then drops the
    // oldest ones while the queue holds more than one picture and more than
    // the limit's bytes (none while nobody watches). The number dropped.
    int addPicture(pictureDUV* picture);
    // The oldest picture, out of the queue (the caller owns it), or none.
    pictureDUV* takePicture();
    // Puts a taken picture back at the front of the queue.
    void putBackPicture(pictureDUV* picture);
    // The picture bytes the queue holds.
    int64_t queuedBytes() const { return bytes; }
    // The picture bytes the queues of all records hold together.
    static int64_t allQueuedBytes();
    // The oldest queued picture's arrival (UINT64_MAX for an empty queue).
    uint64_t oldestArrival() const;
    // Frees the oldest picture; its bytes.
    int64_t dropOldest();

    void lock() { critical.lock(); }
    void unlock() { critical.unlock(); }
    bool isHeldByMe() const { return critical.isHeldByMe(); }

private:
    void freePictures();
    void count(int64_t delta);

    ZTString employee;
    ZTString duvId;
    ArrayList* pictures = nullptr;
    bool duvConnected = true;
    int mode = 0;
    int continueCamera = 0;
    int64_t bytes = 0;
    Critical critical;
};
