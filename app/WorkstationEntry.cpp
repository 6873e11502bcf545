#include "app/WorkstationEntry.h"

#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ThreadDuv.h"

namespace orva {

void serveWorkstation(CKontener* kontener, CTCP* listener, SOCKET socket, sockaddr_in peer) {
    CClient::serve(kontener, listener, socket, peer);
}

void servePictureDevice(CKontener* kontener, SOCKET socket, sockaddr_in peer) {
    ZTPrintStream::println("DuvDevice connect");
    ThreadDuv::serve(kontener, socket, peer);
}

}  // namespace orva
