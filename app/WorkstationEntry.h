#pragma once
// What the accept loops hand their connections to: the one way in of both
// listeners (TCP/Admission.h), with the workstation port's and the
// picture-device port's doors, whose sessions run on threads of their own.
#include <cstdint>

#include "IO/CTCP.h"
#include "TCP/Admission.h"

class CKontener;

namespace orva {

Admission::Door workstationDoor(CKontener* kontener, CTCP* listener);
Admission::Door pictureDeviceDoor(CKontener* kontener);

}  // namespace orva
