#include "TCP/DuvLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include "IO/StreamDataComm.h"
#include "IO/StreamDataSocket.h"
#include "Util/CException.h"
#include "platform/Clock.h"

DuvSocketLink::DuvSocketLink(StreamDataSocket* s) : stream(s) {}

DuvSocketLink::~DuvSocketLink() {
    const SOCKET s = stream->getSocketClient();
    if (s != INVALID_SOCKET) ::close(s);
    delete stream;
}

ByteArray DuvSocketLink::receive() { return stream->readHeaderData(); }

void DuvSocketLink::send(const ByteArray& payload) {
    if (stream->sendHeaderData(payload) < 0) ORVA_THROW(SocketException, CTCP::kDisconnectedText);
}

void DuvSocketLink::setKey(ZTString key) { stream->setEnigma(key); }

void DuvSocketLink::setDeadline(int64_t ticksMs) { stream->setDeadline(ticksMs); }

void DuvSocketLink::shutdown() {
    const SOCKET s = stream->getSocketClient();
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

DuvSerialLink::DuvSerialLink(StreamDataComm* s, std::function<bool()> stop) : stream(s), stopped(std::move(stop)) {}

ByteArray DuvSerialLink::receive() {
    // The port's own reads give up after a few empty polls; the call is
    // silent only when no frame has come for as long as a TCP link waits.
    const int64_t silence = static_cast<int64_t>(CTCP::kMaxTimeouts + 1) * StreamDataSocket::defaultTimeOut();
    const int64_t since = orva::Clock::ticksMs();
    for (;;) {
        if (stopped && stopped()) ORVA_THROW(CommException, "line stopped");
        try {
            return stream->readHeaderData();
        } catch (CommException&) {
            if (orva::Clock::ticksMs() - since >= silence) throw;
        }
    }
}

// Not refused while the line is being stopped: an answer the session owes
// (the "#OK" for an input it stored) still goes out, and the port's write
// is bounded. The call ends at its next receive.
void DuvSerialLink::send(const ByteArray& payload) { stream->sendHeaderData(payload); }

void DuvSerialLink::setKey(ZTString key) { stream->setEnigma(key); }
