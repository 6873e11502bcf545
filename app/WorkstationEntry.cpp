#include "app/WorkstationEntry.h"

#include "TCP/CClient.h"
#include "TCP/ThreadDuv.h"

namespace orva {

bool serveWorkstation(CKontener* kontener, CTCP* listener, SOCKET socket, sockaddr_in peer) {
    return CClient::serve(kontener, listener, socket, peer);
}

bool servePictureDevice(CKontener* kontener, SOCKET socket, sockaddr_in peer) {
    return ThreadDuv::serve(kontener, socket, peer);
}

}  // namespace orva
