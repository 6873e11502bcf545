#pragma once
// One accepted TCP connection of a picture device, seen as a stream of
// frames: the CTCP frame codec bound to the accepted socket and to a receive
// slice of its own. The picture-device protocol reads and writes it with the
// same calls as the serial stream of a modem call.
//
// The stream never closes its socket: the connection closes it before it
// deletes the stream.
#include "IO/CTCP.h"

class StreamDataSocket : public CTCP {
public:
    // The receive slice, 5000 ms unless the [timing] setting "duv_slice" says otherwise.
    static int defaultTimeOut();

    StreamDataSocket(SOCKET socket, sockaddr_in peer);
    virtual ~StreamDataSocket();

    // One frame's payload, deciphered. Gives up on the 21st empty slice.
    ByteArray readHeaderData();
    ByteArray readData() { return readHeaderData(); }
    // Sends a copy of data as one frame: the frame size, or -1.
    int sendHeaderData(ByteArray data);
    int sendData(ByteArray* data);

    // Sends a frame the peer must confirm: the reply equal to confirmation
    // ends it, "#ER" / "#ERR" sends the frame again, "IDLE" raises
    // ClientException "Client send IDLE", "ERROR" raises SocketException
    // "Socket Error: disconected client", anything else ClientException
    // "Client send unnormal data".
    void sendData(ByteArray* data, ByteArray* confirmation);
    void sendHeaderData(ByteArray data, ByteArray confirmation);

    void setTimeOut(int ms) { timeOut = ms; }
    int getTimeOut() const { return timeOut; }
    void setSocketClient(SOCKET s) { socketClient = s; }
    SOCKET getSocketClient() const { return socketClient; }
    void setStrucktClient(sockaddr_in a) { strucktClient = a; }
    sockaddr_in getStrucktClient() const { return strucktClient; }

private:
    int timeOut;
    SOCKET socketClient;
    sockaddr_in strucktClient;
};
