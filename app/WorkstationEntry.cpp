#include "app/WorkstationEntry.h"

#include <unistd.h>

#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"

namespace orva {

void serveWorkstation(CKontener* kontener, CTCP* listener, SOCKET socket, sockaddr_in peer) {
    CClient::serve(kontener, listener, socket, peer);
}

void servePictureDevice(CKontener*, SOCKET socket, sockaddr_in) {
    // Picture devices are not served yet: the connection is closed.
    ZTPrintStream::println("DuvDevice connect");
    close(socket);
}

}  // namespace orva
