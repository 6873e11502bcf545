/*
 * Builds the two listeners' admission doors by delegating to CClient::door and ThreadDuv::door.
 */
#include "app/WorkstationEntry.h"

#include "TCP/CClient.h"
#include "TCP/ThreadDuv.h"

namespace orva {

Admission::Door workstationDoor(CKontener* kontener, CTCP* listener) { return CClient::door(kontener, listener); }

Admission::Door pictureDeviceDoor(CKontener* kontener) { return ThreadDuv::door(kontener); }

}  // namespace orva
