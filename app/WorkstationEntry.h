#pragma once
// What the accept loops do with an accepted connection: a workstation
// session or a picture-device session, each on a thread of its own.
#include <netinet/in.h>

#include <cstdint>

#include "IO/CTCP.h"

class CKontener;

namespace orva {

// True when the connection was served, false when it was closed at once.
bool serveWorkstation(CKontener* kontener, CTCP* listener, SOCKET socket, sockaddr_in peer);
bool servePictureDevice(CKontener* kontener, SOCKET socket, sockaddr_in peer);

}  // namespace orva
