#include "app/WorkstationEntry.h"

#include <unistd.h>

#include "IO/ZTPrintStream.h"

namespace orva {

void serveWorkstation(CKontener*, CTCP*, SOCKET socket, sockaddr_in) {
    // The workstation session is not served yet: the connection is closed.
    ZTPrintStream::println("New Client");
    close(socket);
}

void servePictureDevice(CKontener*, SOCKET socket, sockaddr_in) {
    // Picture devices are not served yet: the connection is closed.
    ZTPrintStream::println("DuvDevice connect");
    close(socket);
}

}  // namespace orva
