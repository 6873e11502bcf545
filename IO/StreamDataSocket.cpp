/*
 * Binds the CTCP frame calls RecData and SendData to one accepted socket and to a receive slice of
 * its own, so each read waits at most timeOut ms per slice. The confirmed send writes the frame
 * once, then reads replies until one decides the outcome: the confirmation returns, the two error
 * replies resend, and every other reply throws.
 */
#include "IO/StreamDataSocket.h"

#include "Util/CException.h"
#include "platform/Settings.h"

int StreamDataSocket::defaultTimeOut() {
    // Taken anew by each constructor; setTimeOut changes it later.
    return static_cast<int>(orva::Settings::get().timingMs("duv_slice"));
}

StreamDataSocket::StreamDataSocket(SOCKET socket, sockaddr_in peer)
    : timeOut(defaultTimeOut()), socketClient(socket), strucktClient(peer) {}

StreamDataSocket::~StreamDataSocket() = default;

ByteArray StreamDataSocket::readHeaderData() {
    ByteArray data;
    RecData(socketClient, &data, timeOut);
    return data;
}

int StreamDataSocket::sendHeaderData(ByteArray data) { return SendData(socketClient, &data); }

int StreamDataSocket::sendData(ByteArray* data) { return SendData(socketClient, data); }

void StreamDataSocket::sendHeaderData(ByteArray data, ByteArray confirmation) {
    sendData(&data, &confirmation);
}

void StreamDataSocket::sendData(ByteArray* data, ByteArray* confirmation) {
    static const ByteArray kEr("#ER");
    static const ByteArray kErr("#ERR");
    static const ByteArray kIdle("IDLE");
    static const ByteArray kError("ERROR");

    SendData(socketClient, data);
    for (;;) {
        ByteArray reply;
        try {
            RecData(socketClient, &reply, timeOut);
        } catch (SocketTimeoutException&) {
            // A slice with no reply ends nothing: the read starts again without resending the
            // frame.
            continue;
        }
        if (reply.equals(confirmation)) return;
        if (reply.equals(kEr) || reply.equals(kErr)) {
            SendData(socketClient, data);
            continue;
        }
        if (reply.equals(kIdle)) throw ClientIdleException(__FILE__, __LINE__, kIdleText);
        if (reply.equals(kError))
            throw SocketException(__FILE__, __LINE__, kDisconnectedText);
        throw ClientException(__FILE__, __LINE__, kUnnormalText);
    }
}
